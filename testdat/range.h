// --from and --to: the records that csv and plot take, by record number or
// by time (the log's time index, times.h).
#pragma once

#include <cstdint>

#include "../programs/record.h"
#include "reader.h"

// One end of the records that csv and plot take: a record's number, a time
// of day (local, placed on the run's first day), or an instant.
enum class bound_by { none, record, clock, instant };

struct record_bound {
    bound_by is = bound_by::none;
    std::int64_t record = 0;
    std::int64_t clock_ms = 0;  // since local midnight
    std::int64_t unix_ms = 0;   // an instant, or a time of day once placed
    char text[64] = {};         // as given, printable
};

struct record_range {
    record_bound from, to;
};

// X of --from X or --to X: digits, HH:MM[:SS[.mmm]], or
// YYYY-MM-DDTHH:MM[:SS[.mmm]] (local, or with Z or +HH:MM); false for
// anything else.
bool parse_record_bound(const char* text, record_bound* b);

bool range_given(const record_range& r);
const record_bound* range_by_time(const record_range& r);  // the end that needs the index, or nullptr
bool range_by_clock(const record_range& r);                // and the run's first and last time

// The times of day as instants: on the local day of the run's `first`
// record, or for a run that crosses midnight, the first at or after the
// second it started in.
void range_place_clocks(record_range* r, const index_entry& first, const index_entry& last);

// Whether record `rec`, with its entry `e` (nullptr: none), is in r; one
// without a time is outside an end given as a time.
bool range_holds(const record_range& r, const testdat_record& rec, const index_entry* e);

// Say on standard error that an end given as a time needs FILE's index,
// which it has not, or that no record is in r (`done`: "written",
// "drawn"); return 1.
int range_say_no_index(const char* file, const record_range& r);
int range_say_none(const char* file, const record_range& r, const char* done);
