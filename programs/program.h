// What every program of the family shares: its command line, text from
// outside made safe to print on a terminal, and what a run says at its end
// about the time it did not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../board/platform.h"

// What a program says about itself.
struct program_about {
    const char* program;  // its name, as in messages
    const char* help;     // what --help prints after the usage line
    bool writes_log;      // it empties and writes test.dat
};

// The command line, before anything else happens: -h or --help prints the
// usage and --version the version, on standard output, and any other
// argument gets one line on standard error. None of them touches test.dat,
// the terminal or the board. Returns -1 when there are no arguments (go on
// with the run), else the exit status: 0, or 2 for a wrong argument.
int take_arguments(int argc, char** argv, const program_about& about);

// The program's own name, as in its messages and the terminal's title:
// `program` and the board it was built for ("octalog-sim"). Writes at most
// size-1 characters and a terminating NUL. (Inline: testdat, which links
// this library, has no board.)
inline void own_name(char* out, std::size_t size, const char* program)
{
    std::snprintf(out, size, "%s%s", program, board_variant());
}

// `text` with every control byte and every byte above 0x7E replaced by '?',
// so that a name chosen by someone else cannot send escape sequences to the
// user's terminal. Writes at most size-1 characters and a terminating NUL.
void printable(char* out, std::size_t size, const char* text);

// "14:05:01.250": the local time of day of a wall-clock time in
// milliseconds since 1970, for a person to find in the time index.
void local_time_of_day(char* out, std::size_t size, std::int64_t unix_ms);

// The line that tells, at the end of a run, how long the program did not
// run in all and in how many hold-ups, and when the longest ended; and the
// board's frames that went unread meanwhile: about how many where the
// board's frame period is known (0: it is not), else that any it sent did.
// "" when there were no hold-ups. Writes at most size-1 characters and a
// terminating NUL.
void hold_up_note(char* out, std::size_t size, const char* program, const hold_ups& held,
                  std::uint32_t frame_period_us);
