// What every program of the family shares: its command line, and text from
// outside made safe to print on a terminal.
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

// Where a logger's run keeps its files (-C DIR, else the current
// directory), how many kept runs it leaves (--keep-runs N; -1: all), the
// file that describes the run (--describe FILE; nullptr: the rig file in
// the run's directory, where there is one), and whether the frame reader
// polls the board without a pause between polls (--busy-poll).
struct run_options {
    const char* dir = ".";
    int keep_runs = -1;
    const char* describe = nullptr;
    bool busy_poll = false;
};

// The command line, before anything else happens: -h or --help prints the
// usage and -V or --version the version, on standard output, and any other
// argument gets one line on standard error. None of them touches test.dat,
// the terminal or the board. With `options`, every program takes
// --busy-poll, and a logger (about.writes_log) also -C DIR, --keep-runs N
// and --describe FILE, in any order. Returns -1 when the run is to go on,
// else the exit status: 0, or 2 for a wrong argument.
int take_arguments(int argc, char** argv, const program_about& about, run_options* options = nullptr);

// What --help says of --busy-poll, a line with its line end.
constexpr const char* BUSY_POLL_HELP =
    "  --busy-poll     read the board without a pause, keeping a processor busy\n";

// "PROGRAM (channel-board) VERSION" on standard output, for --version: the
// exit status.
int say_version(const char* program);

// channel-board's version, "1.0.0".
const char* program_version();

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
