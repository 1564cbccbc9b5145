// What testdat plot keeps of a log to draw it: each channel's readings
// thinned to stretches of records, its marker readings counted, and the
// hold-ups in time.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../programs/record.h"
#include "reader.h"
#include "summary.h"

// What a plot of a long run keeps of it: at most PLOT_BUCKETS stretches of
// records per channel, each with its lowest and highest reading, so that a
// spike survives the thinning, and the sum of its readings for their mean,
// so that the signal's shape does too. Marker readings are left out of
// these, and counted; where a stretch had one at negative full scale is
// kept, as a saturated input is drawn apart from a missing reading.
constexpr int PLOT_BUCKETS = 2000;
// The hold-ups kept, the longest of them.
constexpr int PLOT_GAPS = 1000;

// A hold-up: from the time of the record before to the one after, and how
// long it was by the steady clock.
struct plot_hold_up {
    std::int64_t from_ms, to_ms, ms;
};

struct plot_series {
    int channels = 0;
    std::int64_t records = 0;
    std::int64_t bucket_size = 1;  // records per stretch, a power of two
    int buckets = 0;
    std::int64_t first[PLOT_BUCKETS] = {};  // the first record of each stretch
    double low[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    double high[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    bool any[PLOT_BUCKETS][CHANNEL_SLOTS] = {};  // a real reading in it
    std::int64_t sum[PLOT_BUCKETS][CHANNEL_SLOTS] = {};    // of its real readings, in hundredths
    std::int64_t count[PLOT_BUCKETS][CHANNEL_SLOTS] = {};  // of its real readings
    bool negative[PLOT_BUCKETS][CHANNEL_SLOTS] = {};       // a reading at negative full scale in it
    std::int64_t negative_at[PLOT_BUCKETS][CHANNEL_SLOTS] = {};  // the first such record
    std::int64_t no_reading[CHANNEL_SLOTS] = {};
    std::int64_t negative_full[CHANNEL_SLOTS] = {};
    // Against time: the wall-clock time (ms since 1970) of each stretch's
    // first and last record and of its first at negative full scale, and
    // the hold-ups (more than GAP_MS by the steady clock between two
    // records).
    bool timed = false;
    std::int64_t first_ms[PLOT_BUCKETS] = {};
    std::int64_t last_ms[PLOT_BUCKETS] = {};
    std::int64_t negative_ms[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    std::int64_t steady_ms = 0;  // the last record's
    int gaps = 0;
    std::int64_t gap_least_ms = GAP_MS;  // kept are those longer, doubled when the list fills
    plot_hold_up gap[PLOT_GAPS] = {};

    // The last record, of the run and of stretch b: the first one may carry
    // any number (a log emptied under a running logger goes on from where
    // it was).
    std::int64_t last_record() const { return first[0] + records - 1; }
    std::int64_t last_of(int b) const { return std::min(first[b] + bucket_size - 1, last_record()); }
    std::int64_t end_ms() const { return last_ms[buckets - 1]; }  // the last record's time
};

// Adds one record to the series, with its entry of the time index when
// the series is drawn against time (each record then has one).
void plot_add(plot_series* s, const testdat_record& r, const index_entry* e = nullptr);
