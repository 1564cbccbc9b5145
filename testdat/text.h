// Every text testdat makes: a wall-clock time in local time or in seconds
// since 1970, spans of seconds, a file's directory, printf into a string,
// and text from elsewhere made safe to print. (The time index's own UTC time is the
// logger's, in programs/record.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// How a wall-clock time is written: 2026-12-23T14:05:09.412+01:00 (local
// time, milliseconds, the offset from UTC), or 1766495109.412.
enum class time_form { iso, unix_seconds };

// Room for any time_text, with room to spare: its parts are copied in
// pieces of one size, past its end.
constexpr std::size_t TIME_TEXT_MAX = 64;
constexpr std::size_t TIME_PREFIX_MAX = 40;

// What a time's minute makes of it, kept for the next time in the same
// minute: a long run's rows turn a time into text each, and the local time
// is a call into the C library that reads the time zone each time.
struct time_text_cache {
    std::int64_t from = INT64_MAX;  // the seconds that share the prefix
    std::int64_t to = INT64_MIN;
    int second_from = 0;  // the first's second of its minute, for iso
    time_form how = time_form::iso;
    char prefix[TIME_PREFIX_MAX] = {};  // iso: up to the minute; unix: the seconds
    std::size_t prefix_length = 0;
    char zone[8] = {};  // the offset from UTC
    std::size_t zone_length = 0;
    // The last second's text to its point, for the next time in it: a
    // long run has several records a second.
    bool second_kept = false;
    std::int64_t second_ms = 0;  // its start
    char second_text[TIME_PREFIX_MAX] = {};  // as long as the prefix: what time_text writes whole
    std::size_t second_length = 0;
};

// unix_ms as `how` says; returns the length (0 for a time localtime cannot
// take). `cache` may be null.
std::size_t time_text(char* out, std::int64_t unix_ms, time_form how, time_text_cache* cache = nullptr);

// A wall-clock time in local time by strftime's `how` ("?" for one
// localtime cannot take), for a picture's axes; the local time it is in
// *local.
std::string local_text(std::int64_t unix_ms, const char* how, tm* local = nullptr);

// A span: "12.345" seconds, and "1:02:03.450", its hours not wrapping at a
// day.
std::string seconds_text(std::int64_t ms);
std::string duration_text(std::int64_t ms);

// The directory part of a file's name: "." for a name without one.
std::string directory_of(const char* file);

// printf into a string of whatever length it takes.
[[gnu::format(printf, 1, 2)]] std::string format(const char* f, ...);

// A text from elsewhere, safe to print on a terminal, in one line: its
// first `most` bytes, as a message names a file by at most 511.
std::string shown(const std::string& text, std::size_t most = std::string::npos);
constexpr std::size_t NAME_SHOWN = 511;
