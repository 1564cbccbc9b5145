// Reading test.dat back. A record is not plain columns: a reading that
// needs all seven characters of its field follows the counter's last digit
// directly ("     19999.99 ..."). What makes it readable is that record n
// starts with the number n: once that is taken off, the readings follow,
// each with two decimals and one space after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../board/chanscan.h"

// One record as written: its number and each reading's text and value.
struct testdat_record {
    std::int64_t number = 0;
    int channels = 0;
    const char* text[CHANNEL_SLOTS] = {};  // into the line, not terminated
    std::size_t length[CHANNEL_SLOTS] = {};
    std::int64_t hundredths[CHANNEL_SLOTS] = {};  // the reading times 100, exactly
    bool no_reading[CHANNEL_SLOTS] = {};        // 9999.99
    bool negative_full[CHANNEL_SLOTS] = {};     // -9999.99
};

// The longest record a logger writes, with room to spare.
constexpr std::size_t TESTDAT_LINE_MAX = 1024;

// Parses one record without its line end, expecting the number `expected`.
// Returns nullptr, or what is wrong with it (for a message).
const char* parse_record(const char* line, std::size_t length, std::int64_t expected,
                         testdat_record* r, char* why, std::size_t why_size);

struct testdat_error {
    std::int64_t line = 0;   // 1-based; 0 when the file as a whole is wrong
    bool cut_short = false;  // the last record has no line end: a run cut off mid-record
    char text[200] = {};
};

// Reads a test.dat from `fd` record by record and calls each(record, ctx)
// for every whole, valid one (a callback that returns false stops the read,
// and read_testdat then returns true). Stops at the first bad record:
// returns false with *error set. Needs constant memory whatever the size.
bool read_testdat(int fd, bool (*each)(const testdat_record&, void*), void* ctx,
                  testdat_error* error);

// The CSV header and one row, RFC 4180 line ends; return the length
// (`out` has room for TESTDAT_LINE_MAX).
std::size_t csv_header(char* out, int channels);
std::size_t csv_row(char* out, const testdat_record& r);

// What a plot of a long run keeps of it: at most PLOT_BUCKETS stretches of
// records per channel, each with its lowest and highest reading (marker
// readings left out, and counted), so that a spike survives the thinning.
constexpr int PLOT_BUCKETS = 2000;

struct plot_series {
    int channels = 0;
    std::int64_t records = 0;
    std::int64_t bucket_size = 1;  // records per stretch, a power of two
    int buckets = 0;
    std::int64_t first[PLOT_BUCKETS] = {};  // the first record of each stretch
    double low[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    double high[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    bool any[PLOT_BUCKETS][CHANNEL_SLOTS] = {};  // a real reading in it
    std::int64_t no_reading[CHANNEL_SLOTS] = {};
    std::int64_t negative_full[CHANNEL_SLOTS] = {};
};

// Adds one record to the series.
void plot_add(plot_series* s, const testdat_record& r);

// The program's name, for its messages.
constexpr const char* TESTDAT_PROGRAM = "testdat";

// Opens FILE to read; -1 after saying why on standard error.
int testdat_open(const char* file);

// Says on standard error what is wrong with the file, and where; returns 1.
int testdat_bad_input(const char* file, const testdat_error& e, bool partial_allowed);
