#include "../../testdat/follow.h"
#include "../../shared/locks_linux.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The zone is set for the test and put back after it.
class zone {
public:
    explicit zone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    // Tells a TZ that was not set from one set to an empty string, so that the destructor restores
    // the right state.
    bool had_ = false;
};

std::string text(const timespec& t, time_form how)
{
    char out[TIME_TEXT_MAX];
    return std::string(out, time_text(out, t.tv_sec * 1000 + t.tv_nsec / 1000000, how));
}

TEST(TimeText, LocalWithMillisecondsAndTheOffset)
{
    const timespec t{1766495109, 412999999};  // 2025-12-23 13:05:09.412999999 UTC
    {
        zone z("CET-1");
        EXPECT_EQ(text(t, time_form::iso), "2025-12-23T14:05:09.412+01:00");
    }
    {
        zone z("UTC0");
        EXPECT_EQ(text(t, time_form::iso), "2025-12-23T13:05:09.412+00:00");
    }
    {
        zone z("<-0330>3:30");  // west of Greenwich, not a whole hour
        EXPECT_EQ(text(t, time_form::iso), "2025-12-23T09:35:09.412-03:30");
    }
    EXPECT_EQ(text(t, time_form::unix_seconds), "1766495109.412");
    EXPECT_EQ(text(timespec{1766495109, 5000000}, time_form::unix_seconds), "1766495109.005");
    // Worked out once a minute: each second through the cache as strftime
    // gives it, across a change to summer time and back, in a zone whose
    // offset has seconds, and in one that counts leap seconds.
    const struct {
        const char* tz;
        std::int64_t around;  // a change of the offset
    } zones[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000},  // 2026-03-29T01:00:00Z
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000},  // 2026-10-25T01:00:00Z
        {"<-0044>0:44:30", 1766495109},
        {"right/UTC", 1483228826},  // 2016-12-31T23:59:60 by that zone's count
    };
    for (const auto& c : zones) {
        zone z(c.tz);
        time_text_cache cache;
        // Several times a second: the second's text kept.
        for (std::int64_t s = c.around - 150; s <= c.around + 150; ++s)
            for (const time_form how : {time_form::iso, time_form::unix_seconds, time_form::iso})
                for (const int in_second : {7, 0, 999, 250}) {
                    const std::int64_t ms = s * 1000 + in_second;
                    char cached[TIME_TEXT_MAX];
                    const std::string got(cached, time_text(cached, ms, how, &cache));
                    const auto when = static_cast<time_t>(s);
                    tm local{};
                    ASSERT_NE(localtime_r(&when, &local), nullptr);
                    char want[64];
                    char fraction[8];
                    std::snprintf(fraction, sizeof fraction, ".%03d", in_second);
                    const std::size_t w = std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &local);
                    std::string iso = std::string(want, w) + fraction;
                    std::strftime(want, sizeof want, "%z", &local);
                    iso += want;
                    iso.insert(iso.size() - 2, ":");
                    EXPECT_EQ(got, how == time_form::iso ? iso : std::to_string(s) + fraction) << c.tz << " " << s;
                }
    }
}

TEST(FollowLock, OnlyAFlockOnThatFileAndItsHolder)
{
    // Lock lines give the device numbers in hexadecimal, so this device appears as fe:00.
    const dev_t dev = makedev(0xfe, 0x00);
    const struct {
        const char* line;
        bool holds;           // as follow asks: an exclusive one, a logger's
        bool holds_any_kind;  // as a logger asks: anyone's that keeps it out
        long pid;
    } cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 4242 fe:00:10960941 0 EOF\n", true, true, 4242},
        // A holder outside this pid namespace.
        {"1: FLOCK  ADVISORY  WRITE 0 fe:00:10960941 0 EOF\n", true, true, 0},
        {"1: FLOCK  ADVISORY  WRITE 4242 fe:00:10960942 0 EOF\n", false, false, 0},
        {"1: FLOCK  ADVISORY  WRITE 4242 08:01:10960941 0 EOF\n", false, false, 0},
        {"1: FLOCK  ADVISORY  READ 4242 fe:00:10960941 0 EOF\n", false, true, 4242},
        {"1: POSIX  ADVISORY  WRITE 4242 fe:00:10960941 0 EOF\n", false, false, 0},
        {"1: -> FLOCK  ADVISORY  WRITE 4243 fe:00:10960941 0 EOF\n", false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : cases) {
        for (const bool exclusive_only : {true, false}) {
            // Starting from -1 shows whether the call stored a pid, since 0 is a valid answer
            // here.
            long pid = -1;
            const bool want = exclusive_only ? c.holds : c.holds_any_kind;
            EXPECT_EQ(lock_line_holds(c.line, dev, 10960941, exclusive_only, &pid), want) << c.line;
            if (want) {
                EXPECT_EQ(pid, c.pid) << c.line;
            }
        }
    }
}

}  // namespace
