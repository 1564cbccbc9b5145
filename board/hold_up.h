// Whether the program was held up, told from the steady clock's readings
// alone: the clock's own rule (clock_linux.cpp), apart so that a test can
// feed it readings.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "platform.h"

// The longest the program may go without running, between two readings of
// the clock, before it counts as held up. Far above any scheduling delay of
// a loaded machine (tens of milliseconds), and below the quiet time between
// the simulated board's frames (about 242 ms): a hold-up long enough for
// that board to start its next frame is always noticed. A stop by SIGSTOP
// or Ctrl-Z is judged by its length too.
constexpr std::int64_t HOLD_UP_NS = 200000000;

// What the watch has seen, as a signal handler may find it: whole.
struct hold_up_slot {
    hold_ups seen;
    std::int64_t through_ns = 0;  // the reading that ended the last hold-up counted
};

struct hold_up_watch {
    volatile std::sig_atomic_t started = 0;  // a reading was taken
    std::atomic<std::int64_t> last_ns{0};
    bool held_up = false;  // the last reading came long after the one before
    // Changed only at a hold-up: the one not in use is filled, then made
    // the one in use.
    hold_up_slot slot[2];
    volatile std::sig_atomic_t current = 0;

    const hold_ups& seen() const { return slot[current].seen; }
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// `held` and one more hold-up of gap_ns, which ended at the wall clock's
// wall_ms() (in milliseconds since 1970).
template <typename Wall>
void add_hold_up(hold_ups* held, std::int64_t gap_ns, Wall wall_ms)
{
    const std::int64_t ms = gap_ns / 1000000;
    ++held->count;
    held->total_ms += ms;
    if (ms > held->longest_ms) {
        held->longest_ms = ms;
        held->longest_ended_unix_ms = wall_ms();
    }
}

// One reading of the steady clock, in nanoseconds. The first follows no gap.
template <typename Wall>
void watch_reading(hold_up_watch* w, std::int64_t now_ns, Wall wall_ms)
{
    const std::int64_t last = w->last_ns.load(std::memory_order_relaxed);
    w->held_up = w->started && now_ns - last > HOLD_UP_NS;
    if (w->held_up) {
        const int next = 1 - w->current;
        w->slot[next] = w->slot[w->current];
        add_hold_up(&w->slot[next].seen, now_ns - last, wall_ms);
        w->slot[next].through_ns = now_ns;
        std::atomic_signal_fence(std::memory_order_release);  // whole before it counts
        w->current = next;
    }
    w->last_ns.store(now_ns, std::memory_order_relaxed);
    w->started = 1;
}

// What the watch has seen, and the hold-up going on at now_ns, if the
// clock has not been read for longer than a hold-up. Async-signal-safe,
// also when it interrupts watch_reading.
template <typename Wall>
hold_ups hold_ups_at(const hold_up_watch& w, std::int64_t now_ns, Wall wall_ms)
{
    const int i = w.current;
    std::atomic_signal_fence(std::memory_order_acquire);
    const hold_up_slot slot = w.slot[i];
    hold_ups held = slot.seen;
    std::int64_t last = w.last_ns.load(std::memory_order_relaxed);
    // Interrupting watch_reading, the hold-up it has just counted may not
    // have moved last_ns on yet.
    if (slot.through_ns > last)
        last = slot.through_ns;
    if (w.started && now_ns - last > HOLD_UP_NS)
        add_hold_up(&held, now_ns - last, wall_ms);
    return held;
}
