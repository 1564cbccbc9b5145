#include "record.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "../board/chanscan.h"

float* convert(const std::int16_t* data, float* fdata, int channel_count, float divisor)
{
    for (std::int16_t k = 0; k < channel_count; ++k) {
        if (data[k] == NO_READING)
            fdata[k] = MARK_NO_READING;
        else if (data[k] == -32767)
            fdata[k] = MARK_NEGATIVE_FULL;
        else
            fdata[k] = static_cast<float>(static_cast<double>(data[k]) / divisor);
    }
    return fdata;
}

std::size_t format_fixed2(char* out, float value)
{
    const double scaled = static_cast<double>(value) * 100.0;  // exact: 24 + 7 bits
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 1e15) {
        const int n = std::snprintf(out, 48, "%.2f", static_cast<double>(value));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Round to nearest, ties to even, as printf does with the exact value.
    const auto hundredths = static_cast<std::uint64_t>(std::fabs(std::nearbyint(scaled)));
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
    if (std::signbit(value))
        out[len++] = '-';
    while (n > 0)
        out[len++] = digits[--n];
    return len;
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
        len += format_field(out + len, fdata[k], 7);
    out[len++] = '\r';
    out[len++] = '\n';
    return len;
}

std::int32_t next_count(std::int32_t count)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}
