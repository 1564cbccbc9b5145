// Text put together where printf may not be used: in a signal handler, or
// in what one calls. No allocation, no locale, no errno; what does not fit
// is cut off.
#pragma once

#include <cstddef>
#include <cstdint>

struct safe_text {
    char* out;
    std::size_t size;  // of out, its NUL included
    std::size_t length = 0;

    // Writes into out[0 .. size-1]; "" to begin with.
    safe_text(char* text, std::size_t capacity) : out(text), size(capacity)
    {
        if (size > 0)
            out[0] = '\0';
    }

    void add(char c)
    {
        if (length + 1 < size) {
            out[length++] = c;
            out[length] = '\0';
        }
    }

    void add(const char* s)
    {
        while (*s != '\0')
            add(*s++);
    }

    // In decimal, with at least `width` digits (zeros in front).
    void add(std::int64_t n, int width = 1)
    {
        const bool negative = n < 0;
        // In the negative range, where every int64 has its value.
        std::int64_t rest = negative ? n : -n;
        char digits[24];
        int i = 0;
        do {
            digits[i++] = static_cast<char>('0' - rest % 10);
            rest /= 10;
        } while (rest != 0 || i < width);
        if (negative)
            add('-');
        while (i > 0)
            add(digits[--i]);
    }

    // Thousandths as a decimal with one digit after the point, rounded
    // half up: 6449 gives "6.4", 6450 "6.5".
    void add_tenths_of(std::int64_t thousandths)
    {
        const std::int64_t tenths = (thousandths + 50) / 100;
        add(tenths / 10);
        add('.');
        add(tenths % 10);
    }

    // "s" unless n is one.
    void add_plural(std::int64_t n, const char* many = "s", const char* one = "")
    {
        add(n == 1 ? one : many);
    }
};
