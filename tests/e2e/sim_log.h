// What a logger on the simulated board must have shown and logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "terminal.h"

struct logger_case {
    const char* name;
    int channels;
    double divisor;
    int counter_width;
};

extern const logger_case LOGGERS[3];
const logger_case& logger_named(const std::string& name);

// The reading row (row 11) for a frame of the simulated board.
std::string expected_readings(const logger_case& lc, std::uint64_t frame);

struct log_report {
    bool whole = true;    // records numbered 1, 2, 3 ... each one whole
    int records = 0;
    int cut_short = 0;    // records of frames that the deadline cut short
    std::string problem;  // the first thing wrong, if any
    std::vector<std::int64_t> frames;  // per record, the board's frame; -1 if none arrived
};

// Checks test.dat byte for byte: whole CR LF records numbered from 1, each
// one a later frame of the simulated board (a channel may read 9999.99
// where a frame was cut short by its deadline).
log_report check_sim_log(const std::string& log, const logger_case& lc);

// The read counter on the screen, or -1 while it is not there.
long shown_count(const terminal& t);
