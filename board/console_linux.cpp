// The screen on Linux: what the programs print is collected and written in
// one go when they flush, through a descriptor of the program's own, so that
// a slow or stopped reader is met the way the program chose (waits or drops)
// without changing the open file that the shell shares.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "linux_internal.h"
#include "../shared/write_all.h"

namespace {

// Asked on first use, not at start-up: whoever sets up standard output
// before the console is first used gets what they set up.
volatile sig_atomic_t out_tty = -1;

bool out_is_tty()
{
    if (out_tty < 0)
        out_tty = isatty(STDOUT_FILENO) == 1;
    return out_tty == 1;
}

// Where the screen goes: standard output, or the same terminal or pipe
// opened again without blocking (O_NONBLOCK on standard output itself would
// stay on for the shell if the program were killed).
volatile sig_atomic_t out_fd = STDOUT_FILENO;
volatile sig_atomic_t out_nonblocking = 0;
screen_output out_mode = screen_output::waits;
pid_t own_group = 0;

// Filled and written by the main path only; no signal handler touches it.
constexpr std::size_t OUT_CAPACITY = 8192;
char out_buf[OUT_CAPACITY];
std::size_t out_len = 0;

// The rest of a control sequence that a short write cut: it goes out
// before anything else, so the terminal never sees half a sequence.
constexpr std::size_t TAIL_CAPACITY = 128;
char tail[TAIL_CAPACITY];
std::size_t tail_len = 0;

volatile sig_atomic_t line_open = 0;  // the last byte written was not a line end
volatile sig_atomic_t title_pushed = 0;

volatile sig_atomic_t size_stale = 1;
volatile sig_atomic_t size_changed = 0;
int screen_cols = 80;
int screen_rows = 25;

constexpr const char* TITLE_PUSH = "\x1b[22;0t";
constexpr const char* TITLE_POP = "\x1b[23;0t";

// Where the control sequence that starts at p[at] (an ESC) ends.
std::size_t sequence_end(const char* p, std::size_t n, std::size_t at)
{
    std::size_t i = at + 1;
    if (i >= n)
        return n;
    if (p[i] == '[') {  // CSI: parameters up to a final byte
        for (++i; i < n; ++i)
            if (p[i] >= 0x40 && p[i] <= 0x7E)
                return i + 1;
        return n;
    }
    if (p[i] == ']') {  // OSC: up to BEL
        for (++i; i < n; ++i)
            if (p[i] == '\a')
                return i + 1;
        return n;
    }
    return i + 1;
}

// After a short write of p[0 .. written): the bytes that complete the
// control sequence it cut, if it cut one.
void keep_cut_sequence(const char* p, std::size_t n, std::size_t written)
{
    const std::size_t from = written > TAIL_CAPACITY ? written - TAIL_CAPACITY : 0;
    for (std::size_t i = written; i-- > from;) {
        if (p[i] != '\x1b')
            continue;
        const std::size_t end = sequence_end(p, n, i);
        if (end > written && end - written <= TAIL_CAPACITY) {
            tail_len = end - written;
            std::memcpy(tail, p + written, tail_len);
        }
        return;
    }
}

// One write, retried on EINTR; the bytes written, or -1.
ssize_t write_once(const char* p, std::size_t n)
{
    for (;;) {
        const ssize_t w = write(out_fd, p, n);
        if (w >= 0 || errno != EINTR)
            return w;
    }
}

void note_written(const char* p, ssize_t w)
{
    if (w > 0)
        line_open = p[w - 1] != '\n';
}

// The output is the product: wait for room, and end when the reader is gone.
void write_waiting(const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write_once(p, n);
        if (w < 0 && errno == EAGAIN) {
            pollfd pf{out_fd, POLLOUT, 0};
            poll(&pf, 1, -1);  // a signal ends the wait, and may end the program
            continue;
        }
        if (w < 0 && errno == EPIPE)
            die_of_signal(SIGPIPE);
        if (w <= 0)
            return;  // the terminal is gone; there is nobody left to tell
        note_written(p, w);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// A terminal in whose background we are, set to stop background output.
bool held_back()
{
    if (!out_is_tty() || tcgetpgrp(out_fd) == own_group)
        return false;
    termios t{};
    return tcgetattr(out_fd, &t) == 0 && (t.c_lflag & TOSTOP) != 0;
}

// The output is a view: what cannot go through at once is dropped; the
// next frame redraws it all.
void write_dropping(const char* p, std::size_t n)
{
    if (!out_nonblocking) {
        // Standard output itself, which we must not make non-blocking: write
        // only when there is room.
        pollfd pf{out_fd, POLLOUT, 0};
        if (poll(&pf, 1, 0) != 1 || (pf.revents & POLLOUT) == 0)
            return;
    }
    if (tail_len > 0) {
        const ssize_t w = write_once(tail, tail_len);
        if (w <= 0)
            return;
        tail_len -= static_cast<std::size_t>(w);
        std::memmove(tail, tail + w, tail_len);
        if (tail_len > 0)
            return;
    }
    if (n == 0 || held_back())
        return;
    const ssize_t w = write_once(p, n);
    if (w <= 0)
        return;
    note_written(p, w);
    if (static_cast<std::size_t>(w) < n)
        keep_cut_sequence(p, n, static_cast<std::size_t>(w));
}

void flush_output()
{
    if (out_len == 0 && tail_len == 0)
        return;
    if (out_mode == screen_output::drops)
        write_dropping(out_buf, out_len);
    else
        write_waiting(out_buf, out_len);
    out_len = 0;
}

void append_output(const char* text, std::size_t n)
{
    while (n > 0) {
        // The terminal turns "\n" into CR LF itself; a file gets it from us.
        const char* nl = out_is_tty() ? nullptr : static_cast<const char*>(std::memchr(text, '\n', n));
        const std::size_t plain = nl != nullptr ? static_cast<std::size_t>(nl - text) : n;
        std::size_t done = 0;
        while (done < plain) {
            if (out_len == OUT_CAPACITY)
                flush_output();
            const std::size_t room = OUT_CAPACITY - out_len;
            const std::size_t take = plain - done < room ? plain - done : room;
            std::memcpy(out_buf + out_len, text + done, take);
            out_len += take;
            done += take;
        }
        if (nl == nullptr)
            return;
        if (out_len + 2 > OUT_CAPACITY)
            flush_output();
        out_buf[out_len++] = '\r';
        out_buf[out_len++] = '\n';
        text = nl + 1;
        n -= plain + 1;
    }
}

void append_literal(const char* text)
{
    append_output(text, std::strlen(text));
}

void update_screen_size()
{
    size_stale = 0;
    winsize ws{};
    if (ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        if (ws.ws_col != screen_cols || ws.ws_row != screen_rows)
            size_changed = 1;
        screen_cols = ws.ws_col;
        screen_rows = ws.ws_row;
    }
}

// A terminal, a pipe or a FIFO opened again as our own, non-blocking; a
// regular file never keeps a writer waiting and keeps its shared offset.
void open_own_output()
{
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
        return;
    const int fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;  // a socket, say, or no /proc: standard output itself, with care
    out_fd = fd;
    out_nonblocking = 1;
}

}  // namespace

void screen_begin(const char* program, const char* note, screen_output mode)
{
    out_mode = mode;
    own_group = getpgrp();
    open_own_output();
    if (out_is_tty() && note != nullptr) {
        append_literal(TITLE_PUSH);
        title_pushed = 1;
        console_printf("\x1b]0;%s - %s\x07", program, note);
    }
}

void screen_flush()
{
    flush_output();
}

void screen_farewell()
{
    char bytes[16];
    std::size_t n = 0;
    if (line_open) {  // the shell's prompt, or a file's last line, starts on a line of its own
        bytes[n++] = '\r';
        bytes[n++] = '\n';
    }
    if (title_pushed) {
        const std::size_t pop = std::strlen(TITLE_POP);
        std::memcpy(bytes + n, TITLE_POP, pop);
        n += pop;
    }
    line_open = 0;
    title_pushed = 0;
    // A few short waits at most: the end of a run never hangs on the screen.
    write_within(out_fd, bytes, n, 200);
}

void screen_note_resize()
{
    size_stale = 1;
}

void screen_note_redraw()
{
    size_changed = 1;
}

void clrscr()
{
    if (!out_is_tty())
        return;
    update_screen_size();
    size_changed = 0;
    append_literal("\x1b[H\x1b[2J");
}

void gotoxy(int x, int y)
{
    if (!out_is_tty())
        return;
    if (size_stale)
        update_screen_size();
    if (x < 1 || y < 1 || x > screen_cols || y > screen_rows)
        return;
    console_printf("\x1b[%d;%dH", y, x);
}

int console_printf(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return n;
    const std::size_t len = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n)
                                                                        : sizeof text - 1;
    append_output(text, len);
    return n;
}

void console_flush()
{
    flush_output();
}

void screen_size(int* cols, int* rows)
{
    if (!out_is_tty()) {
        *cols = 80;
        *rows = 25;
        return;
    }
    if (size_stale)
        update_screen_size();
    *cols = screen_cols;
    *rows = screen_rows;
}

bool screen_is_terminal()
{
    return out_is_tty();
}

bool screen_resized()
{
    if (!out_is_tty())
        return false;
    if (size_stale)
        update_screen_size();
    const bool changed = size_changed != 0;
    size_changed = 0;
    return changed;
}
