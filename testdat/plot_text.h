// Text for testdat plot's picture and messages: printf into a string, and
// text from elsewhere made safe to print.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "../programs/program.h"

// printf into a string of whatever length it takes.
[[gnu::format(printf, 1, 2)]] inline std::string format(const char* f, ...)
{
    va_list a, b;
    va_start(a, f);
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, f, a);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(s.data(), s.size() + 1, f, b);  // and its NUL, which the string has room for
    va_end(a);
    va_end(b);
    return s;
}

// A text from elsewhere, safe to print on a terminal, in one line.
inline std::string shown(const std::string& text)
{
    std::string p(text.size() + 1, '\0');
    printable(p.data(), p.size(), text.c_str());
    p.resize(std::strlen(p.c_str()));
    return p;
}
