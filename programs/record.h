// A record of test.dat, as the loggers write it and testdat reads it back:
// the three loggers' parameters and the text of their readings, in one
// place, so that writer and reader cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

// One logging program: the only things in which the loggers differ, and
// what a record of its test.dat looks like.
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

inline constexpr logger_config UNILOG{
    .program = "unilog",
    .channel_count = 1,
    .deadline_seconds = 4,
    .divisor = 100.0f,
    .counter_width = 14,
};

inline constexpr logger_config QUADLOG{
    .program = "quadlog",
    .channel_count = 4,
    .deadline_seconds = 4,
    .divisor = 8.0f,
    .counter_width = 14,
};

inline constexpr logger_config OCTALOG{
    .program = "octalog",
    .channel_count = 8,
    .deadline_seconds = 5,
    .divisor = 8.0f,
    .counter_width = 6,
};

inline constexpr const logger_config* LOGGERS[] = {&UNILOG, &QUADLOG, &OCTALOG};

// fdata[k] = data[k] / divisor for the first channel_count channels, with
// the markers for NO_READING and -32767. Returns fdata.
float* convert(const std::int16_t* data, float* fdata, int channel_count, float divisor);

// A reading with two decimals, as printf's "%.2f" writes it: the exact value
// of the single-precision reading rounded to hundredths, ties to even.
// Returns the length; `out` has room for 48 characters.
std::size_t format_fixed2(char* out, float value);

// One log record, CR LF included; returns its length (0 if `size` is short).
std::size_t format_record(char* out, std::size_t size, int counter_width, std::int32_t count,
                          const float* fdata, int channel_count);

// The read counter counted up, wrapping from the largest to the smallest value.
std::int32_t next_count(std::int32_t count);

// A reading in two decimals, right-aligned in `width`, then one space.
std::size_t format_field(char* out, float value, std::size_t width);
