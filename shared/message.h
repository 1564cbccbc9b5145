// The one form of what a program says on standard error, for the programs
// and testdat alike: "program: what: reason" for a failure with its errno,
// "program: what" for one without and for a note, each in one write.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

// "program: what[: reason]\n"; `reason` may be null.
inline void say_line(const char* program, const char* reason, const char* format, va_list args)
{
    char what[1400];
    std::vsnprintf(what, sizeof what, format, args);
    if (reason != nullptr)
        std::fprintf(stderr, "%s: %s: %s\n", program, what, reason);
    else
        std::fprintf(stderr, "%s: %s\n", program, what);
}

// `format` and what follows say what failed, as printf takes them; `error`
// is the errno that says why.
[[gnu::format(printf, 3, 4)]] inline void say_failure(const char* program, int error, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_line(program, std::strerror(error), format, args);
    va_end(args);
}

// A failure whose reason is in its own words.
[[gnu::format(printf, 2, 3)]] inline void say_failure(const char* program, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_line(program, nullptr, format, args);
    va_end(args);
}

// What the user should know of a run that went well: a record left out, a
// file that grew.
[[gnu::format(printf, 2, 3)]] inline void say_note(const char* program, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_line(program, nullptr, format, args);
    va_end(args);
}
