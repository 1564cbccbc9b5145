// What the three loggers share: readings from channel words, the screen
// panel, and the loop that logs one record per frame to "test.dat".
#pragma once

#include <cstddef>
#include <cstdint>

// One logging program: the only things in which the loggers differ.
struct logger_config {
    const char* program;   // its name, for messages and the terminal's title
    int channel_count;     // channels per frame, 1 to 8
    int deadline_seconds;  // most a frame may take
    float divisor;         // channel word / divisor = reading
    int counter_width;     // of the counter field that starts a record
};

// The readings that stand for the two extreme channel words.
constexpr float MARK_NO_READING = 9999.99f;
constexpr float MARK_NEGATIVE_FULL = -9999.99f;

// Runs the logger with its command line (--help, --version) until a key is
// waiting or a signal ends it; returns the exit status.
int run_logger(const logger_config& config, int argc = 0, char** argv = nullptr);

struct log_stream;
enum class frame_end;

// One pass of the logging loop: the counter line, counted up; the frame read,
// converted and shown; its record written. Says in *end, when given, how the
// frame ended. Returns 0, or the errno of a record that could not be written.
int log_frame(const logger_config& config, std::int16_t port, std::int32_t* count,
              std::int16_t* data, float* fdata, log_stream* fp, frame_end* end = nullptr);

// Frames that a hold-up of the program cut short (stopped, frozen, short of
// CPU time): how many, and the records of the first few.
constexpr int CUT_FRAMES_NAMED = 5;
struct cut_frames {
    std::int64_t count = 0;
    std::int32_t first[CUT_FRAMES_NAMED] = {};
};

// Counts record `record` as cut short; returns the line that tells the user
// at the end of the run (at most `size` bytes with its NUL).
void note_cut_frame(cut_frames* cut, std::int32_t record, const char* program, char* line,
                    std::size_t size);

// fdata[k] = data[k] / divisor for the first channel_count channels, with
// the markers for NO_READING and -32767. Returns fdata.
float* convert(const std::int16_t* data, float* fdata, int channel_count, float divisor);

// "read times:N" at column 60 of row 1.
void show_counter(std::int32_t count);

// In place of the panel on a screen smaller than 80x25: one short line at
// the top, cut to the screen's width.
void show_size_note(int cols);

// Channel headings on row 10 and readings on row 11.
void show_channels(const float* fdata, int channel_count);

// A reading with two decimals, as printf's "%.2f" writes it: the exact value
// of the single-precision reading rounded to hundredths, ties to even.
// Returns the length; `out` has room for 48 characters.
std::size_t format_fixed2(char* out, float value);

// One log record, CR LF included; returns its length (0 if `size` is short).
std::size_t format_record(char* out, std::size_t size, int counter_width, std::int32_t count,
                          const float* fdata, int channel_count);

// The read counter counted up, wrapping from the largest to the smallest value.
std::int32_t next_count(std::int32_t count);
