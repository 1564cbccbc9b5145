#include "record.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "../board/chanscan.h"

float* convert(const std::int16_t* data, float* fdata, int channel_count, float divisor)
{
    for (std::int16_t k = 0; k < channel_count; ++k) {
        // The two marker words are tested before the division, so they show as 9999.99 and
        // -9999.99 whatever the divisor is. An ordinary word of 1234 with divisor 8 becomes
        // 154.25.
        if (data[k] == NO_READING)
            fdata[k] = MARK_NO_READING;
        else if (data[k] == -32767)
            fdata[k] = MARK_NEGATIVE_FULL;
        else
            fdata[k] = static_cast<float>(static_cast<double>(data[k]) / divisor);
    }
    return fdata;
}

namespace {

// `hundredths` with its point before the last two digits, as "%.2f" writes
// it, a minus in front where `negative`.
std::size_t write_hundredths(char* out, std::uint64_t hundredths, bool negative)
{
    char digits[24];
    std::size_t n = 0;
    std::uint64_t rest = hundredths;
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
        if (n == 2)
            digits[n++] = '.';
    } while (rest > 0 || n < 4);
    std::size_t len = 0;
    if (negative)
        out[len++] = '-';
    while (n > 0)
        out[len++] = digits[--n];
    return len;
}

}  // namespace

std::size_t format_fixed2(char* out, float value)
{
    const double scaled = static_cast<double>(value) * 100.0;  // exact: 24 + 7 bits
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 1e15) {
        const int n = std::snprintf(out, 48, "%.2f", static_cast<double>(value));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Round to nearest, ties to even, as printf does with the exact value.
    return write_hundredths(out, static_cast<std::uint64_t>(std::fabs(std::nearbyint(scaled))), std::signbit(value));
}

std::size_t format_hundredths(char* out, std::int64_t hundredths)
{
    const bool negative = hundredths < 0;
    return write_hundredths(out, negative ? 0 - static_cast<std::uint64_t>(hundredths) : static_cast<std::uint64_t>(hundredths),
                            negative);
}

std::size_t format_field(char* out, float value, std::size_t width)
{
    char text[48];
    const std::size_t n = format_fixed2(text, value);
    std::size_t len = 0;
    while (len + n < width)
        out[len++] = ' ';
    std::memcpy(out + len, text, n);
    len += n;
    out[len++] = ' ';
    return len;
}

std::size_t format_record(char* out, std::size_t size, int counter_width, std::int32_t count,
                          const float* fdata, int channel_count)
{
    // Widest possible: the counter's field or 11 characters, 50 a reading, CR LF.
    const std::size_t widest = static_cast<std::size_t>(counter_width > 11 ? counter_width : 11) +
                               50 * static_cast<std::size_t>(channel_count) + 2;
    if (size <= widest)
        return 0;
    std::size_t len = static_cast<std::size_t>(std::snprintf(out, size, "%*d", counter_width, count));
    for (std::int16_t k = 0; k < channel_count; ++k)
        len += format_field(out + len, fdata[k], RECORD_FIELD_WIDTH);
    out[len++] = '\r';
    out[len++] = '\n';
    return len;
}

std::int32_t next_count(std::int32_t count)
{
    // Unsigned addition wraps by definition, where adding 1 to the largest int32 would be signed
    // overflow: 2147483647 becomes -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

namespace {

constexpr const char* INDEX_COLUMNS =
    " times: record, UTC time at the end of its frame, seconds since the run began "
    "(steady), CRC-32 of the record";

// Slicing by 16: entry[k][b] is the CRC of byte b followed by k zero
// bytes, so that sixteen bytes take sixteen look-ups side by side rather
// than a chain of sixteen (the CRC was a third of a timed read's time).
struct crc_table {
    std::uint32_t entry[16][256];
    constexpr crc_table() : entry{}
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int b = 0; b < 8; ++b)
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[0][i] = c;
        }
        for (int k = 1; k < 16; ++k)
            for (std::uint32_t i = 0; i < 256; ++i)
                entry[k][i] = entry[k - 1][i] >> 8 ^ entry[0][entry[k - 1][i] & 0xFFu];
    }
};
constexpr crc_table CRC;

// Days since 1970-01-01 of a civil date from 1970 on (proleptic
// Gregorian), whether its year has a leap day given: its years' days and
// the leap days among them, then its months'. By divisions by constants
// only: it runs for each entry of an index.
std::int64_t days_from_civil(std::int64_t year, int m, int d, bool leap)
{
    static constexpr std::int64_t BEFORE[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const auto y = static_cast<std::uint64_t>(year - 1);
    const auto leaps = static_cast<std::int64_t>(y / 4 - y / 100 + y / 400) - 477;  // 477 up to 1969
    return 365 * (year - 1970) + leaps + BEFORE[m - 1] + (m > 2 && leap ? 1 : 0) + d - 1;
}

// And back, for any day.
void civil_from_days(std::int64_t z, std::int64_t* y, int* m, int* d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// Eight characters as one number, the first lowest.
std::uint64_t eight(const char* p)
{
    std::uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::big)
        x = __builtin_bswap64(x);
    return x;
}

// How many of p[0, 8) are digits before the first that is not.
std::size_t digits_first(const char* p)
{
    const std::uint64_t x = eight(p);
    // Non-zero in each byte that is no digit (a carry goes only to later
    // bytes, after the first that is none).
    const std::uint64_t other = ((x & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u) |
                                (((x + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u);
    return other == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(other)) / 8;
}

// Eight lower-case hex digits as %08x writes them, or -1: all eight at
// once rather than by a table, byte by byte.
std::int64_t hex_eight(const char* p)
{
    const std::uint64_t x = eight(p);
    constexpr std::uint64_t TOP = 0x8080808080808080u;
    // Each byte's top bit: from '0', past '9', from 'a', past 'f' (no carry
    // between bytes below 0x80).
    const std::uint64_t from_0 = (x + 0x5050505050505050u) & TOP;
    const std::uint64_t past_9 = (x + 0x4646464646464646u) & TOP;
    const std::uint64_t from_a = (x + 0x1F1F1F1F1F1F1F1Fu) & TOP;
    const std::uint64_t past_f = (x + 0x1919191919191919u) & TOP;
    if ((x & TOP) != 0 || ((from_0 & ~past_9) | (from_a & ~past_f)) != TOP)
        return -1;
    const std::uint64_t v = (x & 0x0F0F0F0F0F0F0F0Fu) + (from_a >> 7) * 9;  // each digit's value
    // Two digits to a byte, the first high, then the four bytes, the first
    // highest.
    std::uint64_t b = (v << 4 | v >> 8) & 0x00FF00FF00FF00FFu;
    b = (b | b >> 8) & 0x0000FFFF0000FFFFu;
    b = (b | b >> 16) & 0xFFFFFFFFu;
    return static_cast<std::int64_t>(__builtin_bswap32(static_cast<std::uint32_t>(b)));
}

// Where the words of a time have digits (0xFF), and what stands between.
constexpr std::uint64_t TIME_DIGITS[] = {0x00FFFF00FFFFFFFFu, 0xFFFF00FFFF00FFFFu, 0x00FFFFFF00FFFF00u};
constexpr std::uint64_t TIME_MARKS[] = {
    std::uint64_t{'-'} << 32 | std::uint64_t{'-'} << 56,
    std::uint64_t{'T'} << 16 | std::uint64_t{':'} << 40,
    std::uint64_t{':'} | std::uint64_t{'.'} << 24 | std::uint64_t{'Z'} << 56,
};

// Word w of a time's text, eight characters: each digit with the one after
// it as a number, byte by byte; `wrong` gains a bit wherever the word is
// not a time's.
std::uint64_t time_pairs(std::uint64_t x, std::size_t w, std::uint64_t* wrong)
{
    const std::uint64_t d = x & TIME_DIGITS[w];
    const std::uint64_t zeros = TIME_DIGITS[w] & 0x3030303030303030u;  // '0' at each digit
    *wrong |= ((x & ~TIME_DIGITS[w]) ^ TIME_MARKS[w]) | ((d & 0xF0F0F0F0F0F0F0F0u) ^ zeros) |
              (((d + (TIME_DIGITS[w] & 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u) ^ zeros);
    const std::uint64_t values = d & 0x0F0F0F0F0F0F0F0Fu;
    return values * 10 + (values >> 8);
}

// The day's number of a date, or -1 where there is no such day (2026-02-30
// and the like): by the month's length, not a way back from the day's
// number, which cost a tenth of a read of the index.
std::int64_t day_number(std::int64_t year, std::int64_t month, std::int64_t mday)
{
    static constexpr std::int64_t MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (year < 1970 || month < 1 || month > 12 || mday < 1 ||
        mday > MONTH_DAYS[month - 1] + (month == 2 && leap ? 1 : 0))
        return -1;
    return days_from_civil(year, static_cast<int>(month), static_cast<int>(mday), leap);
}

// An entry's steady time, from `p` to the CRC that ends the line at `end`:
// "%lld.%03lld " in milliseconds, or -1 where it is not that.
std::int64_t steady_ms_at(const char* p, const char* end)
{
    const std::ptrdiff_t digits = end - p - 13;
    if (digits < 1 || digits > 13 || (p[0] == '0' && digits > 1) || end[-13] != '.' || end[-9] != ' ')
        return -1;
    const std::int64_t s = read_digits(p, static_cast<std::size_t>(digits));
    const std::int64_t frac = read_digits(end - 12, 3);
    if (s < 0 || s > 9223372036854LL || frac < 0)
        return -1;
    return s * 1000 + frac;
}

constexpr std::int64_t MS_PER_DAY = 86400000;
constexpr std::int64_t LAST_MS = 253402300800000 - 1;  // 9999-12-31T23:59:59.999Z

}  // namespace

std::size_t format_index_header(char* out, std::size_t size, const char* program)
{
    const int n = std::snprintf(out, size, "# %s%s\n", program, INDEX_COLUMNS);
    return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

std::uint32_t record_crc_by_table(const char* record, std::size_t length, std::uint32_t crc)
{
    const auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(record[i]); };
    std::uint32_t c = ~crc;
    for (; length >= 16; record += 16, length -= 16) {
        c ^= byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < 16; ++i)
            next ^= CRC.entry[15 - i][i < 4 ? (c >> (8 * i) & 0xFFu) : byte(i)];
        c = next;
    }
    // The rest the same way, in one step.
    if (length > 0) {
        std::uint32_t next = length < 4 ? c >> (8 * length) : 0;
        for (std::size_t i = 0; i < length; ++i)
            next ^= CRC.entry[length - 1 - i][(i < 4 ? c >> (8 * i) & 0xFFu : 0) ^ byte(i)];
        c = next;
    }
    return ~c;
}

#if defined(__x86_64__)
namespace {

// Carry-less multiplication (PCLMULQDQ) with the constants of the reflected
// IEEE polynomial: x^(d+32) and x^(d-32) mod P for a block moved on d bits.
constexpr long long MOVE_BY[4][2] = {{0x01751997d0, 0x00ccaa009e},   // one block, 128 bits
                                     {0x00f1da05aa, 0x015a546366},   // two
                                     {0x003db1ecdc, 0x0174359406},   // three
                                     {0x0154442bd4, 0x01c6e41596}};  // four

// x moved on k blocks, congruent to it times x^(128k) in 128 bits.
[[gnu::target("pclmul,sse4.1")]] inline __m128i moved(__m128i x, int k)
{
    const __m128i by = _mm_set_epi64x(MOVE_BY[k - 1][1], MOVE_BY[k - 1][0]);
    return _mm_xor_si128(_mm_clmulepi64_si128(x, by, 0x00), _mm_clmulepi64_si128(x, by, 0x11));
}

// The CRC of at least sixteen bytes. Zero bytes in front change nothing
// (from the state c, folded into the first four), so the bytes short of a
// whole block go first, as a block filled in front; then each block is
// moved on to the last, up to four side by side rather than one after the
// other, and the last 128 bits are reduced to 32 (Barrett). About twice as
// fast on a record as folding block by block with the tables for the rest.
[[gnu::target("pclmul,sse4.1")]] std::uint32_t crc_folded(const char* p, std::size_t length, std::uint32_t c)
{
    // SHIFT + k: a shuffle that moves the first k bytes to the end.
    static constexpr unsigned char SHIFT[32] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                0x80, 0x80, 0x80, 0x80, 0x80, 0,    1,    2,    3,    4,    5,
                                                6,    7,    8,    9,    10,   11,   12,   13,   14,   15};
    const auto load = [](const void* q) { return _mm_loadu_si128(static_cast<const __m128i*>(q)); };
    const std::size_t first = length % 16 != 0 ? length % 16 : 16;  // bytes in the first block
    const std::size_t blocks = (length + 15) / 16;
    __m128i x = _mm_shuffle_epi8(_mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c))), load(SHIFT + first));
    // What of c falls past a first block of fewer than four bytes.
    const __m128i spill = _mm_cvtsi32_si128(first < 4 ? static_cast<int>(c >> (8 * first)) : 0);
    const auto block = [&](std::size_t i) {
        return _mm_xor_si128(load(p + first + 16 * (i - 1)), i == 1 ? spill : _mm_setzero_si128());
    };
    for (std::size_t i = 1; i < blocks;) {
        const std::size_t rest = (blocks - i) % 4;
        const int m = rest == 0 ? 4 : static_cast<int>(rest);  // the odd ones first
        __m128i y = moved(x, m);
        for (int j = 0; j + 1 < m; ++j)
            y = _mm_xor_si128(y, moved(block(i + static_cast<std::size_t>(j)), m - 1 - j));
        x = _mm_xor_si128(y, block(i + static_cast<std::size_t>(m) - 1));
        i += static_cast<std::size_t>(m);
    }
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x = _mm_xor_si128(_mm_srli_si128(x, 8),
                      _mm_clmulepi64_si128(x, _mm_set_epi64x(MOVE_BY[0][1], MOVE_BY[0][0]), 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_set_epi64x(0, 0x0163cd6124), 0x00),
                      _mm_srli_si128(x, 4));
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

const bool HAVE_CLMUL = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();

}  // namespace
#endif

std::uint32_t record_crc(const char* record, std::size_t length, std::uint32_t crc)
{
#if defined(__x86_64__)
    if (length >= 16 && HAVE_CLMUL)
        return ~crc_folded(record, length, ~crc);
#endif
    return record_crc_by_table(record, length, crc);
}

std::size_t format_utc_time(char* out, std::size_t size, std::int64_t unix_ms)
{
    if (unix_ms < 0 || unix_ms > LAST_MS)
        return 0;
    const std::int64_t day = unix_ms / MS_PER_DAY;
    const std::int64_t in_day = unix_ms % MS_PER_DAY;
    std::int64_t year = 0;
    int month = 0;
    int mday = 0;
    civil_from_days(day, &year, &month, &mday);
    const int n = std::snprintf(out, size, "%04lld-%02d-%02dT%02lld:%02lld:%02lld.%03lldZ",
                                static_cast<long long>(year), month, mday, static_cast<long long>(in_day / 3600000),
                                static_cast<long long>(in_day / 60000 % 60),
                                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
    return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

std::size_t format_index_entry(char* out, std::size_t size, const index_entry& e)
{
    char when[32];
    if (e.steady_ms < 0 || format_utc_time(when, sizeof when, e.unix_ms) == 0)
        return 0;
    const int n = std::snprintf(out, size, "%d %s %lld.%03lld %08x\n", e.record, when,
                                static_cast<long long>(e.steady_ms / 1000), static_cast<long long>(e.steady_ms % 1000),
                                static_cast<unsigned>(e.crc));
    return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

std::size_t format_channel_key(char* out, std::size_t size, int channel, const char* item)
{
    const int n = std::snprintf(out, size, "channel %d %s", channel, item);
    return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

namespace {

constexpr char END_AFTER[] = "# the run ended after record ";
constexpr char END_NONE[] = "# the run ended with no record";

}  // namespace

std::size_t format_index_end(char* out, std::size_t size, const char* last_entry, std::size_t length)
{
    while (length > 0 && last_entry[length - 1] == '\n')
        --length;
    const char* text = END_NONE;
    std::size_t text_length = sizeof END_NONE - 1;
    std::size_t number_length = 0;
    index_entry e;
    if (length > 0) {
        if (!parse_index_entry(last_entry, length, &e))
            return 0;
        text = END_AFTER;
        text_length = sizeof END_AFTER - 1;
        number_length = static_cast<std::size_t>(std::find(last_entry, last_entry + length, ' ') - last_entry);
    }
    if (text_length + number_length + 2 > size)
        return 0;
    std::memcpy(out, text, text_length);
    std::memcpy(out + text_length, last_entry, number_length);  // the record, as the entry has it
    out[text_length + number_length] = '\n';
    out[text_length + number_length + 1] = '\0';
    return text_length + number_length + 1;
}

bool parse_index_end(const char* line, std::size_t length, bool* any, std::int32_t* last)
{
    if (length == sizeof END_NONE - 1 && std::memcmp(line, END_NONE, length) == 0) {
        *any = false;
        return true;
    }
    constexpr std::size_t prefix = sizeof END_AFTER - 1;
    if (length <= prefix || std::memcmp(line, END_AFTER, prefix) != 0)
        return false;
    // The record as an entry writes it: its line made so, and read back.
    char entry[INDEX_ENTRY_CAPACITY];
    const std::size_t n = length - prefix;
    constexpr char REST[] = " 1970-01-01T00:00:00.000Z 0.000 00000000";
    if (n + sizeof REST > sizeof entry)
        return false;
    std::memcpy(entry, line + prefix, n);
    std::memcpy(entry + n, REST, sizeof REST - 1);
    index_entry e;
    if (!parse_index_entry(entry, n + sizeof REST - 1, &e))
        return false;
    *any = true;
    *last = e.record;
    return true;
}

namespace {

bool key_allowed(const char* key, std::size_t n)
{
    if (n == 0 || n > INDEX_KEY_MAX || key[0] < 'a' || key[0] > 'z')
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = key[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-'))
            return false;
    }
    return key[n - 1] != ' ';
}

// Printable: no control character (UTF-8's bytes above 0x7F are text).
bool value_allowed(const char* value, std::size_t n)
{
    if (n > INDEX_VALUE_MAX)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

}  // namespace

std::size_t format_index_field(char* out, std::size_t size, const char* key, const char* value)
{
    const std::size_t k = std::strlen(key);
    const std::size_t v = std::strlen(value);
    if (!key_allowed(key, k) || !value_allowed(value, v) || k + v + 6 > size)
        return 0;
    const int n = std::snprintf(out, size, "# %s: %s\n", key, value);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool parse_index_field(const char* line, std::size_t length, const char** key, std::size_t* key_length,
                       const char** value, std::size_t* value_length)
{
    if (length < 4 || line[0] != '#' || line[1] != ' ')
        return false;
    const auto* colon = static_cast<const char*>(std::memchr(line + 2, ':', length - 2));
    if (colon == nullptr || colon + 1 == line + length || colon[1] != ' ')
        return false;
    *key = line + 2;
    *key_length = static_cast<std::size_t>(colon - *key);
    *value = colon + 2;
    *value_length = static_cast<std::size_t>(line + length - *value);
    return key_allowed(*key, *key_length) && value_allowed(*value, *value_length);
}

const logger_config* parse_index_header(const char* line, std::size_t length)
{
    for (const logger_config* config : LOGGERS) {
        char header[200];
        const std::size_t n = format_index_header(header, sizeof header, config->program);
        if (n == length + 1 && std::memcmp(header, line, length) == 0)
            return config;
    }
    return nullptr;
}

bool parse_index_entry(const char* line, std::size_t length, index_entry* e)
{
    // Nothing shorter is an entry, and all that is read below lies within.
    constexpr std::size_t SHORTEST = sizeof "0 1970-01-01T00:00:00.000Z 0.000 00000000" - 1;
    if (length < SHORTEST)
        return false;
    const char* p = line;
    const char* end = line + length;
    // The record: as %d writes an int32.
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    std::size_t n = digits_first(p);
    n += n == 8 ? digits_first(p + 8) : 0;
    if (n == 0 || n > 10 || (p[0] == '0' && n > 1) || p[n] != ' ')
        return false;
    const std::int64_t record = read_digits(p, n);
    if (record > (negative ? 2147483648LL : 2147483647LL) || (negative && record == 0))
        return false;
    p += n + 1;
    // The time, "2026-12-25T14:05:01.250Z", as three words of eight
    // characters rather than one by one (a sixth of the parse): the digits
    // where each word has them, what stands between, and each digit with
    // the one after it as a number.
    if (end - p < 25 || p[24] != ' ')
        return false;
    std::uint64_t pairs[3] = {};
    std::uint64_t wrong = 0;
    for (std::size_t w = 0; w < 3; ++w)
        pairs[w] = time_pairs(eight(p + 8 * w), w, &wrong);
    if (wrong != 0)
        return false;
    const auto pair = [&](std::size_t i) { return static_cast<std::int64_t>(pairs[i / 8] >> (8 * (i % 8)) & 0xFF); };
    const std::int64_t year = pair(0) * 100 + pair(2), month = pair(5), mday = pair(8), hour = pair(11),
                       minute = pair(14), second = pair(17), ms = pair(20) * 10 + (p[22] - '0');
    p += 25;
    const std::int64_t day = day_number(year, month, mday);
    if (day < 0 || hour > 23 || minute > 59 || second > 59)
        return false;
    // Then from the end: the steady seconds as %lld.%03lld, the CRC as %08x.
    const std::int64_t steady_ms = steady_ms_at(p, end);
    const std::int64_t crc = hex_eight(end - 8);
    if (steady_ms < 0 || crc < 0)
        return false;
    e->record = static_cast<std::int32_t>(negative ? -record : record);
    e->unix_ms = day * MS_PER_DAY + ((hour * 60 + minute) * 60 + second) * 1000 + ms;
    e->steady_ms = steady_ms;
    e->crc = static_cast<std::uint32_t>(crc);
    return true;
}

bool parse_index_entry_of(const char* line, std::size_t length, const char* number_text, std::size_t number_length,
                          std::int32_t number, std::uint32_t crc, index_minute* minute, index_entry* e)
{
    constexpr std::size_t SHORTEST = sizeof "0 1970-01-01T00:00:00.000Z 0.000 00000000" - 1;
    if (length < SHORTEST || number_length > 11 || number_length == 0)
        return false;
    // The record as the log has it, compared rather than read: the same
    // text is the same number.
    const std::size_t low = number_length < 8 ? number_length : 8;
    const std::uint64_t mask = low == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * low)) - 1;
    std::uint64_t differ = (eight(line) ^ eight(number_text)) & mask;
    if (number_length > 8)
        differ |= (eight(line + 8) ^ eight(number_text + 8)) & ((std::uint64_t{1} << (8 * (number_length - 8))) - 1);
    if (differ != 0 || line[number_length] != ' ')
        return false;
    const char* p = line + number_length + 1;
    const char* end = line + length;
    if (end - p < 25 || p[24] != ' ')
        return false;
    // The date and the clock to the minute, as the entry before had them,
    // are checked already; else they are checked here, and kept.
    const std::uint64_t w0 = eight(p);
    const std::uint64_t w1 = eight(p + 8);
    const std::uint64_t w2 = eight(p + 16);
    if (w0 != minute->words[0] || w1 != minute->words[1]) {
        std::uint64_t wrong = 0;
        const std::uint64_t pairs[2] = {time_pairs(w0, 0, &wrong), time_pairs(w1, 1, &wrong)};
        if (wrong != 0)
            return false;
        const auto pair = [&](std::size_t i) { return static_cast<std::int64_t>(pairs[i / 8] >> (8 * (i % 8)) & 0xFF); };
        const std::int64_t year = pair(0) * 100 + pair(2), month = pair(5), mday = pair(8), hour = pair(11),
                           minute_of_hour = pair(14);
        const std::int64_t day = day_number(year, month, mday);
        if (day < 0 || hour > 23 || minute_of_hour > 59)
            return false;
        minute->words[0] = w0;
        minute->words[1] = w1;
        minute->ms = day * MS_PER_DAY + (hour * 60 + minute_of_hour) * 60000;
    }
    // The seconds and milliseconds, ":SS.mmmZ".
    std::uint64_t wrong = 0;
    const std::uint64_t pairs = time_pairs(w2, 2, &wrong);
    if (wrong != 0)
        return false;
    const auto second = static_cast<std::int64_t>(pairs >> 8 & 0xFF);
    const auto ms = static_cast<std::int64_t>((pairs >> 32 & 0xFF) * 10 + (pairs >> 48 & 0xFF) / 10);
    if (second > 59)
        return false;
    p += 25;
    const std::int64_t steady_ms = steady_ms_at(p, end);
    if (steady_ms < 0)
        return false;
    // The CRC as %08x writes it, compared rather than read: each nibble in
    // a byte of its own, the first lowest, then as its digit.
    std::uint64_t hex = __builtin_bswap32(crc);
    hex = (hex | hex << 16) & 0x0000FFFF0000FFFFu;
    hex = (hex | hex << 8) & 0x00FF00FF00FF00FFu;
    hex = (hex >> 4 & 0x000F000F000F000Fu) | (hex << 8 & 0x0F000F000F000F00u);
    hex += 0x3030303030303030u + ((hex + 0x0606060606060606u) >> 4 & 0x0101010101010101u) * ('a' - '0' - 10);
    if (eight(end - 8) != hex)
        return false;
    e->record = number;
    e->unix_ms = minute->ms + second * 1000 + ms;
    e->steady_ms = steady_ms;
    e->crc = crc;
    return true;
}
