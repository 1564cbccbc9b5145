#include "reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "../programs/program.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// 9999.99 in hundredths: the markers, this and its negative.
constexpr std::int64_t MARK = 999999;
// testdat_lines::expected is the next number plus this.
constexpr std::int64_t EXPECTED_OFFSET = std::int64_t{1} << 32;

// The reading whose text ends at `end`, where its space follows: its value
// in hundredths and where its text and its field start. "%7.2f" writes the
// whole part right-aligned in the field's first four places, then the
// point and two decimals: padding, an optional minus, then one to four
// digits without a leading zero ("   1.50", "  -2.25", "-123.45",
// "4095.75"); a minus before four digits is an eighth character, in front
// ("-4096.00"). Never -0.00.
bool reading_before(const char* line, std::size_t end, std::int64_t* h, std::size_t* text_at,
                    std::size_t* field_at)
{
    if (end < RECORD_FIELD_WIDTH)
        return false;
    const char* f = line + end - RECORD_FIELD_WIDTH;  // the field's last seven characters
    if (f[4] != '.' || !is_digit(f[5]) || !is_digit(f[6]))
        return false;
    std::size_t first = 4;  // the whole part's first digit
    while (first > 0 && is_digit(f[first - 1]))
        --first;
    if (first == 4 || (first < 3 && f[first] == '0'))
        return false;
    // Each place's digit on its own, not one after the other: this runs
    // for every reading of a long run.
    const auto digit = [&](std::size_t i) -> std::int64_t { return i >= first ? f[i] - '0' : 0; };
    const std::int64_t v = digit(0) * 100000 + digit(1) * 10000 + digit(2) * 1000 + digit(3) * 100 +
                           (f[5] - '0') * 10 + (f[6] - '0');
    // A minus just before the digits; eight characters when it is the first.
    const bool wide = first == 0 && end > RECORD_FIELD_WIDTH && f[-1] == '-';
    const bool negative = wide || (first > 0 && f[first - 1] == '-');
    if (negative && v == 0)
        return false;
    const std::size_t text = wide || !negative ? first : first - 1;  // where it starts in f; wide: f - 1
    for (std::size_t i = 0; i < text; ++i)
        if (f[i] != ' ')
            return false;
    *h = negative ? -v : v;
    *text_at = end - RECORD_FIELD_WIDTH + text - (wide ? 1 : 0);
    *field_at = end - RECORD_FIELD_WIDTH - (wide ? 1 : 0);
    return true;
}

// The readings a logger can write, in hundredths: every channel word
// through its own conversion and formatting (record.cpp), so that no value
// another divisor would give passes; the markers too. By every reading a
// field can hold, from -MARK to MARK, so that a record's readings are each
// looked up without a check of its range first.
struct reading_set {
    std::int64_t low = 0;  // the least and the most a channel word gives, the markers apart
    std::int64_t high = 0;
    std::vector<std::uint64_t> given;  // bit h + MARK: a channel word gives h, or h is a marker
};

reading_set make_reading_set(const logger_config& logger)
{
    std::vector<std::int64_t> readings;
    for (int w = -32768; w <= 32767; ++w) {
        const auto word = static_cast<std::int16_t>(w);
        float reading = 0.0f;
        convert(&word, &reading, 1, logger.divisor);
        char field[64];
        const std::size_t n = format_field(field, reading, RECORD_FIELD_WIDTH);
        std::int64_t h = 0;
        std::size_t text_at = 0;
        std::size_t field_at = 0;
        if (reading_before(field, n - 1, &h, &text_at, &field_at) && h != MARK && h != -MARK)
            readings.push_back(h);
    }
    reading_set s;
    s.low = MARK;
    s.high = -MARK;
    for (const std::int64_t h : readings) {
        s.low = h < s.low ? h : s.low;
        s.high = h > s.high ? h : s.high;
    }
    readings.push_back(MARK);
    readings.push_back(-MARK);
    s.given.resize(static_cast<std::size_t>((2 * MARK + 1 + 63) / 64));
    for (const std::int64_t h : readings)
        s.given[static_cast<std::size_t>(h + MARK) / 64] |= std::uint64_t{1} << ((h + MARK) % 64);
    return s;
}

// Made once for each divisor, when a record first needs it; the last
// asked for is kept at hand, as a log is one logger's.
reading_set reading_sets[std::size(LOGGERS)];
const logger_config* last_asked = nullptr;
const reading_set* last_set = nullptr;

const reading_set& readings_of(const logger_config& logger)
{
    if (&logger == last_asked)
        return *last_set;
    std::size_t i = 0;
    while (i + 1 < std::size(LOGGERS) && LOGGERS[i]->divisor != logger.divisor)
        ++i;
    if (reading_sets[i].given.empty())
        reading_sets[i] = make_reading_set(logger);
    last_asked = &logger;
    last_set = &reading_sets[i];
    return *last_set;
}

bool written(const reading_set& s, std::int64_t h)
{
    const auto i = static_cast<std::uint64_t>(h + MARK);
    return i <= 2 * MARK && (s.given[i / 64] >> (i % 64) & 1) != 0;
}

// Part of a line, quoted and safe to print, for a message.
void quote(char* out, std::size_t size, const char* p, std::size_t n)
{
    char raw[84];
    const std::size_t keep = n < sizeof raw - 4 ? n : sizeof raw - 4;
    for (std::size_t i = 0; i < keep; ++i)
        raw[i] = p[i] == '\0' ? '?' : p[i];
    std::strcpy(raw + keep, keep < n ? "..." : "");
    char safe[sizeof raw];
    printable(safe, sizeof safe, raw);
    const int room = size > 3 ? static_cast<int>(size - 3) : 0;
    std::snprintf(out, size, "\"%.*s\"", room, safe);
}

// A number at the start of p[0, n), read leniently for a message: spaces,
// an optional minus, digits. *end: where it ends.
bool leading_number(const char* p, std::size_t n, std::int64_t* v, std::size_t* end)
{
    std::size_t i = 0;
    while (i < n && p[i] == ' ')
        ++i;
    const std::size_t sign = i < n && p[i] == '-' ? 1 : 0;
    std::size_t k = i + sign;
    std::int64_t value = 0;
    for (; k < n && is_digit(p[k]) && k - i < 12; ++k)
        value = value * 10 + (p[k] - '0');
    if (k == i + sign)
        return false;
    *v = sign != 0 ? -value : value;
    *end = k;
    return true;
}

// Whether p[0, n) is a counter field as "%*d" writes a 32-bit count in
// `width` characters; its number, and where the number starts. Reads
// p[0, n + 8): its digits are read eight at a time.
bool counter_field(const char* p, std::size_t n, std::size_t width, std::int64_t* v, std::size_t* at)
{
    std::size_t i = 0;
    while (i < n && p[i] == ' ')
        ++i;
    const bool negative = i < n && p[i] == '-';
    const std::size_t first = i + (negative ? 1 : 0);
    const std::size_t digits = n - first;
    if (digits == 0 || digits > 10 || (p[first] == '0' && (digits > 1 || negative)))
        return false;
    if (i > 0 ? n != width : n < width)
        return false;
    std::int64_t value = read_digits(p + first, digits);
    if (value < 0)
        return false;
    value = negative ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    *v = value;
    *at = i;
    return true;
}

std::int32_t previous_count(std::int32_t count)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) - 1u);
}

// Why a record's counter field, p[0, n), is not record `expected`'s, for a
// message.
void number_fault(char* why, std::size_t why_size, const char* p, std::size_t n, const logger_config& logger,
                  std::int32_t expected)
{
    char text[120];
    quote(text, sizeof text, p, n);
    std::int64_t found = 0;
    std::size_t end = 0;
    const auto before = static_cast<long long>(previous_count(expected));
    if (!leading_number(p, n, &found, &end) || end != n)
        std::snprintf(why, why_size, "record %lld does not start with its number: found %s",
                      static_cast<long long>(expected), text);
    else if (found == expected)
        std::snprintf(why, why_size,
                      "record %lld's number is not right-aligned in %d characters as %s writes it: found %s",
                      static_cast<long long>(expected), logger.counter_width, logger.program, text);
    else if (found == 1)
        std::snprintf(why, why_size, "record 1 after record %lld: two runs joined?", before);
    else
        std::snprintf(why, why_size, "record %lld after record %lld: records missing or out of order",
                      static_cast<long long>(found), before);
}

// The readings at the end of a line, read from the end as long as there
// are any: how many, and where what is in front of them ends. The last
// `keep` of them go into r's channels keep-1 down to 0.
int readings_from_end(const char* line, std::size_t length, int keep, testdat_record* r, std::size_t* front)
{
    int found = 0;
    std::size_t p = length;
    std::int64_t h = 0;
    std::size_t text_at = 0;
    std::size_t field_at = 0;
    while (p > 0 && line[p - 1] == ' ' && reading_before(line, p - 1, &h, &text_at, &field_at)) {
        if (found < keep) {
            const int k = keep - 1 - found;
            r->text[k] = line + text_at;
            r->length[k] = p - 1 - text_at;
            r->hundredths[k] = h;
        }
        ++found;
        p = field_at;
    }
    *front = p;
    return found;
}

#if defined(__SSE2__)
// Sixteen bytes: these eight twice.
__m128i twice(const char (&eight)[9])
{
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < 8; ++i)
        x |= std::uint64_t{static_cast<unsigned char>(eight[i])} << (8 * i);
    return _mm_set1_epi64x(static_cast<long long>(x));
}
#endif

// The usual record, read as readings_from_end reads it but two fields at
// a time, each byte by what it is and what is beside it, without a branch
// on the digits: they vary from field to field, and the branches on them
// were half of a read's time. True only when readings_from_end finds the
// same, each a reading `allowed` has or a marker; else what *r holds is for
// it to overwrite. Where SSE2 is not, there is no such reading.
template <int channels>
bool usual_readings_of(const char* line, std::size_t length, const reading_set& allowed, testdat_record* r,
                       std::size_t* front)
{
#if defined(__SSE2__)
    // Where each field's last eight bytes are, from the end: a minus in
    // front of them makes the field one wider. Only this goes field by
    // field; the rest two at a time.
    const char* chunk[CHANNEL_SLOTS + 1];
    std::uint64_t wide[CHANNEL_SLOTS + 1];
    std::size_t at = length;
    for (int k = channels - 1; k >= 0; --k) {
        if (at < 9)
            return false;
        chunk[k] = line + at - 8;
        wide[k] = line[at - 9] == '-' ? 1 : 0;
        at -= 8 + wide[k];
    }
    if (at > 0 && line[at - 1] == ' ')
        return false;  // one reading more
    *front = at;
    chunk[channels] = chunk[channels - 1];  // an odd one is read twice
    wide[channels] = wide[channels - 1];
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi64x(0xFFFFFFFF);
    const __m128i whole = twice("\xFF\xFF\xFF\xFF\0\0\0\0");  // the whole part's places
    const __m128i to_point = twice("\xFF\xFF\xFF\0\0\0\0\0");
    const __m128i digit_at = twice("\0\0\0\xFF\0\xFF\xFF\0");
    const __m128i fixed_at = twice("\0\0\0\0\xFF\0\0\xFF");
    const __m128i fixed = twice("\0\0\0\0.\0\0 ");
    const __m128i weights = _mm_setr_epi16(1000, 100, 10, 1, 0, 10, 1, 0);
    __m128i bad = zero;
    for (int k = (channels - 1) & ~1; k >= 0; k -= 2) {  // from the end, as they were placed
        const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chunk[k])),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(chunk[k + 1])));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + k));
        const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
        const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
        const __m128i space = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
        const __m128i minus = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
        const __m128i next_digit = _mm_srli_epi64(digit, 8);
        // Spaces, a minus or none, then digits to the point (after a
        // digit or a minus a digit), the first of several no 0; the point,
        // two digits, the space; a minus in front only before four digits.
        const __m128i mixed[] = {
            _mm_andnot_si128(_mm_or_si128(_mm_or_si128(space, minus), digit), whole),
            _mm_andnot_si128(digit, digit_at),
            _mm_andnot_si128(_mm_cmpeq_epi8(x, fixed), fixed_at),
            _mm_and_si128(_mm_andnot_si128(next_digit, _mm_or_si128(digit, minus)), to_point),
            _mm_andnot_si128(_mm_slli_epi64(digit, 8),
                             _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('0')), next_digit), to_point)),
            _mm_andnot_si128(digit, _mm_and_si128(_mm_sub_epi64(zero, w), _mm_set1_epi64x(0xFF))),
        };
        for (const __m128i m : mixed)
            bad = _mm_or_si128(bad, m);
        // The digits weighed, then the whole part by 100: the hundredths.
        const __m128i v8 = _mm_and_si128(d, digit);
        const __m128i parts = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v8, zero), weights),
                                              _mm_madd_epi16(_mm_unpackhi_epi8(v8, zero), weights));
        const __m128i u = _mm_madd_epi16(parts, _mm_setr_epi16(100, 100, 1, 1, 100, 100, 1, 1));
        const __m128i v = _mm_and_si128(_mm_add_epi32(u, _mm_srli_epi64(u, 32)), low);
        const __m128i minuses = _mm_sad_epu8(_mm_and_si128(minus, _mm_set1_epi8(1)), zero);
        const __m128i sign = _mm_sub_epi64(zero, _mm_or_si128(minuses, w));  // 0 or -1
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi32(v, zero), _mm_and_si128(sign, low)));  // -0.00
        const __m128i pad = _mm_sad_epu8(_mm_and_si128(space, _mm_set1_epi64x(0x01010101)), zero);
        const __m128i start = _mm_sub_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + k)), w);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r->text + k), _mm_add_epi64(start, pad));
        const __m128i length7 = _mm_sub_epi64(_mm_add_epi64(_mm_set1_epi64x(7), w), pad);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r->length + k), length7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r->hundredths + k), _mm_sub_epi64(_mm_xor_si128(v, sign), sign));
    }
    if (_mm_movemask_epi8(bad) != 0)
        return false;
    // Each a reading its logger writes, or a marker: else parse says which
    // is not.
    bool all_written = true;
    for (int k = 0; k < channels; ++k) {
        const std::int64_t h = r->hundredths[k];
        r->no_reading[k] = h == MARK;
        r->negative_full[k] = h == -MARK;
        all_written = all_written && written(allowed, h);
    }
    return all_written;
#else
    (void)line, (void)length, (void)allowed, (void)r, (void)front;
    return false;
#endif
}

// By the loggers' numbers of channels, each with its loops unrolled: the
// same for every record of a log.
bool usual_readings(const char* line, std::size_t length, int channels, const reading_set& allowed,
                    testdat_record* r, std::size_t* front)
{
    switch (channels) {
    case 8:
        return usual_readings_of<8>(line, length, allowed, r, front);
    case 4:
        return usual_readings_of<4>(line, length, allowed, r, front);
    case 1:
        return usual_readings_of<1>(line, length, allowed, r, front);
    default:
        return false;
    }
}

// parse_record, with usual_readings first or not.
const char* parse(const char* line, std::size_t length, const logger_config& logger,
                  std::optional<std::int32_t> expected, testdat_record* r, char* why, std::size_t why_size,
                  bool usual)
{
    const int channels = logger.channel_count;
    std::size_t front = 0;
    const reading_set& allowed = readings_of(logger);
    // The usual record's readings come checked against the logger's.
    const bool checked = usual && usual_readings(line, length, channels, allowed, r, &front);
    const int found = checked ? channels : readings_from_end(line, length, channels, r, &front);
    // In front of the readings, a number: with as many as the logger
    // writes, whichever, for the checks below to name.
    std::int64_t lenient = 0;
    std::size_t end = 0;
    const bool numbered =
        found == channels || (leading_number(line, front, &lenient, &end) && end == front);
    if (!numbered && found < channels) {
        std::size_t blank = 0;
        while (blank < length && line[blank] == ' ')
            ++blank;
        char text[120];
        quote(text, sizeof text, line, length);
        if (blank == length)
            std::snprintf(why, why_size, "a blank line, where a record belongs");
        else
            std::snprintf(why, why_size,
                          "reading %d is not as %s writes a reading (two decimals, right-aligned in "
                          "seven characters, then a space), in %s",
                          channels - found, logger.program, text);
        return why;
    }
    if (numbered && found != channels) {
        std::snprintf(why, why_size, "%d readings where %s writes %d", found, logger.program, channels);
        return why;
    }
    for (int k = checked ? -1 : channels - 1; k >= 0; --k) {
        const std::int64_t h = r->hundredths[k];
        r->no_reading[k] = h == MARK;
        r->negative_full[k] = h == -MARK;
        if (written(allowed, h))
            continue;
        const auto n = static_cast<int>(r->length[k]);
        if (h < allowed.low || h > allowed.high)
            std::snprintf(why, why_size, "a reading of %.*s is outside %s's range (%.2f to %.2f)", n, r->text[k],
                          logger.program, static_cast<double>(allowed.low) / 100.0,
                          static_cast<double>(allowed.high) / 100.0);
        else
            std::snprintf(why, why_size,
                          "a reading of %.*s is not one %s writes (its readings are channel words divided by %g)",
                          n, r->text[k], logger.program, static_cast<double>(logger.divisor));
        return why;
    }
    const auto width = static_cast<std::size_t>(logger.counter_width);
    std::int64_t number = 0;
    std::size_t at = 0;
    if (!counter_field(line, front, width, &number, &at) || (expected && number != *expected)) {
        if (expected) {
            number_fault(why, why_size, line, front, logger, *expected);
        } else {
            char text[120];
            quote(text, sizeof text, line, front);
            std::snprintf(why, why_size,
                          "the record does not start with a number right-aligned in %zu characters, as %s "
                          "writes it: found %s",
                          width, logger.program, text);
        }
        return why;
    }
    r->channels = channels;
    r->number = number;
    r->number_text = line + at;
    r->number_length = front - at;
    return nullptr;
}

}  // namespace

const char* parse_record(const char* line, std::size_t length, const logger_config& logger,
                         std::optional<std::int32_t> expected, testdat_record* r, char* why,
                         std::size_t why_size)
{
    return parse(line, length, logger, expected, r, why, why_size, true);
}

const char* parse_record_generally(const char* line, std::size_t length, const logger_config& logger,
                                   std::optional<std::int32_t> expected, testdat_record* r, char* why,
                                   std::size_t why_size)
{
    return parse(line, length, logger, expected, r, why, why_size, false);
}

namespace {

// Line 1's record, by the logger whose number of readings it has; else why
// it is none, by the logger whose layout it comes nearest to.
const logger_config* first_record(const char* line, std::size_t length, testdat_record* r, char* why,
                                  std::size_t why_size)
{
    if (length >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
        std::snprintf(why, why_size,
                      "the file starts with a byte order mark, which no logger writes (saved by an editor?)");
        return nullptr;
    }
    std::size_t front = 0;
    const int found = readings_from_end(line, length, 0, r, &front);
    if (found == 0) {
        char text[120];
        quote(text, sizeof text, line, length);
        std::snprintf(why, why_size, "the first line is no record of unilog, quadlog or octalog: found %s", text);
        return nullptr;
    }
    // Nearest: the number of readings, then the counter's width.
    const logger_config* nearest = nullptr;
    int distance = INT_MAX;
    for (const logger_config* logger : LOGGERS) {
        const auto width = static_cast<std::size_t>(logger->counter_width);
        const bool fits = front == width || (front > width && line[0] != ' ');
        const int d = 2 * (logger->channel_count > found ? logger->channel_count - found : found - logger->channel_count) +
                      (fits ? 0 : 1);
        if (d < distance) {
            distance = d;
            nearest = logger;
        }
    }
    return parse_record(line, length, *nearest, std::nullopt, r, why, why_size) == nullptr ? nearest : nullptr;
}

// A record that fits another logger's layout than the file's.
const logger_config* other_logger(const char* line, std::size_t length, const logger_config& file_logger)
{
    for (const logger_config* logger : LOGGERS) {
        testdat_record r;
        char why[sizeof testdat_error::text];
        if (logger != &file_logger && logger->channel_count != file_logger.channel_count &&
            parse_record(line, length, *logger, std::nullopt, &r, why, sizeof why) == nullptr)
            return logger;
    }
    return nullptr;
}

// What makes a line no logger's, whatever else is in it: bytes that none
// writes.
const char* line_fault(const char* line, std::size_t length)
{
    if (std::memchr(line, '\0', length) != nullptr)
        return "NUL bytes, where a record belongs (what a power cut leaves of a file the system had not "
               "written out yet?)";
    if (length > 1 && std::memchr(line, '\r', length - 1) != nullptr)
        return "line ends are CR alone, where a logger writes CR LF (converted by an editor or a file "
               "transfer?)";
    return nullptr;
}

std::optional<std::int32_t> expected_of(const testdat_lines& s)
{
    if (s.expected == 0)
        return std::nullopt;
    return static_cast<std::int32_t>(s.expected - EXPECTED_OFFSET);
}

// Whether some reading in `set`, or a marker, has a text of `size`
// characters, negative or not, that starts with t[0, have).
bool text_starts(const char* t, std::size_t have, std::size_t size, bool negative, const reading_set& set)
{
    const std::size_t sign = negative ? 1 : 0;
    if (have > size || size < sign + 4 || size > sign + 7 || (have > 0 && (t[0] == '-') != negative))
        return false;
    // The smallest and largest size the reading can have, in hundredths,
    // its digits filled in from what is there.
    std::int64_t low = 0;
    std::int64_t high = 0;
    for (std::size_t i = sign; i < size; ++i) {
        if (i == size - 3) {
            if (i < have && t[i] != '.')
                return false;
            continue;
        }
        int lo = i == sign && size - 3 - sign > 1 ? 1 : 0;  // no leading zero
        int hi = 9;
        if (i < have) {
            if (!is_digit(t[i]) || t[i] - '0' < lo)
                return false;
            lo = hi = t[i] - '0';
        }
        low = low * 10 + lo;
        high = high * 10 + hi;
    }
    if (negative) {
        const std::int64_t least = low == 0 ? 1 : low;  // never -0.00
        low = -high;
        high = -least;
    }
    if ((low <= MARK && MARK <= high) || (low <= -MARK && -MARK <= high))
        return true;
    for (std::int64_t h = low > set.low ? low : set.low; h <= high && h <= set.high; ++h)
        if (written(set, h))
            return true;
    return false;
}

// Whether p[0, n), a reading's field cut short before its space, is the
// start of one that `logger` writes.
bool field_starts(const char* p, std::size_t n, const logger_config& logger)
{
    std::size_t pad = 0;
    while (pad < n && p[pad] == ' ')
        ++pad;
    if (pad >= RECORD_FIELD_WIDTH)
        return false;
    const reading_set& set = readings_of(logger);
    // Padded to seven, or not padded: seven or eight characters.
    const std::size_t smallest = pad > 0 ? RECORD_FIELD_WIDTH - pad : RECORD_FIELD_WIDTH;
    const std::size_t largest = pad > 0 ? smallest : RECORD_FIELD_WIDTH + 1;
    for (std::size_t size = smallest; size <= largest; ++size)
        for (const bool negative : {false, true})
            if (text_starts(p + pad, n - pad, size, negative, set))
                return true;
    return false;
}

// Whether p[0, n) is the start of a record's readings as `logger` writes
// them, with its CR after the last one.
bool readings_start(const char* p, std::size_t n, const logger_config& logger)
{
    for (int k = 0; k < logger.channel_count; ++k) {
        // The reading's field: its padding, its text, then its space.
        std::size_t i = 0;
        while (i < n && p[i] == ' ')
            ++i;
        while (i < n && p[i] != ' ')
            ++i;
        if (i == n)
            return field_starts(p, n, logger);
        std::int64_t h = 0;
        std::size_t text_at = 0;
        std::size_t field_at = 0;
        if (!reading_before(p, i, &h, &text_at, &field_at) || field_at != 0 || !written(readings_of(logger), h))
            return false;
        p += i + 1;
        n -= i + 1;
    }
    return n == 0 || (n == 1 && p[0] == '\r');
}

// Whether a last line without its line end is the start of a record of
// `logger`: record `expected`, or of any number.
bool record_starts(const char* line, std::size_t n, const logger_config& logger, std::optional<std::int32_t> expected)
{
    const auto width = static_cast<std::size_t>(logger.counter_width);
    if (expected) {
        char counter[24];
        const auto f = static_cast<std::size_t>(
            std::snprintf(counter, sizeof counter, "%*d", logger.counter_width, *expected));
        if (n <= f)
            return std::memcmp(line, counter, n) == 0;
        return std::memcmp(line, counter, f) == 0 && readings_start(line + f, n - f, logger);
    }
    // The counter's place, with room after it for counter_field to read.
    char counter[48] = {};
    const std::size_t most = n < width + 11 ? n : width + 11;
    std::memcpy(counter, line, most);
    for (std::size_t f = 1; f <= most; ++f) {
        std::int64_t v = 0;
        std::size_t at = 0;
        if (counter_field(counter, f, width, &v, &at) && readings_start(line + f, n - f, logger))
            return true;
    }
    // Cut in its number: spaces, then a minus and digits.
    std::size_t i = 0;
    while (i < n && line[i] == ' ')
        ++i;
    i += i < n && line[i] == '-' ? 1 : 0;
    while (i < n && is_digit(line[i]))
        ++i;
    return i == n && n < width;
}

// Why a line, given without its '\n', is not the record that belongs
// there; nullptr when it is, with *r filled.
const char* record_fault(testdat_lines* s, const char* line, std::size_t length, testdat_record* r, char* why,
                         std::size_t why_size)
{
    if (length > TESTDAT_LINE_MAX)
        return "a line far longer than any record";
    if (length == 0)
        return "a blank line, where a record belongs";
    // A first line that is no record at all says so first: a file that is
    // no log (/etc/passwd, the index) is not a log converted by an editor.
    if (line[length - 1] != '\r' && s->logger == nullptr && parse_index_header(line, length) != nullptr)
        return "this is a logger's time index, not its log: give the log beside it, the name without .times";
    if (line[length - 1] != '\r' && s->logger == nullptr && first_record(line, length, r, why, why_size) == nullptr)
        return why;
    if (line[length - 1] != '\r')
        return "the record does not end in CR LF (converted by an editor or a file transfer?)";
    --length;
    if (s->logger == nullptr) {
        s->logger = first_record(line, length, r, why, why_size);
        return s->logger == nullptr ? why : nullptr;
    }
    if (parse_record(line, length, *s->logger, expected_of(*s), r, why, why_size) == nullptr)
        return nullptr;
    if (const logger_config* other = other_logger(line, length, *s->logger))
        std::snprintf(why, why_size, "a %s record in %s's file: two logs joined?", other->program,
                      s->logger->program);
    return why;
}

}  // namespace

void testdat_quote(char* out, std::size_t size, const char* p, std::size_t n)
{
    quote(out, size, p, n);
}

bool testdat_check_line(testdat_lines* s, const char* line, std::size_t length, testdat_record* r,
                        testdat_error* error)
{
    ++s->line_no;
    char why[sizeof error->text];
    const char* fault = record_fault(s, line, length, r, why, sizeof why);
    if (fault == nullptr) {
        s->expected = EXPECTED_OFFSET + next_count(static_cast<std::int32_t>(r->number));
        r->line = line;
        r->line_length = length;
        r->logger = s->logger;
        return true;
    }
    // A record that parses holds nothing but what its logger writes: bytes
    // that no line of a logger's holds are looked for only in one that
    // does not, and named first.
    if (const char* bytes = line_fault(line, length))
        fault = bytes;
    error->line = s->line_no;
    error->cut_short = false;
    std::snprintf(error->text, sizeof error->text, "%s", fault);
    return false;
}

namespace {

// The last line, without a line end: a record cut short when it is the
// start of the record that belongs there (*error says so), else a fault.
// False either way, with *error set.
bool check_last_line(testdat_lines* s, const char* line, std::size_t length, testdat_error* error)
{
    ++s->line_no;
    error->line = s->line_no;
    error->cut_short = false;
    char text[120];
    quote(text, sizeof text, line, length);
    const std::optional<std::int32_t> expected = expected_of(*s);
    // NUL bytes from some point to the end: what a power cut leaves where
    // the system had not written the last records out yet (ext4 keeps a
    // file's new size without its last bytes). Like a record cut short,
    // the whole records before them are what the run left.
    const auto* nul = static_cast<const char*>(std::memchr(line, '\0', length));
    if (nul != nullptr && std::all_of(nul, line + length, [](char c) { return c == '\0'; })) {
        const auto before = static_cast<std::size_t>(nul - line);
        bool starts = before == 0;
        if (!starts && s->logger != nullptr)
            starts = record_starts(line, before, *s->logger, expected);
        for (const logger_config* logger : LOGGERS)
            starts = starts || (s->logger == nullptr && record_starts(line, before, *logger, std::nullopt));
        if (starts) {
            error->cut_short = true;
            char where[48] = "the first record";
            if (s->logger != nullptr && expected)
                std::snprintf(where, sizeof where, "record %lld", static_cast<long long>(*expected));
            std::snprintf(error->text, sizeof error->text,
                          "NUL bytes from here to the end of the file, where %s belongs: what a power cut "
                          "leaves of records the system had not written out yet",
                          where);
            return false;
        }
    }
    if (const char* fault = line_fault(line, length)) {
        std::snprintf(error->text, sizeof error->text, "%s", fault);
        return false;
    }
    if (length > TESTDAT_LINE_MAX) {
        std::snprintf(error->text, sizeof error->text, "a line far longer than any record");
        return false;
    }
    if (s->logger == nullptr || !expected) {
        for (const logger_config* logger : LOGGERS)
            error->cut_short = error->cut_short || record_starts(line, length, *logger, std::nullopt);
        if (error->cut_short)
            std::snprintf(error->text, sizeof error->text,
                          "the first record is cut short at the end of the file: the run that wrote it ended in "
                          "the middle of it");
        else
            std::snprintf(error->text, sizeof error->text,
                          "the first line is no record of unilog, quadlog or octalog: found %s", text);
        return false;
    }
    const logger_config& logger = *s->logger;
    if (record_starts(line, length, logger, expected)) {
        error->cut_short = true;
        std::snprintf(error->text, sizeof error->text,
                      "record %lld is cut short at the end of the file: the run that wrote it ended in the "
                      "middle of it",
                      static_cast<long long>(*expected));
        return false;
    }
    // Its number, or what stands in its place: the padded field, or the
    // digits of a number wider than that.
    const auto width = static_cast<std::size_t>(logger.counter_width);
    std::size_t f = 0;
    if (length > 0 && line[0] != ' ') {
        f = line[0] == '-' ? 1 : 0;
        while (f < length && is_digit(line[f]))
            ++f;
    }
    if (f == 0 || (f == 1 && line[0] == '-'))
        f = length < width ? length : width;
    char counter[24];
    std::snprintf(counter, sizeof counter, "%*d", logger.counter_width, *expected);
    if (f != std::strlen(counter) || std::memcmp(line, counter, f) != 0)
        number_fault(error->text, sizeof error->text, line, f, logger, *expected);
    else
        std::snprintf(error->text, sizeof error->text,
                      "record %lld is cut short at the end of the file, and what there is of it is not as %s "
                      "writes a record: found %s",
                      static_cast<long long>(*expected), logger.program, text);
    return false;
}

bool fail_file(testdat_error* error, const char* text)
{
    error->line = 0;
    error->cut_short = false;
    std::snprintf(error->text, sizeof error->text, "%s", text);
    return false;
}

bool fail_errno(testdat_error* error)
{
    char text[200];
    std::snprintf(text, sizeof text, "cannot read it: %s", std::strerror(errno));
    return fail_file(error, text);
}

constexpr const char* SHRANK = "it shrank while it was read (emptied by a logger that started?): nothing is written";
constexpr std::size_t READ_BUFFER = 1 << 18;

}  // namespace

bool read_testdat(int fd, bool (*each)(const testdat_record&, void*), void* ctx, testdat_error* error,
                  testdat_info* info)
{
    testdat_info ignored_info;
    if (info == nullptr)
        info = &ignored_info;
    *info = testdat_info{};
    // A regular file is read to the size it had at the start: a logger may
    // be appending to it, and what it adds later is not this read's. From
    // where the file is: standard input may be a file read in part, or to
    // its end.
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail_errno(error);
    const bool regular = S_ISREG(st.st_mode);
    const off_t at = regular ? lseek(fd, 0, SEEK_CUR) : 0;
    const off_t length = !regular ? -1 : at < 0 ? st.st_size : at < st.st_size ? st.st_size - at : 0;
    const auto buf = std::make_unique_for_overwrite<char[]>(READ_BUFFER);
    std::size_t have = 0;   // bytes in buf
    std::size_t start = 0;  // of the next line
    off_t done = 0;
    testdat_lines lines;
    testdat_record r;
    std::size_t last_length = 0;  // the last record's line
    for (;;) {
        const char* line = buf.get() + start;
        // First where the last record's length puts its CR LF, without a
        // search: a record that passes holds nothing but its layout's
        // characters, so no LF before those. One that does not pass there
        // is checked again where the search finds its LF.
        const std::size_t guess = last_length;
        if (lines.logger != nullptr && guess > 0 && guess < have - start && line[guess] == '\n' &&
            line[guess - 1] == '\r') {
            const testdat_lines kept = lines;
            if (testdat_check_line(&lines, line, guess, &r, error)) {
                ++info->records;
                start += guess + 1;
                if (!each(r, ctx))
                    return true;
                continue;
            }
            lines = kept;
        }
        const auto* nl = static_cast<const char*>(std::memchr(line, '\n', have - start));
        if (nl != nullptr) {
            const auto n = static_cast<std::size_t>(nl - line);
            if (!testdat_check_line(&lines, line, n, &r, error))
                return false;
            ++info->records;
            info->logger = lines.logger;
            start += n + 1;
            last_length = n;
            if (!each(r, ctx))
                return true;
            continue;
        }
        if (have - start > TESTDAT_LINE_MAX) {
            testdat_check_line(&lines, line, have - start, &r, error);
            return false;
        }
        if (done == length)
            break;
        std::memmove(buf.get(), line, have - start);
        have -= start;
        start = 0;
        std::size_t want = READ_BUFFER - have;
        if (length >= 0 && static_cast<off_t>(want) > length - done)
            want = static_cast<std::size_t>(length - done);
        const ssize_t got = read(fd, buf.get() + have, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail_errno(error);
        if (got == 0 && length >= 0)
            return fail_file(error, SHRANK);
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
        done += got;
    }
    if (regular) {
        struct stat now {};
        if (fstat(fd, &now) != 0)
            return fail_errno(error);
        if (now.st_size < st.st_size)
            return fail_file(error, SHRANK);
        info->grew = now.st_size > st.st_size;
    }
    if (have > start)
        return check_last_line(&lines, buf.get() + start, have - start, error);
    if (lines.line_no == 0)
        return fail_file(error, "the file is empty: no records");
    return true;
}
