// testdat follow: a test.dat as CSV while its logger writes it, each row
// as soon as its record is in the file, with the time it got there.
#pragma once

#include <cstdint>

#include "text.h"

// What each record becomes: a CSV row, or a JSON object a line.
enum class follow_rows { csv, json };

struct follow_options {
    bool only_new = false;      // --new: none of the records already there
    std::int64_t from = 0;      // --from N: no record numbered below N
    time_form time = time_form::iso;
    int values = -1;  // --values chN: only that channel's readings, one a line
    std::int64_t offset = 0;  // --offset X: added to those, in hundredths
    follow_rows rows = follow_rows::csv;
    // --runs: wait for FILE, and after each run go on with the next one at
    // the name; each row says its run, counted from 1.
    bool runs = false;
    bool no_header = false;  // --no-header: rows only, to go on with a CSV
};

// Follows FILE until its logger's run ends, another run starts in its
// place, or a record is bad (with --runs, on with the next run until a
// record is bad or a signal ends it). The same logger's file is followed when it is
// emptied (logrotate's copytruncate) or renamed. Returns the exit status.
int testdat_follow(const char* file, const follow_options& options);
