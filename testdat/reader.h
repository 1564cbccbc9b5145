// Reading test.dat back. A record is not plain columns: a reading that
// needs all seven characters of its field follows the counter's last digit
// directly ("     19999.99 ..."). It is read by the layout its logger writes
// (record.h): from the end, each reading is as "%7.2f " writes it, so its
// field's width is known, and what is left in front is the counter, which
// must be the record before's plus 1 (after 2147483647, -2147483648).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "../board/chanscan.h"
#include "../programs/record.h"

// One record as written: its number and each reading's text and value.
struct testdat_record {
    std::int64_t number = 0;
    int channels = 0;
    const char* number_text = nullptr;  // into the line, without its padding
    std::size_t number_length = 0;
    const char* text[CHANNEL_SLOTS] = {};  // into the line, without padding, not terminated
    std::size_t length[CHANNEL_SLOTS] = {};
    std::int64_t hundredths[CHANNEL_SLOTS] = {};  // the reading times 100, exactly
    bool no_reading[CHANNEL_SLOTS] = {};        // 9999.99
    bool negative_full[CHANNEL_SLOTS] = {};     // -9999.99
    // Set by testdat_check_line: the whole line, CR included, without its
    // LF, which follows it (for the time index's CRC), and whose layout it
    // has.
    const char* line = nullptr;
    std::size_t line_length = 0;
    const logger_config* logger = nullptr;
};

// Longer than any record a logger writes, with room to spare: a longer
// line is none.
constexpr std::size_t TESTDAT_LINE_MAX = 1024;
static_assert(TESTDAT_LINE_MAX > RECORD_CAPACITY);

// Parses one record without its line end, as `logger` writes it: carrying
// the number `expected`, or any number when there is none. Returns
// nullptr, or what is wrong with it (for a message).
const char* parse_record(const char* line, std::size_t length, const logger_config& logger,
                         std::optional<std::int32_t> expected, testdat_record* r, char* why,
                         std::size_t why_size);

// parse_record without its fast reading of the usual record, for a test
// that the two agree.
const char* parse_record_generally(const char* line, std::size_t length, const logger_config& logger,
                                   std::optional<std::int32_t> expected, testdat_record* r, char* why,
                                   std::size_t why_size);

struct testdat_error {
    std::int64_t line = 0;   // 1-based; 0 when the file as a whole is wrong
    bool cut_short = false;  // the last line is the start of its record: a run cut off mid-record
    char text[320] = {};
};

// What a read found besides the records.
struct testdat_info {
    const logger_config* logger = nullptr;  // whose file it is, by its first record
    std::int64_t records = 0;               // whole records read
    bool grew = false;  // a regular file that grew while it was read: read to its size at the start
};

// The checks read_testdat makes, one line at a time, for a reader that
// gets the file in pieces; what carries from one line to the next.
struct testdat_lines {
    std::int64_t line_no = 0;  // lines checked
    // The next record's number plus 2^32, so that it is never 0: 0 takes
    // any number (before the first record, or once the file was emptied
    // under its logger).
    std::int64_t expected = 0;
    const logger_config* logger = nullptr;  // by the first record
};

// Checks one line, given without its '\n' (which follows it), as
// read_testdat does (the same messages): true with *r filled, or false
// with *error set.
bool testdat_check_line(testdat_lines* s, const char* line, std::size_t length, testdat_record* r,
                        testdat_error* error);

// Reads a test.dat from `fd` once, record by record, and calls
// each(record, ctx) for every whole, valid one (a callback that returns
// false stops the read, and read_testdat then returns true). Stops at the
// first bad record, and on a file that shrinks while it is read: returns
// false with *error set. A regular file is read to the size it had at the
// start. Needs constant memory whatever the size.
bool read_testdat(int fd, bool (*each)(const testdat_record&, void*), void* ctx,
                  testdat_error* error, testdat_info* info = nullptr);

// Part of a line, quoted and safe to print, for a message.
void testdat_quote(char* out, std::size_t size, const char* p, std::size_t n);

// The program's name, for its messages.
constexpr const char* TESTDAT_PROGRAM = "testdat";
