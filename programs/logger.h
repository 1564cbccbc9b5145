// What the three loggers share: readings from channel words, the screen
// panel, and the loop that logs one record per frame to "test.dat".
#pragma once

#include <cstddef>
#include <cstdint>

#include "../board/platform.h"
#include "record.h"

// Runs the logger with its command line (--help, --version) until a key is
// waiting or a signal ends it; returns the exit status.
int run_logger(const logger_config& config, int argc = 0, char** argv = nullptr);

enum class frame_end;
struct frame_reader;

// One pass of the logging loop: the counter line, counted up; the frame read
// (with what `reader` knows of the board), converted and shown; its record
// written, and its time in the index. Says in *end, when given, how the
// frame ended, and in *ended when it ended. Returns 0, the errno of a
// record that could not be written, or BOARD_FAILED when a read of the
// board failed (board_fault), and then writes no record.
constexpr int BOARD_FAILED = -1;
int log_frame(const logger_config& config, std::int16_t port, std::int32_t* count,
              std::int16_t* data, float* fdata, log_stream* fp, frame_reader* reader,
              frame_end* end = nullptr, clock_reading* ended = nullptr);

// Frames that a hold-up of the program cut short (stopped, frozen, short of
// CPU time): how many, and the records and times of the first few.
constexpr int CUT_FRAMES_NAMED = 5;
struct cut_frames {
    std::int64_t count = 0;
    std::int32_t first[CUT_FRAMES_NAMED] = {};
    std::int64_t at_unix_ms[CUT_FRAMES_NAMED] = {};  // when each frame ended
};

// Counts record `record`, whose frame ended at `unix_ms`, as cut short.
void note_cut_frame(cut_frames* cut, std::int32_t record, std::int64_t unix_ms);

// What the user is told at the end of the run: the hold-ups (hold_up_note),
// the records they cut short, and those of frames ended by their deadline
// with channels missing, a line each; "" when there were none. At most
// `size` bytes with its NUL.
void run_note(char* out, std::size_t size, const char* program, const hold_ups& held,
              std::uint32_t frame_period_us, const cut_frames& cut, const cut_frames& timed_out);

// "read times:N" at column 60 of row 1.
void show_counter(std::int32_t count);

// In place of the panel on a screen smaller than 80x25: one short line at
// the top, cut to the screen's width.
void show_size_note(int cols);

// Channel headings on row 10 and readings on row 11.
void show_channels(const float* fdata, int channel_count);
