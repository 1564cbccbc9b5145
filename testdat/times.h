// The time index beside a log (programs/record.h, "The time index"): read
// entry by entry beside the log's records, and checked against them as
// strictly as the log itself: a logger's header, the log's logger, one
// entry per record with its number and the CRC of its bytes, the steady
// time never going back. A power cut may leave the index a few records
// behind or ahead of the log, or NUL bytes where its last entries were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../programs/record.h"
#include "text.h"
#include "reader.h"

// How far apart a power cut may leave a log and its index: the logger
// writes each entry after its record, and the index's bytes go to the disk
// just before test.dat's flush, once a second; on a slow disk the beat may
// take as long again three times. In records, those of INDEX_APART_MS at
// the pace of the run, as its index shows it (a fast board writes
// thousands a second), and at least INDEX_MOST_APART (four a second).
constexpr std::int64_t INDEX_APART_MS = 4000;
constexpr std::int64_t INDEX_MOST_APART = 16;

// Two records whose steady times are further apart than this have a gap
// between them: the board sends four frames a second, so records come a
// quarter of a second apart; a board that falls silent gives a record at
// each deadline, seconds apart.
constexpr std::int64_t GAP_MS = 1000;

// The run's description, as the index's header carries it (programs/record.h):
// each text as the logger wrote it, empty where the header has none.
constexpr int DESCRIBED_CHANNELS = 8;
struct run_description {
    bool any = false;  // the header has a field
    std::string program, version, board, host, start, rig_file, rig, operator_name, note;
    std::string name[DESCRIBED_CHANNELS], unit[DESCRIBED_CHANNELS];
    bool calibrated[DESCRIBED_CHANNELS] = {};  // gain and offset both given
    double gain[DESCRIBED_CHANNELS] = {}, offset[DESCRIBED_CHANNELS] = {};
    std::string gain_text[DESCRIBED_CHANNELS], offset_text[DESCRIBED_CHANNELS];
};

struct testdat_index {
    int fd = -1;
    bool own_fd = false;    // opened here, closed with it
    char name[512] = {};    // the index's, printable
    char log_name[512] = {};
    bool header = false;    // its first line read
    std::int64_t line_no = 0;        // whole lines read
    std::int64_t steady_ms = -1;     // the last entry's
    std::int64_t first_steady_ms = -1;  // the first's
    std::int64_t matched = 0;        // records with their entry
    std::int64_t last_record = 0;    // the last of them
    std::int64_t behind = 0;         // records after the index's end, in a log read whole
    // Its last line, where its run ended as it should: after which record
    // (any false: with no record).
    bool ended = false;
    bool ended_any = false;
    std::int32_t ended_after = 0;
    std::unique_ptr<char[]> in;
    std::size_t have = 0;   // bytes in `in`
    std::size_t start = 0;  // of the next line
    std::size_t entry_length = 0;  // the last entry's line, where the next one's LF is looked for first
    index_minute minute;           // the last entry's, for the next
    char fault[1400] = {};  // what is wrong, when a call says so: one line, without the program's name
    std::vector<std::string> notes;  // for standard error, each without the program's name
    run_description description;     // read with the first entry, or by testdat_index_describe

    testdat_index() = default;
    testdat_index(const testdat_index&) = delete;
    testdat_index& operator=(const testdat_index&) = delete;
    ~testdat_index();
};

// FILE's index: FILE + TIME_INDEX_SUFFIX.
std::string testdat_index_path(const char* file);

enum class index_open { opened, missing, failed };

// Opens FILE's index to read: missing when there is no such file, and for
// FILE "-" (standard input has none); failed with x->fault set.
index_open testdat_index_open(testdat_index* x, const char* file);

// Reads the index from `fd` (left open), by the names given, for messages.
void testdat_index_attach(testdat_index* x, int fd, const char* index_name, const char* log_name);

enum class index_step { entry, none_yet, fault };

// The entry of the log's next record, `logger`'s record `number` whose
// bytes have `crc`, read from the index as far as it is written now:
// none_yet when it holds no whole line more; fault with x->fault set.
index_step testdat_index_next(testdat_index* x, const logger_config& logger, std::int64_t number,
                              std::uint32_t crc, index_entry* e);

// Reads the index again from its first line, as a logger writes it anew
// when its log is emptied under it. False with x->fault set.
bool testdat_index_rewind(testdat_index* x);

// The CRC of a record's line, CR LF included, as its entry carries it.
std::uint32_t testdat_record_crc(const testdat_record& r);

// For a log read whole: the entry of its next record `r` in *e, *timed;
// or *timed false for a record after the index's end (how many there may
// be is judged at the end). False with x->fault set.
bool testdat_index_time(testdat_index* x, const testdat_record& r, index_entry* e, bool* timed);

// At the end of a log read whole: the records after the index's end, and
// what is left of the index, each at most what a power cut leaves (see
// INDEX_APART_MS), and a note when log and index end apart.
// A log that grew while it was read leaves its index ahead by any number.
// An index whose run ended, by its last line, after a record the log does
// not hold: the log was cut short or is another run's, a fault unless
// `partial` (then a note). False with x->fault set.
bool testdat_index_end(testdat_index* x, bool log_grew, bool partial);

// Opens FILE's index for a reader that needs one, asked for by `option`
// (for the message): true, with *opened false when there is none and
// `if_present` allows that (said in a note); false after saying why on
// standard error.
bool testdat_index_wanted(testdat_index* x, const char* file, bool if_present, const char* option,
                          bool* opened);

// The first and the last entry of the index x has open, read from its
// start and its end without the rest: where the run's times of day lie.
// False when it has no entry there.
bool testdat_index_bounds(const testdat_index& x, index_entry* first, index_entry* last);

// Reads only the header and its fields into x->description (for a
// reader that wants no entry); false with x->fault set.
bool testdat_index_describe(testdat_index* x);

// Channel k's name with its unit, "oven temperature [degC]", "chK" where
// the description has no name.
std::string described_channel(const run_description& d, int k);

// The length of the UTF-8 sequence at p (n bytes left), or 0 if there is
// none: Pango (plot) and JSON's readers refuse bad UTF-8.
std::size_t utf8_length(const unsigned char* p, std::size_t n);

// Text as a JSON string, quoted: '"', '\\' and control characters
// escaped, bytes that are not UTF-8 as '?'.
std::string json_string(const std::string& text);

// Text for a terminal: a control character, C1's included (UTF-8's
// U+0080 to U+009F, which some terminals obey), as '?'.
std::string terminal_text(const std::string& text);

// testdat describe FILE: the description FILE's index carries, or that it
// has none, on standard output. The exit status.
int testdat_describe(const char* file);

// Says x's notes on standard error, or its fault (returning 1).
void testdat_index_say_notes(const testdat_index& x);
int testdat_index_say_fault(const testdat_index& x);

