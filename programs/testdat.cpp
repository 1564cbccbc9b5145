/*
 * Reads a log back strictly, one record at a time, and turns records into CSV rows or plot ranges.
 * read_testdat cuts the file into lines, has parse_record check each against its line number, and
 * hands the result to a callback, which can pass it on to csv_row or plot_add. The record points
 * into the read buffer instead of holding copies of its text, so it is good only during that
 * callback. The first fault ends the reading and is left in testdat_error, which testdat_bad_input
 * prints.
 */
#include "testdat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A reading as the loggers write it: an optional minus, digits, a point and
// two decimals. Returns its length at p (0 if there is none) and its value
// in hundredths.
std::size_t reading_at(const char* p, std::size_t n, std::int64_t* hundredths)
{
    std::size_t i = 0;
    const bool negative = i < n && p[i] == '-';
    if (negative)
        ++i;
    std::int64_t whole = 0;
    const std::size_t digits_from = i;
    // At most 15 digits are taken, so whole * 100 fits in 64 bits; a sixteenth is then found where
    // the point must be, and the field is refused. 12.50 gives 1250 and length 5.
    while (i < n && is_digit(p[i]) && i - digits_from < 15)
        whole = whole * 10 + (p[i++] - '0');
    if (i == digits_from || i + 3 > n || p[i] != '.' || !is_digit(p[i + 1]) || !is_digit(p[i + 2]))
        return 0;
    const std::int64_t v = whole * 100 + (p[i + 1] - '0') * 10 + (p[i + 2] - '0');
    *hundredths = negative ? -v : v;
    return i + 3;
}

// n in decimal, by hand: this runs for every record of a long run.
int decimal(std::int64_t n, char* out)
{
    char digits[24];
    int d = 0;
    // n must not be negative: the cast would make -1 a 20-digit number. out gets no NUL; the
    // length is the return value.
    std::uint64_t v = static_cast<std::uint64_t>(n);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int i = 0; i < d; ++i)
        out[i] = digits[d - 1 - i];
    return d;
}

bool same(const char* p, std::size_t n, const char* text)
{
    return n == std::strlen(text) && std::memcmp(p, text, n) == 0;
}

}  // namespace

const char* parse_record(const char* line, std::size_t length, std::int64_t expected,
                         testdat_record* r, char* why, std::size_t why_size)
{
    std::size_t i = 0;
    while (i < length && line[i] == ' ')
        ++i;
    char number[24];
    const int digits = decimal(expected, number);
    // The number is matched, not parsed, because a wide reading can follow it without a space:
    // record 57 with a first reading of 9999.99 is written '579999.99', which the expected number
    // splits.
    if (length - i < static_cast<std::size_t>(digits) ||
        std::memcmp(line + i, number, static_cast<std::size_t>(digits)) != 0) {
        std::snprintf(why, why_size, "record %lld does not start with its number %lld",
                      static_cast<long long>(expected), static_cast<long long>(expected));
        return why;
    }
    i += static_cast<std::size_t>(digits);
    r->number = expected;
    r->channels = 0;
    while (i < length) {
        while (i < length && line[i] == ' ')
            ++i;
        const int k = r->channels;
        std::int64_t value = 0;
        const std::size_t n = reading_at(line + i, length - i, &value);
        // Each reading is followed by one space, the last one too.
        if (n == 0 || i + n >= length || line[i + n] != ' ') {
            std::snprintf(why, why_size, "field %d is not a reading with two decimals and a space", k + 1);
            return why;
        }
        if (k == CHANNEL_SLOTS) {
            std::snprintf(why, why_size, "more than %d readings", CHANNEL_SLOTS);
            return why;
        }
        r->text[k] = line + i;
        r->length[k] = n;
        r->hundredths[k] = value;
        // Matched as text, against the spelling of the two marker constants in record.h; a change
        // there must be made here too.
        r->no_reading[k] = same(line + i, n, "9999.99");
        r->negative_full[k] = same(line + i, n, "-9999.99");
        r->channels = k + 1;
        i += n + 1;
    }
    if (r->channels == 0) {
        std::snprintf(why, why_size, "record %lld has no readings", static_cast<long long>(expected));
        return why;
    }
    return nullptr;
}

bool read_testdat(int fd, bool (*each)(const testdat_record&, void*), void* ctx,
                  testdat_error* error)
{
    // Static, so calls share it: a second read_testdat, from the callback or another thread, would
    // overwrite the lines of the first.
    static char buf[1 << 20];
    std::size_t have = 0;   // bytes in buf
    std::size_t at = 0;     // start of the next line
    bool at_end = false;
    std::int64_t line_no = 0;
    int channels = 0;
    testdat_record r;
    const auto fail = [&](const char* text, bool cut_short = false) {
        error->line = line_no;
        error->cut_short = cut_short;
        std::snprintf(error->text, sizeof error->text, "%s", text);
        return false;
    };
    for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(buf + at, '\n', have - at));
        if (nl == nullptr) {
            // The leftover is limited before it is moved to the front, so read has room as long as
            // TESTDAT_LINE_MAX is below the buffer size. A request for no bytes would return 0 and
            // look like the end.
            if (have - at > TESTDAT_LINE_MAX) {
                ++line_no;
                return fail("a line far longer than any record");
            }
            if (at_end) {
                if (have > at) {
                    ++line_no;
                    char text[120];
                    std::snprintf(text, sizeof text,
                                  "record %lld is cut short at the end of the file: the run that "
                                  "wrote it ended in the middle of it",
                                  static_cast<long long>(line_no));
                    return fail(text, true);
                }
                if (line_no == 0) {
                    error->line = 0;
                    std::snprintf(error->text, sizeof error->text, "the file is empty: no records");
                    return false;
                }
                return true;
            }
            std::memmove(buf, buf + at, have - at);
            have -= at;
            at = 0;
            const ssize_t n = read(fd, buf + have, sizeof buf - have);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error->line = 0;
                std::snprintf(error->text, sizeof error->text, "cannot read it: %s", std::strerror(errno));
                return false;
            }
            // A read of 0 is just noted here; the next turn judges whether unfinished bytes
            // remain, no record was found or the file ended well.
            at_end = n == 0;
            have += static_cast<std::size_t>(n);
            continue;
        }
        ++line_no;
        const std::size_t end = static_cast<std::size_t>(nl - buf);
        if (end - at > TESTDAT_LINE_MAX)
            return fail("a line far longer than any record");
        // An empty line is tested first, since buf[end - 1] would then belong to the line before
        // it or lie ahead of the buffer.
        if (end == at || buf[end - 1] != '\r')
            return fail("the record does not end in CR LF");
        char why[120];
        if (parse_record(buf + at, end - 1 - at, line_no, &r, why, sizeof why) != nullptr)
            return fail(why);
        if (channels == 0)
            channels = r.channels;
        if (r.channels != channels) {
            std::snprintf(why, sizeof why, "%d readings, where the first record has %d", r.channels,
                          channels);
            return fail(why);
        }
        at = end + 1;
        // A callback that returns false has seen enough: that is success, and what follows goes
        // unchecked.
        if (!each(r, ctx))
            return true;
    }
}

std::size_t csv_header(char* out, int channels)
{
    // The 16 limits one piece, not the buffer: the caller must have room for the whole, 40 bytes
    // with eight channels. The NUL of each piece is overwritten by what follows.
    std::size_t n = static_cast<std::size_t>(std::snprintf(out, 16, "record"));
    for (int k = 0; k < channels; ++k)
        n += static_cast<std::size_t>(std::snprintf(out + n, 16, ",ch%d", k));
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

std::size_t csv_row(char* out, const testdat_record& r)
{
    std::size_t n = static_cast<std::size_t>(decimal(r.number, out));
    for (int k = 0; k < r.channels; ++k) {
        out[n++] = ',';
        std::memcpy(out + n, r.text[k], r.length[k]);
        n += r.length[k];
    }
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

void plot_add(plot_series* s, const testdat_record& r)
{
    s->channels = r.channels;
    if (s->records == s->bucket_size * PLOT_BUCKETS) {
        // Full: every two stretches become one, twice as long.
        for (int b = 0; b < PLOT_BUCKETS / 2; ++b) {
            // Buckets 6 and 7 become 3. The target does not lie above its sources, so going upward
            // no bucket is overwritten before it is read. PLOT_BUCKETS must be even, or the last
            // one would be lost.
            const int x = 2 * b;
            const int y = 2 * b + 1;
            s->first[b] = s->first[x];
            for (int k = 0; k < s->channels; ++k) {
                const bool ax = s->any[x][k];
                const bool ay = s->any[y][k];
                s->low[b][k] = ax && ay ? (s->low[x][k] < s->low[y][k] ? s->low[x][k] : s->low[y][k])
                                        : (ax ? s->low[x][k] : s->low[y][k]);
                s->high[b][k] = ax && ay
                                    ? (s->high[x][k] > s->high[y][k] ? s->high[x][k] : s->high[y][k])
                                    : (ax ? s->high[x][k] : s->high[y][k]);
                s->any[b][k] = ax || ay;
            }
        }
        s->buckets = PLOT_BUCKETS / 2;
        s->bucket_size *= 2;
    }
    // Right after a merge, records / bucket_size is PLOT_BUCKETS / 2, which equals buckets, so the
    // record opens a fresh bucket. bucket_size must be at least 1.
    const int b = static_cast<int>(s->records / s->bucket_size);
    if (b == s->buckets) {
        s->first[b] = r.number;
        // These slots may hold flags from before a merge, which would let stale lows and highs
        // count.
        for (int k = 0; k < CHANNEL_SLOTS; ++k)
            s->any[b][k] = false;
        s->buckets = b + 1;
    }
    for (int k = 0; k < r.channels; ++k) {
        if (r.no_reading[k]) {
            ++s->no_reading[k];
            continue;
        }
        if (r.negative_full[k]) {
            ++s->negative_full[k];
            continue;
        }
        const double v = static_cast<double>(r.hundredths[k]) / 100.0;
        // low and high mean nothing until any is set, so the first value goes into both.
        if (!s->any[b][k] || v < s->low[b][k])
            s->low[b][k] = v;
        if (!s->any[b][k] || v > s->high[b][k])
            s->high[b][k] = v;
        s->any[b][k] = true;
    }
    ++s->records;
}

// Says what is wrong with the file, and where.
int testdat_bad_input(const char* file, const testdat_error& e, bool partial_allowed)
{
    if (e.line > 0)
        std::fprintf(stderr, "%s: %s:%lld: %s", TESTDAT_PROGRAM, file, static_cast<long long>(e.line), e.text);
    else
        std::fprintf(stderr, "%s: %s: %s", TESTDAT_PROGRAM, file, e.text);
    if (e.cut_short && partial_allowed)
        std::fprintf(stderr, "; --partial takes the %lld whole records before it",
                     static_cast<long long>(e.line - 1));
    std::fprintf(stderr, "\n");
    return 1;
}

int testdat_open(const char* file)
{
    // The caller gets an open descriptor to close, or -1 once the reason has been printed.
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::fprintf(stderr, "%s: cannot read %s: %s\n", TESTDAT_PROGRAM, file, std::strerror(errno));
    return fd;
}
