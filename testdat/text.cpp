/*
 * Turns times, spans, paths and outside text into strings for the rest of the program. A
 * wall-clock time takes the shortest of three ways: time_text reuses the text of the last second,
 * else time_text_by_minute reuses the prefix it kept, and only outside the prefix's range is
 * localtime_r asked again. Both work on the caller's time_text_cache, which time_text_by_minute
 * alone fills. Their copies have fixed sizes and run past the text, so out needs TIME_TEXT_MAX
 * bytes and only the returned length says where the text ends.
 */
#include "text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../programs/program.h"

namespace {

// time_text by the minute's text in c, worked out anew where the time is
// outside that minute.
std::size_t time_text_by_minute(char* out, std::int64_t unix_ms, time_form how, time_text_cache& c)
{
    // Rounds down before 1970 too, so ms stays within 0 to 999: -1 gives second -1 and ms 999.
    const std::int64_t second = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
    const auto ms = static_cast<int>(unix_ms - second * 1000);
    // A fresh cache has from above to, so its first time always lands here.
    if (how != c.how || second < c.from || second > c.to) {
        c.how = how;
        c.second_kept = false;
        c.from = c.to = second;
        c.second_from = 0;
        c.zone_length = 0;
        if (how == time_form::unix_seconds) {
            c.prefix_length = static_cast<std::size_t>(
                std::snprintf(c.prefix, sizeof c.prefix, "%lld", static_cast<long long>(second)));
        } else {
            const auto seconds = static_cast<time_t>(second);
            tm local{};
            if (localtime_r(&seconds, &local) == nullptr) {
                // An empty range, with second_kept already false, makes the next call start anew
                // rather than use the old prefix.
                c.to = INT64_MIN;
                return 0;
            }
            c.prefix_length = std::strftime(c.prefix, sizeof c.prefix, "%Y-%m-%dT%H:%M:", &local);
            const long offset = local.tm_gmtoff;
            // The sign is taken off first, so that hours and minutes both divide a positive
            // number: -12600 gives -03:30.
            const long size = offset < 0 ? -offset : offset;
            c.zone_length = static_cast<std::size_t>(std::snprintf(
                c.zone, sizeof c.zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', size / 3600 % 100, size / 60 % 60));
            c.second_from = local.tm_sec;
            // The rest of the minute shares its text where the offset does
            // not change within it.
            const time_t last = seconds - local.tm_sec + 59;
            tm end{};
            // For 14:05:09 the probe is 14:05:59; if it has the same offset and minute, the range
            // becomes all 60 seconds from 14:05:00. Otherwise it stays this one second, with
            // second_from as its seconds.
            if (local.tm_sec < 60 && localtime_r(&last, &end) != nullptr && end.tm_gmtoff == local.tm_gmtoff &&
                end.tm_min == local.tm_min && end.tm_sec == 59) {
                c.from = second - local.tm_sec;
                c.to = c.from + 59;
                c.second_from = 0;
            }
        }
    }
    // Whole, not to their lengths: a copy of a length known only now is a
    // call, once per row of a long run.
    std::memcpy(out, c.prefix, sizeof c.prefix);
    std::size_t n = c.prefix_length;
    if (how == time_form::iso) {
        const auto s = static_cast<int>(c.second_from + (second - c.from));
        out[n++] = static_cast<char>('0' + s / 10);
        out[n++] = static_cast<char>('0' + s % 10);
    }
    out[n++] = '.';
    c.second_kept = true;
    c.second_ms = second * 1000;
    // Taken before the milliseconds and the offset go in, as time_text adds those itself.
    std::memcpy(c.second_text, out, sizeof c.second_text);
    c.second_length = n;
    out[n++] = static_cast<char>('0' + ms / 100);
    out[n++] = static_cast<char>('0' + ms / 10 % 10);
    out[n++] = static_cast<char>('0' + ms % 10);
    std::memcpy(out + n, c.zone, sizeof c.zone);
    return n + c.zone_length;
}

}  // namespace

std::size_t time_text(char* out, std::int64_t unix_ms, time_form how, time_text_cache* cache)
{
    if (cache == nullptr) {
        time_text_cache own;
        return time_text_by_minute(out, unix_ms, how, own);
    }
    // Within the last second: its text, then the milliseconds and the
    // offset (unsigned: a time far from it wraps, and is not within).
    if (cache->second_kept && how == cache->how &&
        static_cast<std::uint64_t>(unix_ms) - static_cast<std::uint64_t>(cache->second_ms) < 1000) {
        const time_text_cache& k = *cache;
        std::memcpy(out, k.second_text, sizeof k.second_text);
        const std::size_t n = k.second_length;
        // second_ms is a whole second, so the difference is the milliseconds: 412 gives the digits
        // 4, 1 and 2.
        const auto ms = static_cast<unsigned>(static_cast<std::uint64_t>(unix_ms) - static_cast<std::uint64_t>(k.second_ms));
        out[n] = static_cast<char>('0' + ms / 100);
        out[n + 1] = static_cast<char>('0' + ms / 10 % 10);
        out[n + 2] = static_cast<char>('0' + ms % 10);
        std::memcpy(out + n + 3, k.zone, sizeof k.zone);
        return n + 3 + k.zone_length;
    }
    return time_text_by_minute(out, unix_ms, how, *cache);
}

std::string local_text(std::int64_t unix_ms, const char* how, tm* local)
{
    const auto seconds = static_cast<time_t>(unix_ms / 1000);
    tm t{};
    if (localtime_r(&seconds, &t) == nullptr)
        return "?";
    // *local is left as it was when localtime_r fails.
    if (local != nullptr)
        *local = t;
    char text[64];
    // A text that does not fit makes strftime return 0, and the string is empty.
    return {text, std::strftime(text, sizeof text, how, &t)};
}

std::string seconds_text(std::int64_t ms)
{
    return format("%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
}

std::string duration_text(std::int64_t ms)
{
    // 3723450 ms gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 450: 1:02:03.450.
    return format("%lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
}

std::string directory_of(const char* file)
{
    const char* slash = std::strrchr(file, '/');
    // A slash at the very start is the root itself, which would otherwise come out empty.
    return slash == nullptr ? "." : slash == file ? "/" : std::string(file, slash);
}

std::string format(const char* f, ...)
{
    va_list a, b;
    va_start(a, f);
    // The first vsnprintf, which only measures, uses up a; the second needs its own copy.
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, f, a);
    // A failed measurement gives an empty string.
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(s.data(), s.size() + 1, f, b);  // and its NUL, which the string has room for
    va_end(a);
    va_end(b);
    return s;
}

std::string shown(const std::string& text, std::size_t most)
{
    // The minimum comes before the + 1 for the NUL: most may be npos, which would wrap to 0.
    std::string p(std::min(text.size(), most) + 1, '\0');
    printable(p.data(), p.size(), text.c_str());
    p.resize(std::strlen(p.c_str()));
    return p;
}
