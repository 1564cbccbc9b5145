// Writing a whole buffer to a descriptor, as the loggers' messages and
// testdat's output need it, in a signal handler too.
#pragma once

#include <poll.h>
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

// Writes what fd takes of the n bytes at p within about `ms` milliseconds,
// waiting only while it takes nothing: for the last words of a run, which
// must not hang on a terminal whose output is stopped or a pipe that
// nobody reads. In pieces that a terminal or a pipe takes whole once it
// says it has room. Async-signal-safe.
inline void write_within(int fd, const char* p, std::size_t n, int ms)
{
    constexpr int WAIT_MS = 20;
    constexpr std::size_t PIECE = 256;
    for (int waited = 0; n > 0 && waited <= ms;) {
        pollfd pf{fd, POLLOUT, 0};
        const int ready = poll(&pf, 1, WAIT_MS);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0 || (pf.revents & POLLOUT) == 0) {
            waited += WAIT_MS;
            continue;
        }
        const ssize_t w = write(fd, p, n < PIECE ? n : PIECE);
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return;
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
}
