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

struct run_account;

// One pass of the logging loop: the counter line, counted up; the frame read
// (with what `reader` knows of the board), converted and shown; its record
// written, and its time in the index. With `account`, the run's account
// counts the record, and is published, as it is written, so that however
// the run ends its note tells of every record in the log. Returns 0, the
// errno of a record that could not be written, or BOARD_FAILED when a read
// of the board failed (board_fault), and then writes no record.
constexpr int BOARD_FAILED = -1;
int log_frame(const logger_config& config, std::int16_t port, std::int32_t* count,
              std::int16_t* data, float* fdata, log_stream* fp, frame_reader* reader,
              run_account* account = nullptr);

// "read times:N" at column 60 of row 1.
void show_counter(std::int32_t count);

// In place of the panel on a screen smaller than 80x25: one short line at
// the top, cut to the screen's width.
void show_size_note(int cols);

// Channel headings on row 10 and readings on row 11.
void show_channels(const float* fdata, int channel_count);
