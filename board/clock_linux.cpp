// The clock on Linux. Its seconds step once a second whatever the wall
// clock does: a steady clock, anchored to the local time of day when it is
// first read. A step of the system clock (by hand or by a time service) or a
// change to or from summer time then cannot cut a frame short or stretch it.
// It also tells when the program did not run for a while: the board may
// have moved on meanwhile.
#include <ctime>

#include "hold_up.h"
#include "linux_internal.h"

namespace {

constexpr std::int64_t NS_PER_SECOND = 1000000000;
constexpr std::int64_t SECONDS_PER_DAY = 24 * 60 * 60;

// Counts on through a stop and through a suspend of the machine, so that a
// deadline that really passed meanwhile has passed when the frame goes on.
constexpr clockid_t STEADY = CLOCK_BOOTTIME;

std::int64_t steady_ns()
{
    timespec ts{};
    clock_gettime(STEADY, &ts);  // vDSO: no system call; cannot fail for this clock
    return static_cast<std::int64_t>(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

bool anchored = false;
std::int64_t day_offset_ns = 0;   // time of day (since the anchor day's midnight) minus steady
std::int64_t second_start_ns = 0; // steady time at which cached_time's second began
std::int64_t second_end_ns = 0;   // ... and at which the next one begins
struct time cached_time {};

hold_up_watch watch;  // over the readings of gettime

void anchor()
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t steady = steady_ns();
    tm local{};
    std::int64_t of_day = 0;
    if (localtime_r(&wall.tv_sec, &local) != nullptr)
        of_day = (local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec;  // a leap second is 60
    day_offset_ns = of_day * NS_PER_SECOND + wall.tv_nsec - steady;
    anchored = true;
}

}  // namespace

void gettime(struct time* t)
{
    const std::int64_t now = steady_ns();
    watch_reading(&watch, now, [] { return clock_now().unix_ms; });  // rare: after a hold-up
    if (now >= second_end_ns || !anchored) {
        // The breakdown changes once a second.
        if (!anchored)
            anchor();
        const std::int64_t second = (now + day_offset_ns) / NS_PER_SECOND;
        second_start_ns = second * NS_PER_SECOND - day_offset_ns;
        second_end_ns = second_start_ns + NS_PER_SECOND;
        const std::int64_t of_day = second % SECONDS_PER_DAY;
        cached_time.ti_hour = static_cast<std::uint8_t>(of_day / 3600);
        cached_time.ti_min = static_cast<std::uint8_t>(of_day / 60 % 60);
        cached_time.ti_sec = static_cast<std::uint8_t>(of_day % 60);
    }
    *t = cached_time;
    t->ti_hund = static_cast<std::uint8_t>((now - second_start_ns) / (NS_PER_SECOND / 100));
}

bool clock_held_up()
{
    // A gap is all there is to know: a stop and continue, a freeze (cgroup
    // freezer, suspend and resume), a CPU quota used up, a paused virtual
    // machine, a debugger's stop. No clock read here: the caller has just
    // read the clock.
    return watch.held_up;
}

hold_ups clock_hold_ups()
{
    return watch.seen();
}

hold_ups clock_hold_ups_at_end()
{
    return hold_ups_at(watch, steady_ns(), [] { return clock_now().unix_ms; });
}

clock_reading clock_now()
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);  // vDSO, as the steady clock
    clock_reading r;
    r.unix_ms = static_cast<std::int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
    r.steady_ms = steady_ns() / 1000000;
    return r;
}
