// testdat plot: a test.dat drawn through gnuplot, as a PNG or an SVG: one
// panel per channel, stacked on a shared record axis.
#include "plot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "../shared/message.h"
#include "../shared/write_all.h"
#include "../programs/program.h"
#include "reader.h"
#include "session.h"
#include "times.h"

extern char** environ;

namespace {

plot_series series;

// What the read of the log draws by.
struct plot_reading {
    const read_session* session = nullptr;  // indexed: against time
    std::int64_t untimed = 0;  // records in the range without a time
};

bool add_point(const testdat_record& r, const index_entry* e, void* ctx)
{
    plot_reading& p = *static_cast<plot_reading*>(ctx);
    if (!p.session->indexed)
        plot_add(&series, r);
    else if (e != nullptr)
        plot_add(&series, r, e);
    else
        ++p.untimed;
    return true;
}

// printf into a string of whatever length it takes.
__attribute__((format(printf, 1, 2))) std::string format(const char* f, ...)
{
    va_list a;
    va_start(a, f);
    va_list b;
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, f, a);
    va_end(a);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(s.data(), s.size() + 1, f, b);
    va_end(b);
    return s;
}

// The length of the UTF-8 sequence at p (n bytes left), or 0 if there is
// none: the title is drawn through Pango, which complains of bad UTF-8.
std::size_t utf8_length(const unsigned char* p, std::size_t n)
{
    const std::size_t len = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
    if (len == 0 || len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

// A text as a single-quoted gnuplot string: quotes doubled, and no control
// character that could end the command. gnuplot substitutes neither
// backquotes nor macros inside single quotes, so nothing in a name can
// change what it does. Bytes that are not UTF-8 become '?' too.
std::string quoted(const std::string& text)
{
    std::string q = "'";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (p[i] == '\'')
            q += "''";
        else if (p[i] < 0x20 || p[i] == 0x7F)
            q += '?';
        else if (p[i] < 0x80)
            q += static_cast<char>(p[i]);
        else if (const std::size_t len = utf8_length(p + i, text.size() - i); len > 0) {
            q.append(text, i, len);
            i += len - 1;
        } else
            q += '?';
    }
    return q + "'";
}

// A text from elsewhere, safe to print on a terminal, in one line.
std::string shown(const std::string& text)
{
    std::string p(text.size() + 1, '\0');
    printable(p.data(), p.size(), text.c_str());
    p.resize(std::strlen(p.c_str()));
    return p;
}

bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}


// --- A directory of its own, removed on every way out -----------------------

// gnuplot starts in a directory that only we can change, made beside the
// picture so that the picture is renamed into place within one file
// system, and it is handed only these names in it: nothing it opens goes
// through a directory that others can write in (a shared TMPDIR, a shared
// output directory), where a file could be swapped before gnuplot reads or
// writes it. The names are ours, so none is one that gnuplot would run.
enum { TEMP_DATA, TEMP_SCRIPT, TEMP_PICTURE, TEMP_FILES };
constexpr const char* TEMP_NAMES[TEMP_FILES] = {"data", "script", "picture"};
int temp_fd[TEMP_FILES] = {-1, -1, -1};
// The signal handler may only use what is complete before it runs: the
// directory's path is, for as long as the directory exists.
std::string temp_dir_path;
const char* volatile temp_dir_live = nullptr;
volatile sig_atomic_t temp_dir_fd = -1;
volatile sig_atomic_t drawing = 0;  // gnuplot's process while it runs

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : ENDING_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

// The ending signals held back for a scope, so that the handler never sees
// a file or a gnuplot half registered. sigprocmask fails only for a wrong
// `how`.
struct signals_held {
    sigset_t before;
    signals_held()
    {
        const sigset_t set = ending_signals();
        sigprocmask(SIG_BLOCK, &set, &before);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &before, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// Whether the directory's name still leads to it: another program may have
// moved it away, and what is at the name then is not ours to remove. Safe
// in the signal handler.
bool temp_dir_named()
{
    if (temp_dir_fd < 0)
        return true;  // made, but not opened: nothing else to go by
    struct stat own {};
    struct stat named {};
    return fstat(temp_dir_fd, &own) == 0 && lstat(temp_dir_live, &named) == 0 && own.st_dev == named.st_dev &&
           own.st_ino == named.st_ino;
}

// gnuplot goes first, so that it cannot create its picture again after the
// unlink; then the signal ends the program as it would have. A file not
// (or no longer) there fails to unlink, which is all right.
extern "C" void on_ending_signal(int sig)
{
    const pid_t child = drawing;
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (const char* dir = temp_dir_live) {
        for (const char* name : TEMP_NAMES)
            unlinkat(temp_dir_fd, name, 0);
        if (temp_dir_named())
            rmdir(dir);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

bool catch_ending_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sa.sa_mask = ending_signals();
    for (const int sig : ENDING_SIGNALS) {
        struct sigaction before {};
        if (sigaction(sig, nullptr, &before) != 0)
            return false;
        // Ignored when we started (nohup, a background job): it stays so.
        if (before.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &sa, nullptr) != 0)
            return false;
    }
    return true;
}

// Makes the directory in `where` and opens it. What is opened is the
// directory made only if no one else could have put another in its place
// meanwhile: one of ours that others cannot write in (its mode set again,
// as a default ACL of `where` may have let others in). False with errno
// set, EPERM when it is not such a one.
bool make_temp_dir(const std::string& where)
{
    const signals_held held;
    temp_dir_path = where + "/.testdat-plot.XXXXXX";
    if (mkdtemp(temp_dir_path.data()) == nullptr)
        return false;
    temp_dir_live = temp_dir_path.c_str();
    const int fd = open(temp_dir_live, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    temp_dir_fd = fd;
    (void)fchmod(fd, 0700);  // what comes of it is checked below
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

int make_temp(int which)
{
    const signals_held held;
    temp_fd[which] = openat(temp_dir_fd, TEMP_NAMES[which], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
    return temp_fd[which];
}

void remove_temps()
{
    const signals_held held;
    for (int i = 0; i < TEMP_FILES; ++i) {
        if (temp_fd[i] >= 0)
            close(temp_fd[i]);
        temp_fd[i] = -1;
    }
    if (temp_dir_live == nullptr)
        return;
    for (const char* name : TEMP_NAMES)
        if (temp_dir_fd >= 0 && unlinkat(temp_dir_fd, name, 0) != 0 && errno != ENOENT)
            say_failure(TESTDAT_PROGRAM, errno, "cannot remove the temporary file %s/%s",
                        shown(temp_dir_path).c_str(), name);
    if (!temp_dir_named())
        std::fprintf(stderr, "%s: the temporary directory %s was moved away by another program: it is left, "
                     "emptied, where it went\n", TESTDAT_PROGRAM, shown(temp_dir_path).c_str());
    else if (rmdir(temp_dir_live) != 0)
        say_failure(TESTDAT_PROGRAM, errno, "cannot remove the temporary directory %s",
                    shown(temp_dir_path).c_str());
    if (temp_dir_fd >= 0)
        close(temp_dir_fd);
    temp_dir_fd = -1;
    temp_dir_live = nullptr;
}

struct temps_removed_at_exit {
    ~temps_removed_at_exit() { remove_temps(); }
};

// --- Running gnuplot ---------------------------------------------------------

struct gnuplot_run {
    std::string failure;  // empty when it drew
    std::string said;     // what it wrote, its last part
};

// The line of gnuplot's messages that says what went wrong: the last one
// with text, without the name of the script, which is gone by then.
std::string summary(const std::string& said)
{
    std::size_t end = said.size();
    while (end > 0) {
        const std::size_t nl = said.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
        std::string line = said.substr(begin, end - begin);
        end = nl == std::string::npos ? 0 : nl;
        if (line.find_first_not_of(" \t\r^") == std::string::npos)
            continue;
        const std::size_t at = line.find("\" line ");
        if (line[0] == '"' && at != std::string::npos) {
            const std::size_t colon = line.find(": ", at);
            if (colon != std::string::npos)
                line.erase(0, colon + 2);
        }
        line = shown(line);
        return line.size() > 300 ? line.substr(0, 300) + "..." : line;
    }
    return "";
}

// Runs gnuplot without a shell in the directory `dir` on the script there,
// its messages read into `said`; gnuplot is registered for the signal
// handler from its first moment until it has been waited for.
gnuplot_run run_gnuplot(int dir)
{
    gnuplot_run run;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.failure = format("cannot make a pipe for gnuplot's messages: %s", std::strerror(errno));
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0)
        error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_addfchdir_np(&actions, dir);
    if (error == 0)
        error = posix_spawnattr_init(&attributes);
    pid_t pid = -1;
    if (error == 0) {
        const signals_held held;
        const sigset_t defaults = ending_signals();
        error = posix_spawnattr_setsigmask(&attributes, &held.before);
        if (error == 0)
            error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0)
            error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Without the user's ~/.gnuplot: the same picture for everyone.
        std::string name = "gnuplot";
        std::string defaults_only = "--default-settings";
        std::string script_arg = TEMP_NAMES[TEMP_SCRIPT];
        char* argv[] = {name.data(), defaults_only.data(), script_arg.data(), nullptr};
        if (error == 0)
            error = posix_spawnp(&pid, "gnuplot", &actions, &attributes, argv, environ);
        if (error == 0)
            drawing = pid;
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (error != 0) {
        close(pipe_fds[0]);
        run.failure = format("cannot run gnuplot: %s%s", std::strerror(error),
                             error == ENOENT ? "; install it (Debian: apt-get install gnuplot-nox)" : "");
        return run;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.said.append(buf, static_cast<std::size_t>(n));
        if (run.said.size() > 64 * 1024)
            run.said.erase(0, run.said.size() - 16 * 1024);
    }
    close(pipe_fds[0]);
    // Waited for without reaping first: until it is reaped, its number
    // cannot go to another process that the handler would kill.
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            run.failure = format("cannot wait for gnuplot: %s", std::strerror(errno));
            return run;
        }
    }
    int status = 0;
    {
        const signals_held held;
        const pid_t reaped = waitpid(pid, &status, 0);
        drawing = 0;
        if (reaped != pid) {
            run.failure = format("cannot wait for gnuplot: %s", std::strerror(errno));
            return run;
        }
    }
    const std::string said = summary(run.said);
    if (WIFSIGNALED(status))
        run.failure = format("gnuplot was ended by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else if (WEXITSTATUS(status) != 0)
        run.failure = said.empty() ? format("gnuplot ended with status %d and said nothing", WEXITSTATUS(status))
                                   : "gnuplot says: " + said;
    return run;
}

// --- The picture -------------------------------------------------------------

// Eight colours that stay apart for colour-blind readers (Okabe and Ito's,
// with a wine for their yellow, which is faint on white).
constexpr const char* COLOURS[CHANNEL_SLOTS] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                                "#E69F00", "#56B4E9", "#000000", "#882255"};
// The mark of a reading at negative full scale, in none of them.
constexpr const char* NEGATIVE_FULL_COLOUR = "#E8000B";

// The sizes the layout is worked out in, in pixels, for a 10-point font.
constexpr double LINE_PX = 15;
constexpr double CHAR_PX = 6.5;

// The smallest step of 1, 2 or 5 times a power of ten that cuts `span`
// into at most `count` steps.
std::int64_t nice_step(std::int64_t span, std::int64_t count)
{
    for (std::int64_t unit = 1;; unit *= 10)
        for (const std::int64_t m : {1, 2, 5})
            if (span <= unit * m * count)
                return unit * m;
}

// A reading in hundredths, with as many decimals as the step needs.
std::string reading_label(std::int64_t h, std::int64_t step)
{
    const int decimals = step % 100 == 0 ? 0 : step % 10 == 0 ? 1 : 2;
    const std::int64_t a = h < 0 ? -h : h;
    std::string s = format("%s%lld", h < 0 ? "-" : "", static_cast<long long>(a / 100));
    if (decimals == 1)
        s += format(".%lld", static_cast<long long>(a % 100 / 10));
    else if (decimals == 2)
        s += format(".%02lld", static_cast<long long>(a % 100));
    return s;
}

// v rounded down, and up, to a multiple of step.
std::int64_t round_down(std::int64_t v, std::int64_t step)
{
    return v >= 0 ? v / step * step : -((-v + step - 1) / step * step);
}
std::int64_t round_up(std::int64_t v, std::int64_t step)
{
    return -round_down(-v, step);
}

// The step between the readings labelled on a panel's axis: round, with
// room between the labels, and at least three of them, so that a reading
// can be told from the axis anywhere in the panel. A panel too low for
// three with room in its range gets the range widened to round readings
// at both ends, at the smallest step that leaves room, or the most room
// there is.
std::int64_t reading_step(std::int64_t* from, std::int64_t* to, double panel_px)
{
    constexpr std::int64_t LEAST = 3;
    constexpr std::int64_t MOST = 10;
    const double px_per = panel_px / static_cast<double>(*to - *from);
    const auto labels = [&](std::int64_t step) {
        std::int64_t first = *from / step * step;  // rounds towards zero
        if (first < *from)
            first += step;
        return first > *to ? 0 : (*to - first) / step + 1;
    };
    const auto each_step = [&](const auto& take) {
        for (std::int64_t unit = 1; unit <= 10 * (*to - *from); unit *= 10)
            for (const std::int64_t step : {unit, 2 * unit, unit * 5 / 2, 5 * unit})
                if (take(step))
                    return step;
        return std::int64_t{0};
    };
    for (const double room : {1.2 * LINE_PX, 0.95 * LINE_PX}) {
        const std::int64_t step = each_step([&](std::int64_t s) {
            return static_cast<double>(s) * px_per >= room && labels(s) >= LEAST && labels(s) <= MOST;
        });
        if (step != 0)
            return step;
    }
    // Step 1 always gives three: the range spans at least 0.03.
    std::int64_t best = 1;
    double best_room = 0;
    each_step([&](std::int64_t s) {
        const std::int64_t count = (round_up(*to, s) - round_down(*from, s)) / s + 1;
        if (count < LEAST)
            return false;
        const double room = panel_px / static_cast<double>(count - 1);
        if (room > best_room) {
            best = s;
            best_room = room;
        }
        return room >= 0.95 * LINE_PX;
    });
    *from = round_down(*from, best);
    *to = round_up(*to, best);
    return best;
}

// The labelled readings as gnuplot's tic list, the range widened where it
// takes that; the widest label's length goes to `widest`.
std::string reading_tics(std::int64_t* from, std::int64_t* to, double panel_px, std::size_t* widest)
{
    const std::int64_t step = reading_step(from, to, panel_px);
    std::string tics;
    std::int64_t t = *from / step * step;
    for (t += t < *from ? step : 0; t <= *to; t += step) {
        const std::string label = reading_label(t, step);
        *widest = label.size() > *widest ? label.size() : *widest;
        tics += format("%s'%s' %.2f", tics.empty() ? "" : ", ", label.c_str(), static_cast<double>(t) / 100.0);
    }
    return tics;
}

// A record number as a reader takes it in at a glance: 300, 40k, 2.5M,
// on an axis in steps of `step` up to `last`; a number off the steps (the
// first record) in full.
std::string record_label(std::int64_t n, std::int64_t step, std::int64_t last)
{
    if (n % step == 0 && last >= 1000000 && step % 100000 == 0) {
        std::string s = format("%lld", static_cast<long long>(n / 1000000));
        if (n % 1000000 != 0)
            s += format(".%lld", static_cast<long long>(n % 1000000 / 100000));
        return s + "M";
    }
    if (n % step == 0 && last >= 10000 && step % 1000 == 0)
        return format("%lldk", static_cast<long long>(n / 1000));
    return format("%lld", static_cast<long long>(n));
}

struct channel_view {
    bool any = false;
    std::int64_t low = 0;   // hundredths, over the whole run
    std::int64_t high = 0;
    std::int64_t from = 0;  // the panel's range, hundredths
    std::int64_t to = 0;
    bool has_lines = false;
    bool has_points = false;
    bool has_marks = false;  // negative full scale somewhere
    std::string tics;        // the labelled readings, for gnuplot
    std::size_t widest = 1;  // the longest label's length
};

std::int64_t hundredths(double v)
{
    return static_cast<std::int64_t>(v * 100.0 + (v < 0 ? -0.5 : 0.5));
}

// The last record: the first one may carry any number (a log emptied
// under a running logger goes on from where it was).
std::int64_t last_record()
{
    return series.first[0] + series.records - 1;
}

std::int64_t last_of(int b)
{
    const std::int64_t last = series.first[b] + series.bucket_size - 1;
    return last < last_record() ? last : last_record();
}

struct layout {
    double left, right;      // of the panels, in pixels from the left
    double top, bottom;      // title above, x axis below
    double header, panel;    // each panel's heading line, and the panel
};

// The heights of n panels in a picture `height` pixels high; left and right
// wait for the labels.
layout layout_of(int n, int height)
{
    layout l {};
    l.top = 1.8 * LINE_PX;
    l.bottom = 3.0 * LINE_PX;
    l.header = 1.2 * LINE_PX;
    // A low picture: the headings overlap their panels first; far too low
    // a one, everything shrinks alike.
    const double panels = height - l.top - l.bottom;
    if (panels < n * (l.header + 2 * LINE_PX))
        l.header = panels / n > 3 * LINE_PX ? panels / n - 2 * LINE_PX : LINE_PX;
    if (panels < n * 1.5 * LINE_PX) {
        const double shrink = height / (l.top + l.bottom + n * 1.5 * LINE_PX);
        l.top *= shrink;
        l.bottom *= shrink;
        l.header *= shrink;
    }
    l.panel = (height - l.top - l.bottom - n * l.header) / n;
    return l;
}

// Each channel's readings over the whole run and its panel's range, with a
// margin above and below the trace, so that a mark at the bottom edge
// stands apart from every reading, and its labelled readings. A channel
// without any reading gets [0, 1], where its panel says so.
void scale_views(channel_view* views, double panel_px)
{
    for (int k = 0; k < series.channels; ++k) {
        channel_view& v = views[k];
        for (int b = 0; b < series.buckets; ++b) {
            if (!series.any[b][k])
                continue;
            const std::int64_t lo = hundredths(series.low[b][k]);
            const std::int64_t hi = hundredths(series.high[b][k]);
            if (!v.any || lo < v.low)
                v.low = lo;
            if (!v.any || hi > v.high)
                v.high = hi;
            v.any = true;
        }
        const std::int64_t span = v.high - v.low;
        const std::int64_t pad = span == 0 ? 100 : (span + 9) / 10;
        v.from = v.any ? v.low - pad : 0;
        v.to = v.any ? v.high + pad : 100;
        if (v.any)
            v.tics = reading_tics(&v.from, &v.to, panel_px, &v.widest);
    }
}

// Where a record is on the x axis: its number, or against time the
// seconds from the first record drawn.
std::string x_at(std::int64_t record, std::int64_t ms)
{
    if (!series.timed)
        return format("%lld", static_cast<long long>(record));
    return format("%.3f", static_cast<double>(ms - series.first_ms[0]) / 1000.0);
}

// The data, three blocks per channel (gnuplot's index 3k, 3k+1, 3k+2): the
// runs of stretches with a real reading as "x low high mean" lines, at the
// first and the last record of each stretch, one blank line between runs
// so that a marker or a hold-up is a gap; a stretch with a hold-up in it
// is drawn on either side of it. Then the runs of a single record, drawn
// as points because a line needs two; then the first record at negative
// full scale of each stretch that has one, as "x bottom", the bottom of
// the panel where its mark goes. A block with nothing to draw holds one
// undefined row, so that the index still counts it.
std::string plot_data(channel_view* views)
{
    std::string d;
    for (int k = 0; k < series.channels; ++k) {
        channel_view& v = views[k];
        std::string lines;
        std::string points;
        std::string marks;
        std::string run;
        int run_rows = 0;
        const auto end_run = [&] {
            if (run_rows == 1) {
                points += run;
            } else if (run_rows > 1) {
                if (!lines.empty())
                    lines += '\n';
                lines += run;
            }
            run.clear();
            run_rows = 0;
        };
        int g = 0;  // the next hold-up
        for (int b = 0; b < series.buckets; ++b) {
            bool held_up = false;
            for (; series.timed && g < series.gaps && series.gap_to_ms[g] <= series.first_ms[b]; ++g)
                held_up = true;
            if (series.negative[b][k])
                marks += x_at(series.negative_at[b][k], series.negative_ms[b][k]) +
                         format(" %.2f\n", static_cast<double>(v.from) / 100.0);
            if (!series.any[b][k] || held_up)
                end_run();
            if (!series.any[b][k])
                continue;
            const double mean =
                static_cast<double>(series.sum[b][k]) / static_cast<double>(series.count[b][k]) / 100.0;
            const std::string values = format(" %.2f %.2f %.4f\n", series.low[b][k], series.high[b][k], mean);
            // From (record, ms) to (record, ms): one row, or two.
            const auto piece = [&](std::int64_t from, std::int64_t from_ms, std::int64_t to, std::int64_t to_ms) {
                run += x_at(from, from_ms) + values;
                ++run_rows;
                if (to != from || to_ms != from_ms) {
                    run += x_at(to, to_ms) + values;
                    ++run_rows;
                }
            };
            std::int64_t from_ms = series.first_ms[b];
            for (; series.timed && g < series.gaps && series.gap_to_ms[g] <= series.last_ms[b]; ++g) {
                piece(0, from_ms, 0, series.gap_from_ms[g]);
                end_run();
                from_ms = series.gap_to_ms[g];
            }
            if (series.timed)
                piece(0, from_ms, 0, series.last_ms[b]);
            else
                piece(series.first[b], 0, last_of(b), 0);
        }
        end_run();
        v.has_lines = !lines.empty();
        v.has_points = !points.empty();
        v.has_marks = !marks.empty();
        d += (v.has_lines ? lines : "1 NaN NaN NaN\n") + "\n\n";
        d += (v.has_points ? points : "1 NaN NaN NaN\n") + "\n\n";
        d += (v.has_marks ? marks : "1 NaN\n") + "\n\n";
    }
    return d;
}

// "12 without a reading, 3 at negative full scale", or nothing.
std::string marker_counts(int k)
{
    std::string s;
    if (series.no_reading[k] > 0)
        s = format("%lld without a reading", static_cast<long long>(series.no_reading[k]));
    if (series.negative_full[k] > 0)
        s += format("%s%lld at negative full scale", s.empty() ? "" : ", ",
                    static_cast<long long>(series.negative_full[k]));
    return s;
}

// The x axis for gnuplot: its range, its labelled ticks, their bare
// marks for the panels above the last, its name; where the first record is.
struct x_axis {
    std::string from, to, tics, bare, label, first;
};

// The record axis: the first record, then round numbers, `count` at most.
x_axis record_axis(std::int64_t count)
{
    const std::int64_t records = series.records;
    const std::int64_t first = series.first[0];
    const std::int64_t last = last_record();
    x_axis x;
    x.from = format("%lld", static_cast<long long>(records == 1 ? first - 1 : first));
    x.to = format("%lld", static_cast<long long>(records == 1 ? first + 1 : last));
    x.label = "record";
    x.first = format("%lld", static_cast<long long>(first));
    const std::int64_t step = nice_step(records > 1 ? records - 1 : 1, count);
    x.tics = format("'%s' %lld", record_label(first, step, last).c_str(), static_cast<long long>(first));
    x.bare = format("'' %lld", static_cast<long long>(first));
    // Round numbers from half a step after the first record on, so that
    // their labels stay clear of its label.
    std::int64_t t = (first + step / 2 + step - 1) / step * step;
    for (t += t == first ? step : 0; t <= last; t += step) {
        x.tics += format(", '%s' %lld", record_label(t, step, last).c_str(), static_cast<long long>(t));
        x.bare += format(", '' %lld", static_cast<long long>(t));
    }
    return x;
}

// A wall-clock time (ms since 1970) in local time, by strftime's `how`.
std::string local_text(std::int64_t ms, const char* how, tm* local = nullptr)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm t{};
    if (localtime_r(&seconds, &t) == nullptr)
        return "?";
    if (local != nullptr)
        *local = t;
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, how, &t));
}

bool same_day(const tm& a, const tm& b)
{
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

std::int64_t last_ms()
{
    return series.last_ms[series.buckets - 1];
}

// The time axis: the local time of day at round times, `count` at most,
// the date in its name, and on a tick of a day after the tick before.
x_axis time_axis(std::int64_t count)
{
    const std::int64_t origin = series.first_ms[0];
    double from = 0;
    double to = static_cast<double>(last_ms() - origin) / 1000.0;
    if (to < 2) {  // a short run: two seconds, for ticks to fall in
        from = to / 2 - 1;
        to = from + 2;
    }
    x_axis x;
    x.from = format("%.3f", from);
    x.to = format("%.3f", to);
    x.first = "0";
    constexpr std::int64_t STEPS[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
                                      21600, 43200, 86400};
    const auto span = static_cast<std::int64_t>(to - from) + 1;
    std::int64_t step = 86400 * nice_step(span / 86400 + 1, count);
    for (const std::int64_t s : STEPS) {
        if (span <= s * count) {
            step = s;
            break;
        }
    }
    tm start{};
    tm end{};
    const std::string start_day = local_text(origin, "%Y-%m-%d", &start);
    const std::string end_day = local_text(last_ms(), "%Y-%m-%d", &end);
    const long offset = start.tm_gmtoff;
    const long size = offset < 0 ? -offset : offset;
    x.label = "local time, " + start_day + (same_day(start, end) ? "" : " to " + end_day) +
              format(" (UTC%c%02ld:%02ld)", offset < 0 ? '-' : '+', size / 3600, size / 60 % 60);
    // Round in local time, by the offset at the start.
    const std::int64_t step_ms = step * 1000;
    const std::int64_t local_from = origin + static_cast<std::int64_t>(from * 1000) + offset * 1000;
    const std::int64_t local_to = origin + static_cast<std::int64_t>(to * 1000) + offset * 1000;
    tm before = start;
    for (std::int64_t t = (local_from + step_ms - 1) / step_ms * step_ms; t <= local_to; t += step_ms) {
        const std::int64_t at = t - offset * 1000;
        tm day{};
        std::string label = local_text(at, "%H:%M:%S", &day);
        if (!same_day(day, before))
            label = local_text(at, "%m-%d ") + label;
        before = day;
        const std::string where = format("%.3f", static_cast<double>(at - origin) / 1000.0);
        x.tics += (x.tics.empty() ? "" : ", ") + quoted(label) + " " + where;
        x.bare += (x.bare.empty() ? "'' " : ", '' ") + where;
    }
    return x;
}

// The title: the file, and against time the first and last record's time.
std::string title_of(const char* file)
{
    std::string title = file;
    if (!series.timed)
        return title;
    tm start{};
    tm end{};
    title += ", " + local_text(series.first_ms[0], "%Y-%m-%d %H:%M:%S", &start) + " to ";
    local_text(last_ms(), "%H:%M:%S", &end);
    return title + local_text(last_ms(), same_day(start, end) ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
}

std::string plot_script(const std::string& title, const char* logger, const std::string& data,
                        const std::string& output, int width, int height, bool svg, const channel_view* views)
{
    const int n = series.channels;
    const std::int64_t records = series.records;
    layout l = layout_of(n, height);
    std::size_t widest = 1;
    for (int k = 0; k < n; ++k)
        widest = views[k].widest > widest ? views[k].widest : widest;
    l.left = (static_cast<double>(widest) + 2) * CHAR_PX + 4;
    l.right = width - 3.0 * CHAR_PX;
    if (l.right - l.left < width * 0.2) {
        l.left = width * 0.15;
        l.right = width * 0.97;
    }

    const double plot_width = l.right - l.left;
    const std::int64_t xcount = plot_width > 200 ? static_cast<std::int64_t>(plot_width / 100) : 2;
    const x_axis x = series.timed ? time_axis(xcount) : record_axis(xcount);
    const std::string& xtics = x.tics;
    const std::string& xticks_bare = x.bare;

    const auto sx = [&](double px) { return px / width; };
    const auto sy = [&](double px_from_top) { return 1.0 - px_from_top / height; };
    const char* name_font = svg ? "Sans,11" : "Sans Bold,11";

    std::string s;
    s += format("set terminal %s size %d,%d noenhanced font 'Sans,10' background rgb 'white'\n",
                svg ? "svg" : "pngcairo", width, height);
    s += "set output " + quoted(output) + "\n";
    s += "set encoding utf8\nunset key\n";
    s += "set border lc rgb '#606060'\nset tics textcolor rgb '#303030'\n";
    s += "set grid xtics ytics lt 1 lw 1 lc rgb '#e4e4e4'\n";
    s += "set xrange [" + x.from + ":" + x.to + "]\n";
    s += "set xtics nomirror scale 0.6\nset ytics nomirror scale 0.6\n";
    s += format("set lmargin at screen %.5f\nset rmargin at screen %.5f\n", sx(l.left), sx(l.right));
    s += "set multiplot\n";
    s += format("set label 101 %s at screen %.5f, screen %.5f left font %s\n", quoted(title).c_str(),
                sx(l.left), sy(l.top * 0.45), quoted(name_font).c_str());
    std::string about = format("%lld record%s", static_cast<long long>(records), records == 1 ? "" : "s");
    if (logger != nullptr)
        about = format("%s, ", logger) + about;
    if (series.bucket_size > 1)
        about += format("; the band: lowest to highest reading of each %lld records; the line: their mean",
                        static_cast<long long>(series.bucket_size));
    s += format("set label 102 '%s' at screen %.5f, screen %.5f right tc rgb '#505050'\n", about.c_str(),
                sx(l.right), sy(l.top * 0.45));
    for (int k = 0; k < n; ++k) {
        const channel_view& v = views[k];
        const double top = l.top + k * (l.header + l.panel) + l.header;
        const double bottom = top + l.panel;
        const bool bottom_panel = k == n - 1;
        s += format("set tmargin at screen %.5f\nset bmargin at screen %.5f\n", sy(top), sy(bottom));
        s += "set xtics (" + (bottom_panel ? xtics : xticks_bare) + ")\n";
        s += bottom_panel ? "set xlabel " + quoted(x.label) + "\n" : "unset xlabel\n";
        s += format("set label 1 'ch%d' at screen %.5f, screen %.5f left font %s tc rgb '%s'\n", k,
                    sx(l.left), sy(top - l.header * 0.5), quoted(name_font).c_str(), COLOURS[k]);
        const std::string counts = marker_counts(k);
        if (!counts.empty())
            s += format("set label 2 '%s' at screen %.5f, screen %.5f right tc rgb '#303030'\n", counts.c_str(),
                        sx(l.right), sy(top - l.header * 0.5));
        std::string plots;
        const std::string file = quoted(data);
        const auto add = [&](const std::string& plot) { plots += (plots.empty() ? "" : ", ") + plot; };
        // A triangle on the bottom edge, in a colour of no trace, where a
        // reading was at negative full scale: drawn apart from a gap.
        const std::string marks = format("%s index %d using 1:2 with points pt 9 ps 0.9 lc rgb '%s'",
                                         file.c_str(), 3 * k + 2, NEGATIVE_FULL_COLOUR);
        if (!v.any) {
            // Nothing to scale to: an empty panel that says why.
            s += "set yrange [0:1]\nunset ytics\n";
            s += "set label 3 'no reading at all' at graph 0.5, graph 0.5 center tc rgb '#505050'\n";
            s += "plot " + (v.has_marks ? marks : "2 notitle") + "\n";
        } else {
            s += format("set yrange [%.2f:%.2f]\n", static_cast<double>(v.from) / 100.0,
                        static_cast<double>(v.to) / 100.0);
            s += "set ytics (" + v.tics + ")\n";
            const std::string colour = format("lc rgb '%s'", COLOURS[k]);
            const int lines = 3 * k;
            if (v.has_lines && series.bucket_size > 1) {
                // The band faint, its edges thin and its mean bold, so that
                // the shape of the signal is seen through the spread.
                add(format("%s index %d using 1:2:3 with filledcurves fc rgb '%s' fs transparent solid 0.25 noborder",
                           file.c_str(), lines, COLOURS[k]));
                for (const int column : {2, 3})
                    add(format("%s index %d using 1:%d with lines lw 0.6 %s", file.c_str(), lines, column,
                               colour.c_str()));
                add(format("%s index %d using 1:4 with lines lw 1.5 %s", file.c_str(), lines, colour.c_str()));
            } else if (v.has_lines)
                add(format("%s index %d using 1:2 with lines lw 1.5 %s", file.c_str(), lines, colour.c_str()));
            if (v.has_points)
                add(format("%s index %d using 1:2 with points pt 7 ps 0.8 %s", file.c_str(), 3 * k + 1,
                           colour.c_str()));
            if (v.has_marks)
                add(marks);
            if (records == 1)  // one point: its reading written beside it
                s += format("set label 3 '%s' at %s, %.2f offset 1, 0 left tc rgb '%s'\n",
                            reading_label(v.low, 1).c_str(), x.first.c_str(),
                            static_cast<double>(v.low) / 100.0, COLOURS[k]);
            s += "plot " + plots + "\n";
        }
        s += "unset label 1\nunset label 2\nunset label 3\nunset label 101\nunset label 102\n";
    }
    s += "unset multiplot\nunset output\n";
    return s;
}

}  // namespace

void plot_add(plot_series* s, const testdat_record& r, const index_entry* e)
{
    s->channels = r.channels;
    if (e != nullptr) {
        s->timed = true;
        const std::int64_t held_ms = e->steady_ms - s->steady_ms;
        if (s->records > 0 && held_ms > GAP_MS && held_ms > s->gap_least_ms) {
            // Full: only the longer ones stay, as many as there are.
            while (s->gaps == PLOT_GAPS) {
                s->gap_least_ms *= 2;
                int kept = 0;
                for (int g = 0; g < s->gaps; ++g) {
                    if (s->gap_ms[g] <= s->gap_least_ms)
                        continue;
                    s->gap_from_ms[kept] = s->gap_from_ms[g];
                    s->gap_to_ms[kept] = s->gap_to_ms[g];
                    s->gap_ms[kept++] = s->gap_ms[g];
                }
                s->gaps = kept;
            }
            if (held_ms > s->gap_least_ms) {
                s->gap_from_ms[s->gaps] = s->last_ms[s->buckets - 1];
                s->gap_to_ms[s->gaps] = e->unix_ms;
                s->gap_ms[s->gaps++] = held_ms;
            }
        }
        s->steady_ms = e->steady_ms;
    }
    if (s->records == s->bucket_size * PLOT_BUCKETS) {
        // Full: every two stretches become one, twice as long.
        for (int b = 0; b < PLOT_BUCKETS / 2; ++b) {
            const int x = 2 * b;
            const int y = 2 * b + 1;
            s->first[b] = s->first[x];
            s->first_ms[b] = s->first_ms[x];
            s->last_ms[b] = s->last_ms[y];
            for (int k = 0; k < s->channels; ++k) {
                const bool ax = s->any[x][k];
                const bool ay = s->any[y][k];
                s->low[b][k] = ax && ay ? (s->low[x][k] < s->low[y][k] ? s->low[x][k] : s->low[y][k])
                                        : (ax ? s->low[x][k] : s->low[y][k]);
                s->high[b][k] = ax && ay
                                    ? (s->high[x][k] > s->high[y][k] ? s->high[x][k] : s->high[y][k])
                                    : (ax ? s->high[x][k] : s->high[y][k]);
                s->any[b][k] = ax || ay;
                s->sum[b][k] = s->sum[x][k] + s->sum[y][k];
                s->count[b][k] = s->count[x][k] + s->count[y][k];
                s->negative_at[b][k] = s->negative[x][k] ? s->negative_at[x][k] : s->negative_at[y][k];
                s->negative_ms[b][k] = s->negative[x][k] ? s->negative_ms[x][k] : s->negative_ms[y][k];
                s->negative[b][k] = s->negative[x][k] || s->negative[y][k];
            }
        }
        s->buckets = PLOT_BUCKETS / 2;
        s->bucket_size *= 2;
    }
    const int b = static_cast<int>(s->records / s->bucket_size);
    if (b == s->buckets) {
        s->first[b] = r.number;
        s->first_ms[b] = e != nullptr ? e->unix_ms : 0;
        for (int k = 0; k < CHANNEL_SLOTS; ++k) {
            s->any[b][k] = false;
            s->sum[b][k] = 0;
            s->count[b][k] = 0;
            s->negative[b][k] = false;
        }
        s->buckets = b + 1;
    }
    for (int k = 0; k < r.channels; ++k) {
        if (r.no_reading[k]) {
            ++s->no_reading[k];
            continue;
        }
        if (r.negative_full[k]) {
            ++s->negative_full[k];
            if (!s->negative[b][k]) {
                s->negative_at[b][k] = r.number;
                s->negative_ms[b][k] = e != nullptr ? e->unix_ms : 0;
            }
            s->negative[b][k] = true;
            continue;
        }
        s->sum[b][k] += r.hundredths[k];
        ++s->count[b][k];
        const double v = static_cast<double>(r.hundredths[k]) / 100.0;
        if (!s->any[b][k] || v < s->low[b][k])
            s->low[b][k] = v;
        if (!s->any[b][k] || v > s->high[b][k])
            s->high[b][k] = v;
        s->any[b][k] = true;
    }
    if (e != nullptr)
        s->last_ms[b] = e->unix_ms;
    ++s->records;
}

int testdat_plot(const char* file, const char* output, bool partial, int width, int height,
                 const record_range& range)
{
    const std::string out_name = output;
    const bool svg = ends_with(out_name, ".svg");
    if (!svg && !ends_with(out_name, ".png")) {
        std::fprintf(stderr, "%s: %s: the picture's name must end in .png or .svg\n", TESTDAT_PROGRAM,
                     shown(out_name).c_str());
        return 2;
    }
    // Against time where the log has its index.
    read_session s;
    s.file = file;
    s.partial = partial;
    s.range = range;
    s.index_wanted = index_use::where_there;
    s.done = "drawn";
    plot_reading reading;
    reading.session = &s;
    if (const int failed = session_read(&s, add_point, &reading))
        return failed;
    if (series.records == 0 && range_given(range))
        return range_say_none(file, s.within, "drawn");
    if (series.records == 0) {
        std::fprintf(stderr, "%s: %s has no time for any record of %s: nothing to draw against time; move it "
                     "away to draw against the records' numbers\n", TESTDAT_PROGRAM, s.index.name, shown(file).c_str());
        return 1;
    }

    if (!catch_ending_signals() || signal(SIGCHLD, SIG_DFL) == SIG_ERR) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot set up the removal of temporary files");
        return 1;
    }
    const temps_removed_at_exit removed;
    // The picture is made beside its final name and renamed into place only
    // when gnuplot succeeded: no half-written picture under that name.
    const std::size_t slash = out_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out_name.substr(0, slash);
    if (!make_temp_dir(dir)) {
        if (errno == EPERM)
            std::fprintf(stderr, "%s: cannot make a directory of its own in %s for the picture: others could "
                         "change it (a file system without permissions?); draw into another directory\n",
                         TESTDAT_PROGRAM, shown(dir).c_str());
        else
            say_failure(TESTDAT_PROGRAM, errno, "cannot make a directory in %s for the picture",
                        shown(dir).c_str());
        return 1;
    }
    for (const int which : {TEMP_DATA, TEMP_SCRIPT, TEMP_PICTURE}) {
        if (make_temp(which) < 0) {
            say_failure(TESTDAT_PROGRAM, errno, "cannot make a temporary file in %s",
                        shown(temp_dir_path).c_str());
            return 1;
        }
    }
    channel_view views[CHANNEL_SLOTS];
    scale_views(views, layout_of(series.channels, height).panel);
    const std::string data = plot_data(views);
    const std::string script = plot_script(title_of(file), s.info.logger != nullptr ? s.info.logger->program : nullptr,
                                           TEMP_NAMES[TEMP_DATA], TEMP_NAMES[TEMP_PICTURE], width, height, svg,
                                           views);
    if (!write_all(temp_fd[TEMP_DATA], data.data(), data.size()) ||
        !write_all(temp_fd[TEMP_SCRIPT], script.data(), script.size())) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot write a temporary file in %s",
                    shown(temp_dir_path).c_str());
        return 1;
    }
    const gnuplot_run run = run_gnuplot(temp_dir_fd);
    if (!run.failure.empty()) {
        std::fprintf(stderr, "%s: cannot draw %s: %s\n", TESTDAT_PROGRAM, shown(out_name).c_str(),
                     run.failure.c_str());
        return 1;
    }
    struct stat drawn {};
    if (fstat(temp_fd[TEMP_PICTURE], &drawn) != 0 || drawn.st_size == 0) {
        const std::string said = summary(run.said);
        std::fprintf(stderr, "%s: cannot draw %s: gnuplot wrote nothing%s%s\n", TESTDAT_PROGRAM,
                     shown(out_name).c_str(), said.empty() ? "" : " and says: ", said.c_str());
        return 1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(temp_fd[TEMP_PICTURE], 0666 & ~mask) != 0) {  // as a picture made directly would be
        say_failure(TESTDAT_PROGRAM, errno, "cannot set the permissions of %s/%s",
                    shown(temp_dir_path).c_str(), TEMP_NAMES[TEMP_PICTURE]);
        return 1;
    }
    // Only the file made here takes the name: never a link or another file
    // in its place.
    struct stat named {};
    if (fstatat(temp_dir_fd, TEMP_NAMES[TEMP_PICTURE], &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != drawn.st_dev || named.st_ino != drawn.st_ino) {
        std::fprintf(stderr, "%s: cannot write %s: the picture gnuplot drew in %s is no longer there\n",
                     TESTDAT_PROGRAM, shown(out_name).c_str(), shown(temp_dir_path).c_str());
        return 1;
    }
    if (renameat(temp_dir_fd, TEMP_NAMES[TEMP_PICTURE], AT_FDCWD, output) != 0) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot write %s", shown(out_name).c_str());
        return 1;
    }
    session_say_notes(s, series.records, "the %lld whole records before it are drawn",
                      "the %lld records it held at the start are drawn");
    if (reading.untimed > 0)
        std::fprintf(stderr, "%s: %s: the %lld record%s without a time %s not drawn\n", TESTDAT_PROGRAM,
                     shown(file).c_str(), static_cast<long long>(reading.untimed), reading.untimed == 1 ? "" : "s",
                     reading.untimed == 1 ? "is" : "are");
    return 0;
}
