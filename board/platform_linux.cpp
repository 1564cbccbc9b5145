// Clock, console, keyboard and log file on Linux. The board itself is
// reached through one of the ports_*.cpp sources.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace {

// A program started with 0, 1 or 2 closed would otherwise get the log file
// on one of them, and then read it as the keyboard or write the screen to it.
bool open_missing_std_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd != fd) {
                // open returns the lowest free descriptor, so anything else
                // means /dev/null itself is missing; nothing sensible is left.
                std::_Exit(1);
            }
        }
    }
    return true;
}
const bool std_fds_ready = open_missing_std_fds();

// --- Clock ---------------------------------------------------------------

time_t cached_second = -1;
struct time cached_time {};
volatile sig_atomic_t resumes = 0;           // times the process was continued
volatile sig_atomic_t resumes_at_clock = 0;  // ... as of the last gettime

// --- Console output ------------------------------------------------------

// Asked on first use, not at start-up: whoever sets up standard output
// before the console is first used gets what they set up.
volatile sig_atomic_t out_tty = -1;

bool out_is_tty()
{
    if (out_tty < 0)
        out_tty = isatty(STDOUT_FILENO) == 1;
    return out_tty == 1;
}

constexpr std::size_t OUT_CAPACITY = 8192;
char out_buf[OUT_CAPACITY];
volatile std::size_t out_len = 0;          // complete bytes waiting in out_buf
volatile sig_atomic_t out_flushing = 0;    // a flush is under way
volatile sig_atomic_t line_open = 0;       // last byte written was not a line end

volatile sig_atomic_t size_stale = 1;
int screen_cols = 80;
int screen_rows = 25;

void write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;  // the terminal is gone; there is nobody left to tell
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Async-signal-safe.
void flush_output()
{
    if (out_flushing)
        return;
    out_flushing = 1;
    const std::size_t n = out_len;
    if (n > 0) {
        write_all(STDOUT_FILENO, out_buf, n);
        line_open = out_buf[n - 1] != '\n';
        out_len = 0;
    }
    out_flushing = 0;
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
            out_len = out_len + take;  // after the copy: a signal sees only whole bytes
            done += take;
        }
        if (nl == nullptr)
            return;
        if (out_len + 2 > OUT_CAPACITY)
            flush_output();
        out_buf[out_len] = '\r';
        out_buf[out_len + 1] = '\n';
        out_len = out_len + 2;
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
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        screen_cols = ws.ws_col;
        screen_rows = ws.ws_row;
    }
}

// --- Terminal state ------------------------------------------------------

termios saved_termios{};
termios key_termios{};
volatile sig_atomic_t session_active = 0;
volatile sig_atomic_t keys_mode = 0;       // key_termios is in force
volatile sig_atomic_t title_pushed = 0;

constexpr const char* TITLE_PUSH = "\x1b[22;0t";
constexpr const char* TITLE_POP = "\x1b[23;0t";

bool in_foreground()
{
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void enter_key_mode()
{
    if (session_active && !keys_mode && in_foreground() &&
        tcsetattr(STDIN_FILENO, TCSANOW, &key_termios) == 0)
        keys_mode = 1;
}

// Async-signal-safe: runs from the signal handlers and at exit.
void restore_terminal()
{
    flush_output();
    if (out_tty == 1 && line_open) {
        write_all(STDOUT_FILENO, "\r\n", 2);
        line_open = 0;
    }
    if (title_pushed) {
        write_all(STDOUT_FILENO, TITLE_POP, std::strlen(TITLE_POP));
        title_pushed = 0;
    }
    if (keys_mode) {
        // TCSANOW, not TCSAFLUSH: the key that ended the run stays for the shell.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        keys_mode = 0;
    }
}

void on_terminate(int sig)
{
    const int saved_errno = errno;
    restore_terminal();
    session_active = 0;
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns: the usual death by signal
    errno = saved_errno;
}

void on_stop(int)
{
    const int saved_errno = errno;
    flush_output();
    if (keys_mode) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        keys_mode = 0;
    }
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    signal(SIGTSTP, on_stop);
    enter_key_mode();
    errno = saved_errno;
}

void on_continue(int)
{
    const int saved_errno = errno;
    resumes = resumes + 1;
    enter_key_mode();  // also when brought back to the foreground with fg
    errno = saved_errno;
}

void on_winch(int)
{
    size_stale = 1;
}

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

constexpr int TERMINATING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int CRASHING[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void restore_at_exit()
{
    restore_terminal();
    session_active = 0;
}

}  // namespace

// --- Clock ---------------------------------------------------------------

void gettime(struct time* t)
{
    resumes_at_clock = resumes;  // first: a stop during the reading makes it stale
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // vDSO: no system call
    if (ts.tv_sec != cached_second) {
        // The breakdown changes once a second; localtime_r keeps the time
        // zone it loaded the first time.
        tm local{};
        if (localtime_r(&ts.tv_sec, &local) != nullptr) {
            cached_time.ti_hour = static_cast<std::uint8_t>(local.tm_hour);
            cached_time.ti_min = static_cast<std::uint8_t>(local.tm_min);
            cached_time.ti_sec = static_cast<std::uint8_t>(local.tm_sec % 60);  // leap second
            cached_second = ts.tv_sec;
        }
    }
    *t = cached_time;
    t->ti_hund = static_cast<std::uint8_t>(ts.tv_nsec / 10000000);
}

bool clock_stale()
{
    return resumes != resumes_at_clock;
}

// --- Console -------------------------------------------------------------

console_session::console_session(const char* program)
{
    (void)std_fds_ready;
    static bool exit_hook = false;
    if (!exit_hook) {
        std::atexit(restore_at_exit);
        exit_hook = true;
    }
    for (int sig : TERMINATING)
        install(sig, on_terminate, 0);
    for (int sig : CRASHING)
        install(sig, on_terminate, static_cast<int>(SA_RESETHAND));
    install(SIGWINCH, on_winch, SA_RESTART);
    // A closed pipe on standard output must not end a logging run.
    install(SIGPIPE, SIG_IGN, 0);

    session_active = 1;
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        key_termios = saved_termios;
        key_termios.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        key_termios.c_cc[VMIN] = 1;
        key_termios.c_cc[VTIME] = 0;
        install(SIGTSTP, on_stop, 0);
        enter_key_mode();
    }
    install(SIGCONT, on_continue, SA_RESTART);

    const char* note = board_note();
    if (out_is_tty() && note != nullptr) {
        append_literal(TITLE_PUSH);
        title_pushed = 1;
        console_printf("\x1b]0;%s - %s\x07", program, note);
    }
}

console_session::~console_session()
{
    restore_at_exit();
}

void clrscr()
{
    if (!out_is_tty())
        return;
    update_screen_size();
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

int kbhit()
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    // Not a terminal: data or end of file both count as a key.
    return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// --- Log file ------------------------------------------------------------

bool log_open(log_stream* s, const char* name)
{
    // Past a file size limit a write must fail and be reported, not kill us.
    signal(SIGXFSZ, SIG_IGN);
    s->fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    s->size = 0;
    return s->fd >= 0;
}

bool log_append(log_stream* s, const char* text, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t w = write(s->fd, text + done, length - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int error = w < 0 ? errno : ENOSPC;
            // Leave no partial record behind (a device may refuse the cut).
            if (done > 0) {
                const int cut = ftruncate(s->fd, static_cast<off_t>(s->size));
                (void)cut;
            }
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    s->size += length;
    return true;
}

bool log_close(log_stream* s)
{
    const int fd = s->fd;
    s->fd = -1;
    return close(fd) == 0;
}
