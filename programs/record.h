// A record of test.dat, as the loggers write it and testdat reads it back:
// the three loggers' parameters and the text of their readings, in one
// place, so that writer and reader cannot drift apart.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
// A reading held in hundredths, as the log writes it: "-12.50".
std::size_t format_hundredths(char* out, std::int64_t hundredths);

// One log record, CR LF included; returns its length (0 if `size` is short).
std::size_t format_record(char* out, std::size_t size, int counter_width, std::int32_t count,
                          const float* fdata, int channel_count);

// The read counter counted up, wrapping from the largest to the smallest value.
std::int32_t next_count(std::int32_t count);

// A reading in two decimals, right-aligned in `width`, then one space.
std::size_t format_field(char* out, float value, std::size_t width);

// A record's reading field: right-aligned in this many characters, then a
// space ("%7.2f ").
constexpr std::size_t RECORD_FIELD_WIDTH = 7;
// Room for the widest record that format_record allows for: the widest
// counter, eight readings at their widest, CR LF and a NUL.
constexpr std::size_t RECORD_CAPACITY = 14 + 50 * 8 + 2 + 1;

// --- The time index ---------------------------------------------------------
//
// Beside its log (test.dat, and test.dat.times beside it) each logger keeps
// the time of every record: a first line that names the logger and the
// columns,
//
//   # octalog times: record, UTC time at the end of its frame, ...
//
// then the header's further lines, if any, each a field that says one
// thing of the run, read and checked one by one:
//
//   # KEY: VALUE
//
// KEY of lower-case letters, digits, spaces and '-', starting with a
// letter, at most INDEX_KEY_MAX long; VALUE printable text without control
// characters, at most INDEX_VALUE_MAX long; then one line per record, in
// the log's order:
//
//   57 2026-12-25T14:05:01.250Z 14.003 9a3c51e0
//
// the record's number; the wall-clock time at which its frame ended, in UTC,
// as the system clock said it then; the seconds since the run began by the
// steady clock, which never goes back, also when the system clock is set;
// and the CRC-32 of the record's line, CR LF included, which ties the entry
// to its record. An entry is written whole, after its record.
//
// When a run ends as it should, by a key or a signal, a last line says
// after which record it ended, so that a log cut short, or another run's
// log beside the index, is told from the index's own run:
//
//   # the run ended after record 453
//   # the run ended with no record
//
// An index without it (a kill, a power cut, a failure) ends where its run
// stopped.
//
// The fields a logger writes are the run's description, where it has one
// (a rig file: programs/describe.h), in this order; a run without one has
// none:
//
//   # program: octalog-sim         the program as built: the logger, and
//                                  after it the board it was built for
//   # version: 1.0.0               channel-board's version
//   # board: real board at I/O port 0x164, or which simulated one:
//                                  "simulated board (-sim)", "simulated
//                                  silent board (-sim-silent)", ...
//   # host: labpc3                 the machine's name
//   # start: 2026-12-25T14:05:01.250Z
//                                  when the run began (the board opened),
//                                  in UTC, as an entry's time
//   # rig file: /data/rig1/rig.conf
//                                  the description's file, as the logger
//                                  named it (made printable, cut in front
//                                  to fit)
//   # rig: oven 2                  the rig's name
//   # operator: A. Smith           who ran it, where the file says
//   # note: new thermocouple       a note, where the file has one
//   # channel 3 name: oven temperature
//   # channel 3 unit: degC         per channel the file tells of, from 0
//   # channel 3 gain: 0.125        up: its name, its unit, and for a
//   # channel 3 offset: -20        calibrated one both gain and offset, so
//                                  that its value in the unit is reading *
//                                  gain + offset
//
// The text of each is the rig file's, checked (printable, at most
// INDEX_VALUE_MAX bytes); a gain or an offset is a decimal number as the
// file writes it ([+-]D[.D][e[+-]D], or .D), finite, a gain never 0.

constexpr const char* TIME_INDEX_SUFFIX = ".times";

// "# PROGRAM times: record, ..." and LF; returns its length (0 if short).
std::size_t format_index_header(char* out, std::size_t size, const char* program);

constexpr std::size_t INDEX_KEY_MAX = 32;
constexpr std::size_t INDEX_VALUE_MAX = 160;

// The fields' keys (see above).
constexpr const char* FIELD_PROGRAM = "program";
constexpr const char* FIELD_VERSION = "version";
constexpr const char* FIELD_BOARD = "board";
constexpr const char* FIELD_HOST = "host";
constexpr const char* FIELD_START = "start";
constexpr const char* FIELD_RIG_FILE = "rig file";
constexpr const char* FIELD_RIG = "rig";
constexpr const char* FIELD_OPERATOR = "operator";
constexpr const char* FIELD_NOTE = "note";
// What each channel's keys say after "channel N ".
constexpr const char* CHANNEL_FIELDS[] = {"name", "unit", "gain", "offset"};
constexpr int CHANNEL_FIELD_COUNT = 4;

// "channel N ITEM", a channel's key; its length (0 if `size` is short).
std::size_t format_channel_key(char* out, std::size_t size, int channel, const char* item);

// Room for the longest header: its first line and every field above, each
// at its longest, for eight channels.
constexpr std::size_t INDEX_FIELDS_MAX = 9 + CHANNEL_FIELD_COUNT * 8;
constexpr std::size_t INDEX_HEADER_CAPACITY = 256 + INDEX_FIELDS_MAX * (INDEX_KEY_MAX + INDEX_VALUE_MAX + 5);

// A wall-clock time as the index writes it, "2026-12-25T14:05:01.250Z": in
// UTC, with milliseconds; its length (0 if `size` is short or the time is
// outside the years 1970 to 9999).
std::size_t format_utc_time(char* out, std::size_t size, std::int64_t unix_ms);

// A field of the header: "# KEY: VALUE" and LF; 0 if `size` is short or the
// key or the value is not one the grammar above allows.
std::size_t format_index_field(char* out, std::size_t size, const char* key, const char* value);

// Whether `line` (without its LF) is a field of the header; its key and
// value, not terminated, into the line.
bool parse_index_field(const char* line, std::size_t length, const char** key, std::size_t* key_length,
                       const char** value, std::size_t* value_length);

// The CRC-32 (IEEE 802.3) of a record's bytes; with `crc` the CRC of bytes
// before them, that of those and these together.
std::uint32_t record_crc(const char* record, std::size_t length, std::uint32_t crc = 0);

// The same by tables alone, without the processor's carry-less
// multiplication that record_crc takes where there is one: for a test
// that the two agree.
std::uint32_t record_crc_by_table(const char* record, std::size_t length, std::uint32_t crc = 0);

struct index_entry {
    std::int32_t record = 0;
    std::int64_t unix_ms = 0;    // wall clock, milliseconds since 1970 UTC
    std::int64_t steady_ms = 0;  // since the run began
    std::uint32_t crc = 0;
};

// Room for the longest entry, LF and a NUL.
constexpr std::size_t INDEX_ENTRY_CAPACITY = 80;

// One entry, LF included; returns its length (0 if `size` is short or the
// time is outside the years 1970 to 9999).
std::size_t format_index_entry(char* out, std::size_t size, const index_entry& e);

// The header's logger, when `line` (without its LF) is a header this
// system writes; else nullptr.
const logger_config* parse_index_header(const char* line, std::size_t length);

// Up to eight digits at p, 1 <= k <= 8, as a number, or -1 where one is
// not a digit. Reads p[0, 8).
[[gnu::always_inline]] inline std::int64_t read_eight_digits(const char* p, std::size_t k)
{
    constexpr std::uint64_t ZEROS = 0x3030303030303030u;
    constexpr std::uint64_t HIGH = 0xF0F0F0F0F0F0F0F0u;
    std::uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::big)
        x = __builtin_bswap64(x);
    // The first digit lowest, those past k shifted out and '0's in front.
    const auto shift = static_cast<unsigned>(8 * (8 - k));
    x = x << shift | (ZEROS & ((std::uint64_t{1} << shift) - 1));
    if (((x & HIGH) ^ ZEROS) != 0 || (((x + 0x0606060606060606u) & HIGH) ^ ZEROS) != 0)
        return -1;
    x = (x & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;      // pairs
    x = (x & 0x00FF00FF00FF00FFu) * 6553601 >> 16;  // fours
    return static_cast<std::int64_t>((x & 0x0000FFFF0000FFFFu) * 42949672960001u >> 32);
}

// The value of the n decimal digits at p, 1 <= n <= 16, or -1 where one
// is not a digit: eight at a time, without a branch on each (a long run's
// numbers are read by the ten million). Reads p[0, 8) when n < 8.
[[gnu::always_inline]] inline std::int64_t read_digits(const char* p, std::size_t n)
{
    if (n <= 8)
        return read_eight_digits(p, n);
    const std::int64_t high = read_eight_digits(p, n - 8);
    const std::int64_t low = read_eight_digits(p + n - 8, 8);
    return high < 0 || low < 0 ? -1 : high * 100000000 + low;
}

// Reads one entry from `line` (without its LF), exactly as format_index_entry
// writes it; false for anything else.
bool parse_index_entry(const char* line, std::size_t length, index_entry* e);

// What an entry's minute makes of its time, kept for the next entry of
// a reader that reads an index through: its entries share a minute by the
// hundred, and its date and clock are most of an entry's parse.
struct index_minute {
    std::uint64_t words[2] = {};  // the time's first sixteen characters, "YYYY-MM-DDTHH:MM"; 0: none yet
    std::int64_t ms = 0;          // the minute's start, since 1970
};

// parse_index_entry for the entry of record `number`, which the log writes
// as number_text[0, number_length) (as %d writes it), and whose bytes have
// `crc`: true only where parse_index_entry takes the line with that record
// and that CRC, with the same *e; false sends the line to
// parse_index_entry, which says what it is. Reads number_text[0, 8), and
// [0, 16) for a number longer than eight.
bool parse_index_entry_of(const char* line, std::size_t length, const char* number_text, std::size_t number_length,
                          std::int32_t number, std::uint32_t crc, index_minute* minute, index_entry* e);

// The index's last line, LF included, after the run whose last entry is
// `last_entry` (its text, LF or not; empty: no record); 0 if `size` is
// short or the entry is none. Async-signal-safe: it is written as a signal
// ends the run.
std::size_t format_index_end(char* out, std::size_t size, const char* last_entry, std::size_t length);

// Reads the index's last line from `line` (without its LF): *any is false
// for a run with no record, else *last is its last record. False for
// anything else.
bool parse_index_end(const char* line, std::size_t length, bool* any, std::int32_t* last);
