// Writing a whole buffer to a descriptor, as the loggers' messages and
// testdat's output need it, in a signal handler too.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all n bytes at p to fd, again after EINTR; false with errno set
// when a write fails (ENOSPC when one writes nothing). Async-signal-safe.
inline bool write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
