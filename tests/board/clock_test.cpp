// The clock's rule for a hold-up, fed with readings of the steady clock: a
// gap of more than 200 ms between two readings is one, by its length alone,
// and the first reading follows no gap.
#include "../../board/hold_up.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t MS = 1000000;

struct reading {
    std::int64_t gap_ns;  // after the reading before; for the first, the clock's value
    bool held_up;
};

struct hold_up_case {
    const char* what;
    std::vector<reading> readings;
    std::int64_t count;
    std::int64_t total_ms;
};

TEST(HoldUps, GapsOfMoreThan200MsBetweenReadingsAreHoldUps)
{
    const hold_up_case cases[] = {
        {"the first reading, long after the machine started", {{3600000 * MS, false}}, 0, 0},
        {"the first reading at 0", {{0, false}, {200 * MS, false}}, 0, 0},
        {"gaps a loaded machine has", {{5000 * MS, false}, {1, false}, {40 * MS, false}, {199 * MS, false}},
         0, 0},
        {"200 ms exactly", {{5000 * MS, false}, {200 * MS, false}, {200 * MS, false}}, 0, 0},
        {"a nanosecond more", {{5000 * MS, false}, {200 * MS + 1, true}}, 1, 200},
        {"held up, then running again",
         {{5000 * MS, false}, {250 * MS, true}, {10 * MS, false}, {1500 * MS, true}, {0, false}},
         2,
         1750},
        {"two in a row", {{5000 * MS, false}, {300 * MS, true}, {400 * MS, true}}, 2, 700},
        // Each hold-up's length is counted in whole milliseconds.
        {"parts of a millisecond", {{5000 * MS, false}, {300 * MS + 999999, true}, {300 * MS + 999999, true}},
         2,
         600},
        {"a stop of an hour", {{5000 * MS, false}, {3600000 * MS, true}, {1 * MS, false}}, 1, 3600000},
    };
    for (const auto& c : cases) {
        hold_up_watch w;
        std::int64_t now = 0;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            now += c.readings[i].gap_ns;
            watch_reading(&w, now, [] { return std::int64_t{0}; });
            EXPECT_EQ(w.held_up, c.readings[i].held_up) << c.what << ", reading " << i + 1;
        }
        EXPECT_EQ(w.seen().count, c.count) << c.what;
        EXPECT_EQ(w.seen().total_ms, c.total_ms) << c.what;
    }
}

}  // namespace

namespace {

TEST(HoldUps, AsTheRunEndsAHoldUpGoingOnCountsOnceWhereverTheEndComes)
{
    // Readings 10 ms apart from 5 s on; the run's end is taken `end_ns`
    // after the last of them, or in the middle of the reading that ends a
    // 3 s hold-up, between its count and its time.
    const auto wall = [] { return std::int64_t{1234}; };
    const struct {
        const char* what;
        std::int64_t end_ns;
        std::int64_t count;
        std::int64_t total_ms;
    } cases[] = {
        {"just after a reading", 1 * MS, 0, 0},
        {"a fifth of a second after it", 200 * MS, 0, 0},
        {"a hold-up of 5 s going on", 5000 * MS, 1, 5000},
    };
    for (const auto& c : cases) {
        hold_up_watch w;
        std::int64_t now = 5000 * MS;
        for (int i = 0; i < 5; ++i, now += 10 * MS)
            watch_reading(&w, now, wall);
        const std::int64_t last = now - 10 * MS;
        const hold_ups h = hold_ups_at(w, last + c.end_ns, wall);
        EXPECT_EQ(h.count, c.count) << c.what;
        EXPECT_EQ(h.total_ms, c.total_ms) << c.what;
        EXPECT_EQ(h.longest_ended_unix_ms, c.count > 0 ? 1234 : 0) << c.what;
    }

    // Interrupted after the reading that ended a 3 s hold-up has counted it
    // but before it set the time of that reading: counted once, not twice.
    hold_up_watch w;
    watch_reading(&w, 5000 * MS, wall);
    const std::int64_t before = w.last_ns.load();
    watch_reading(&w, 8000 * MS, wall);
    w.last_ns.store(before);
    const hold_ups h = hold_ups_at(w, 8000 * MS + 1 * MS, wall);
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(h.total_ms, 3000);
}

}  // namespace
