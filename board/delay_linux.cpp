// Waiting on Linux: a relative clock_nanosleep on the clock that the frame
// reader's clock counts by, with the timer slack set once so that a short
// wait ends when asked, whatever slack the program inherited (a service
// manager's TimerSlackNSec=, a parent's prctl).
#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

#include "platform.h"

namespace {

bool slack_set = false;

}  // namespace

bool delay_us(std::uint32_t us)
{
    if (!slack_set) {
        if (prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(DELAY_SLACK_US) * 1000ul, 0, 0, 0) != 0)
            return false;
        slack_set = true;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000l;
    // Returns the error itself, not through errno; EINTR, a signal handled,
    // is a wait ended early.
    const int error = clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, nullptr);
    if (error != 0 && error != EINTR) {
        errno = error;
        return false;
    }
    return true;
}
