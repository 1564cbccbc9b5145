// The terminal on Linux: key mode, the keyboard, and the signals that stop,
// continue or end the program. Whatever ends a run, the terminal's settings
// are put back first.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "linux_internal.h"
#include "../shared/write_all.h"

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

termios saved_termios{};
termios key_termios{};
pid_t own_group = 0;
volatile sig_atomic_t keyboard_tty = 0;   // standard input is a terminal, its settings saved
volatile sig_atomic_t session_active = 0;
// Key mode may be in force. Set before the settings change and cleared
// after they are put back; every change is made with all signals blocked.
volatile sig_atomic_t keys_mode = 0;

bool in_foreground()
{
    return tcgetpgrp(STDIN_FILENO) == own_group;
}

// No keyboard at all: standard input is the null device (cron, a service,
// "< /dev/null", a closed standard input) or cannot be read (nohup gives a
// write-only one). poll calls either readable, which is no key.
volatile sig_atomic_t no_keyboard = -1;

bool keyboard_missing()
{
    if (no_keyboard < 0) {
        struct stat st {};
        const int flags = fcntl(STDIN_FILENO, F_GETFL);
        no_keyboard = (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) ||
                      (fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode) &&
                       st.st_rdev == makedev(1, 3));
    }
    return no_keyboard == 1;
}

const char* session_program = "";  // for messages from signal handlers

// The farewell: made when it is said, by the program's own maker, from
// what the program knows at that moment. Said once.
constexpr std::size_t FAREWELL_CAPACITY = 2048;  // a few lines of note
char farewell_text[FAREWELL_CAPACITY];
std::atomic<farewell_maker> farewell_make{nullptr};
static_assert(std::atomic<farewell_maker>::is_always_lock_free);
volatile sig_atomic_t farewell_said = 0;

// Async-signal-safe.
void say_farewell()
{
    if (farewell_said)
        return;
    farewell_said = 1;
    const farewell_maker make = farewell_make.load(std::memory_order_relaxed);
    if (make == nullptr)
        return;
    make(farewell_text, sizeof farewell_text);
    std::size_t n = 0;
    while (n < sizeof farewell_text && farewell_text[n] != '\0')
        ++n;
    if (n > 0 && farewell_text[n - 1] != '\n') {
        if (n == sizeof farewell_text)
            --n;
        farewell_text[n++] = '\n';
    }
    // Worth a wait, but not a run that hangs on its way out.
    write_within(STDERR_FILENO, farewell_text, n, 500);
}

// Async-signal-safe; with every signal blocked.
void set_key_mode()
{
    keys_mode = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &key_termios) != 0)
        keys_mode = 0;
}

// Async-signal-safe; with every signal blocked. From the background the
// shell owns the settings: they are left alone.
void restore_settings()
{
    if (keyboard_tty && keys_mode) {
        // TCSANOW, not TCSAFLUSH: the key that ended the run stays for the shell.
        // Tried twice: a shell left in key mode echoes nothing and takes no line.
        if (in_foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios) != 0)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        keys_mode = 0;
    }
}

// Async-signal-safe; with every signal blocked.
void enter_key_mode()
{
    if (keyboard_tty && session_active && in_foreground())
        set_key_mode();
}

// With every signal blocked, so that no handler sees the change half made.
// Masks here are this thread's (pthread_sigmask; sigprocmask is unspecified
// once a process has threads): the log's flushing thread blocks every
// signal from its start, so a signal for the process comes to this thread
// only, and only when this thread's mask lets it.
class signals_held {
public:
    signals_held()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t old_;
};

bool is_key_mode(const termios& t)
{
    constexpr tcflag_t LFLAGS = ICANON | ECHO;
    return (t.c_lflag & LFLAGS) == (key_termios.c_lflag & LFLAGS) &&
           (t.c_iflag & IXON) == (key_termios.c_iflag & IXON) &&
           t.c_cc[VMIN] == key_termios.c_cc[VMIN] && t.c_cc[VTIME] == key_termios.c_cc[VTIME];
}

// Once a frame: a job brought to the foreground without SIGCONT (fg of a
// running job), or a shell that reset the terminal after an outside SIGSTOP,
// leaves line mode in force; set key mode again. Two ioctls, no key read.
void keep_key_mode()
{
    if (!keyboard_tty || !session_active)
        return;
    static bool away = false;
    if (!in_foreground()) {
        keys_mode = 0;  // the shell has the terminal and its own settings
        away = true;
        return;
    }
    if (away)
        screen_note_redraw();  // back from the background: the shell wrote on the screen
    away = false;
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0 || (keys_mode && is_key_mode(now)))
        return;
    signals_held held;
    set_key_mode();
}

bool crashing(int sig);

void on_terminate(int sig)
{
    // Between a record and its entry the log ends the run once both are
    // written. A crash would only come back at once: never held off.
    if (!crashing(sig) && log_hold_off(sig))
        return;
    restore_settings();
    screen_farewell();
    say_farewell();
    log_flush_at_exit(session_program, !crashing(sig));  // the terminal is the user's again while the disk works
    session_active = 0;
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns: the usual death by signal
}

void on_stop(int)
{
    const int saved_errno = errno;
    restore_settings();
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until SIGCONT
    pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    signal(SIGTSTP, on_stop);
    enter_key_mode();
    errno = saved_errno;
}

void on_continue(int)
{
    const int saved_errno = errno;
    enter_key_mode();  // at once when continued in the foreground
    screen_note_redraw();  // the shell's "Stopped" and "fg" lines are on it
    errno = saved_errno;
}

void on_winch(int)
{
    screen_note_resize();
}

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigfillset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// A signal that was ignored when the program started (nohup, say) stays
// ignored: whoever started it wants it to go on.
void install_unless_ignored(int sig, void (*handler)(int), int flags)
{
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    install(sig, handler, flags);
}

// Every signal whose default action ends the process, but SIGPIPE and
// SIGXFSZ, which the programs handle as write errors.
constexpr int TERMINATING[] = {SIGHUP,  SIGINT,    SIGQUIT,   SIGUSR1,   SIGUSR2, SIGALRM,
                               SIGTERM, SIGSTKFLT, SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO,
                               SIGPWR,  SIGSYS,    SIGTRAP};
// These come back at once if the handler returns, and then end the process.
constexpr int CRASHING[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

bool crashing(int sig)
{
    return std::find(std::begin(CRASHING), std::end(CRASHING), sig) != std::end(CRASHING);
}

void restore_at_exit()
{
    screen_flush();  // may wait on a slow terminal: signals still end the program meanwhile
    signals_held held;
    restore_settings();
    screen_farewell();
    if (session_active)
        say_farewell();
    session_active = 0;
}

// The length of the key that starts at p, of the n bytes there: an escape
// sequence whole (CSI "ESC [ ... final", SS3 "ESC O x", Alt and a key
// "ESC x", a lone Esc), else one byte. *whole is false where the sequence
// may go on in bytes not come yet.
std::size_t key_length(const unsigned char* p, std::size_t n, bool* whole)
{
    *whole = true;
    if (p[0] != 0x1b)
        return 1;
    if (n == 1) {
        *whole = false;  // a lone Esc, or the start of a sequence
        return 1;
    }
    if (p[1] == '[') {
        for (std::size_t i = 2; i < n; ++i)
            if (p[i] >= 0x40 && p[i] <= 0x7e)
                return i + 1;
            else if (p[i] < 0x20 || p[i] > 0x3f)
                return i;  // not a sequence's byte: the sequence ends before it
        *whole = false;
        return n;
    }
    if (p[1] == 'O') {
        if (n == 2) {
            *whole = false;
            return 2;
        }
        return 3;
    }
    return 2;
}

// A key that would make the shell act once the run is over: a control
// character other than Enter (Ctrl-D would end the shell), DEL, or an
// escape sequence (an arrow key recalls a command line).
bool shell_acts_on(const unsigned char* key)
{
    return key[0] == 0x1b || key[0] == 0x7f || (key[0] < 0x20 && key[0] != '\r' && key[0] != '\n');
}

// The keys that end a run on a terminal, waiting in its input: those the
// shell would act on are taken, the others given back as they were typed
// (TIOCSTI), in key mode still, so that none is echoed. Where the system
// lets no program give keys back, every key is taken.
void take_shell_keys()
{
    unsigned char in[4096];  // what a terminal's input queue holds at most
    std::size_t n = 0;
    auto read_waiting = [&] {
        int waiting = 0;
        if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting <= 0)
            return;
        const std::size_t want = std::min(static_cast<std::size_t>(waiting), sizeof in - n);
        const ssize_t got = want > 0 ? read(STDIN_FILENO, in + n, want) : 0;
        if (got > 0)
            n += static_cast<std::size_t>(got);
    };
    // A line discipline may hand out its queue in parts.
    for (std::size_t before = 1; n != before && n < sizeof in;) {
        before = n;
        read_waiting();
    }
    // A terminal sends a sequence at once, but it may come in parts: a
    // moment for the rest, at most two.
    for (int waits = 0; waits < 2 && n > 0 && n < sizeof in; ++waits) {
        std::size_t at = 0;
        bool whole = true;
        while (at < n)
            at += key_length(in + at, n - at, &whole);
        if (whole)
            break;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            break;
        read_waiting();
    }
    bool whole = true;
    for (std::size_t at = 0, len = 0; at < n; at += len) {
        len = key_length(in + at, n - at, &whole);
        if (shell_acts_on(in + at))
            continue;
        for (std::size_t i = 0; i < len; ++i)
            ioctl(STDIN_FILENO, TIOCSTI, reinterpret_cast<char*>(in + at + i));
    }
}

}  // namespace

void die_of_signal(int sig)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    restore_settings();
    screen_farewell();
    say_farewell();
    log_flush_at_exit(session_program, true);  // held off until the record and its entry were written
    session_active = 0;
    signal(sig, SIG_DFL);
    raise(sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    std::_Exit(128 + sig);  // not reached
}

console_session::console_session(const char* program, const char* note, screen_output mode)
{
    (void)std_fds_ready;
    static bool exit_hook = false;
    if (!exit_hook) {
        std::atexit(restore_at_exit);
        exit_hook = true;
    }
    own_group = getpgrp();
    for (int sig : TERMINATING)
        install_unless_ignored(sig, on_terminate, 0);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        install_unless_ignored(sig, on_terminate, 0);
    for (int sig : CRASHING)
        install(sig, on_terminate, static_cast<int>(SA_RESETHAND));
    install(SIGWINCH, on_winch, SA_RESTART);
    // A closed pipe is seen as EPIPE by the screen, which knows what to do.
    install(SIGPIPE, SIG_IGN, 0);
    if (mode == screen_output::drops) {
        // A view never stops the program: not even written from the
        // background of a terminal set to tostop.
        install(SIGTTOU, SIG_IGN, 0);
    }

    signals_held held;
    session_program = program;
    session_active = 1;
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        key_termios = saved_termios;
        key_termios.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        key_termios.c_iflag &= static_cast<tcflag_t>(~IXON);  // Ctrl-S must not freeze a run
        key_termios.c_cc[VMIN] = 1;
        key_termios.c_cc[VTIME] = 0;
        keyboard_tty = 1;
        install(SIGTSTP, on_stop, 0);
        enter_key_mode();
    }
    install(SIGCONT, on_continue, SA_RESTART);
    screen_begin(program, note, mode);
}

console_session::~console_session()
{
    restore_at_exit();
}

int kbhit()
{
    if (keyboard_missing())
        return 0;
    keep_key_mode();
    // From the background, what is typed on the terminal is for the shell
    // or the job in the foreground. A terminal that is gone (no foreground
    // to ask about) is seen below, as the end of the input.
    if (keyboard_tty) {
        const pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground > 0 && foreground != own_group)
            return 0;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0)
        return 0;
    if (keyboard_tty) {
        take_shell_keys();
        return 1;
    }
    // A pipe or a file: a byte waiting is a key. An input that ends without
    // ever having given one (an empty file, "true | octalog", the closed
    // pipe that cron and some remote tools give a job) is no keyboard, like
    // the null device: only a signal ends the run. A byte before the end
    // has ended it already.
    int waiting = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting == 0) {
        no_keyboard = 1;
        return 0;
    }
    return 1;
}

void console_farewell(farewell_maker make)
{
    farewell_make.store(make, std::memory_order_relaxed);
}
