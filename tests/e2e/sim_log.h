// What a logger on the simulated board must have shown and logged.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../../programs/record.h"
#include "terminal.h"

struct logger_case {
    const char* name;
    int channels;
    double divisor;
    int counter_width;
};

// The loggers as the loggers themselves are built (record.h).
extern const std::array<logger_case, std::size(LOGGERS)> SIM_LOGGERS;
const logger_case& logger_named(const std::string& name);

// The reading row (row 11) for a frame of the simulated board.
std::string expected_readings(const logger_case& lc, std::uint64_t frame);

struct log_report {
    bool whole = true;    // records numbered on by one, each one whole and right
    int records = 0;
    long first = 1;       // the first record's number
    int cut_short = 0;    // records of frames cut short (no reading in their last channels)
    std::vector<long> cut_records;     // ... their numbers
    std::string problem;  // the first thing wrong, if any
    std::vector<std::int64_t> frames;  // per record, the board's frame; -1 if none arrived
};

// Checks test.dat byte for byte: whole CR LF records numbered from 1 (from
// any first number with any_first: a file emptied under a running logger),
// each one a later frame of the simulated board than the one before, every
// reading the board's own for that frame, and the no-reading marker 9999.99
// only in the channels after the last one read.
log_report check_sim_log(const std::string& log, const logger_case& lc, bool any_first = false);

// The same, each record's frame found also by its time where one channel
// alone cannot tell frames apart: `steady_ms` holds, per record, the time
// at which its frame ended (the index's, since the run began, a moment
// after the board started), and a frame read whole began at most a period
// of the board (`frame_period_us`) and a little before that.
log_report check_sim_log_timed(const std::string& log, const logger_case& lc,
                               const std::vector<std::int64_t>& steady_ms, std::uint32_t frame_period_us);

// Where the entries of the time index `index` start: after its first line
// and the fields of its header (record.h).
std::size_t index_entries_start(const std::string& index);
// The fields of its header, key and value, in their order.
std::vector<std::pair<std::string, std::string>> index_fields(const std::string& index);

// Per entry of the time index `index`, its steady time in milliseconds
// since the run began, for check_sim_log_timed; up to the first line that
// is no entry.
std::vector<std::int64_t> index_steady_ms(const std::string& index);

// The board's frames that began before `on_offer` and are neither a record
// nor a cut record of the log that `r` reports on (frames from 0, as the
// simulated board starts when the program opens it). With on_offer -1:
// those before the frame of the last record.
long frames_not_logged(const log_report& r, std::int64_t on_offer = -1);

// Checks the time index beside a log that check_sim_log found whole (its
// report `r`): the logger's header and its fields, then for each record of
// the log an entry with its number and the CRC of its line, in the log's
// order, from its first record (also in a log emptied under its logger) to
// its last (with `last_may_lack`, the last record's may be missing, which
// a kill or a crash between the two writes leaves unwritten), steady
// times that never go back, wall times between `from_unix_ms` and
// `to_unix_ms` a fixed distance from the steady ones (no clock was set), and
// each frame's time where the board's schedule puts it: a frame read whole
// ends within a frame's life of the board's start of it, and its time is
// taken before the program can be held up for longer than a hold-up, so
// the times less the board's own schedule (`frame_period_us`; 0: none) lie
// within FRAME_LIFE and a hold-up of each other. "" when all is right, else
// the first thing wrong.
std::string check_time_index(const std::string& index, const std::string& log, const log_report& r,
                             const logger_case& lc, std::int64_t from_unix_ms, std::int64_t to_unix_ms,
                             std::uint32_t frame_period_us, bool last_may_lack = false);

// The wall clock now, in milliseconds since 1970.
std::int64_t unix_ms_now();

// The same for the monitor's lines in a file: eight "%6d  " fields of one
// frame (32767 in the channels after the last one read), then CR LF.
log_report check_sim_lines(const std::string& text);

// The read counter on the screen, or -1 while it is not there.
long shown_count(const terminal& t);
