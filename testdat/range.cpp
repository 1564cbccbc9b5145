/*
 * Turns the texts of --from and --to into bounds, tests records against them, and words the
 * failures. A bound is a record number, an instant, or a bare clock time that has no date yet.
 * Parsing settles the first two at once, but a clock time gets its unix_ms only from
 * range_place_clocks, which needs the log's first and last index entries and so has to run before
 * range_holds. Both bounds are inclusive, and an absent one lets every record through.
 */
#include "range.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "../programs/program.h"
#include "../shared/message.h"
#include "text.h"
#include "times.h"

namespace {

// The value of exactly n digits at p, or -1.
int digits(const char* p, int n)
{
    // Stops at the first character that is no digit, the closing NUL included, so a text that is
    // too short gives -1 and is not read past its end.
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// "--from X --to Y", as given.
std::string range_text(const record_range& r)
{
    std::string s;
    if (r.from.is != bound_by::none)
        s = std::string("--from ") + r.from.text;
    if (r.to.is != bound_by::none)
        s += (s.empty() ? "--to " : " --to ") + std::string(r.to.text);
    return s;
}

}  // namespace

// The bound is reset and its text copied before anything is checked, so b->text can be quoted even
// when the parse fails.
bool parse_record_bound(const char* text, record_bound* b)
{
    *b = record_bound{};
    printable(b->text, sizeof b->text, text);
    const std::size_t n = std::strlen(text);
    // Ten digits at most cannot overflow strtoll; the limit of INT32_MAX is applied to the value
    // afterwards.
    if (n > 0 && n <= 10 && std::strspn(text, "0123456789") == n) {
        b->record = std::strtoll(text, nullptr, 10);
        b->is = bound_by::record;
        return b->record <= INT32_MAX;
    }
    const char* p = text;
    tm t{};
    // The length is tested first, so that the characters at 4, 7 and 10 exist.
    const bool dated = n > 11 && text[4] == '-' && text[7] == '-' && text[10] == 'T';
    if (dated) {
        t.tm_year = digits(p, 4) - 1900;
        t.tm_mon = digits(p + 5, 2) - 1;
        t.tm_mday = digits(p + 8, 2);
        // A field that was not digits came back as -1 and falls below these limits too. The day's
        // upper limit waits for the calendar check further down.
        if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1)
            return false;
        p += 11;
    }
    t.tm_hour = digits(p, 2);
    if (t.tm_hour < 0 || t.tm_hour > 23 || p[2] != ':')
        return false;
    t.tm_min = digits(p + 3, 2);
    if (t.tm_min < 0 || t.tm_min > 59)
        return false;
    p += 5;
    int ms = 0;
    if (*p == ':') {
        t.tm_sec = digits(p + 1, 2);
        if (t.tm_sec < 0 || t.tm_sec > 59)
            return false;
        p += 3;
        if (*p == '.') {
            const std::size_t places = std::strspn(p + 1, "0123456789");
            if (places < 1 || places > 3)
                return false;
            // The digits are a decimal fraction: .5 is 500 ms, .25 is 250 ms and .125 is 125 ms.
            ms = digits(p + 1, static_cast<int>(places)) * (places == 1 ? 100 : places == 2 ? 10 : 1);
            p += 1 + places;
        }
    }
    if (!dated) {
        if (*p != '\0')
            return false;
        b->is = bound_by::clock;
        b->clock_ms = ((t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec) * 1000 + ms;
        return true;
    }
    // A day that the month has: as timegm leaves it.
    tm back{};
    // timegm normalises what it is given, so it works on a copy: 30 February turns into a day in
    // March, which no longer matches t and is refused. t itself stays as written for mktime.
    tm asked = t;
    const time_t utc = timegm(&asked);
    if (gmtime_r(&utc, &back) == nullptr || back.tm_mday != t.tm_mday || back.tm_mon != t.tm_mon)
        return false;
    time_t at = 0;
    if (*p == 'Z' && p[1] == '\0') {
        at = utc;
    } else if ((*p == '+' || *p == '-') && p[3] == ':' && p[6] == '\0') {
        const int hours = digits(p + 1, 2);
        const int minutes = digits(p + 4, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
            return false;
        // Local time ahead of UTC is later on the clock, so its offset is taken off: 12:00+02:00
        // is 10:00 UTC.
        at = utc - (*p == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    } else if (*p == '\0') {
        // Without a zone the time is local, and -1 has mktime work out whether summer time
        // applies.
        t.tm_isdst = -1;
        at = mktime(&t);
        if (at == static_cast<time_t>(-1))
            return false;
    } else {
        return false;
    }
    b->is = bound_by::instant;
    b->unix_ms = static_cast<std::int64_t>(at) * 1000 + ms;
    return true;
}

bool range_given(const record_range& r)
{
    return r.from.is != bound_by::none || r.to.is != bound_by::none;
}

// The result points into r, which must outlive it; when both bounds are times, it is the --from
// one.
const record_bound* range_by_time(const record_range& r)
{
    for (const record_bound* b : {&r.from, &r.to})
        if (b->is == bound_by::clock || b->is == bound_by::instant)
            return b;
    return nullptr;
}

bool range_by_clock(const record_range& r)
{
    return r.from.is == bound_by::clock || r.to.is == bound_by::clock;
}

// Each clock time is put on the first record's local day, or on the next if the log runs past
// midnight and the time is before its start. In a log from 22:00 to 06:00, 23:00 stays on the
// first day and 01:00 moves to the second.
void range_place_clocks(record_range* r, const index_entry& first, const index_entry& last)
{
    const time_t start = static_cast<time_t>(first.unix_ms / 1000);
    const time_t end = static_cast<time_t>(last.unix_ms / 1000);
    tm day{};
    tm last_day{};
    if (localtime_r(&start, &day) == nullptr || localtime_r(&end, &last_day) == nullptr)
        return;  // outside what time_t holds: not a logger's index
    const bool crosses = day.tm_year != last_day.tm_year || day.tm_yday != last_day.tm_yday;
    for (record_bound* b : {&r->from, &r->to}) {
        if (b->is != bound_by::clock)
            continue;
        const auto on = [&](int days_after) {
            tm t = day;
            // This may go past the month's end; mktime carries it into the next month.
            t.tm_mday += days_after;
            t.tm_hour = static_cast<int>(b->clock_ms / 3600000);
            t.tm_min = static_cast<int>(b->clock_ms / 60000 % 60);
            t.tm_sec = static_cast<int>(b->clock_ms / 1000 % 60);
            t.tm_isdst = -1;
            return static_cast<std::int64_t>(mktime(&t)) * 1000 + b->clock_ms % 1000;
        };
        b->unix_ms = on(0);
        if (crosses && b->unix_ms < static_cast<std::int64_t>(start) * 1000)
            b->unix_ms = on(1);
    }
}

bool range_holds(const record_range& r, const testdat_record& rec, const index_entry* e)
{
    const auto within = [&](const record_bound& b, bool from) {
        if (b.is == bound_by::none)
            return true;
        if (b.is == bound_by::record)
            return from ? rec.number >= b.record : rec.number <= b.record;
        // Without an index entry, a record is outside any bound that is a time.
        return e != nullptr && (from ? e->unix_ms >= b.unix_ms : e->unix_ms <= b.unix_ms);
    };
    return within(r.from, true) && within(r.to, false);
}

int range_say_no_index(const char* file, const record_range& r)
{
    // Needs a range with a time in it, as the pointer is not checked. Its address then tells which
    // option to name.
    const record_bound& b = *range_by_time(r);
    const char* option = &b == &r.from ? "--from" : "--to";
    if (std::strcmp(file, "-") == 0) {
        say_failure(TESTDAT_PROGRAM, "%s %s is a time, found by the log's time index, and standard input has none; "
                    "name the log's file, or give a record number", option, b.text);
        return 1;
    }
    say_failure(TESTDAT_PROGRAM, "cannot read %s, the time index of %s: %s; %s %s is a time, found by the index (a "
                "logger writes it beside its log); give a record number instead",
                shown(testdat_index_path(file), NAME_SHOWN).c_str(), shown(file, NAME_SHOWN).c_str(),
                std::strerror(ENOENT), option, b.text);
    return 1;
}

int range_say_none(const char* file, const record_range& r, const char* done)
{
    say_failure(TESTDAT_PROGRAM, "no record of %s is within %s: nothing is %s", shown(file, NAME_SHOWN).c_str(),
                range_text(r).c_str(), done);
    return 1;
}
