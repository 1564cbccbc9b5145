// The one form of a failure's message, for the programs and testdat alike:
// "program: what: reason", on standard error in one write.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

// `format` and what follows say what failed, as printf takes them; `error`
// is the errno that says why.
[[gnu::format(printf, 3, 4)]] inline void say_failure(const char* program, int error,
                                                      const char* format, ...)
{
    char what[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(error));
}
