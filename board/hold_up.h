// Whether the program was held up, told from the steady clock's readings
// alone: the clock's own rule (clock_linux.cpp), apart so that a test can
// feed it readings.
#pragma once

#include <cstdint>

#include "platform.h"

// The longest the program may go without running, between two readings of
// the clock, before it counts as held up. Far above any scheduling delay of
// a loaded machine (tens of milliseconds), and below the quiet time between
// the simulated board's frames (about 242 ms): a hold-up long enough for
// that board to start its next frame is always noticed. A stop by SIGSTOP
// or Ctrl-Z is judged by its length too.
constexpr std::int64_t HOLD_UP_NS = 200000000;

struct hold_up_watch {
    bool started = false;   // a reading was taken
    std::int64_t last_ns = 0;
    bool held_up = false;   // the last reading came long after the one before
    bool longest = false;   // ... and ended the longest hold-up so far
    hold_ups seen;          // the caller sets longest_ended_unix_ms
};

// One reading of the steady clock, in nanoseconds. The first follows no gap.
inline void watch_reading(hold_up_watch* w, std::int64_t now_ns)
{
    w->held_up = w->started && now_ns - w->last_ns > HOLD_UP_NS;
    w->longest = false;
    if (w->held_up) {
        const std::int64_t ms = (now_ns - w->last_ns) / 1000000;
        ++w->seen.count;
        w->seen.total_ms += ms;
        w->longest = ms > w->seen.longest_ms;
        if (w->longest)
            w->seen.longest_ms = ms;
    }
    w->started = true;
    w->last_ns = now_ns;
}
