#include "reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../programs/program.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Four digits before the point: the most a reading has, the markers included.
constexpr std::int64_t HUNDREDTHS_MAX = 999999;
// The narrowest field of a reading, and what "%7.2f" writes at most.
constexpr std::size_t FIELD_WIDTH = 7;

// A reading's text exactly as "%.2f" writes one: an optional minus, one to
// four digits without a leading zero, a point and two decimals; never
// "-0.00". Its value in hundredths.
bool reading_value(const char* p, std::size_t n, std::int64_t* hundredths)
{
    const bool negative = n > 0 && p[0] == '-';
    const std::size_t i = negative ? 1 : 0;
    if (n < i + 4 || n > i + 7 || p[n - 3] != '.' || !is_digit(p[n - 2]) || !is_digit(p[n - 1]))
        return false;
    const std::size_t digits = n - 3 - i;
    if (digits > 1 && p[i] == '0')
        return false;
    std::int64_t v = 0;
    for (std::size_t k = i; k < n - 3; ++k) {
        if (!is_digit(p[k]))
            return false;
        v = v * 10 + (p[k] - '0');
    }
    v = v * 100 + (p[n - 2] - '0') * 10 + (p[n - 1] - '0');
    if (negative && v == 0)
        return false;
    *hundredths = negative ? -v : v;
    return true;
}

// The readings a logger can write: every channel word through its own
// conversion and formatting (record.cpp), so that no value another divisor
// would give passes.
struct reading_set {
    float divisor = 0.0f;
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::uint64_t bits[(2 * HUNDREDTHS_MAX + 1 + 63) / 64] = {};
    // Where the hundredths that a reading can have repeat from one whole
    // number to the next (channel words over a whole divisor), a table of
    // 100 answers in place of a large one: this is asked for every reading
    // of a long run.
    bool periodic = false;
    bool fraction[100] = {};
    // Values in the range that the repeating table would let through but
    // no word gives: those the marker words would have had.
    static constexpr int EXCEPTIONS = 4;
    std::int64_t exception[EXCEPTIONS] = {HUNDREDTHS_MAX + 1, HUNDREDTHS_MAX + 1, HUNDREDTHS_MAX + 1,
                                          HUNDREDTHS_MAX + 1};
    bool in_bits(std::int64_t h) const
    {
        const auto i = static_cast<std::uint64_t>(h + HUNDREDTHS_MAX);
        return ((bits[i / 64] >> (i % 64)) & 1u) != 0;
    }
    // Readings of at most this many hundredths either way, the common
    // case, are in the set when the table of hundredths says so: no
    // exception is among them. -1: none (the set not periodic).
    std::int64_t plain = -1;
    // `cents`: the reading's last two digits, |h| % 100.
    bool has(std::int64_t h, unsigned cents) const
    {
        if (!periodic)
            return h >= low && h <= high && in_bits(h);
        // Without a branch: the answer is always yes in a good file, but
        // a branch would wait for the value.
        return ((h >= low) & (h <= high) & fraction[cents] & (h != exception[0]) & (h != exception[1]) &
                (h != exception[2]) & (h != exception[3])) != 0;
    }
};

const reading_set& readings_of(const logger_config& logger)
{
    static reading_set sets[4];
    static unsigned next = 0;
    for (const reading_set& s : sets)
        if (s.divisor == logger.divisor)
            return s;
    // Zero from the start, and each divisor's set is made once: only the
    // pages of the bits its words reach are ever touched.
    reading_set& s = sets[next++ % 4];
    if (s.divisor != 0.0f)
        s = reading_set{};
    s.divisor = logger.divisor;
    s.low = HUNDREDTHS_MAX;
    s.high = -HUNDREDTHS_MAX;
    for (int w = -32768; w <= 32767; ++w) {
        const auto word = static_cast<std::int16_t>(w);
        float reading = 0.0f;
        convert(&word, &reading, 1, logger.divisor);
        if (reading == MARK_NO_READING || reading == MARK_NEGATIVE_FULL)
            continue;
        char text[48];
        std::int64_t h = 0;
        if (!reading_value(text, format_fixed2(text, reading), &h))
            continue;
        const auto i = static_cast<std::uint64_t>(h + HUNDREDTHS_MAX);
        s.bits[i / 64] |= std::uint64_t{1} << (i % 64);
        s.low = h < s.low ? h : s.low;
        s.high = h > s.high ? h : s.high;
        s.fraction[(h < 0 ? -h : h) % 100] = true;
    }
    s.periodic = true;
    int exceptions = 0;
    for (std::int64_t h = s.low; h <= s.high && s.periodic; ++h) {
        const bool by_table = s.fraction[(h < 0 ? -h : h) % 100];
        if (s.in_bits(h) == by_table)
            continue;
        if (by_table && exceptions < reading_set::EXCEPTIONS)
            s.exception[exceptions++] = h;
        else
            s.periodic = false;
    }
    if (s.periodic) {
        s.plain = -s.low < s.high ? -s.low : s.high;
        for (int i = 0; i < exceptions; ++i) {
            const std::int64_t size = s.exception[i] < 0 ? -s.exception[i] : s.exception[i];
            s.plain = size - 1 < s.plain ? size - 1 : s.plain;
        }
        s.plain = s.plain < 0 ? -1 : s.plain;
    }
    return s;
}

// n in decimal, by hand: this runs for every record of a long run.
int decimal(std::int64_t n, char* out)
{
    char digits[24];
    int d = 0;
    std::uint64_t v = static_cast<std::uint64_t>(n);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int i = 0; i < d; ++i)
        out[i] = digits[d - 1 - i];
    return d;
}

// Part of a line, quoted and safe to print, for a message.
void quote(char* out, std::size_t size, const char* p, std::size_t n)
{
    char raw[84];
    const std::size_t keep = n < sizeof raw - 4 ? n : sizeof raw - 4;
    std::memcpy(raw, p, keep);
    std::strcpy(raw + keep, keep < n ? "..." : "");
    char safe[sizeof raw];
    printable(safe, sizeof safe, raw);
    const int room = size > 3 ? static_cast<int>(size - 3) : 0;
    std::snprintf(out, size, "\"%.*s\"", room, safe);
}

// The reading whose text ends at `end` (its space left out): its value and
// where its text and its field start. A reading shorter than seven
// characters is padded in front to seven, a longer one is not, so the seven
// characters before `end` say which it is. Then the text must be exactly
// as "%.2f" writes it (reading_value). This runs for every reading of a
// long run: one pass, no call.
inline bool reading_before(const char* line, std::size_t end, std::int64_t* h, std::size_t* text_at,
                           std::size_t* field_at)
{
    if (end < FIELD_WIDTH || line[end - 3] != '.' || !is_digit(line[end - 2]) || !is_digit(line[end - 1]))
        return false;
    std::int64_t v = (line[end - 2] - '0') * 10 + (line[end - 1] - '0');
    // The digits before the point, from the right: at most four.
    std::size_t t = end - 3;
    std::int64_t place = 100;
    while (t > 0 && end - 3 - t < 4 && is_digit(line[t - 1])) {
        --t;
        v += (line[t] - '0') * place;
        place *= 10;
    }
    const std::size_t digits = end - 3 - t;
    if (digits == 0 || (digits > 1 && line[t] == '0'))
        return false;
    if (t > 0 && line[t - 1] == '-') {
        if (v == 0)
            return false;  // "%.2f" never writes -0.00 for a reading
        --t;
        v = -v;
    }
    // Shorter than seven: padded in front to seven.
    const std::size_t n = end - t;
    if (n < FIELD_WIDTH) {
        for (std::size_t i = end - FIELD_WIDTH; i < t; ++i)
            if (line[i] != ' ')
                return false;
        *field_at = end - FIELD_WIDTH;
    } else {
        *field_at = t;
    }
    *text_at = t;
    *h = v;
    return true;
}

// The same for a well-formed reading, without a branch that depends on its
// digits: the eight bytes that end at `end` as one word. Says true only
// where reading_before says true, with the same results; false means "ask
// reading_before", which also names every fault.
inline bool reading_before_fast(const char* line, std::size_t end, std::int64_t* h,
                                std::size_t* text_at, std::size_t* field_at)
{
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGH = 0x8080808080808080u;
    if (end < 8)
        return false;
    std::uint64_t x = 0;
    std::memcpy(&x, line + end - 8, 8);  // byte i is line[end - 8 + i]
    // Bit 7 of each byte that is a digit, without carries between bytes.
    const std::uint64_t at_least_0 = ((x | HIGH) - 0x30 * ONES) & HIGH;
    const std::uint64_t at_most_9 = ~((x & ~HIGH) + 0x46 * ONES) & HIGH;
    const std::uint64_t digit = at_least_0 & at_most_9 & ~x;
    const auto byte = [x](int i) { return static_cast<char>((x >> (8 * i)) & 0xFF); };
    // "d.dd" at bytes 4 to 7.
    constexpr std::uint64_t MUST = 0x80ull << 56 | 0x80ull << 48 | 0x80ull << 32;
    if ((digit & MUST) != MUST || byte(5) != '.')
        return false;
    // The integer digits run left from byte 4, bytes 1 to 4 at most; `hi`
    // is the byte just left of them (0 with four digits). Every test from
    // here on is folded into `ok`: the sign and the number of digits vary
    // from reading to reading, and a branch on them would mostly be
    // mispredicted.
    const std::uint64_t left = (~digit & (0x80ull << 24 | 0x80ull << 16 | 0x80ull << 8)) | 0x80u;
    const unsigned hi = static_cast<unsigned>(63 - __builtin_clzll(left)) / 8;
    const unsigned first = hi + 1;  // the most significant digit's byte
    const std::uint64_t before = (x >> (8 * hi)) & 0xFF;
    // Flags as 0 or 1, combined with & and |: && and || would be compiled
    // as branches.
    const unsigned negative = before == '-';
    const unsigned text = first - negative;  // where the text starts
    // In front of a text shorter than seven, spaces from byte 1 on.
    const std::uint64_t pad = ((std::uint64_t{1} << (8 * text)) - 1) & ~std::uint64_t{0xFF};
    const unsigned signed_or_spaced = negative | (before == ' ') | (hi == 0);
    const unsigned padded = ((x ^ 0x20 * ONES) & pad) == 0;
    const unsigned leading_zero = (first < 4) & (((x >> (8 * first)) & 0xFF) == '0');
    // The digits' values, every other byte 0: leading spaces and a minus
    // drop out, so the value needs no position.
    const std::uint64_t d = x & 0x0F0F0F0F0F0F0F0Fu & ((digit - (digit >> 7)) | digit);
    // Bytes 1 to 4 and 6, 7 as the eight digits 0 0 b1 b2 b3 b4 b6 b7.
    std::uint64_t y = ((d << 8) & 0x0000FFFFFFFF0000u) | (d & 0xFFFF000000000000u);
    y = y * 10 + (y >> 8);
    y = (((y & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
         (((y >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
    const auto v = static_cast<std::int64_t>(y);
    const unsigned minus_zero = negative & (v == 0);  // "%.2f" never writes -0.00 for a reading
    if ((signed_or_spaced & padded & (leading_zero ^ 1u) & (minus_zero ^ 1u)) == 0)
        return false;
    const std::int64_t sign = -static_cast<std::int64_t>(negative);  // 0 or -1
    *h = (v ^ sign) - sign;
    *text_at = end - 8 + text;
    *field_at = end - FIELD_WIDTH - (text == 0 ? 1 : 0);  // eight characters fill their field
    return true;
}

#if defined(__SSE2__)
// readings_from_end for a record as its logger writes it, the common case
// of a long run, two readings at a time in the processor's 16-byte
// registers: the classes of their bytes and their values, with few
// instructions per reading (this loop's instructions are most of testdat's
// time). Where each reading ends is known from one byte per reading: one
// of eight characters ("-1234.56") fills its field and begins with its
// minus eight bytes before its space; any other is padded to seven. Says
// true only where the careful loop says true, with the same results;
// false means "ask it", which also names every fault.
bool readings_in_pairs(const char* line, std::size_t length, const logger_config& logger,
                       const reading_set& allowed, testdat_record* r, std::size_t* counter_end)
{
    const int channels = logger.channel_count;
    std::size_t space[CHANNEL_SLOTS];  // each reading's space
    auto e = static_cast<std::ptrdiff_t>(length) - 1;
    unsigned bad = 0;  // any bit: not as a logger writes it
    for (int k = channels - 1; k >= 0; --k) {
        if (e < 8)
            return false;
        space[k] = static_cast<std::size_t>(e);
        bad |= static_cast<unsigned char>(line[e]) ^ ' ';
        e -= 8 + (line[e - 8] == '-' ? 1 : 0);
    }
    const __m128i zero = _mm_setzero_si128();
    // Weights that make (byte 1, bytes 2 3, byte 4, bytes 6 7) of each
    // eight, then (bytes 1 to 3, bytes 4 6 7), then the value.
    const __m128i by_pairs = _mm_setr_epi16(0, 1, 10, 1, 1, 0, 10, 1);
    const __m128i by_hundreds = _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1);
    const __m128i by_thousands = _mm_setr_epi16(1000, 1, 1000, 1, 1000, 1, 1000, 1);
    const __m128i plain = _mm_set1_epi32(static_cast<int>(allowed.plain));
    for (int k = 0; k < channels; k += 2) {
        const int k2 = k + 1 < channels ? k + 1 : k;
        // The eight bytes before each space: the reading, padding in front.
        // Byte masks of both: bits 0 to 7 the first, 8 to 15 the second.
        const __m128i bytes =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + space[k] - 8)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + space[k2] - 8)));
        const __m128i d = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
        const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
        const unsigned digits = mask(is_digit);
        const unsigned spaces = mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')));
        const unsigned minus = mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-')));
        const unsigned points = mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.')));
        const unsigned zeros = mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('0')));
        // Nothing but digits, spaces, minus signs and one point, at byte 5;
        // digits at bytes 4, 6 and 7, and from there leftwards in one run
        // (no digit with a non-digit just left of it, at bytes 1 to 3),
        // without a leading zero; a minus only just left of the run.
        const unsigned run = digits & 0x1E1E;
        const unsigned first = run & ~(run << 1);  // the run's first digit
        const unsigned sign_at = (run >> 1) & ~run & 0x0F0F;
        bad |= ((digits | spaces | minus | points) ^ 0xFFFF) | (points ^ 0x2020) | ((digits & 0xF0F0) ^ 0xD0D0) |
               (run & ~(run >> 1) & 0x0E0E) | (minus & ~sign_at) | (first & zeros & 0x0E0E);
        const unsigned sign = minus & sign_at;
        const unsigned text = first | sign;  // a reading's first byte
        // The values, non-digits as 0: bytes 0 and 5 weigh nothing.
        const __m128i values = _mm_and_si128(d, is_digit);
        const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(values, zero), by_pairs),
                                              _mm_madd_epi16(_mm_unpackhi_epi8(values, zero), by_pairs));
        const __m128i parts = _mm_madd_epi16(pairs, by_hundreds);
        const __m128i both = _mm_madd_epi16(_mm_packs_epi32(parts, parts), by_thousands);
        const std::int64_t value[2] = {_mm_cvtsi128_si32(both), _mm_cvtsi128_si32(_mm_srli_si128(both, 4))};
        const unsigned cents[2] = {static_cast<unsigned>(_mm_extract_epi16(pairs, 3)),
                                   static_cast<unsigned>(_mm_extract_epi16(pairs, 7))};
        // Which of the two are beyond the plain readings (a marker among them).
        const auto beyond =
            static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(both, plain))));
        for (int i = 0; i < 2; ++i) {
            const int c = i == 0 ? k : k2;
            const unsigned shift = 8 * static_cast<unsigned>(i);
            const std::int64_t v = value[i];
            const bool negative = ((sign >> shift) & 0xFF) != 0;
            bad |= negative && v == 0 ? 1 : 0;  // "%.2f" never writes -0.00 for a reading
            const std::int64_t h = negative ? -v : v;
            const auto at = static_cast<unsigned>(__builtin_ctz(((text >> shift) & 0xFF) | 0x100));
            r->text[c] = line + space[c] - 8 + at;
            r->length[c] = 8 - at;
            r->hundredths[c] = h;
            if ((((beyond >> i) & 1) == 0) & allowed.fraction[cents[i]]) {
                r->no_reading[c] = false;
                r->negative_full[c] = false;
            } else {
                r->no_reading[c] = h == HUNDREDTHS_MAX;
                r->negative_full[c] = h == -HUNDREDTHS_MAX;
                bad |= !(r->no_reading[c] || r->negative_full[c] || allowed.has(h, cents[i]));
            }
        }
    }
    r->channels = channels;
    *counter_end = static_cast<std::size_t>(e + 1);
    return bad == 0;
}
#endif

// Reads the readings from the end of the line; returns where the counter
// ends, or nullptr with *why set. *parsed: how many readings were whole.
const char* readings_from_end(const char* line, std::size_t length, const logger_config& logger,
                              testdat_record* r, std::size_t* counter_end, int* parsed, char* why,
                              std::size_t why_size)
{
    const reading_set& allowed = readings_of(logger);
#if defined(__SSE2__)
    if (readings_in_pairs(line, length, logger, allowed, r, counter_end)) {
        *parsed = logger.channel_count;
        return line;
    }
#endif
    std::size_t p = length;
    *parsed = 0;
    for (int k = logger.channel_count - 1; k >= 0; --k) {
        std::size_t text_at = 0;
        std::size_t field_at = 0;
        std::int64_t h = 0;
        if (p == 0 || line[p - 1] != ' ' ||
            !(reading_before_fast(line, p - 1, &h, &text_at, &field_at) ||
              reading_before(line, p - 1, &h, &text_at, &field_at))) {
            char found[120];
            quote(found, sizeof found, line, length);
            std::snprintf(why, why_size,
                          "reading %d is not as %s writes a reading (two decimals, right-aligned "
                          "in seven characters, then a space), in %s",
                          k + 1, logger.program, found);
            return nullptr;
        }
        const char* text = line + text_at;
        const std::size_t n = p - 1 - text_at;
        r->text[k] = text;
        r->length[k] = n;
        r->hundredths[k] = h;
        // Read exactly as written, 9999.99 and -9999.99 are the markers.
        r->no_reading[k] = h == HUNDREDTHS_MAX;
        r->negative_full[k] = h == -HUNDREDTHS_MAX;
        // The last two digits straight from the line: known long before h is.
        const auto cents = static_cast<unsigned>((line[p - 3] - '0') * 10 + (line[p - 2] - '0'));
        if (!r->no_reading[k] && !r->negative_full[k] && !allowed.has(h, cents)) {
            if (h < allowed.low || h > allowed.high)
                std::snprintf(why, why_size, "a reading of %.*s is outside %s's range (%.2f to %.2f)",
                              static_cast<int>(n), text, logger.program,
                              static_cast<double>(allowed.low) / 100.0,
                              static_cast<double>(allowed.high) / 100.0);
            else
                std::snprintf(why, why_size,
                              "a reading of %.*s is not one %s writes (its readings are channel "
                              "words divided by %g)",
                              static_cast<int>(n), text, logger.program,
                              static_cast<double>(logger.divisor));
            return nullptr;
        }
        ++*parsed;
        p = field_at;
    }
    r->channels = logger.channel_count;
    *counter_end = p;
    return line;
}

// The number in a counter field read leniently (spaces, then digits), for
// a message; -1 if there is none.
std::int64_t lenient_number(const char* p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && p[i] == ' ')
        ++i;
    if (i == n || n - i > 12)
        return -1;
    std::int64_t v = 0;
    for (; i < n; ++i) {
        if (!is_digit(p[i]))
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

}  // namespace

const char* parse_record(const char* line, std::size_t length, const logger_config& logger,
                         std::int64_t expected, testdat_record* r, char* why, std::size_t why_size)
{
    std::size_t p = 0;
    int parsed = 0;
    if (readings_from_end(line, length, logger, r, &p, &parsed, why, why_size) == nullptr) {
        std::size_t blank = 0;
        while (blank < length && line[blank] == ' ')
            ++blank;
        if (blank == length)
            std::snprintf(why, why_size, "a blank line, where a record belongs");
        return why;
    }
    const auto width = static_cast<std::size_t>(logger.counter_width);
    if (expected > 0) {
        // The record before's counter field, counted up in its text: the
        // next record's as its logger writes it, without a conversion.
        // One per thread: parts of a file are read side by side.
        thread_local std::int64_t last = -1;
        thread_local std::size_t last_width = 0;
        thread_local char field[32];  // room to read 8 bytes at a time
        thread_local std::size_t field_length = 0;
        thread_local std::size_t digits = 0;
        if (expected == last + 1 && last > 0 && width == last_width) {
            std::size_t i = field_length;
            while (i > 0 && field[i - 1] == '9')
                field[--i] = '0';
            if (i == 0) {  // wider than its field now
                std::memmove(field + 1, field, field_length++);
                field[0] = '1';
                ++digits;
            } else if (field[i - 1] == ' ') {
                field[i - 1] = '1';
                ++digits;
            } else {
                ++field[i - 1];
            }
        } else {
            char number[24];
            digits = static_cast<std::size_t>(decimal(expected, number));
            field_length = digits > width ? digits : width;
            std::memset(field, ' ', field_length - digits);
            std::memcpy(field + field_length - digits, number, digits);
        }
        last = expected;
        last_width = width;
        // The line's counter field against it, eight bytes at a time: the
        // line goes on for a reading's field at least.
        bool ok = p == field_length;
        if (ok) {
            std::uint64_t differ = 0;
            std::size_t i = 0;
            for (; i + 8 <= p; i += 8) {
                std::uint64_t a = 0;
                std::uint64_t b = 0;
                std::memcpy(&a, line + i, 8);
                std::memcpy(&b, field + i, 8);
                differ |= a ^ b;
            }
            if (i < p) {
                std::uint64_t a = 0;
                std::uint64_t b = 0;
                std::memcpy(&a, line + i, 8);
                std::memcpy(&b, field + i, 8);
                differ |= (a ^ b) & ((std::uint64_t{1} << (8 * (p - i))) - 1);
            }
            ok = differ == 0;
        }
        if (!ok) {
            const std::int64_t found = lenient_number(line, p);
            char text[120];
            quote(text, sizeof text, line, p);
            if (found == 1)
                std::snprintf(why, why_size, "record 1 after record %lld: two runs joined?",
                              static_cast<long long>(expected - 1));
            else if (found == expected)
                std::snprintf(why, why_size,
                              "record %lld's number is not right-aligned in %zu characters as %s "
                              "writes it: found %s",
                              static_cast<long long>(expected), width, logger.program, text);
            else if (found >= 0)
                std::snprintf(why, why_size,
                              "record %lld after record %lld: records missing or out of order",
                              static_cast<long long>(found), static_cast<long long>(expected - 1));
            else
                std::snprintf(why, why_size, "record %lld does not start with its number: found %s",
                              static_cast<long long>(expected), text);
            return why;
        }
        r->number = expected;
        r->number_text = line + p - digits;
        r->number_length = digits;
        return nullptr;
    }
    // The first record: any number from 1 on, right-aligned in its field.
    std::size_t i = 0;
    while (i < p && line[i] == ' ')
        ++i;
    std::int64_t v = 0;
    bool ok = i < p && p - i <= 10 && line[i] != '0' && (p == width || (i == 0 && p > width));
    for (std::size_t k = i; ok && k < p; ++k) {
        ok = is_digit(line[k]);
        v = v * 10 + (line[k] - '0');
    }
    if (!ok || v > INT32_MAX) {
        char text[120];
        quote(text, sizeof text, line, p);
        std::snprintf(why, why_size,
                      "the record does not start with a number right-aligned in %zu characters, "
                      "as %s writes it: found %s",
                      width, logger.program, text);
        return why;
    }
    r->number = v;
    r->number_text = line + i;
    r->number_length = p - i;
    return nullptr;
}

namespace {

// Line 1's record, by whichever logger's layout it fits; else why it fits
// none, by the layout it comes nearest to.
const logger_config* first_record(const char* line, std::size_t length, testdat_record* r, char* why,
                                  std::size_t why_size)
{
    if (length >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
        std::snprintf(why, why_size,
                      "the file starts with a byte order mark, which no logger writes (saved by "
                      "an editor?)");
        return nullptr;
    }
    const logger_config* nearest = nullptr;
    int most = -1;
    char nearest_why[sizeof testdat_error::text] = {};
    for (const logger_config* logger : LOGGERS) {
        if (parse_record(line, length, *logger, 0, r, why, why_size) == nullptr)
            return logger;
        std::size_t p = 0;
        int parsed = 0;
        char scratch[sizeof testdat_error::text];
        testdat_record ignored;
        readings_from_end(line, length, *logger, &ignored, &p, &parsed, scratch, sizeof scratch);
        if (parsed > most) {
            most = parsed;
            nearest = logger;
            std::snprintf(nearest_why, sizeof nearest_why, "%s", why);
        }
    }
    if (nearest != nullptr && most > 0) {
        std::snprintf(why, why_size, "%s", nearest_why);
    } else {
        char found[120];
        quote(found, sizeof found, line, length);
        std::snprintf(why, why_size, "the first line is no record of unilog, quadlog or octalog: found %s",
                      found);
    }
    return nullptr;
}

// A record that fits another logger's layout than the file's.
const logger_config* other_logger(const char* line, std::size_t length, const logger_config& file_logger)
{
    for (const logger_config* logger : LOGGERS) {
        testdat_record r;
        char why[sizeof testdat_error::text];
        if (logger != &file_logger && logger->channel_count != file_logger.channel_count &&
            parse_record(line, length, *logger, 0, &r, why, sizeof why) == nullptr)
            return logger;
    }
    return nullptr;
}

}  // namespace

bool testdat_check_line(testdat_lines* s, const char* line, std::size_t length, testdat_record* r,
                        testdat_error* error)
{
    ++s->line_no;
    const auto fail = [&](const char* text) {
        error->line = s->line_no;
        error->cut_short = false;
        std::snprintf(error->text, sizeof error->text, "%s", text);
        return false;
    };
    if (length > TESTDAT_LINE_MAX)
        return fail("a line far longer than any record");
    if (length == 0 || line[length - 1] != '\r')
        return fail(length == 0 ? "a blank line, where a record belongs"
                                : "the record does not end in CR LF (converted by an editor or a "
                                  "file transfer?)");
    --length;
    char why[sizeof error->text];
    if (s->logger == nullptr) {
        s->logger = first_record(line, length, r, why, sizeof why);
        if (s->logger == nullptr)
            return fail(why);
    } else if (s->expected > INT32_MAX) {
        std::snprintf(why, sizeof why, "a record after record %lld, the most a logger counts to",
                      static_cast<long long>(INT32_MAX));
        return fail(why);
    } else if (parse_record(line, length, *s->logger, s->expected, r, why, sizeof why) != nullptr) {
        if (const logger_config* other = other_logger(line, length, *s->logger)) {
            std::snprintf(why, sizeof why, "a %s record in %s's file: two logs joined?", other->program,
                          s->logger->program);
        }
        return fail(why);
    }
    s->expected = r->number + 1;
    return true;
}

namespace {

// How a stretch of input ended.
enum class lines_end {
    whole,    // every line whole and valid
    stopped,  // `each` said stop, or another stretch failed
    bad,      // a bad line, or the input could not be read: *error says which
    cut,      // the last line has no line end
    shrank,   // the input ended before its expected length
};

// Where a stretch of input is read from, and into what.
struct stretch {
    int fd = -1;
    off_t from = -1;    // with pread from here; -1: with read, from where fd is
    off_t length = -1;  // bytes to read; -1: to the end
    char* buf = nullptr;
    std::size_t size = 0;
    // Between reads: stop when a stretch before this one (by `index`) has
    // failed, which makes this one's work pointless.
    const std::atomic<int>* failed = nullptr;
    int index = 0;
    // Filled in: the stretch's first line (with its CR) and its length, for
    // the check of where two stretches meet; longer than any record: none.
    char first[TESTDAT_LINE_MAX + 1] = {};
    std::size_t first_length = 0;
    bool has_first = false;
    std::int64_t records = 0;
};

// Reads the lines of a stretch, checks each with testdat_check_line and
// passes each valid record to each(record, ctx).
lines_end read_lines(stretch* in, testdat_lines* lines, bool (*each)(const testdat_record&, void*), void* ctx,
                     testdat_error* error)
{
    std::size_t have = 0;  // bytes in buf
    std::size_t at = 0;    // start of the next line
    bool at_end = false;
    off_t done = 0;
    testdat_record r;
    for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(in->buf + at, '\n', have - at));
        if (nl == nullptr) {
            if (have - at > TESTDAT_LINE_MAX) {
                ++lines->line_no;
                error->line = lines->line_no;
                error->cut_short = false;
                std::snprintf(error->text, sizeof error->text, "a line far longer than any record");
                return lines_end::bad;
            }
            if (at_end) {
                if (in->length >= 0 && done < in->length)
                    return lines_end::shrank;
                return have > at ? lines_end::cut : lines_end::whole;
            }
            if (in->failed != nullptr && in->failed->load(std::memory_order_relaxed) < in->index)
                return lines_end::stopped;
            std::memmove(in->buf, in->buf + at, have - at);
            have -= at;
            at = 0;
            std::size_t want = in->size - have;
            if (in->length >= 0 && static_cast<off_t>(want) > in->length - done)
                want = static_cast<std::size_t>(in->length - done);
            if (want == 0) {
                at_end = true;
                continue;
            }
            const ssize_t n = in->from >= 0 ? pread(in->fd, in->buf + have, want, in->from + done)
                                            : read(in->fd, in->buf + have, want);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error->line = 0;
                error->cut_short = false;
                std::snprintf(error->text, sizeof error->text, "cannot read it: %s", std::strerror(errno));
                return lines_end::bad;
            }
            at_end = n == 0;
            have += static_cast<std::size_t>(n);
            done += n;
            continue;
        }
        const std::size_t end = static_cast<std::size_t>(nl - in->buf);
        if (lines->line_no == 0 && end - at <= sizeof in->first) {
            std::memcpy(in->first, in->buf + at, end - at);
            in->first_length = end - at;
            in->has_first = true;
        }
        if (!testdat_check_line(lines, in->buf + at, end - at, &r, error))
            return lines_end::bad;
        ++in->records;
        at = end + 1;
        if (!each(r, ctx))
            return lines_end::stopped;
    }
}

bool fail_file(testdat_error* error, const char* text)
{
    error->line = 0;
    error->cut_short = false;
    std::snprintf(error->text, sizeof error->text, "%s", text);
    return false;
}

bool fail_shrank(testdat_error* error)
{
    return fail_file(error, "it shrank while it was read (emptied by a logger that started?): nothing is written");
}

bool fail_cut(testdat_error* error, std::int64_t line)
{
    error->line = line;
    error->cut_short = true;
    std::snprintf(error->text, sizeof error->text,
                  "record %lld is cut short at the end of the file: the run that wrote it ended in the "
                  "middle of it",
                  static_cast<long long>(line));
    return false;
}

// What the input ended with: how a regular file's size compares with the
// one it had at the start, and then whether its last line is whole.
bool finish(int fd, bool regular, off_t size, lines_end how, std::int64_t lines, testdat_error* error,
            testdat_info* info)
{
    if (regular) {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            char text[200];
            std::snprintf(text, sizeof text, "cannot read it: %s", std::strerror(errno));
            return fail_file(error, text);
        }
        if (st.st_size < size || how == lines_end::shrank)
            return fail_shrank(error);
        info->grew = st.st_size > size;
    }
    if (how == lines_end::cut)
        return fail_cut(error, lines + 1);
    if (lines == 0)
        return fail_file(error, "the file is empty: no records");
    return true;
}

constexpr std::size_t READ_BUFFER = 1 << 18;

}  // namespace

bool read_testdat(int fd, bool (*each)(const testdat_record&, void*), void* ctx,
                  testdat_error* error, testdat_info* info)
{
    testdat_info ignored_info;
    if (info == nullptr)
        info = &ignored_info;
    *info = testdat_info{};
    // A regular file is read to the size it had at the start: a logger may
    // be appending to it, and what it adds later is not this read's.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        char text[200];
        std::snprintf(text, sizeof text, "cannot read it: %s", std::strerror(errno));
        return fail_file(error, text);
    }
    const bool regular = S_ISREG(st.st_mode);
    const auto buf = std::make_unique<char[]>(READ_BUFFER);
    const auto in = std::make_unique<stretch>();
    in->fd = fd;
    // From where the file is: standard input may be a file read in part,
    // or to its end.
    const off_t at = regular ? lseek(fd, 0, SEEK_CUR) : 0;
    in->length = !regular ? -1 : at < 0 ? st.st_size : at < st.st_size ? st.st_size - at : 0;
    in->buf = buf.get();
    in->size = READ_BUFFER;
    testdat_lines lines;
    const lines_end how = read_lines(in.get(), &lines, each, ctx, error);
    info->logger = lines.logger;
    info->records = in->records;
    if (how == lines_end::bad)
        return false;
    if (how == lines_end::stopped)
        return true;
    return finish(fd, regular, st.st_size, how, lines.line_no, error, info);
}

bool read_testdat_parts(int fd, int parts, bool (*each)(const testdat_record&, void*), void* const* ctx,
                        testdat_error* error, testdat_info* info)
{
    testdat_info ignored_info;
    if (info == nullptr)
        info = &ignored_info;
    struct stat st {};
    if (parts <= 1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || parts > TESTDAT_PARTS_MAX)
        return read_testdat(fd, each, ctx[0], error, info);
    const off_t size = st.st_size;
    // Each part starts just after a line end; a stretch with no line end
    // where one should be is left to the plain read, which names it.
    off_t start[TESTDAT_PARTS_MAX + 1] = {};
    start[0] = lseek(fd, 0, SEEK_CUR);
    if (start[0] < 0 || start[0] >= size)
        return read_testdat(fd, each, ctx[0], error, info);
    char probe[TESTDAT_LINE_MAX + 2];
    for (int j = 1; j < parts; ++j) {
        const off_t want = start[0] + (size - start[0]) / parts * j;
        const ssize_t n = want > start[j - 1] ? pread(fd, probe, sizeof probe, want - 1) : -1;
        const void* nl = n > 0 ? std::memchr(probe, '\n', static_cast<std::size_t>(n)) : nullptr;
        if (nl == nullptr)
            return read_testdat(fd, each, ctx[0], error, info);
        start[j] = want + (static_cast<const char*>(nl) - probe);
        if (start[j] >= size)
            return read_testdat(fd, each, ctx[0], error, info);
    }
    start[parts] = size;
    // The first record says whose file it is; the parts after the first
    // are read by that logger's layout. A bad first record: the plain read
    // says what is wrong with it.
    const ssize_t n = pread(fd, probe, sizeof probe, start[0]);
    const void* nl = n > 0 ? std::memchr(probe, '\n', static_cast<std::size_t>(n)) : nullptr;
    testdat_lines first;
    testdat_record r;
    testdat_error ignored;
    if (nl == nullptr ||
        !testdat_check_line(&first, probe, static_cast<std::size_t>(static_cast<const char*>(nl) - probe), &r,
                            &ignored))
        return read_testdat(fd, each, ctx[0], error, info);
    // Made before the threads start: from then on only read.
    for (const logger_config* logger : LOGGERS)
        readings_of(*logger);

    struct part {
        std::unique_ptr<char[]> buf;
        std::unique_ptr<stretch> in;
        testdat_lines lines;
        testdat_error error;
        lines_end how = lines_end::whole;
    };
    part p[TESTDAT_PARTS_MAX];
    std::atomic<int> failed{parts};
    constexpr std::size_t PART_BUFFER = 1 << 15;  // the parts together in constant, small memory
    for (int j = 0; j < parts; ++j) {
        p[j].buf = std::make_unique<char[]>(PART_BUFFER);
        p[j].in = std::make_unique<stretch>();
        p[j].in->fd = fd;
        p[j].in->from = start[j];
        p[j].in->length = start[j + 1] - start[j];
        p[j].in->buf = p[j].buf.get();
        p[j].in->size = PART_BUFFER;
        p[j].in->failed = &failed;
        p[j].in->index = j;
        if (j > 0)
            p[j].lines.logger = first.logger;
    }
    const auto run = [&](int j) {
        p[j].how = read_lines(p[j].in.get(), &p[j].lines, each, ctx[j], &p[j].error);
        // Whatever ends a part early makes the parts after it pointless.
        if (p[j].how != lines_end::whole && !(p[j].how == lines_end::cut && j == parts - 1)) {
            int seen = failed.load();
            while (j < seen && !failed.compare_exchange_weak(seen, j)) {
            }
        }
    };
    std::thread threads[TESTDAT_PARTS_MAX];
    int started = 1;
    for (; started < parts; ++started) {
        try {
            threads[started] = std::thread(run, started);
        } catch (const std::system_error&) {
            break;  // no more threads: the rest one after another, here
        }
    }
    run(0);
    for (int j = 1; j < parts; ++j) {
        if (j < started)
            threads[j].join();
        else
            run(j);
    }

    // The parts in order, as one read from the start would have met them.
    *info = testdat_info{};
    info->logger = first.logger;
    testdat_lines so_far;  // the state after the parts before
    for (int j = 0; j < parts; ++j) {
        part& q = p[j];
        if (j > 0 && q.in->has_first) {
            // Its first line, against the record before it.
            testdat_lines s = so_far;
            if (!testdat_check_line(&s, q.in->first, q.in->first_length, &r, error))
                return false;
        }
        switch (q.how) {
        case lines_end::bad:
            *error = q.error;
            if (error->line > 0)
                error->line += so_far.line_no;
            info->records += q.in->records;
            return false;
        case lines_end::stopped:
            // `each` said stop (a part stopped by the failure of one before
            // it is not reached).
            info->records += q.in->records;
            return true;
        case lines_end::shrank:
            return fail_shrank(error);
        case lines_end::cut:
            if (j < parts - 1)
                return fail_file(error, "it changed while it was read: nothing is written");
            break;
        case lines_end::whole:
            break;
        }
        info->records += q.in->records;
        so_far.line_no += q.lines.line_no;
        so_far.expected = q.lines.expected;
        so_far.logger = first.logger;
    }
    // Where one read through would have left the file.
    lseek(fd, size, SEEK_SET);
    return finish(fd, true, size, p[parts - 1].how, so_far.line_no, error, info);
}

void plot_add(plot_series* s, const testdat_record& r)
{
    s->channels = r.channels;
    if (s->records == s->bucket_size * PLOT_BUCKETS) {
        // Full: every two stretches become one, twice as long.
        for (int b = 0; b < PLOT_BUCKETS / 2; ++b) {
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
    const int b = static_cast<int>(s->records / s->bucket_size);
    if (b == s->buckets) {
        s->first[b] = r.number;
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
        if (!s->any[b][k] || v < s->low[b][k])
            s->low[b][k] = v;
        if (!s->any[b][k] || v > s->high[b][k])
            s->high[b][k] = v;
        s->any[b][k] = true;
    }
    ++s->records;
}

int testdat_bad_input(const char* file, const testdat_error& e, bool partial_allowed)
{
    char name[512];
    printable(name, sizeof name, file);
    if (e.line > 0)
        std::fprintf(stderr, "%s: %s:%lld: %s", TESTDAT_PROGRAM, name, static_cast<long long>(e.line), e.text);
    else
        std::fprintf(stderr, "%s: %s: %s", TESTDAT_PROGRAM, name, e.text);
    if (e.cut_short && partial_allowed)
        std::fprintf(stderr, "; --partial takes the %lld whole records before it",
                     static_cast<long long>(e.line - 1));
    std::fprintf(stderr, "\n");
    return 1;
}

int testdat_open(const char* file)
{
    if (std::strcmp(file, "-") == 0)
        return STDIN_FILENO;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        char name[512];
        printable(name, sizeof name, file);
        std::fprintf(stderr, "%s: cannot read %s: %s\n", TESTDAT_PROGRAM, name, std::strerror(errno));
    }
    return fd;
}

std::string testdat_temp_dir()
{
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}
