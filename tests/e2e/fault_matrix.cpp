// Every way a run can end or be disturbed, one row each, with the real
// programs on the simulated board in a real pseudo-terminal. Each row checks
// the exit status, that test.dat holds every finished record whole (numbered
// on by one, no partial line) and right (every reading the simulated board's
// own for one of its frames, frames in order), and that the terminal's
// settings are as before. Each row is a test of its own, run alone by ctest
// (Rows/FaultMatrix.Row/NAME, its name made from its way and its program),
// in a directory of its own; it leaves its line of the table in
// MATRIX_DIR, and `fault_matrix --table FILE` puts the lines together in
// the rows' order once the tests have run.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "processes.h"
#include "sim_log.h"
#include "terminal.h"

namespace {

struct outcome {
    std::string not_here;  // why the row cannot run on this machine, if it cannot
    std::string status = "-";
    std::string log = "-";
    std::string tty = "-";
    std::vector<std::string> failures;
    std::vector<std::string> runs;  // a row that is a loop of runs: one line each
};

// One row being run: its directory, its terminal and what it found.
class run_context {
public:
    run_context(const char* prog, int rows, int cols) : prog_(prog), term(rows, cols)
    {
        dir = make_temp_dir();
        chmod(dir.c_str(), 0755);  // for the rows that run without root's file rights
    }
    ~run_context()
    {
        kill_leftovers();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A row that failed may leave its program running (a job of its own,
    // which the terminal's end does not reach): whatever runs in the row's
    // directory is ended.
    void kill_leftovers() const
    {
        for_each_process([&](pid_t pid, const std::string& exe, const std::string& cwd) {
            (void)exe;
            if (cwd == dir || cwd.rfind(dir + "/", 0) == 0)
                kill(pid, SIGKILL);
            return false;
        });
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string file(const std::string& name) const { return read_file(path(name)); }
    std::string binary(const std::string& variant = "sim") const
    {
        return program(std::string(prog_) + "-" + variant);
    }
    bool is_logger() const { return std::string(prog_) != "chanscan"; }

    void start(const std::string& command) { term.start(dir, shell_steps(command)); }
    bool wait_file(const std::string& name, int ms) { return wait_for_file(term, path(name), ms); }

    void expect(bool ok, const std::string& what)
    {
        if (!ok)
            result.failures.push_back(what);
    }

    int records() const
    {
        const std::string l = read_file(path("test.dat"));
        return static_cast<int>(std::count(l.begin(), l.end(), '\n'));
    }

    bool records_reach(int n, int ms)
    {
        return term.wait_until([&] { return records() >= n; }, ms);
    }

    bool counted(long n, int ms = 15000)
    {
        return term.wait_until([&] { return shown_count(term) >= n; }, ms);
    }

    // The screen shows `text` (what a program wrote may still be on its way
    // through the terminal when the shell's steps are done).
    bool screen_shows(const std::string& text, int ms = 5000)
    {
        return term.wait_until([&] { return screen_has(text); }, ms);
    }

    // The end of a run: the shell's steps are done; the status is what was
    // expected; the terminal's settings are as before (unless it is gone);
    // test.dat holds whole records, at least `min_records` of them (with
    // NO_LOG_CHECK, the row looks at test.dat itself).
    static constexpr int NO_LOG_CHECK = -1;
    void finish(int expected_status, int min_records, bool terminal_gone = false,
                int other_status = -1)
    {
        if (!wait_file("done", 20000)) {
            expect(false, "the run did not end");
            return;
        }
        const std::string rc = file("rc");
        result.status = rc.empty() ? "?" : rc.substr(0, rc.find('\n'));
        expect(result.status == std::to_string(expected_status) ||
                   result.status == std::to_string(other_status),
               "exit status " + result.status + ", not " + std::to_string(expected_status));
        const std::string before = file("before.stty");
        const std::string after = file("after.stty");
        if (terminal_gone) {
            result.tty = "gone";
        } else {
            result.tty = !before.empty() && before == after ? "as before" : "CHANGED";
            expect(result.tty == "as before", "terminal settings changed");
        }
        if (!is_logger() || min_records == NO_LOG_CHECK)
            return;
        if (!file_exists(path("test.dat")) || std::filesystem::is_directory(path("test.dat"))) {
            result.log = "none";
            expect(min_records == 0, "no test.dat");
            return;
        }
        const log_report r = check_sim_log(file("test.dat"), logger_named(prog_), any_first);
        result.log = std::to_string(r.records) + (r.whole ? " right" : " WRONG");
        if (r.cut_short > 0)
            result.log += " (" + std::to_string(r.cut_short) + " cut short)";
        expect(r.whole, r.problem);
        expect(r.records >= min_records,
               std::to_string(r.records) + " records, fewer than " + std::to_string(min_records));
        // A regular log has its time index, right for every record.
        std::error_code ec;
        if (r.whole && std::filesystem::is_regular_file(path("test.dat"), ec)) {
            const std::string problem = check_time_index(file("test.dat.times"), file("test.dat"), r,
                                                         logger_named(prog_), started_unix_ms_,
                                                         unix_ms_now(), 0, last_entry_may_lack);
            expect(problem.empty(), "the time index: " + problem);
        } else if (!std::filesystem::is_regular_file(path("test.dat"), ec)) {
            expect(!file_exists(path("test.dat.times")), "a time index beside a test.dat that is no file");
        }
    }

    // Also where the text runs on from one row into the next.
    bool screen_has(const std::string& text) const
    {
        std::string rows;
        for (int y = 1; y <= term.rows(); ++y)
            rows += term.row(y);
        return rows.find(text) != std::string::npos;
    }

    // Runs without the right to override file permissions, also as root.
    static std::string unprivileged(const std::string& command)
    {
        return geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search -- " + command
                              : command;
    }

    const char* prog_;
    std::string dir;
    terminal term;
    outcome result;
    bool any_first = false;  // test.dat may start at any record (it was emptied)
    // A kill or a crash may come between the last record and its entry:
    // nothing else may leave a record without its entry.
    bool last_entry_may_lack = false;
    std::int64_t started_unix_ms_ = unix_ms_now();
};

// The job that has the terminal, or 0 when the shell has it.
pid_t foreground_job(run_context& c)
{
    const pid_t group = c.term.foreground_group();
    return group > 0 && group != c.term.shell_pid() ? group : 0;
}

void signal_job(run_context& c, int sig)
{
    const pid_t group = foreground_job(c);
    c.expect(group > 0, "no program in the foreground");
    if (group > 0)
        kill(-group, sig);
}

// The state letter of /proc/PID/stat (R, S, T, Z ...), or 0 when it is gone.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return 0;
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

// Gone, or a zombie that its shell has not reaped yet.
bool process_ended(pid_t pid)
{
    const char state = process_state(pid);
    return state == 0 || state == 'Z';
}

// The process running `binary` in the row's directory (or in `cwd`), once
// it runs.
pid_t program_pid(run_context& c, const std::string& binary, const std::string& cwd = "")
{
    const std::string where = cwd.empty() ? c.dir : cwd;
    pid_t found = 0;
    c.term.wait_until(
        [&] {
            return for_each_process([&](pid_t pid, const std::string& exe, const std::string& in) {
                if (exe != binary || in != where)
                    return false;
                found = pid;
                return true;
            });
        },
        5000);
    return found;
}

bool ended_within(pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (process_ended(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_ended(pid);
}

// What the note at the end of a run says of its hold-ups and of the
// board's frames in no record.
struct hold_note {
    long count = 0;      // hold-ups
    double seconds = 0;  // the time the program did not run, in all
    long frames = 0;     // the board's frames not logged
    long unread = 0;     // ... of them, gone by while the program did not run
    long dropped = 0;    // ... and dropped to find where the next frame starts
};

hold_note check_run_note(run_context& c, const std::string& variant = "sim", std::int64_t ended_unix_ms = 0);

// After the script's "resuming" step, `fg` gives the terminal back to the
// program; a logger in the foreground again must take a single key.
void single_key_ends(run_context& c, pid_t pid)
{
    c.expect(c.wait_file("resuming", 10000), "the shell did not get to fg");
    c.expect(pid > 0 && c.term.wait_until([&] { return c.term.foreground_group() == pid; }, 5000),
             "the job did not come back to the foreground");
    // Key mode is checked once a frame: the key goes in once it is back.
    c.expect(c.term.wait_until([&] { return c.term.key_mode(); }, 5000), "key mode did not come back");
    const long shown = shown_count(c.term);
    c.term.send("q");
    c.finish(0, static_cast<int>(shown > 0 ? shown : 0));
    c.expect(c.file("key") == "q", "the key was not left for the shell");
}

// A logger stopped by `stop`; the shell goes on with `then` and brings it
// back with fg.
void stopped_then_fg(run_context& c, const std::string& then, const std::function<void()>& stop)
{
    c.start(c.binary() + " 2> err.txt\n: > stopped\n" + then + "\n: > resuming\nfg");
    const pid_t pid = program_pid(c, c.binary());
    c.expect(c.counted(2), "the counter did not reach 2");
    stop();
    c.expect(c.wait_file("stopped", 5000), "no stop");
    single_key_ends(c, pid);
    check_run_note(c);
}

// Every line of the file `width` characters and CR LF, read in pieces: the
// file may be far larger than read_file takes.
bool lines_whole(const std::string& path, std::size_t width, std::size_t* lines)
{
    std::ifstream in(path, std::ios::binary);
    std::string line(width + 2, '\0');
    const std::string end = "\r\n";
    *lines = 0;
    while (in.read(line.data(), static_cast<std::streamsize>(line.size()))) {
        if (line.compare(width, 2, end) != 0 || line.find_first_of("\r\n") != width)
            return false;
        ++*lines;
    }
    return in.gcount() == 0 && *lines > 0;
}

// A named pipe that is full and that nobody reads: the writer's next write
// cannot go through. Returns the descriptor that holds it open both ways.
int full_fifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0644) != 0)
        return -1;
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    fcntl(fd, F_SETPIPE_SZ, 4096);
    const std::string junk(4096, 'x');
    while (write(fd, junk.data(), junk.size()) > 0) {
    }
    return fd;
}

// Local time with summer time starting `seconds` from now (standard time
// is UTC, summer time one hour ahead); the change lasts a day.
std::string tz_changing_in(int seconds)
{
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char rule[96];
    std::snprintf(rule, sizeof rule, "XST0XDT,%d/%02d:%02d:%02d,%d/%02d:%02d:%02d", utc.tm_yday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, (utc.tm_yday + 1) % 365, utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
    return rule;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A logger that has counted a few frames, ended by `sig`. It runs under a
// plain sh, which does not repair the terminal as an interactive bash does,
// and the settings are taken as the program left them.
void ended_by_signal(run_context& c, int sig, int status, const std::string& prefix = "")
{
    c.start("sh -c '" + prefix + c.binary() + "; s=$?; stty -g > left.stty; exit $s'");
    const pid_t pid = program_pid(c, c.binary());
    c.expect(c.counted(3), "the counter did not reach 3");
    const long shown = shown_count(c.term);
    c.expect(pid > 0, "no program");
    if (pid > 0)
        kill(pid, sig);
    c.finish(status, static_cast<int>(shown));
    c.expect(c.file("left.stty") == c.file("before.stty"), "the program left the settings changed");
}

// A logger ended by `key` after a few frames: the frame in progress is
// logged too, and the key is left for the shell.
void key_ends_run(run_context& c, const std::string& key, const std::string& left)
{
    c.start(c.binary());
    c.expect(c.counted(3), "the counter did not reach 3");
    const long shown = shown_count(c.term);
    c.term.send(key);
    c.finish(0, static_cast<int>(shown) + 1);
    c.expect(c.file("key") == left, left.empty() ? "the key was left for the shell" : "the key was not left for the shell");
}

// --- Holding a program up without telling it --------------------------------

// The threads of process `pid`.
std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        tids.push_back(static_cast<pid_t>(std::stol(e.path().filename())));
    return tids;
}

// Holds `pid` still until `until` as a debugger's stop or a paused virtual
// machine would: no signal reaches it and no SIGCONT follows. Through
// ptrace, which a user may do to a process of their own; the calls come
// from the row's own thread, which is then the tracer.
bool ptrace_freeze_until(pid_t pid, std::chrono::steady_clock::time_point until)
{
    std::vector<pid_t> held;
    bool ok = true;
    for (pid_t tid : threads_of(pid)) {
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            ok = false;
            continue;
        }
        held.push_back(tid);
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        for (;;) {
            int st = 0;
            if (waitpid(tid, &st, __WALL) != tid || !WIFSTOPPED(st)) {
                ok = false;
                break;
            }
            if (st >> 16 == PTRACE_EVENT_STOP)
                break;
            ptrace(PTRACE_CONT, tid, nullptr, WSTOPSIG(st));  // a signal on its way: let it through
        }
    }
    std::this_thread::sleep_until(until);
    for (pid_t tid : held)
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return ok && !held.empty();
}

bool ptrace_freeze(pid_t pid, int ms)
{
    return ptrace_freeze_until(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

// Stops `pid` by SIGSTOP for `ms` once it is stopped, then continues it.
bool stop_for(pid_t pid, int ms)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    for (int w = 0; w < 10000 && process_state(pid) != 'T'; ++w)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return kill(pid, SIGCONT) == 0;
}

bool write_text(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// A control group of this machine's, made for one row and removed after it:
// the freezer (cgroup v2's cgroup.freeze, or v1's freezer.state) or a CPU
// quota (v2's cpu.max, or v1's cpu.cfs_quota_us). Where none can be made
// (no cgroup file system, not root), `path` stays empty.
class cgroup {
public:
    enum kind { freezer, cpu_quota };

    explicit cgroup(kind k) : kind_(k)
    {
        const std::string name = "channel-board-matrix." + std::to_string(getpid()) + "." +
                                 std::to_string(counter_++);
        struct candidate {
            const char* base;
            const char* control;  // a file the group must have
        };
        const candidate freezers[] = {{"/sys/fs/cgroup", "cgroup.freeze"},
                                      {"/sys/fs/cgroup/unified", "cgroup.freeze"},
                                      {"/sys/fs/cgroup/freezer", "freezer.state"}};
        const candidate quotas[] = {{"/sys/fs/cgroup", "cpu.max"},
                                    {"/sys/fs/cgroup/cpu", "cpu.cfs_quota_us"},
                                    {"/sys/fs/cgroup/cpu,cpuacct", "cpu.cfs_quota_us"}};
        const candidate* list = k == freezer ? freezers : quotas;
        for (int i = 0; i < 3 && path.empty(); ++i) {
            const std::string dir = std::string(list[i].base) + "/" + name;
            if (mkdir(dir.c_str(), 0755) != 0)
                continue;
            if (file_exists(dir + "/" + list[i].control)) {
                path = dir;
                parent_ = list[i].base;
                control_ = list[i].control;
            } else {
                rmdir(dir.c_str());
            }
        }
    }
    ~cgroup()
    {
        if (path.empty())
            return;
        thaw();
        // Whatever is still inside goes back to the parent; then the group goes.
        std::ifstream procs(path + "/cgroup.procs");
        for (std::string pid; std::getline(procs, pid);)
            write_text(parent_ + "/cgroup.procs", pid);
        for (int i = 0; i < 100 && rmdir(path.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cgroup(const cgroup&) = delete;
    cgroup& operator=(const cgroup&) = delete;

    bool add(pid_t pid) const { return write_text(path + "/cgroup.procs", std::to_string(pid)); }

    // Frozen once the kernel says so.
    bool freeze() const
    {
        const bool v2 = control_ == "cgroup.freeze";
        if (!write_text(path + "/" + control_, v2 ? "1" : "FROZEN"))
            return false;
        for (int i = 0; i < 500; ++i) {
            std::ifstream events(path + (v2 ? "/cgroup.events" : "/freezer.state"));
            const std::string text((std::istreambuf_iterator<char>(events)), {});
            if (v2 ? text.find("frozen 1") != std::string::npos : text.rfind("FROZEN", 0) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    void thaw() const
    {
        if (kind_ == freezer)
            write_text(path + "/" + control_, control_ == "cgroup.freeze" ? "0" : "THAWED");
    }

    // A quota of `share` of one CPU in every period of `period_us`; 0 lifts it.
    bool quota(double share, int period_us) const
    {
        const long q = static_cast<long>(share * period_us);
        if (control_ == "cpu.max")
            return write_text(path + "/cpu.max",
                              (share > 0 ? std::to_string(q) : std::string("max")) + " " +
                                  std::to_string(period_us));
        return write_text(path + "/cpu.cfs_period_us", std::to_string(period_us)) &&
               write_text(path + "/cpu.cfs_quota_us", share > 0 ? std::to_string(q) : "-1");
    }

    // How many times the kernel has held the group to its quota (0 where it
    // cannot say).
    long throttled() const
    {
        std::ifstream stat(path + "/cpu.stat");
        for (std::string key; stat >> key;) {
            long n = 0;
            if (!(stat >> n))
                break;
            if (key == "nr_throttled")
                return n;
        }
        return 0;
    }

    std::string path;

private:
    static inline std::atomic<int> counter_{0};
    kind kind_;
    std::string parent_;
    std::string control_;
};

// The moment test.dat next grows, seen within a fraction of a millisecond.
bool next_record_written(run_context& c, std::chrono::steady_clock::time_point* at, int ms = 5000)
{
    const std::string log = c.path("test.dat");
    struct stat st {};
    const off_t before = stat(log.c_str(), &st) == 0 ? st.st_size : 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stat(log.c_str(), &st) == 0 && st.st_size > before) {
            *at = std::chrono::steady_clock::now();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// Where the simulated board's frames start. A record seen at t says that
// its frame started at t - (the span of its bytes) or before; the earliest
// such bound over the records seen is the closest, however late some of
// them were seen. The board of a `-sim` program starts a frame every 250 ms
// with its bytes 0.5 ms apart, that of a `-sim-slow` one every 500 ms, 5 ms
// apart.
class frame_grid {
public:
    using clock = std::chrono::steady_clock;

    frame_grid(const run_context& c, bool slow)
        : period_(slow ? 500000 : 250000),
          span_((2 * logger_named(c.prog_).channels - 1) * (slow ? 5000 : 500))
    {
    }

    void record_seen(clock::time_point t)
    {
        const clock::time_point bound = t - span_;
        if (!known_) {
            start_ = bound;
            known_ = true;
            return;
        }
        // The same grid point as start_, counted from this record's frame.
        const auto periods = (bound - start_ + period_ / 2) / period_;
        const clock::time_point here = bound - periods * period_;
        if (here < start_)
            start_ = here;
    }

    // The start of the next frame to start after `after`.
    clock::time_point next_start(clock::time_point after) const
    {
        const auto periods = (after - start_) / period_ + 1;
        return start_ + periods * period_;
    }

    // The middle of the bytes of the next frame to start after `after`.
    clock::time_point next_middle(clock::time_point after) const { return next_start(after) + span_ / 2; }

    std::chrono::microseconds period() const { return period_; }

    bool known() const { return known_; }

private:
    std::chrono::microseconds period_;
    std::chrono::microseconds span_;
    bool known_ = false;
    clock::time_point start_{};
};

// Holds the logger by `hold` in the middle of the bytes of one of the next
// frames, once a few records have shown where frames start. Returns false
// when it could not be done.
bool hold_inside_next_frame(run_context& c, frame_grid& grid, const std::function<bool()>& hold)
{
    for (int seen = 0; seen < (grid.known() ? 1 : 4); ++seen) {
        std::chrono::steady_clock::time_point written;
        if (!next_record_written(c, &written))
            return false;
        grid.record_seen(written);
    }
    std::this_thread::sleep_until(grid.next_middle(std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(2)));
    const bool held = hold();
    // The record of the frame held up, cut or not, before the next try.
    std::chrono::steady_clock::time_point written;
    if (next_record_written(c, &written))
        grid.record_seen(written);
    return held;
}

// The records that test.dat shows cut short so far.
std::vector<long> cut_so_far(run_context& c)
{
    return check_sim_log(c.file("test.dat"), logger_named(c.prog_)).cut_records;
}

// After the run: the note on standard error (err.txt) is a line on the
// hold-ups, if there were any, a line on the board's frames that are in no
// record, if there are any, then lines that name, between them, exactly
// the records that test.dat shows with channels missing: frames cut short
// by a hold-up, and frames ended by their deadline. The frames it counts
// are those that test.dat misses, checked against the board's own frames,
// to within one: up to its last record when the run ended just after one,
// by a key, else (ended_unix_ms) up to the frame on offer as it ended.
hold_note check_run_note(run_context& c, const std::string& variant, std::int64_t ended_unix_ms)
{
    hold_note h;
    const std::string err = c.file("err.txt");
    // Each variant names itself: octalog-sim, octalog-sim-slow.
    const std::string p = std::string(c.prog_) + "-sim(?:-[a-z]+)?";
    const std::regex hold_line("^" + p +
                               R"(: the program did not run for ([0-9]+\.[0-9]) s in all, in ([0-9]+) )"
                               R"(hold-ups? \(stopped, frozen, short of CPU time, or waiting for the )"
                               R"(disk or the terminal\), the longest [0-9]+\.[0-9] s until )"
                               R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\n)");
    const std::regex frames_line("^" + p +
                                 R"(: ([0-9]+) of the board's frames (?:were|was) not logged: (?:([0-9]+) )"
                                 R"(went unread while the program did not run, ([0-9]+) (?:was|were) )"
                                 R"(dropped|(?:it|they) (went unread while the program did not run|)"
                                 R"(was dropped|were dropped)))"
                                 R"((?: to find where the next frame starts)?\n)");
    const std::regex records_line("^" + p +
                                  R"(: ([0-9]+) frames? (was|were) (cut short because the program did )"
                                  R"(not run for a while|ended by the deadline before every byte )"
                                  R"(came); (its|their) missing channels read 9999\.99: records? )"
                                  R"(([0-9]+ \([0-9:.]{12}\)(, [0-9]+ \([0-9:.]{12}\))*)( and ([0-9]+) )"
                                  R"(more)?\n)");
    // Each record named with the local time of day that its index entry
    // gives, and each record's frame known by its time too.
    std::map<long, std::string> times;
    std::vector<std::int64_t> steady;
    std::vector<index_entry> entries;
    const std::string index = c.file("test.dat.times");
    for (std::size_t at = index.find('\n'); at != std::string::npos && at + 1 < index.size();) {
        const std::size_t end = index.find('\n', at + 1);
        index_entry e;
        if (end == std::string::npos || !parse_index_entry(index.data() + at + 1, end - at - 1, &e))
            break;
        entries.push_back(e);
        const std::time_t seconds = static_cast<std::time_t>(e.unix_ms / 1000);
        tm local{};
        localtime_r(&seconds, &local);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(e.unix_ms % 1000));
        times[e.record] = text;
        steady.push_back(e.steady_ms);
        at = end;
    }
    // The boards that start a frame every period; the others (without
    // pauses, silent) lose none by themselves.
    const std::uint32_t period_us = variant == "sim-slow" ? 500000 : variant == "sim" ? 250000 : 0;
    const log_report r = check_sim_log_timed(c.file("test.dat"), logger_named(c.prog_), steady, period_us);
    std::int64_t on_offer = -1;
    if (ended_unix_ms > 0 && period_us > 0) {
        // The board's start: its frames' ends less their places in its
        // schedule, the earliest of them the closest.
        std::int64_t origin = ended_unix_ms;
        for (std::size_t i = 0; i < r.frames.size() && i < entries.size(); ++i)
            if (r.frames[i] >= 0)
                origin = std::min(origin, entries[i].unix_ms - r.frames[i] * period_us / 1000);
        on_offer = (ended_unix_ms - origin) * 1000 / period_us;
    }
    std::smatch m;
    std::string rest = err;
    if (std::regex_search(rest, m, hold_line)) {
        h.seconds = std::stod(m[1]);
        h.count = std::stol(m[2]);
        rest = m.suffix();
    }
    if (std::regex_search(rest, m, frames_line)) {
        h.frames = std::stol(m[1]);
        const bool both = m[2].matched;
        h.unread = both ? std::stol(m[2]) : m[4].str().rfind("went", 0) == 0 ? h.frames : 0;
        h.dropped = both ? std::stol(m[3]) : h.frames - h.unread;
        c.expect(h.unread + h.dropped == h.frames, "the note's parts are not its whole: " + err);
        rest = m.suffix();
    }
    long told = 0;
    bool named_right = true;
    while (std::regex_search(rest, m, records_line)) {
        told += std::stol(m[1]);
        std::stringstream named(m[5].str());
        for (std::string n; std::getline(named, n, ',');) {
            const long record = std::stol(n);
            const std::size_t open = n.find('(');
            named_right = named_right &&
                          std::find(r.cut_records.begin(), r.cut_records.end(), record) != r.cut_records.end() &&
                          open != std::string::npos && times[record] == n.substr(open + 1, 12);
        }
        rest = m.suffix();
    }
    // Last, where the records are: as many as test.dat holds.
    const std::regex files_line("^" + p + R"(: ([0-9]+) records? in /[^\n]*/test\.dat, times in )"
                                          R"(test\.dat\.times(; the last run is kept as [^\n]*)?\n)");
    if (std::regex_search(rest, m, files_line)) {
        c.expect(std::stol(m[1]) == r.records, "the last line says " + m[1].str() + " records, test.dat holds " +
                                                   std::to_string(r.records) + ": " + err);
        rest = m.suffix();
    } else {
        c.expect(false, "no line says where the records are: " + err);
    }
    if (rest == "Terminated\n" || rest == "Hangup\n")
        rest.clear();  // sh's, of the program's end by SIGTERM or SIGHUP
    c.expect(rest.empty() && named_right && told == static_cast<long>(r.cut_records.size()),
             "the note on standard error does not name the " + std::to_string(r.cut_records.size()) +
                 " records with channels missing: " + err);
    c.expect(r.whole, "test.dat: " + r.problem);
    const long missed = frames_not_logged(r, on_offer);
    c.expect(std::labs(h.frames - missed) <= 1,
             "the note says " + std::to_string(h.frames) + " of the board's frames were not logged, "
             "test.dat misses " + std::to_string(missed) + ": " + err);
    c.result.log += ", " + std::to_string(h.count) + " hold-ups";
    if (h.frames > 0)
        c.result.log += ", " + std::to_string(h.frames) + " frames not logged";
    return h;
}

// After the hold-ups: logging goes on, a key ends it, and the note at the
// end tells of them and names the records that test.dat shows cut.
hold_note goes_on_then_tells_the_hold_ups(run_context& c, const std::string& variant = "sim")
{
    const int at = c.records();
    c.expect(c.records_reach(at + 4, 5000), "logging did not go on");
    c.term.send("q");
    c.finish(0, at + 4);
    return check_run_note(c, variant);
}

// Freezes a logger for 0.5 s inside a frame by `freeze_for` until three
// frames have been cut; no record may be wrong, and the note at the end
// names the cut ones. On the slower board, whose frames' bytes take long
// enough for the freeze to fall among them on a loaded machine too.
void three_freezes_inside_frames(run_context& c, const std::function<bool(pid_t, int)>& freeze_for,
                                 const std::function<void(pid_t)>& prepare = {})
{
    c.start(c.binary("sim-slow") + " 2> err.txt");
    const pid_t pid = program_pid(c, c.binary("sim-slow"));
    c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
    if (pid <= 0)
        return;
    if (prepare)
        prepare(pid);
    int freezes = 0;
    frame_grid grid(c, true);
    for (int tries = 0; tries < 10 && cut_so_far(c).size() < 3; ++tries)
        freezes += hold_inside_next_frame(c, grid, [&] { return freeze_for(pid, 500); });
    const std::size_t cut = cut_so_far(c).size();
    c.expect(cut >= 3, std::to_string(freezes) + " freezes cut " + std::to_string(cut) +
                           " frames, not 3");
    goes_on_then_tells_the_hold_ups(c, "sim-slow");
}

// A logger's standard output in a file: one plain line per frame, the
// counter first, as many lines as records.
void one_line_per_frame(run_context& c)
{
    const std::string out = c.file("out.txt");
    std::size_t lines = 0;
    bool each = !out.empty();
    for (std::size_t at = 0; each && at < out.size(); ++lines) {
        const std::size_t end = out.find("\r\n", at);
        const std::string counter = "read times:" + std::to_string(lines);
        each = end != std::string::npos && out.compare(at, counter.size(), counter) == 0 &&
               out.find_first_of("\x1b\r\n", at) == end;
        at = end + 2;
    }
    c.expect(each, "not one plain line per frame: " + out.substr(0, 300));
    // A signal may end the run while a frame is read: its line holds the counter alone.
    const std::size_t records = static_cast<std::size_t>(c.records());
    const std::string last = "read times:" + std::to_string(records) + "\r\n";
    c.expect(lines == records || (lines == records + 1 && out.size() >= last.size() &&
                                  out.compare(out.size() - last.size(), last.size(), last) == 0),
             std::to_string(lines) + " lines for " + std::to_string(records) + " records");
}

// A logger with no keyboard logs until a signal ends it: a key typed on the
// terminal meanwhile is not its and stays for the shell.
void runs_without_a_keyboard(run_context& c, const std::string& command)
{
    c.start(command);
    const pid_t pid = program_pid(c, c.binary());
    c.expect(c.records_reach(3, 10000), "it did not log");
    c.term.send("q");
    const int at = c.records();
    c.expect(c.records_reach(at + 4, 5000), "it stopped logging: a key, or the input, ended it");
    c.expect(pid > 0 && !process_ended(pid), "it is not running");
    if (pid > 0)
        kill(pid, SIGTERM);
    c.finish(143, at + 4);
    c.expect(c.file("key") == "q", "the key was not left for the shell");
}

// test.dat removed under a running logger, alone or with its directory: the
// run ends within a second with status 1 and says from which record on
// nothing was kept.
void removed_while_logging(run_context& c, bool whole_directory)
{
    const std::string logs = c.path("logs");
    mkdir(logs.c_str(), 0755);
    c.start("(cd logs && exec " + c.binary() + "); s=$?; date +%s%N > ended; (exit $s)");
    const pid_t pid = program_pid(c, c.binary(), logs);
    c.expect(pid > 0 && c.counted(3), "the counter did not reach 3");
    timespec removed{};
    clock_gettime(CLOCK_REALTIME, &removed);
    std::error_code ec;
    if (whole_directory)
        std::filesystem::remove_all(logs, ec);
    else
        std::filesystem::remove(logs + "/test.dat", ec);
    c.expect(!ec, "cannot remove it: " + ec.message());
    c.finish(1, run_context::NO_LOG_CHECK);
    const double took = (std::stod(c.file("ended")) - (static_cast<double>(removed.tv_sec) * 1e9 +
                                                        static_cast<double>(removed.tv_nsec))) / 1e9;
    c.expect(took < 1.0, "it ran on for " + std::to_string(took) + " s");
    c.expect(c.screen_shows("test.dat was removed while logging: the records written to it went "
                            "with it, and nothing from record "),
             "no message");
    c.result.log = "gone; ended after " + std::to_string(static_cast<int>(took * 1000)) + " ms";
}

// A logger that polls flat out (--busy-poll: one that waits between polls
// stays far below these shares) given `share` of a CPU in every period of
// `period_us` by a cgroup, as the kernel throttles it: a frame may be cut,
// none may be wrong, and the note says what it could not read. (Where in a
// frame a throttle falls is up to the kernel; the rows that hold a logger
// inside a frame's bytes are those with ptrace and the freezer.) How many
// frames a share lets through depends on where the kernel's periods fall
// against the board's frames, which no test sets: a run whose every share
// is spent in the quiet between two frames reads few. So the row waits for
// the throttles, not for a number of records.
void logs_under_a_quota(run_context& c, double share, int period_us)
{
    cgroup group(cgroup::cpu_quota);
    if (group.path.empty()) {
        c.result.not_here = "no cgroup CPU quota to use";
        return;
    }
    c.start(c.binary() + " --busy-poll 2> err.txt");
    const pid_t pid = program_pid(c, c.binary());
    c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
    c.expect(group.quota(share, period_us) && pid > 0 && group.add(pid), "cannot set the quota");
    constexpr long THROTTLES = 8;
    c.expect(c.term.wait_until([&] { return group.throttled() >= THROTTLES; }, 30000),
             "the kernel did not hold it to the quota " + std::to_string(THROTTLES) + " times");
    group.quota(0, period_us);
    const hold_note h = goes_on_then_tells_the_hold_ups(c);
    c.expect(h.count > 0, "the hold-ups were not told");
}

// --- A reader that waits, among other programs ---------------------------------

// The first processor this test may run on.
int first_processor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return 0;
}

// A process that keeps processor `cpu` busy for as long as it lives, in
// the row's directory (so that a failed row ends it too).
class busy_neighbour {
public:
    busy_neighbour(const run_context& c, int cpu)
    {
        pid_ = fork();
        if (pid_ != 0)
            return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0 || chdir(c.dir.c_str()) != 0)
            _exit(1);
        volatile unsigned long spin = 0;
        for (;;)
            spin = spin + 1u;
    }
    ~busy_neighbour()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    busy_neighbour(const busy_neighbour&) = delete;
    busy_neighbour& operator=(const busy_neighbour&) = delete;
    bool running() const { return pid_ > 0 && !process_ended(pid_); }

private:
    pid_t pid_ = -1;
};

// A logger held to one processor with a busy loop beside it there, started
// as `prefix` says (nice -n 19, say): the loop takes all the processor the
// scheduler gives it, and the logger, which waits between polls, runs when
// it wakes. Every record must be right and the note must count every frame
// not logged; how many there are is the scheduler's to say, and the row
// shows it.
void beside_a_busy_neighbour(run_context& c, const std::string& prefix)
{
    const int cpu = first_processor();
    busy_neighbour loop(c, cpu);
    c.expect(loop.running(), "no busy loop");
    c.start(prefix + "taskset -c " + std::to_string(cpu) + " " + c.binary() + " 2> err.txt");
    c.expect(c.records_reach(12, 20000), "fewer than 12 records");
    c.expect(loop.running(), "the busy loop ended");
    c.term.send("q");
    c.finish(0, 12);
    check_run_note(c);
}

// A logger that waits between polls, given 5 % of a CPU in every 0.1 s by
// a cgroup: it needs far less, so the kernel never holds it to the quota,
// and no frame goes unlogged but where a hold-up (the machine's, not the
// quota's) is told. Held to the same quota, one that polls flat out is
// throttled all the time: its records must be right, its note must count
// what it lost.
void under_a_small_quota(run_context& c, bool busy_poll)
{
    cgroup group(cgroup::cpu_quota);
    if (group.path.empty()) {
        c.result.not_here = "no cgroup CPU quota to use";
        return;
    }
    constexpr int PERIOD_US = 100000;
    c.start(c.binary() + (busy_poll ? " --busy-poll" : "") + " 2> err.txt");
    const pid_t pid = program_pid(c, c.binary());
    c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
    c.expect(group.quota(0.05, PERIOD_US) && pid > 0 && group.add(pid), "cannot set the quota");
    const int at = c.records();
    c.expect(c.records_reach(at + 12, 30000), "fewer than 12 records under the quota");
    const long throttled = group.throttled();
    group.quota(0, PERIOD_US);
    c.term.send("q");
    c.finish(0, at + 12);
    const hold_note h = check_run_note(c);
    c.result.log += ", throttled " + std::to_string(throttled) + " times";
    if (busy_poll) {
        c.expect(throttled > 0, "the kernel did not hold it to the quota");
    } else {
        c.expect(throttled == 0, "the kernel held it to the quota " + std::to_string(throttled) + " times");
        c.expect(h.frames == 0 || h.count > 0,
                 std::to_string(h.frames) + " frames not logged, with no hold-up: " + c.file("err.txt"));
    }
}

// `command` run by a plain sh, so that a SIGSTOP sent to the program alone
// is not a stop of the interactive shell's job: the program's stop and
// continue are all there is, as from a debugger or a tool that pauses it.
std::string under_sh(const std::string& command)
{
    return "sh -c '" + command + "; exit $?'";
}

// A logger on `variant`'s board, with no keyboard, stopped for 3 s once it
// has logged `records` (0: while it reads its first frame, which a silent
// board makes last its deadline), then continued and ended by `sig` at
// once, before it reads a frame: the note tells the stop, and the board's
// frames that began and went by meanwhile, the one on offer at the end
// left out.
void stopped_then_ended(run_context& c, const std::string& variant, int records, int sig = SIGTERM)
{
    c.start(under_sh(c.binary(variant) + " < /dev/null 2> err.txt"));
    const pid_t pid = program_pid(c, c.binary(variant));
    c.expect(pid > 0 && (records > 0 ? c.records_reach(records, 5000) : c.screen_shows("read times:0")),
             "it did not get going");
    if (pid <= 0)
        return;
    kill(pid, SIGSTOP);
    for (int w = 0; w < 10000 && process_state(pid) != 'T'; ++w)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(pid, SIGCONT);
    kill(pid, sig);
    const std::int64_t ended_unix_ms = unix_ms_now();
    c.finish(128 + sig, records);
    const hold_note h = check_run_note(c, variant, ended_unix_ms);
    c.expect(h.count >= 1 && h.seconds >= 2.9, "the stop is not told: " + c.file("err.txt"));
}

// A logger held up by `hold` `times` times while it waits between frames
// (soon after a record, in the board's quiet time), each longer than a
// frame's deadline: the frame it was waiting for starts anew afterwards,
// so no record stands for the time it did not run, and the note at the end
// tells how long that was.
void held_between_frames(run_context& c, int times, const std::function<bool(pid_t)>& hold)
{
    c.start(under_sh(c.binary() + " 2> err.txt"));
    const pid_t pid = program_pid(c, c.binary());
    c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
    double held_s = 0;
    for (int i = 0; i < times && pid > 0; ++i) {
        std::chrono::steady_clock::time_point written;
        c.expect(next_record_written(c, &written), "no record");
        std::this_thread::sleep_until(written + std::chrono::milliseconds(40));
        const auto from = std::chrono::steady_clock::now();
        c.expect(hold(pid), "cannot hold it up");
        held_s += seconds_since(from);
    }
    const hold_note h = goes_on_then_tells_the_hold_ups(c);
    c.expect(h.count >= times && h.seconds >= held_s - 0.1 * times,
             "the note does not tell the " + std::to_string(held_s) + " s held up: " +
                 c.file("err.txt"));
}

// --- A system call failing at its Nth use (strace) ----------------------------

// Each run of the family ends at an exact frame, whatever the machine's
// speed: by a key typed before the start, which strace keeps from the
// program's first looks at the keyboard ("nothing yet"), or by SIGTERM as
// its last look returns.
enum class run_end { key, sigterm };

constexpr int INJECTED_FRAMES = 3;  // the records a run logs before its end

// What the runs trace, whichever call they fail: enough to tell which use
// failed and what the program had done before it (-y names each
// descriptor's file).
constexpr const char* TRACED =
    "openat,newfstatat,flock,ftruncate,write,lseek,fdatasync,sync_file_range,ioctl,poll,renameat2,fsync";

// What test.dat holds before a run: a failure before the program empties
// it must leave it so.
const std::string OLD_LOG = "     1   0.50 \r\n     2   0.62 \r\n";
const std::string OLD_INDEX = "# octalog times: the last run's\n";

struct traced_call {
    pid_t pid = 0;
    std::string name;
    std::string text;  // the call, its arguments and its result
    bool injected = false;
};

// strace's output, with the calls that another thread cut in two put back together.
std::vector<traced_call> read_trace(const std::string& text)
{
    std::vector<traced_call> calls;
    std::vector<std::pair<pid_t, std::string>> pending;
    const std::string unfinished = " <unfinished ...>";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        traced_call c;
        if (!(fields >> c.pid))
            continue;
        std::getline(fields >> std::ws, c.text);
        if (c.text.rfind("+++", 0) == 0)
            continue;
        if (c.text.rfind("--- ", 0) == 0) {  // a signal delivered
            c.name = c.text.substr(4, c.text.find(' ', 4) - 4);
            calls.push_back(c);
            continue;
        }
        if (c.text.size() > unfinished.size() &&
            c.text.compare(c.text.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            pending.emplace_back(c.pid, c.text.substr(0, c.text.size() - unfinished.size()));
            continue;
        }
        if (c.text.rfind("<... ", 0) == 0) {
            const std::size_t resumed = c.text.find(" resumed>");
            const auto start = std::find_if(pending.begin(), pending.end(),
                                            [&](const auto& p) { return p.first == c.pid; });
            if (resumed == std::string::npos || start == pending.end())
                continue;
            c.text = start->second + c.text.substr(resumed + 9);
            pending.erase(start);
        }
        c.name = c.text.substr(0, c.text.find('('));
        c.injected = c.text.find("(INJECTED)") != std::string::npos;
        calls.push_back(c);
    }
    return calls;
}

// The file a call's first argument names: its descriptor's, its path, or
// a name in the directory of its descriptor (openat, renameat2).
std::string file_of(const traced_call& c)
{
    static const std::regex in_dir(R"re(^(?:openat|newfstatat|renameat2|unlinkat)\(-?\d+<([^>]*)>, "([^"]+)")re");
    static const std::regex by_fd(R"(^\w+\(-?\d+<([^>]*)>)");
    static const std::regex by_path(R"re(^\w+\(AT_FDCWD(?:<[^>]*>)?, "([^"]*)")re");
    std::smatch m;
    if (std::regex_search(c.text, m, in_dir))
        return m[1].str() + "/" + m[2].str();
    if (std::regex_search(c.text, m, by_fd) || std::regex_search(c.text, m, by_path))
        return m[1];
    return "";
}

// The run's directory as the trace names it: where the program opened ".".
std::string run_dir_of(const std::vector<traced_call>& calls)
{
    static const std::regex opened(R"re(^openat\(AT_FDCWD(?:<[^>]*>)?, "\.", .*= \d+<([^>]*)>)re");
    std::smatch m;
    for (const traced_call& c : calls)
        if (std::regex_search(c.text, m, opened))
            return m[1];
    return "";
}

bool is_log(const std::string& file)
{
    const std::string name = "test.dat";
    return file == name || (file.size() > name.size() && file.compare(file.size() - name.size() - 1,
                                                                       name.size() + 1, "/" + name) == 0);
}

bool is_index(const std::string& file)
{
    const std::string suffix = ".times";
    return file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           is_log(file.substr(0, file.size() - suffix.size()));
}

bool succeeded(const traced_call& c)
{
    return !c.injected && c.text.find(") = -1 ") == std::string::npos;
}

// What failing one use of a call means: what it was, and whether the run
// must then end badly and say what failed, naming it.
struct failed_use {
    std::string what;
    bool harmful = false;
    std::string names;     // what the message must name
    bool before_emptied = true;  // test.dat was not emptied yet: it must be as it was
};

// Two uses come at times of their own: the look at whether test.dat is
// still there, at the first record and then four times a second, and the
// flushing thread's, once a second. A run on a loaded machine may make one
// more of them than the run before it.
constexpr const char* STILL_THERE = "is test.dat still there";
constexpr const char* BY_THE_FLUSHER = "flush, by the flushing thread";

bool timed(const std::string& what)
{
    return what == STILL_THERE || what.rfind(BY_THE_FLUSHER, 0) == 0;
}

failed_use judge(const std::vector<traced_call>& calls, std::size_t at, const std::string& error)
{
    const traced_call& c = calls[at];
    failed_use u;
    int written = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (!succeeded(calls[i]) || !is_log(file_of(calls[i])))
            continue;
        if (calls[i].name == "ftruncate")
            u.before_emptied = false;
        written += calls[i].name == "write";
    }
    const std::string file = file_of(c);
    const bool index = is_index(file);
    // The time index lives and dies with test.dat, and the directory that
    // holds them is where test.dat is opened: their failures are test.dat's.
    const bool log = is_log(file) || index || file == "." || file == run_dir_of(calls);
    const bool screen = file.rfind("/dev/pts/", 0) == 0;
    const bool zone = file == "/etc/localtime" || file.rfind("/usr/share/zoneinfo/", 0) == 0;
    const std::string where = index                                                 ? "test.dat.times"
                              : log                                                 ? "test.dat"
                              : screen                                              ? "the terminal"
                              : zone                                                ? "the time zone"
                              : std::filesystem::path(file).filename() == "err.txt" ? "standard error"
                                                                                    : file;
    const bool transient = error == "EINTR";  // tried again at once
    u.names = index ? "test.dat.times" : "test.dat";
    // The directory that the run's description is looked for in, opened
    // as a path alone (the log's is opened to be locked).
    const bool description_dir = c.name == "openat" && file == "." && c.text.find("O_PATH") != std::string::npos;
    if (std::filesystem::path(file).filename() == "rig.conf" || description_dir) {
        // The run's description, looked for before any file is touched: one
        // that may be there but cannot be read ends the start, and with it
        // the run, touching nothing.
        u.what = description_dir ? std::string("open the dir of rig.conf")
                                 : (c.name == "openat" ? std::string("open") : c.name) + " rig.conf";
        u.harmful = true;
        u.names = "rig.conf";
    } else if (c.name == "write" && index) {
        // Each entry follows its record.
        u.what = written == 0 ? "the index's first line" : "the time of record " + std::to_string(written);
        u.harmful = !transient;
    } else if (c.name == "write" && log) {
        u.what = "record " + std::to_string(written + 1);
        u.harmful = !transient;
    } else if (c.name == "write") {
        // The screen is a view: the next frame draws it again.
        u.what = screen ? "the screen" : "to " + where;
    } else if (c.name == "ioctl" && c.text.find("TCSETS") != std::string::npos) {
        // The settings the program found have line mode; key mode has not.
        // Both are tried again: key mode at the next frame, the settings
        // the program found at once.
        const bool back = std::regex_search(c.text, std::regex(R"(c_lflag=[A-Z|]*\bICANON\b)"));
        u.what = back ? "settings back" : "key mode";
        u.names = "terminal";
        return u;
    } else if (c.name == "fdatasync") {
        u.what = std::string(c.pid == calls.front().pid ? "flush at the end" : BY_THE_FLUSHER) +
                 (index ? " (index)" : "");
        u.harmful = true;
    } else if (c.name == "sync_file_range") {
        // The index's bytes, written out before test.dat's flush commits them.
        u.what = std::string(c.pid == calls.front().pid ? "write-back at the end" : BY_THE_FLUSHER) +
                 (index ? " (index)" : "");
        u.harmful = true;
    } else if (c.name == "renameat2") {
        // Keeping the last run: the start ends with the last run whole,
        // under test.dat or its kept name.
        u.what = index ? "keep test.dat.times" : "keep test.dat";
        u.harmful = true;
        u.names = "test.dat";
    } else if (c.name == "fsync") {
        u.what = "save the directory";
        u.harmful = true;
    } else if (c.name == "flock") {
        // A file system without locks is logged to all the same.
        u.what = "lock test.dat";
        u.harmful = !transient && error != "ENOLCK";
    } else if (c.name == "lseek" && log) {
        // Where a write ended, which tells whether the file was emptied
        // just before it: one that cannot be told is taken as not.
        u.what = index ? "where an entry ended" : "where a record ended";
    } else if (c.name == "newfstatat" && log && !u.before_emptied) {
        u.what = STILL_THERE;  // cannot tell: it is logged to on
    } else {
        // Opening, looking at or emptying test.dat before it is emptied ends
        // the start; the screen's own descriptor (standard output serves)
        // and the time zone (UTC serves) are not needed.
        const std::string verb = c.name == "openat"       ? "open"
                                 : c.name == "ftruncate"  ? "empty"
                                 : c.name == "newfstatat" ? "fstat"
                                                          : c.name;
        u.what = verb + " " + where;
        u.harmful = log;
    }
    return u;
}

struct injection {
    const char* call;   // strace's name for it
    const char* error;  // the errno it fails with
    const char* only;   // the uses counted: those whose call holds this ("" for all)
    int most;           // at most this many uses are failed, the first ones
};

int errno_named(const std::string& name)
{
    constexpr std::pair<const char*, int> KNOWN[] = {
        {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"ENOLCK", ENOLCK}, {"EINTR", EINTR}};
    for (const auto& [n, e] : KNOWN)
        if (name == n)
            return e;
    return 0;
}

// The lines of a logger's standard error that are not its note on hold-ups
// and cut frames, nor its last line on where the records are.
std::vector<std::string> messages(const std::string& err, const std::string& prog)
{
    static const std::regex files_line(R"(^[a-z-]+: [0-9]+ records? in .*test\.dat(, times (and description )?in test\.dat\.times)?)"
                                       R"((; the last run is kept as test-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\.dat)?$)");
    std::vector<std::string> found;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prog + ": the program did not run for ", 0) != 0 &&
            line.find(" of the board's frames w") == std::string::npos &&
            line.find(" missing channels read 9999.99: record") == std::string::npos &&
            !std::regex_search(line, files_line) &&
            line != "Terminated")  // sh's, of the program's end by SIGTERM
            found.push_back(line);
    return found;
}

// Faults the family finds that are not mended yet: their runs show as
// KNOWN, and fail once the fault is gone, to be taken off the list.
struct known_fault {
    const char* call;
    const char* what;  // the use failed
    run_end end;
};
const std::vector<known_fault> KNOWN_FAULTS = {};

// A line of the table of runs.
constexpr const char* RUN_FORMAT = "| %-22s | %2s | %-24.24s | %-4s | %-56.56s | %-14s | %-9s | %-5s |\n";

struct run_plan {
    injection in;
    run_end end;
    int n;  // the use failed, as strace counts them; 0 for none
    const char* variant = "sim-fast";
    int frames = INJECTED_FRAMES;
    // The old log is emptied, as these runs check it; with "" it is kept.
    const char* options = " --keep-runs 0";
};

struct run_seen {
    std::vector<traced_call> calls;
    failed_use use;
    std::string err;   // the program's standard error
    int written = 0;   // the records it wrote
    bool known = false;  // it showed a fault on KNOWN_FAULTS
    std::string line;    // its line in the table of runs
};

// One run with the Nth use of a call failed (none with n = 0), checked as
// every run is: the exit status; a message that names what failed and why
// when it mattered, none when it did not; the terminal's settings as
// before; test.dat as it was if the failure came before it was emptied,
// else every record that was written there, whole and right, and all of
// them when the failure did not matter. The run's failures go to `row`,
// with the command that shows them.
run_seen failing_run(run_context& row, const run_plan& p)
{
    run_context c(row.prog_, 25, 80);
    std::ofstream(c.path("test.dat"), std::ios::binary) << OLD_LOG;
    const bool keeping = p.options[0] == '\0';
    if (keeping)
        std::ofstream(c.path("test.dat.times"), std::ios::binary) << OLD_INDEX;
    const bool key = p.end == run_end::key;
    const std::string fault = p.n > 0 ? std::string(" -e inject=") + p.in.call + ":error=" + p.in.error +
                                            ":when=" + std::to_string(p.n)
                                      : "";
    const std::string ending = key ? "retval=0:when=1.." + std::to_string(p.frames)
                                   : "signal=SIGTERM:when=" + std::to_string(p.frames + 1);
    const std::string command = std::string("strace -f -y -o trace.txt -e trace=") + TRACED + fault +
                                " -e inject=poll:" + ending + " " + c.binary(p.variant) + p.options;
    // A plain sh: an interactive shell would repair the settings after a death by signal.
    c.start(std::string(key ? "until read -t 0; do sleep 0.01; done\n" : "") +
            "sh -c 'ASAN_OPTIONS=detect_leaks=0 " + command +
            " 2> err.txt; s=$?; stty -g > left.stty; exit $s'");
    if (key)
        c.term.send("q\r");
    else if (c.wait_file("rc", 20000))
        c.term.send("x");  // for the shell's read of a key left over, which may wait for one
    c.wait_file("done", 20000);
    run_seen seen;
    seen.calls = read_trace(c.file("trace.txt"));
    const auto failed = std::find_if(seen.calls.begin(), seen.calls.end(), [&](const traced_call& t) {
        return t.injected && p.n > 0 && t.name == p.in.call;
    });
    if (failed != seen.calls.end())
        seen.use = judge(seen.calls, static_cast<std::size_t>(failed - seen.calls.begin()), p.in.error);
    else
        seen.use = {"none", false, "", false};
    const bool harmful = seen.use.harmful;
    // A failure that ends the run in its last frame comes before the
    // SIGTERM, which then ends the program on its way out, at once: before
    // it can say what failed. One in the signal's handler comes after it.
    const auto signalled = std::find_if(seen.calls.begin(), seen.calls.end(),
                                        [](const traced_call& t) { return t.name == "SIGTERM"; });
    const bool cut_short = harmful && failed < signalled && signalled != seen.calls.end();
    const bool in_handler = harmful && signalled < failed;
    c.finish(harmful ? 1 : key ? 0 : 143, run_context::NO_LOG_CHECK, false,
             cut_short || in_handler ? 143 : -1);
    c.expect(c.file("left.stty") == c.file("before.stty"), "the program left the settings changed");
    seen.err = c.file("err.txt");
    const std::string own_name = std::string(c.prog_) + "-" + p.variant;  // as it names itself
    const std::vector<std::string> said = messages(seen.err, own_name);
    const std::string reason = std::strerror(errno_named(p.in.error));
    const bool named = std::any_of(said.begin(), said.end(), [&](const std::string& l) {
        return l.rfind(own_name + ": ", 0) == 0 &&
               l.find(seen.use.names) != std::string::npos && l.find(reason) != std::string::npos;
    });
    if (harmful && !(cut_short && c.result.status == "143"))
        c.expect(named, "no message naming " + seen.use.names + " and why: " + seen.err);
    else
        c.expect(said.empty(), "a message for a failure that did not matter: " + seen.err);
    // A board without pauses loses nothing but what the reader drops to
    // find where its frames start, at most four frames at the run's start.
    std::smatch lost;
    if (std::regex_search(seen.err, lost, std::regex(own_name + R"(: ([0-9]+) of the board's frames (?:were|was) not logged: ([^\n]*))")))
        c.expect(std::stol(lost[1]) <= 4 && lost[2].str().find("unread") == std::string::npos,
                 "more than the start's frames not logged: " + seen.err);
    // Each look at the keyboard that strace answered "no key" is a frame
    // logged (the screen may look too, at standard output).
    int no_key = 0;
    for (const traced_call& t : seen.calls) {
        seen.written += t.name == "write" && succeeded(t) && is_log(file_of(t));
        no_key += t.name == "poll" && t.injected && t.text.rfind("poll([{fd=0<", 0) == 0;
    }
    // Kept, the last run is whole under test.dat or its one kept name, and
    // its index under the index's or the kept one.
    const std::vector<std::string> kept = kept_runs(c.dir);
    if (keeping) {
        const bool whole = c.file("test.dat") == OLD_LOG || (kept.size() == 1 && c.file(kept[0]) == OLD_LOG);
        c.expect(whole && kept.size() <= 1, "the last run is not whole under one name");
        const bool index_whole = c.file("test.dat.times") == OLD_INDEX ||
                                 (kept.size() == 1 && c.file(kept[0] + ".times") == OLD_INDEX);
        c.expect(index_whole, "the last run's index is not whole under one name");
    } else {
        c.expect(kept.empty(), "a run kept with --keep-runs 0");
    }
    if (harmful && (seen.use.before_emptied || keeping) &&
        (c.file("test.dat") == OLD_LOG || !file_exists(c.path("test.dat")))) {
        c.result.log = c.file("test.dat") == OLD_LOG ? "kept as it was" : "kept as " + std::string(kept.empty() ? "?" : "test-*.dat");
    } else if (harmful && seen.use.before_emptied) {
        c.result.log = "TOUCHED";
        c.expect(false, "test.dat was touched");
    } else {
        const log_report r = check_sim_log(c.file("test.dat"), logger_named(c.prog_));
        c.result.log = std::to_string(r.records) + (r.whole ? " right" : " WRONG");
        c.expect(r.whole, r.problem);
        // A record whose entry could not be written is cut off again.
        const int whole = seen.written - (harmful && seen.use.what.rfind("the time of record ", 0) == 0 ? 1 : 0);
        c.expect(r.records == whole && (harmful || !key || seen.written == no_key),
                 std::to_string(r.records) + " records in test.dat, " + std::to_string(seen.written) +
                     " written, " + std::to_string(no_key) + " frames before the key");
        // However the run ended, its index has the entries of those records.
        if (r.whole && r.records > 0) {
            const std::string problem = check_time_index(c.file("test.dat.times"), c.file("test.dat"), r,
                                                         logger_named(c.prog_), c.started_unix_ms_,
                                                         unix_ms_now(), 0);
            c.expect(problem.empty(), "the time index: " + problem);
        }
    }
    if (key)
        c.expect(c.file("key") == "q", "the key was not left for the shell");
    seen.known = std::any_of(std::begin(KNOWN_FAULTS), std::end(KNOWN_FAULTS), [&](const known_fault& k) {
        return k.call == std::string(p.in.call) && k.what == seen.use.what && k.end == p.end;
    });
    const bool ok = c.result.failures.empty();
    if (seen.known && ok)
        row.expect(false, "N=" + std::to_string(p.n) + " (" + seen.use.what +
                              "): the known fault is gone: take it off KNOWN_FAULTS");
    const std::string first = !said.empty() ? said.front().substr(said.front().find(": ") + 2)
                              : cut_short   ? "- (SIGTERM ended it first)"
                                            : "-";
    char text[400];
    const std::string label = std::string(p.in.call) + " " + p.in.error + (key ? ", key" : ", TERM");
    std::snprintf(text, sizeof text, RUN_FORMAT, label.c_str(), std::to_string(p.n).c_str(),
                  seen.use.what.c_str(), c.result.status.c_str(), first.c_str(), c.result.log.c_str(),
                  c.result.tty.c_str(), seen.known ? "KNOWN" : ok ? "ok" : "FAIL");
    seen.line = text;
    if (seen.known)
        return seen;
    for (const std::string& f : c.result.failures)
        row.expect(false, "N=" + std::to_string(p.n) + " (" + seen.use.what + "): " + f);
    if (!ok)
        row.expect(false, "shown by: " + command + "\nscreen:\n" + c.term.screen_text());
    return seen;
}

// The loop: the run with nothing failed tells the program's uses of the
// call (the dynamic loader's before them are not its), counted as strace
// counts them, one thread's at a time; then a run for each of the first
// `in.most` of them, with that use failed.
void fails_each_use(run_context& c, const injection& in, run_end end, const char* options)
{
    run_plan plan{in, end, 0};
    plan.options = options;
    const run_seen none = failing_run(c, plan);
    c.result.runs.push_back(none.line);
    std::vector<std::pair<int, std::string>> uses;  // strace's count, and what it is
    int counted = 0;
    bool own = false;
    for (std::size_t i = 0; i < none.calls.size(); ++i) {
        const traced_call& t = none.calls[i];
        if (t.pid != none.calls.front().pid)
            continue;
        // From the open of the run's directory on.
        own = own || (t.name == "openat" && (is_log(file_of(t)) || file_of(t) == "."));
        if (t.name != in.call)
            continue;
        ++counted;
        if (own && t.text.find(in.only) != std::string::npos)
            uses.emplace_back(counted, judge(none.calls, i, in.error).what);
    }
    c.expect(!uses.empty(), std::string("no use of ") + in.call);
    const std::size_t runs = std::min<std::size_t>(uses.size(), static_cast<std::size_t>(in.most));
    int known = 0;
    for (std::size_t i = 0; i < runs; ++i) {
        plan.n = uses[i].first;
        const run_seen seen = failing_run(c, plan);
        c.result.runs.push_back(seen.line);
        known += seen.known;
        const bool either = (timed(uses[i].second) && seen.use.what == "none") ||
                            (timed(seen.use.what) && seen.use.what != uses[i].second);
        c.expect(seen.use.what == uses[i].second || either, "N=" + std::to_string(uses[i].first) +
                                                                " failed " + seen.use.what + ", not " +
                                                                uses[i].second);
    }
    c.result.log = std::to_string(runs + 1) + " runs, of " + std::to_string(uses.size()) + " uses" +
                   (known > 0 ? ", " + std::to_string(known) + " KNOWN" : "");
}

// The flushing thread's flushes failed, on the board that sends four frames
// a second: the first beat's of test.dat, then its write-back of the index,
// then the second beat's flush of test.dat. The run ends at the next record and says which
// file and from which record on it may not be on the disk: the first when
// no flush worked, a later one after one did.
void flushes_fail(run_context& c)
{
    const struct {
        const char* call;
        int n;
        const char* file;
        bool first_beat;
    } fails[] = {{"fdatasync", 1, "test.dat", true},
                 {"sync_file_range", 1, "test.dat.times", true},
                 {"fdatasync", 2, "test.dat", false}};
    for (const auto& f : fails) {
        const run_seen seen = failing_run(c, {{f.call, "EIO", "", 2}, run_end::key, f.n, "sim", 40});
        c.result.runs.push_back(seen.line);
        const std::string use = std::string(BY_THE_FLUSHER) + (f.file == std::string("test.dat") ? "" : " (index)");
        c.expect(seen.use.what == use, "failed " + seen.use.what + ", not " + use);
        std::smatch m;
        static const std::regex lost(": cannot save ([^ ]+) on the disk: .*records from ([0-9]+) on may be lost");
        const bool told = std::regex_search(seen.err, m, lost);
        const long from = told ? std::stol(m[2]) : -1;
        c.expect(told && m[1] == f.file, "the message does not name " + std::string(f.file) + ": " + seen.err);
        c.expect(f.first_beat ? from == 1 : from > 1 && from <= seen.written + 1,
                 "flush " + std::to_string(f.n) + " failed, and records from " + std::to_string(from) +
                     " on may be lost, of " + std::to_string(seen.written));
    }
    c.result.log = "3 runs";
}

// A time as testdat writes it: local time with milliseconds and the
// offset from UTC, 2026-12-23T14:05:09.412+01:00.
std::string local_time_text(std::int64_t unix_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    const long size = offset < 0 ? -offset : offset;
    std::snprintf(text + n, sizeof text - n, ".%03d%c%02ld:%02ld", static_cast<int>(unix_ms % 1000),
                  offset < 0 ? '-' : '+', size / 3600, size / 60 % 60);
    return text;
}

struct verb_result {
    int status = -1;
    std::string out;
    std::string err;
};

// testdat with `args` in the row's directory.
verb_result testdat_verb(run_context& c, const std::string& args)
{
    const std::string command = "cd '" + c.dir + "' && '" + program("testdat") + "' " + args +
                                " > verb.out 2> verb.err";
    const int st = std::system(command.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.file("verb.out"), c.file("verb.err")};
}

// Every verb of testdat reads the octalog run in the row's directory, its
// logger ended: csv gives each record of test.dat as it is written; csv
// --time the same with each record's time from its entry; summary the
// records' numbers and the first and last time; plot a picture; and follow
// the rows of csv --time.
void testdat_reads_the_run(run_context& c)
{
    const std::string log = c.file("test.dat");
    const std::string index = c.file("test.dat.times");
    std::vector<index_entry> entries;
    for (std::size_t at = index.find('\n') + 1, end; (end = index.find('\n', at)) != std::string::npos; at = end + 1) {
        index_entry e;
        bool any = false;
        std::int32_t after = 0;
        if (parse_index_end(index.data() + at, end - at, &any, &after)) {
            c.expect(end + 1 == index.size() && any && !entries.empty() && after == entries.back().record,
                     "the index's last line is not after its last entry");
            break;
        }
        c.expect(parse_index_entry(index.data() + at, end - at, &e), "not an entry in the index");
        entries.push_back(e);
    }
    // octalog's layout: the number in 6 characters, then each reading and a space.
    std::string csv = "record,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7\r\n";
    std::string timed = "record,time,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7\r\n";
    long first = 0, last = 0;
    std::size_t i = 0;
    for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2, ++i) {
        const std::string line = log.substr(at, end - at);
        last = std::atol(line.substr(0, 6).c_str());
        first = i == 0 ? last : first;
        std::string readings;
        std::istringstream fields(line.substr(6));
        for (std::string reading; fields >> reading;)
            readings += "," + reading;
        csv += std::to_string(last) + readings + "\r\n";
        const std::string time = i < entries.size() && entries[i].record == last
                                     ? local_time_text(entries[i].unix_ms)
                                     : "(no entry)";
        timed += std::to_string(last) + "," + time + readings + "\r\n";
    }
    c.expect(i > 0 && entries.size() == i, std::to_string(entries.size()) + " entries for " +
                                               std::to_string(i) + " records");
    if (i == 0 || entries.size() != i)
        return;
    const verb_result plain = testdat_verb(c, "csv test.dat");
    c.expect(plain.status == 0 && plain.err.empty() && plain.out == csv,
             "testdat csv: status " + std::to_string(plain.status) + ", " + plain.err + plain.out.substr(0, 300));
    const verb_result with_time = testdat_verb(c, "csv --time test.dat");
    c.expect(with_time.status == 0 && with_time.err.empty() && with_time.out == timed,
             "testdat csv --time: status " + std::to_string(with_time.status) + ", " + with_time.err +
                 with_time.out.substr(0, 300));
    const verb_result summary = testdat_verb(c, "summary test.dat");
    const std::string numbered = "records    " + std::to_string(i) + ", numbered " + std::to_string(first) +
                                 " to " + std::to_string(last) + "\n";
    const std::string times = "first      " + local_time_text(entries.front().unix_ms) + "\nlast       " +
                              local_time_text(entries.back().unix_ms) + "\n";
    c.expect(summary.status == 0 && summary.err.empty() && summary.out.find(numbered) != std::string::npos &&
                 summary.out.find(times) != std::string::npos,
             "testdat summary: status " + std::to_string(summary.status) + ", " + summary.err + summary.out);
    const verb_result plot = testdat_verb(c, "plot test.dat run.png");
    c.expect(plot.status == 0 && plot.err.empty() && c.file("run.png").rfind("\x89PNG", 0) == 0,
             "testdat plot: status " + std::to_string(plot.status) + ", " + plot.err);
    const verb_result follow = testdat_verb(c, "follow test.dat");
    c.expect(follow.status == 0 && follow.out == timed &&
                 follow.err == "testdat: test.dat: no logger is writing it: its run has ended, and the records "
                               "in it are written\n",
             "testdat follow: status " + std::to_string(follow.status) + ", " + follow.err +
                 follow.out.substr(0, 300));
}

// How many times strace's trace says that process `pid` stopped by SIGSTOP.
int stops_in_trace(run_context& c, pid_t pid)
{
    int n = 0;
    for (const traced_call& t : read_trace(c.file("trace.txt")))
        n += t.pid == pid && t.text == "--- stopped by SIGSTOP ---";
    return n;
}

// What a row empties at one stop, and what the two files hold then.
struct emptying_stop {
    std::vector<std::string> files;  // emptied while it is stopped
    int records;                     // in test.dat as it stops
    int index_lines;                 // in test.dat.times, the header counted
};

struct emptying {
    const char* way;
    // The writes to test.dat and its index after which strace stops the
    // logger, as strace counts them, both files together: the index's
    // header is the first, record k the 2k-th and its entry the next,
    // and then one more for each header and each index written anew.
    const char* when;
    std::vector<emptying_stop> stops;
    long first;  // the log's first record at the end
};

// test.dat, its index or both emptied under a running logger at exact
// steps of its writes: strace stops it with SIGSTOP as a write returns,
// the files are emptied while it is stopped, and it goes on. Afterwards the
// index holds the entries of exactly the records the log holds, and every
// verb of testdat reads the run.
void emptied_at_a_step(run_context& c, const emptying& e)
{
    c.start("ASAN_OPTIONS=detect_leaks=0 strace -f -o trace.txt -P \"$PWD/test.dat\" -P \"$PWD/test.dat.times\" "
            "-e trace=write -e inject=write:signal=SIGSTOP:when=" + std::string(e.when) + " " +
            c.binary("sim-fast") + " 2> err.txt");
    const pid_t pid = program_pid(c, c.binary("sim-fast"));
    c.expect(pid > 0, "no program");
    int stop_no = 0;
    for (const emptying_stop& at : e.stops) {
        ++stop_no;
        if (!c.term.wait_until([&] { return stops_in_trace(c, pid) >= stop_no; }, 15000)) {
            c.expect(false, "it did not stop a " + std::to_string(stop_no) + ". time");
            return;
        }
        const std::string index = c.file("test.dat.times");
        const int lines = static_cast<int>(std::count(index.begin(), index.end(), '\n'));
        c.expect(c.records() == at.records && lines == at.index_lines,
                 "stopped with " + std::to_string(c.records()) + " records and " + std::to_string(lines) +
                     " lines of the index, not " + std::to_string(at.records) + " and " +
                     std::to_string(at.index_lines));
        for (const std::string& f : at.files)
            c.expect(truncate(c.path(f).c_str(), 0) == 0, "cannot empty " + f);
        kill(pid, SIGCONT);
    }
    c.expect(c.records_reach(8, 10000), "logging did not go on");
    c.term.send("q");
    c.any_first = true;
    c.finish(0, 8);
    const log_report r = check_sim_log(c.file("test.dat"), logger_named(c.prog_), true);
    c.expect(r.first == e.first, "it starts at record " + std::to_string(r.first) + ", not " +
                                     std::to_string(e.first));
    c.result.log += " from " + std::to_string(r.first);
    testdat_reads_the_run(c);
}

// A signal that ends a run sent exactly between a record and its entry:
// strace sends it as the logger's third write to test.dat starts, and it
// comes once that write is done, before the entry's. The run ends by it
// once the entry is written: at record 3, with its entry.
void signal_between_record_and_entry(run_context& c, int sig)
{
    c.start("sh -c 'ASAN_OPTIONS=detect_leaks=0 strace -f -o trace.txt -P \"$PWD/test.dat\" -e trace=write "
            "-e inject=write:signal=SIG" + std::string(sigabbrev_np(sig)) + ":when=3 " + c.binary("sim-fast") +
            " 2> err.txt; s=$?; stty -g > left.stty; exit $s'");
    c.finish(128 + sig, 3);
    c.expect(c.file("left.stty") == c.file("before.stty"), "the program left the settings changed");
    c.expect(c.records() == 3, "it did not end at record 3: " + std::to_string(c.records()) + " records");
    // Its third write to test.dat, and then at once the signal, in the
    // thread that writes (the first that the trace shows).
    const std::vector<traced_call> calls = read_trace(c.file("trace.txt"));
    const pid_t writer = calls.empty() ? 0 : calls.front().pid;
    int writes = 0;
    std::string after_third = "nothing";
    for (const traced_call& t : calls) {
        if (t.pid != writer)
            continue;
        if (writes == 3) {
            after_third = t.text;
            break;
        }
        writes += t.name == "write";
    }
    const std::string delivered = "--- SIG" + std::string(sigabbrev_np(sig)) + " ";
    c.expect(after_third.rfind(delivered, 0) == 0, "the signal did not come right after record 3's write: " +
                                                     after_third);
}

struct injected_row {
    const char* way;
    injection in;
    run_end end;
    const char* options = " --keep-runs 0";  // as run_plan's
};

// Each call that the loggers make to test.dat and the terminal and that can
// fail while they run, failed at each of its uses in turn: the program's
// fstat is newfstatat, and its clock (clock_gettime) goes through the vDSO,
// no system call that strace could fail.
const injected_row INJECTED[] = {
    {"openat fails (EACCES), each use; then a key", {"openat", "EACCES", "", 4}, run_end::key},
    {"openat fails (EACCES), each use; then SIGTERM", {"openat", "EACCES", "", 4}, run_end::sigterm},
    {"fstat fails (EIO), each use; then a key", {"newfstatat", "EIO", "", 8}, run_end::key},
    {"fstat fails (EIO), each use; then SIGTERM", {"newfstatat", "EIO", "", 8}, run_end::sigterm},
    {"flock fails (ENOLCK: no locks there); then a key", {"flock", "ENOLCK", "", 2}, run_end::key},
    {"flock fails (EINTR); then SIGTERM", {"flock", "EINTR", "", 2}, run_end::sigterm},
    {"lseek fails (EIO), each use; then a key", {"lseek", "EIO", "", 4}, run_end::key},
    {"ftruncate fails (EIO), each use; then a key", {"ftruncate", "EIO", "", 2}, run_end::key},
    {"ftruncate fails (EIO), each use; then SIGTERM", {"ftruncate", "EIO", "", 2}, run_end::sigterm},
    {"write fails (EIO), each use; then a key", {"write", "EIO", "", 8}, run_end::key},
    {"write fails (EIO), each use; then SIGTERM", {"write", "EIO", "", 8}, run_end::sigterm},
    {"write to test.dat fails (ENOSPC), each use; then a key", {"write", "ENOSPC", "test.dat", 3},
     run_end::key},
    {"write to test.dat fails (EINTR), each use; then SIGTERM", {"write", "EINTR", "test.dat", 3},
     run_end::sigterm},
    {"fdatasync fails (EIO), each use; then a key", {"fdatasync", "EIO", "", 2}, run_end::key},
    {"fdatasync fails (EIO), each use; then SIGTERM", {"fdatasync", "EIO", "", 2}, run_end::sigterm},
    {"sync_file_range fails (EIO), each use; then a key", {"sync_file_range", "EIO", "", 2}, run_end::key},
    {"tcsetattr fails (EIO), each use; then a key", {"ioctl", "EIO", "TCSETS", 4}, run_end::key},
    {"tcsetattr fails (EIO), each use; then SIGTERM", {"ioctl", "EIO", "TCSETS", 4}, run_end::sigterm},
    {"keeping the last run: rename fails (EIO), each use; then a key", {"renameat2", "EIO", "", 2},
     run_end::key, ""},
    {"keeping the last run: fsync of the directory fails (EIO); then a key", {"fsync", "EIO", "", 1},
     run_end::key, ""},
    {"keeping the last run: openat fails (EACCES), each use; then a key", {"openat", "EACCES", "", 5},
     run_end::key, ""},
};

constexpr int FLOOD = 10000;

struct row {
    const char* way;
    const char* prog;
    std::function<void(run_context&)> run;
    int rows = 25;
    int cols = 80;
};

const emptying EMPTYINGS[] = {
    {"test.dat emptied between a record and its entry", "6", {{{"test.dat"}, 3, 3}}, 4},
    {"test.dat emptied between an entry and the next record", "7", {{{"test.dat"}, 3, 4}}, 4},
    {"test.dat, then its index 2 records later (copytruncate)", "6..11+5",
     {{{"test.dat"}, 3, 3}, {{"test.dat.times"}, 2, 2}}, 4},
    {"test.dat.times emptied alone", "7", {{{"test.dat.times"}, 3, 4}}, 1},
    {"test.dat.times and test.dat emptied at once", "6", {{{"test.dat.times", "test.dat"}, 3, 3}}, 4},
};

// The rows below, and then the emptyings at exact steps.
std::vector<row> with_emptyings(std::vector<row> rows)
{
    for (const emptying& e : EMPTYINGS)
        rows.push_back({e.way, "octalog", [&e](run_context& c) { emptied_at_a_step(c, e); }});
    return rows;
}

// The rows below, and then the family of failed system calls.
std::vector<row> with_failed_calls(std::vector<row> rows)
{
    for (const injected_row& r : INJECTED)
        rows.push_back({r.way, "octalog", [&r](run_context& c) { fails_each_use(c, r.in, r.end, r.options); }});
    rows.push_back({"flushes fail (EIO) in the flushing thread, 1st and 2nd", "octalog", flushes_fail});
    return rows;
}

const std::vector<row> ROWS = with_failed_calls(with_emptyings({
    {"a key", "octalog", [](run_context& c) { key_ends_run(c, "q", "q"); }},
    {"the Up arrow: taken, so the shell recalls no command", "quadlog",
     [](run_context& c) { key_ends_run(c, "\x1b[A", ""); }},
    {"Ctrl-D: taken, so the shell does not end", "unilog", [](run_context& c) { key_ends_run(c, "\x04", ""); }},
    {"a plain key after Esc: Esc taken, the key left", "octalog",
     [](run_context& c) { key_ends_run(c, "\x1bOBz", "z"); }},
    {"a key", "chanscan",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.term.wait_until([&] { return c.term.row(3)[5] != ' '; }, 10000), "no lines");
         c.term.send("q");
         c.finish(0, 0);
         c.expect(c.file("key") == "q", "the key was not left for the shell");
     }},
    {"Ctrl-C", "octalog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.counted(3), "the counter did not reach 3");
         const long shown = shown_count(c.term);
         c.term.send("\x03");
         c.finish(130, static_cast<int>(shown));
     }},
    {"SIGTERM", "quadlog", [](run_context& c) { ended_by_signal(c, SIGTERM, 143); }},
    {"SIGQUIT", "unilog", [](run_context& c) { ended_by_signal(c, SIGQUIT, 131, "ulimit -c 0; "); }},
    {"a crash (SIGSEGV)", "octalog",
     [](run_context& c) {
         c.last_entry_may_lack = true;
         ended_by_signal(c, SIGSEGV, 139, "ulimit -c 0; ");
     }},
    {"terminal closed (SIGHUP)", "octalog",
     [](run_context& c) {
         c.start("trap : HUP\n" + c.binary());  // the shell stays to note the status
         c.expect(c.counted(3), "the counter did not reach 3");
         const long shown = shown_count(c.term);
         c.term.hang_up();
         // SIGHUP ends it (129), or it sees the hangup first as the end of
         // its input, like a key (0).
         c.finish(129, static_cast<int>(shown), true, 0);
     }},
    {"Ctrl-Z during a frame, fg after 6 s", "octalog",
     [](run_context& c) {
         c.start(c.binary() +
                 " 2> err.txt\necho $? > stopped.rc\nstty -g > stopped.stty\nsleep 6\n: > resuming\nfg");
         c.expect(c.counted(3), "the counter did not reach 3");
         c.term.send("\x1a");
         c.expect(c.wait_file("stopped.stty", 5000), "the program did not stop");
         c.expect(c.file("stopped.rc") == "148\n", "not stopped by Ctrl-Z");
         c.expect(c.file("stopped.stty") == c.file("before.stty"),
                  "the terminal was not usable while stopped");
         const int at_stop = c.records();
         c.expect(c.wait_file("resuming", 10000), "the shell did not resume the program");
         const auto resumed = std::chrono::steady_clock::now();
         // The frame in progress is long past its deadline: it ends at once.
         c.expect(c.records_reach(at_stop + 2, 10000), "no records after resuming");
         const auto took = std::chrono::steady_clock::now() - resumed;
         c.expect(took < std::chrono::seconds(2), "the frame in progress did not end at once");
         const int after = c.records();
         c.expect(c.records_reach(after + 3, 5000), "logging did not go on");
         // The shell's lines of the stop and the fg are gone: the panel is drawn anew.
         c.expect(c.term.wait_until([&] { return !c.screen_has("Stopped") && shown_count(c.term) > after; },
                                    5000),
                  "the shell's lines stayed on the panel");
         c.term.send("q");
         c.finish(0, after + 3);
         const hold_note h = check_run_note(c);
         c.expect(h.count >= 1 && h.seconds >= 5.9, "the stop is not told: " + c.file("err.txt"));
     }},
    {"standard input closed: no keyboard", "octalog",
     [](run_context& c) { runs_without_a_keyboard(c, c.binary() + " <&-"); }},
    {"standard input the null device (cron, a service)", "quadlog",
     [](run_context& c) { runs_without_a_keyboard(c, c.binary() + " < /dev/null"); }},
    {"nohup, standard output to a file", "octalog",
     [](run_context& c) {
         runs_without_a_keyboard(c, "nohup " + c.binary() + " > out.txt 2> err.txt");
         one_line_per_frame(c);
     }},
    {"standard input an empty file: no keyboard", "octalog",
     [](run_context& c) {
         std::ofstream(c.path("empty"));
         runs_without_a_keyboard(c, c.binary() + " < empty");
     }},
    {"standard input a pipe at its end (true |, as cron gives)", "unilog",
     [](run_context& c) { runs_without_a_keyboard(c, "true | " + c.binary()); }},
    {"standard input a pipe that closes later without a byte", "quadlog",
     [](run_context& c) {
         c.start("{ until [ -e close ]; do sleep 0.05; done; : > closed; } | " + c.binary());
         c.expect(c.records_reach(2, 10000), "it did not log");
         std::ofstream(c.path("close"));
         c.expect(c.wait_file("closed", 5000), "the pipe did not close");
         const int at = c.records();
         c.expect(c.records_reach(at + 4, 5000), "the end of the input ended it");
         signal_job(c, SIGTERM);
         c.finish(143, at + 4);
     }},
    {"standard input a pipe that gives a byte later: a key", "octalog",
     [](run_context& c) {
         c.start("{ until [ -e go ]; do sleep 0.05; done; printf q; } | " + c.binary());
         c.expect(c.records_reach(2, 10000), "it did not log");
         std::ofstream(c.path("go"));
         c.finish(0, 2);
     }},
    {"standard input a pipe with nothing in it", "octalog",
     [](run_context& c) {
         c.start("sleep 60 | " + c.binary());
         c.expect(c.counted(3), "the counter did not reach 3");
         const long shown = shown_count(c.term);
         signal_job(c, SIGTERM);
         c.finish(143, static_cast<int>(shown));
     }},
    {"standard output to a file", "octalog",
     [](run_context& c) {
         c.start(c.binary() + " > out.txt");
         c.expect(c.records_reach(3, 10000), "no records");
         c.term.send("q");
         c.finish(0, 3);
         one_line_per_frame(c);
         c.expect(c.file("out.txt").find("   Ch0       Ch1    ") != std::string::npos, "no headings");
     }},
    {"standard output to a file", "chanscan",
     [](run_context& c) {
         c.start(c.binary() + " > out.txt");
         c.expect(c.term.wait_until([&] { return c.file("out.txt").size() >= 3 * 66; }, 10000),
                  "no lines");
         c.term.send("q");
         c.finish(0, 0);
         const std::string out = c.file("out.txt");
         c.expect(out.find('\x1b') == std::string::npos, "control sequences in the output");
         bool crlf = !out.empty() && out.size() % 66 == 0;
         for (std::size_t i = 64; crlf && i < out.size(); i += 66)
             crlf = out.compare(i, 2, "\r\n") == 0;
         c.expect(crlf, "lines do not end in CR LF");
         const log_report r = check_sim_lines(out);
         c.expect(r.whole, r.problem);
         c.result.log = std::to_string(r.records) + (r.whole ? " lines right" : " lines WRONG");
     }},
    {"terminal of 40x10", "octalog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.records_reach(3, 10000), "no records");
         c.expect(c.term.wait_until(
                      [&] { return c.term.row(1) == "The panel needs an 80x25 terminal" + std::string(7, ' '); },
                      5000),
                  "no size note");
         c.term.send("q");
         c.finish(0, 3);
     },
     10, 40},
    {"terminal of 20x5: a note, no panel fragments", "octalog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.records_reach(4, 10000), "no records");
         std::string alone = "Needs 80x25         |\n";
         for (int y = 2; y <= 5; ++y)
             alone += std::string(20, ' ') + "|\n";
         c.expect(c.term.wait_until([&] { return c.term.screen_text() == alone; }, 5000),
                  "the screen is not the size note alone");
         c.term.send("q");
         c.finish(0, 4);
     },
     5, 20},
    {"terminal shrunk to 60x20, then back to 80x25", "quadlog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.counted(2), "the counter did not reach 2");
         c.term.resize(20, 60);
         c.expect(c.term.wait_until([&] { return c.term.row(1).rfind("The panel needs", 0) == 0; },
                                    5000),
                  "no size note after the shrink");
         const int at = c.records();
         c.expect(c.records_reach(at + 3, 10000), "logging stopped after the resize");
         c.term.resize(25, 80);
         c.expect(c.term.wait_until(
                      [&] {
                          return shown_count(c.term) > at &&
                                 c.term.row(10).rfind("     Ch0       Ch1       Ch2       Ch3", 0) == 0;
                      },
                      5000),
                  "the counter and the headings are not back");
         c.expect(c.term.row(1).find("The panel") == std::string::npos, "the note stayed");
         c.term.send("q");
         c.finish(0, at + 3);
     }},
    {"Ctrl-S (a key, not flow control), taken from the shell", "octalog",
     [](run_context& c) { key_ends_run(c, "\x13", ""); }},
    {"terminal output stopped 3 s, then SIGTERM", "octalog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.counted(2), "the counter did not reach 2");
         const int at = c.records();
         c.term.stop_output(true);
         // Records go on while nothing reaches the screen.
         c.expect(c.records_reach(at + 8, 4000), "records stopped with the screen");
         const pid_t pid = foreground_job(c);
         signal_job(c, SIGTERM);
         c.expect(pid > 0 && ended_within(pid, 1000), "SIGTERM did not end it within a second");
         c.term.stop_output(false);
         c.finish(143, at + 8);
     }},
    {"standard output a full pipe nobody reads", "octalog",
     [](run_context& c) {
         const int fifo = full_fifo(c.path("out.fifo"));
         c.expect(fifo >= 0, "cannot make the pipe");
         c.start(c.binary() + " > out.fifo");
         c.expect(c.records_reach(8, 5000), "records stopped with the pipe full");
         c.term.send("q");
         c.finish(0, 8);
         close(fifo);
     }},
    {"standard output a pipe that closes (| head -2)", "chanscan",
     [](run_context& c) {
         c.start(c.binary() +
                 " | { head -2 > head.out; date +%s%N > head.end; }; s=${PIPESTATUS[0]}; "
                 "date +%s%N > pipe.end; (exit $s)");
         c.finish(141, 0);  // the status of a closed pipe
         const std::string head = c.file("head.out");
         c.expect(std::count(head.begin(), head.end(), '\n') == 2, "head did not get two lines");
         const double gap =
             (std::stod(c.file("pipe.end")) - std::stod(c.file("head.end"))) / 1e9;
         c.expect(gap < 1.0, "chanscan ran on " + std::to_string(gap) + " s after head ended");
     }},
    {"a second logger in the same directory", "quadlog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.counted(3), "the counter did not reach 3");
         // A key waiting on its input: were it let in, that would end it.
         const std::string second = "cd '" + c.dir + "' && printf q > key.in && '" +
                                    program("octalog-sim") +
                                    "' < key.in > second.out 2> second.err; echo $? > second.rc";
         c.expect(std::system(second.c_str()) == 0, "the second logger did not run");
         c.expect(c.file("second.rc") == "1\n", "the second logger did not exit 1");
         const std::string err = c.file("second.err");
         c.expect(std::count(err.begin(), err.end(), '\n') == 1 &&
                      err.find("test.dat is in use by another logger (quadlog-sim, process ") !=
                          std::string::npos,
                  "no one-line message naming the first logger: " + err);
         const long shown = shown_count(c.term);
         c.expect(c.counted(shown + 2), "the first logger did not go on");
         c.term.send("q");
         c.finish(0, static_cast<int>(shown) + 2);  // its records 1..n, whole
     }},
    {"test.dat a link to /dev/null, in two directories", "quadlog",
     [](run_context& c) {
         // A device is nobody's to lock: the second logger runs as well.
         c.expect(symlink("/dev/null", c.path("test.dat").c_str()) == 0, "cannot make the link");
         c.start(c.binary());
         c.expect(c.counted(2), "the counter did not reach 2");
         const std::string other = c.path("other");
         mkdir(other.c_str(), 0755);
         // A key waiting on its input ends it at once.
         const std::string second = "cd '" + other + "' && ln -s /dev/null test.dat && printf q > "
                                    "key.in && '" + program("octalog-sim") +
                                    "' < key.in > /dev/null 2> err; echo $? > rc";
         c.expect(std::system(second.c_str()) == 0 && c.file("other/rc") == "0\n",
                  "the second logger was refused: " + c.file("other/err"));
         c.term.send("q");
         c.finish(0, run_context::NO_LOG_CHECK);
         c.result.log = "none (a device)";
     }},
    {"test.dat a named pipe without a reader", "unilog",
     [](run_context& c) {
         mkfifo(c.path("test.dat").c_str(), 0644);
         c.start("s=$(date +%s%N); " + c.binary() +
                 "; r=$?; echo $(( ($(date +%s%N) - s) / 1000000 )) > ms; (exit $r)");
         c.finish(1, run_context::NO_LOG_CHECK);
         c.result.log = "none (a FIFO)";
         c.expect(std::stol("0" + c.file("ms")) < 1000, "it took " + c.file("ms") + " ms");
         c.expect(c.screen_shows("test.dat is a named pipe that no program is reading"),
                  "no message");
     }},
    {"test.dat a named pipe that a program reads", "octalog",
     [](run_context& c) {
         mkfifo(c.path("test.dat").c_str(), 0644);
         const int reader = open(c.path("test.dat").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         std::string got;
         const auto drain = [&] {
             char buf[4096];
             for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
                 got.append(buf, static_cast<std::size_t>(n));
         };
         c.start(c.binary());
         c.expect(c.term.wait_until([&] { drain(); return shown_count(c.term) >= 3; }, 10000),
                  "the counter did not reach 3");
         c.term.send("q");
         c.finish(0, run_context::NO_LOG_CHECK);
         drain();
         close(reader);
         const log_report r = check_sim_log(got, logger_named("octalog"));
         c.result.log = std::to_string(r.records) + (r.whole ? " whole, read" : " BROKEN");
         c.expect(r.whole && r.records >= 4, "the reader did not get whole records: " + r.problem);
     }},
    {"started with &, then fg", "unilog",
     [](run_context& c) {
         c.start(c.binary() + " &\nsleep 1\n: > resuming\nfg");
         const pid_t pid = program_pid(c, c.binary());
         c.expect(c.term.wait_until([&] { return shown_count(c.term) >= 2; }, 10000),
                  "the counter did not reach 2");
         single_key_ends(c, pid);
     }},
    {"Ctrl-Z, bg, then fg", "quadlog",
     [](run_context& c) { stopped_then_fg(c, "bg\nsleep 1", [&] { c.term.send("\x1a"); }); }},
    {"SIGSTOP from elsewhere, then fg", "octalog",
     [](run_context& c) { stopped_then_fg(c, "sleep 1", [&] { signal_job(c, SIGSTOP); }); }},
    {"SIGUSR1", "quadlog", [](run_context& c) { ended_by_signal(c, SIGUSR1, 138); }},
    {"SIGALRM", "unilog", [](run_context& c) { ended_by_signal(c, SIGALRM, 142); }},
    {"CPU time limit (SIGXCPU), reached by --busy-poll", "octalog",
     [](run_context& c) {
         // A reader that waits would take minutes to spend its second.
         c.start("sh -c 'ulimit -S -t 1; ulimit -c 0; " + c.binary() +
                 " --busy-poll; s=$?; stty -g > left.stty; exit $s'");
         c.finish(152, 2);
         c.expect(c.file("left.stty") == c.file("before.stty"),
                  "the program left the settings changed");
     }},
    {"SIGKILL between a record and its entry in the index", "octalog",
     [](run_context& c) {
         // strace kills it as it starts its fourth write to the index (the
         // header, two entries, then record 3's): record 3 is there, its
         // entry is not. testdat reads both and says so.
         c.last_entry_may_lack = true;
         c.start("ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -P \"$PWD/test.dat.times\" -e trace=write "
                 "-e inject=write:signal=SIGKILL:when=4 " + c.binary("sim-fast") + " 2> err.txt; s=$?; " +
                 program("testdat") + " csv --time test.dat > csv.out 2> csv.err; echo $? > csv.rc; (exit $s)");
         c.finish(137, 3);
         const std::string index = c.file("test.dat.times");
         c.expect(std::count(index.begin(), index.end(), '\n') == 3,
                  "not the header and two entries: " + index);
         c.expect(c.file("csv.rc") == "0\n", "testdat csv --time failed: " + c.file("csv.err"));
         c.expect(c.file("csv.err") == "testdat: test.dat.times ends 1 record before test.dat (a run cut "
                                       "off?): the last record has no time\n",
                  "testdat said: " + c.file("csv.err"));
         const std::string csv = c.file("csv.out");
         c.expect(csv.find("\r\n3,,") != std::string::npos, "record 3 is not there without its time: " + csv);
     }},
    {"SIGTERM between a record and its entry in the index", "octalog",
     [](run_context& c) { signal_between_record_and_entry(c, SIGTERM); }},
    {"SIGHUP between a record and its entry in the index", "octalog",
     [](run_context& c) { signal_between_record_and_entry(c, SIGHUP); }},
    {"SIGTERM right after each of the first 20 ioctls", "octalog",
     [](run_context& c) {
         // strace delivers the signal as the call returns: also between
         // setting key mode and noting that it is set.
         c.start("for n in $(seq 20); do ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null "
                 "-e trace=ioctl -e inject=ioctl:signal=SIGTERM:when=$n " +
                 c.binary("sim-fast") +
                 "; echo \"$n $?\" >> statuses; stty -g > after.$n; done; (exit 143)");
         c.finish(143, run_context::NO_LOG_CHECK);
         const std::string statuses = c.file("statuses");
         c.expect(std::count(statuses.begin(), statuses.end(), '\n') == 20, "not 20 runs");
         int changed = 0;
         for (int n = 1; n <= 20; ++n)
             changed += c.file("after." + std::to_string(n)) != c.file("before.stty");
         c.expect(changed == 0, std::to_string(changed) + " runs left the settings changed");
         c.result.log = "-";
     }},
    {"a flood of Ctrl-Z and fg (SIGTSTP, SIGCONT x10000)", "chanscan",
     [](run_context& c) {
         // Through a pipe, whose writes are quick: the program spends more
         // of its time filling its buffer, where the old race was.
         c.start("( " + c.binary("sim-fast") + " <&0 | cat > out.txt; exit ${PIPESTATUS[0]} )");
         const pid_t pid = program_pid(c, c.binary("sim-fast"));
         c.expect(pid > 0, "no program");
         c.term.pump(300);
         for (int i = 0; i < FLOOD && pid > 0; ++i) {
             kill(pid, SIGTSTP);
             for (int w = 0; w < 1000 && process_state(pid) != 'T'; ++w)
                 std::this_thread::sleep_for(std::chrono::microseconds(50));
             kill(pid, SIGCONT);
             std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
         c.term.pump(300);
         c.term.send("q");
         c.finish(0, 0);
         std::size_t lines = 0;
         const bool whole = lines_whole(c.path("out.txt"), 64, &lines);
         c.expect(whole, "lines lost their line end or ran together");
         c.result.log = std::to_string(lines) + (whole ? " lines whole" : " lines BROKEN");
     }},
    {"summer time starts inside a frame", "octalog",
     [](run_context& c) {
         // A silent board: every frame runs to its deadline of 5 s. The
         // change falls inside the second frame.
         c.start("TZ='" + tz_changing_in(7) + "' " + c.binary("sim-silent"));
         std::vector<double> at;
         const auto t0 = std::chrono::steady_clock::now();
         c.expect(c.term.wait_until(
                      [&] {
                          if (c.records() > static_cast<int>(at.size()))
                              at.push_back(seconds_since(t0));
                          return at.size() >= 3;
                      },
                      20000),
                  "fewer than 3 records");
         for (std::size_t i = 1; i < at.size(); ++i)
             c.expect(at[i] - at[i - 1] > 4.5,
                      "frame " + std::to_string(i + 1) + " took " + std::to_string(at[i] - at[i - 1]) +
                          " s, not 5");
         signal_job(c, SIGTERM);
         c.finish(143, 3);
     }},
    {"frozen 0.5 s inside a frame, 3 times (ptrace, no SIGCONT)", "octalog",
     [](run_context& c) { three_freezes_inside_frames(c, ptrace_freeze); }},
    {"frozen 0.5 s inside a frame, 3 times (cgroup freezer)", "quadlog",
     [](run_context& c) {
         cgroup group(cgroup::freezer);
         if (group.path.empty()) {
             c.result.not_here = "no cgroup freezer to use";
             return;
         }
         three_freezes_inside_frames(
             c,
             [&](pid_t, int ms) {
                 const bool frozen = group.freeze();
                 std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                 group.thaw();
                 return frozen;
             },
             [&](pid_t pid) { c.expect(group.add(pid), "cannot put the logger in the group"); });
     }},
    {"held 20 to 700 ms inside frames, 24 times (ptrace)", "octalog",
     [](run_context& c) {
         // Shorter than the threshold, about it, in the board's quiet time
         // and past its next frame: records may be cut, never wrong.
         c.start(c.binary() + " 2> err.txt");
         const pid_t pid = program_pid(c, c.binary());
         c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
         constexpr int HOLDS[] = {20, 150, 190, 210, 230, 245, 260, 700};
         frame_grid grid(c, false);
         for (int i = 0; i < 24 && pid > 0; ++i)
             hold_inside_next_frame(c, grid, [&] { return ptrace_freeze(pid, HOLDS[i % 8]); });
         goes_on_then_tells_the_hold_ups(c);
     }},
    {"a CPU quota of 20 % in 1 s periods, --busy-poll (cgroup)", "octalog",
     [](run_context& c) { logs_under_a_quota(c, 0.2, 1000000); }},
    {"SIGSTOP 4.5 s between frames: no record of the stop", "unilog",
     [](run_context& c) { held_between_frames(c, 1, [](pid_t pid) { return stop_for(pid, 4500); }); }},
    {"SIGSTOP 3 s, then SIGCONT and SIGTERM at once: the stop is told", "octalog",
     [](run_context& c) { stopped_then_ended(c, "sim", 3); }},
    {"SIGSTOP 3 s, then SIGCONT and SIGHUP at once: the stop is told", "unilog",
     [](run_context& c) { stopped_then_ended(c, "sim", 3, SIGHUP); }},
    {"SIGSTOP 3 s in the first frame of a silent board, then SIGCONT and SIGTERM", "quadlog",
     [](run_context& c) { stopped_then_ended(c, "sim-silent", 0); }},
    {"a board without pauses, SIGSTOP 0.3 s 12 times: no frame lost", "octalog",
     [](run_context& c) {
         // Such a board logs as fast as the machine runs: the row lets it
         // run only until a record shows it did, each time (test.dat's
         // size, not its records, is watched), so that what it leaves is
         // bounded by how soon the row sees that, not by the machine.
         c.start(under_sh(c.binary("sim-fast") + " 2> err.txt"));
         const pid_t pid = program_pid(c, c.binary("sim-fast"));
         std::chrono::steady_clock::time_point written;
         c.expect(pid > 0 && next_record_written(c, &written), "it did not log");
         for (int i = 0; i < 12 && pid > 0; ++i) {
             c.expect(stop_for(pid, 300), "cannot stop it");
             // Logging again, so that the next stop is a hold-up of its own:
             // the first record after the stop may have read the clock before
             // it, the second read it after.
             c.expect(next_record_written(c, &written) && next_record_written(c, &written), "it did not go on");
         }
         // The key goes in while it is stopped.
         c.expect(pid > 0 && kill(pid, SIGSTOP) == 0, "cannot stop it");
         c.term.send("q");
         if (pid > 0)
             kill(pid, SIGCONT);
         c.finish(0, 1);
         // Where the board never pauses, the reader drops what it reads
         // at the start to find where its frames start, and nothing else.
         const log_report r = check_sim_log(c.file("test.dat"), logger_named(c.prog_));
         c.expect(r.whole && frames_not_logged(r) <= 4,
                  "frames lost: " + std::to_string(frames_not_logged(r)) + " " + r.problem);
         const hold_note h = check_run_note(c, "sim-fast");
         c.expect(h.count >= 12 && h.unread == 0, "the stops are not told so: " + c.file("err.txt"));
     }},
    {"frozen 6 s between frames (ptrace), longer than its deadline", "octalog",
     [](run_context& c) { held_between_frames(c, 1, [](pid_t pid) { return ptrace_freeze(pid, 6000); }); }},
    {"SIGSTOP 20 to 150 ms inside frames, 12 times: no frame cut", "octalog",
     [](run_context& c) {
         // Shorter than a hold-up: the board cannot have moved on.
         c.start(under_sh(c.binary("sim-slow") + " 2> err.txt"));
         const pid_t pid = program_pid(c, c.binary("sim-slow"));
         c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
         constexpr int STOPS[] = {20, 60, 100, 150};
         frame_grid grid(c, true);
         for (int i = 0; i < 12 && pid > 0; ++i)
             hold_inside_next_frame(c, grid, [&] { return stop_for(pid, STOPS[i % 4]); });
         const hold_note h = goes_on_then_tells_the_hold_ups(c, "sim-slow");
         const std::size_t cut = cut_so_far(c).size();
         c.expect(static_cast<long>(cut) <= h.count,
                  std::to_string(cut) + " frames cut by " + std::to_string(h.count) + " hold-ups");
     }},
    {"frozen 0.52 s into the next frame, then 40 ms, 5 times (ptrace)", "octalog",
     [](run_context& c) {
         // The second freeze falls while what is left of the frame is
         // dropped, between two of its bytes.
         c.start(c.binary("sim-slow") + " 2> err.txt");
         const pid_t pid = program_pid(c, c.binary("sim-slow"));
         c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
         frame_grid grid(c, true);
         for (int i = 0; i < 5 && pid > 0; ++i)
             hold_inside_next_frame(c, grid, [&] {
                 const bool first = ptrace_freeze(pid, 520);
                 std::this_thread::sleep_for(std::chrono::milliseconds(6 + 5 * i));
                 return ptrace_freeze(pid, 40) && first;
             });
         goes_on_then_tells_the_hold_ups(c, "sim-slow");
     }},
    {"thawed just before the next frame starts, 15 times (ptrace)", "quadlog",
     [](run_context& c) {
         // Frozen from before a frame until a moment before the next one:
         // the first frame's bytes wait, all of them, as the next begins.
         c.start(c.binary() + " 2> err.txt");
         const pid_t pid = program_pid(c, c.binary());
         c.expect(pid > 0 && c.counted(2), "the counter did not reach 2");
         frame_grid grid(c, false);
         constexpr int BEFORE_US[] = {20, 60, 150, 400, 1000};
         for (int i = 0; i < 15 && pid > 0; ++i) {
             for (int seen = 0; seen < (grid.known() ? 1 : 4); ++seen) {
                 std::chrono::steady_clock::time_point written;
                 if (next_record_written(c, &written))
                     grid.record_seen(written);
             }
             const auto next = grid.next_start(std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(20));
             std::this_thread::sleep_until(next - std::chrono::milliseconds(10));
             ptrace_freeze_until(pid, next + grid.period() - std::chrono::microseconds(BEFORE_US[i % 5]));
         }
         goes_on_then_tells_the_hold_ups(c);
     }},
    {"a CPU quota of 10 % in 0.5 s periods, --busy-poll (cgroup)", "octalog",
     [](run_context& c) { logs_under_a_quota(c, 0.1, 500000); }},
    {"a busy neighbour on its processor, the reader waiting", "octalog",
     [](run_context& c) { beside_a_busy_neighbour(c, ""); }},
    {"nice 19, a busy neighbour on its processor", "quadlog",
     [](run_context& c) { beside_a_busy_neighbour(c, "nice -n 19 "); }},
    {"nice 19, a busy neighbour on its processor", "chanscan",
     [](run_context& c) {
         const int cpu = first_processor();
         busy_neighbour loop(c, cpu);
         c.start("nice -n 19 taskset -c " + std::to_string(cpu) + " " + c.binary() + " > out.txt 2> err.txt");
         c.expect(c.term.wait_until([&] { return c.file("out.txt").size() >= 12 * 66; }, 20000),
                  "fewer than 12 lines");
         c.term.send("q");
         c.finish(0, 0);
         const log_report r = check_sim_lines(c.file("out.txt"));
         c.result.log = std::to_string(r.records) + (r.whole ? " lines right" : " lines WRONG");
         c.expect(r.whole, r.problem);
     }},
    {"a CPU quota of 5 % in 0.1 s periods: never held to it", "unilog",
     [](run_context& c) { under_a_small_quota(c, false); }},
    {"a CPU quota of 5 % in 0.1 s periods, --busy-poll: held to it", "unilog",
     [](run_context& c) { under_a_small_quota(c, true); }},
    {"in the background, a line typed for the shell is not its key", "octalog",
     [](run_context& c) {
         c.start(c.binary() + " > out.txt 2> err.txt &\n: > started\n"
                 "until [ -e go ]; do sleep 0.05; done\n"
                 "IFS= read -r line; printf %s \"$line\" > typed\nkill %1; wait %1");
         c.expect(c.wait_file("started", 5000) && c.records_reach(3, 10000), "it did not log");
         // The shell is busy with its loop: the line waits on the terminal.
         c.term.send("ls\r");
         const int at = c.records();
         c.expect(c.records_reach(at + 4, 5000), "the line typed for the shell ended it");
         std::ofstream(c.path("go"));
         c.finish(143, at + 4);
         c.expect(c.file("typed") == "ls", "the shell did not get its line: " + c.file("typed"));
     }},
    {"--help, --version, a stray argument: test.dat kept", "octalog",
     [](run_context& c) {
         const std::string old = "     1   0.50 \r\n     2   0.62 \r\n";
         std::ofstream(c.path("test.dat"), std::ios::binary) << old;
         const std::string b = c.binary();
         c.start(b + " --help; echo $? > help.rc; " + b + " --version > version.out; echo $? > "
                 "version.rc; " + b + " now");
         c.finish(2, run_context::NO_LOG_CHECK);
         c.expect(c.file("help.rc") == "0\n" && c.file("version.rc") == "0\n",
                  "--help or --version did not succeed");
         c.expect(c.file("version.out").rfind("octalog-sim (channel-board) ", 0) == 0,
                  "no version: " + c.file("version.out"));
         c.expect(c.screen_shows("Usage: octalog-sim [-C DIR] [--keep-runs N] [--describe FILE]"), "no usage");
         c.expect(c.screen_shows("octalog-sim: unexpected argument 'now' (see octalog-sim --help); "
                                 "nothing was started, test.dat is as it was"),
                  "no message for the stray argument");
         c.expect(c.file("test.dat") == old, "test.dat was touched");
         const std::string& raw = c.term.raw_output();
         c.expect(raw.find("\x1b[2J") == std::string::npos && raw.find("\x1b]0;") == std::string::npos,
                  "the screen was cleared or the title set");
         c.result.log = "kept as it was";
     }},
    {"test.dat removed (rm)", "octalog",
     [](run_context& c) { removed_while_logging(c, false); }},
    {"test.dat's directory removed (rm -rf)", "quadlog",
     [](run_context& c) { removed_while_logging(c, true); }},
    {"test.dat emptied (: > test.dat, copytruncate)", "octalog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.counted(4), "the counter did not reach 4");
         const int before = c.records();
         c.expect(truncate(c.path("test.dat").c_str(), 0) == 0, "cannot empty test.dat");
         c.expect(c.records_reach(4, 5000), "logging did not go on");
         c.term.send("q");
         c.any_first = true;
         c.finish(0, 4);
         const std::string log = c.file("test.dat");
         c.expect(log.find('\0') == std::string::npos, "NUL bytes in test.dat");
         const log_report r = check_sim_log(log, logger_named(c.prog_), true);
         c.expect(r.first > before, "it starts at record " + std::to_string(r.first) +
                                        ", emptied after record " + std::to_string(before));
         c.result.log += " from " + std::to_string(r.first);
         testdat_reads_the_run(c);
     }},
    {"test.dat locked read-only by a process with an escape name", "quadlog",
     [](run_context& c) {
         const std::string old = "old\r\n";
         std::ofstream(c.path("test.dat"), std::ios::binary) << old;
         int ready[2];
         int hold[2];
         c.expect(pipe2(ready, O_CLOEXEC) == 0 && pipe2(hold, O_CLOEXEC) == 0, "no pipes");
         const std::string file = c.path("test.dat");
         const pid_t holder = fork();
         if (holder == 0) {
             // Only async-signal-safe calls here, as in any child of a process
             // that may have threads; and of the row's descriptors, only the
             // two pipes stay open.
             for (int fd = 3; fd < 4096; ++fd)
                 if (fd != ready[1] && fd != hold[0])
                     close(fd);
             prctl(PR_SET_NAME, "\x1b]0;owned\x07\x1b[2J", 0, 0, 0);
             const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
             const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
             if (write(ready[1], &ok, 1) != 1)
                 _exit(1);
             char b;
             while (read(hold[0], &b, 1) > 0) {
             }
             _exit(0);
         }
         close(ready[1]);
         close(hold[0]);
         char ok = 'n';
         c.expect(holder > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y', "the holder has no lock");
         c.start(c.binary());
         c.finish(1, run_context::NO_LOG_CHECK);
         c.expect(c.screen_shows("test.dat is in use by another logger (?]0;owned??[2J, process " +
                                 std::to_string(holder) + ", user "),
                  "no message naming the holder in plain characters");
         const std::string& raw = c.term.raw_output();
         c.expect(raw.find("\x1b]0;owned") == std::string::npos && raw.find("\x1b[2J") == std::string::npos,
                  "the holder's name reached the terminal as it is");
         c.expect(c.term.title().empty(), "the title changed to " + c.term.title());
         close(hold[1]);
         close(ready[0]);
         if (holder > 0)
             waitpid(holder, nullptr, 0);
         c.expect(c.file("test.dat") == old, "test.dat was touched");
         c.result.log = "kept as it was";
     }},
    {"test.dat a directory", "octalog",
     [](run_context& c) {
         mkdir(c.path("test.dat").c_str(), 0755);
         c.start(c.binary());
         c.finish(1, 0);
         c.expect(c.term.wait_until(
                      [&] { return c.term.row(1).substr(0, 25) == "Open file:test.dat error "; }, 5000),
                  "no message");
     }},
    {"test.dat a read-only file: emptied with --keep-runs 0, else kept", "quadlog",
     [](run_context& c) {
         std::ofstream(c.path("test.dat")) << "old\r\n";
         chmod(c.path("test.dat").c_str(), 0444);
         c.start(run_context::unprivileged(c.binary() + " --keep-runs 0") + " > first.out 2> first.err\n" +
                 run_context::unprivileged(c.binary()));
         c.expect(c.counted(2), "the second start did not log");
         c.expect(c.file("first.out").rfind("Open file:test.dat error", 0) == 0, "no message");
         c.expect(c.file("first.err").find("Permission denied") != std::string::npos, "no reason given");
         c.term.send("q");
         c.finish(0, 2);
         const std::vector<std::string> kept = kept_runs(c.dir);
         c.expect(kept.size() == 1 && c.file(kept[0]) == "old\r\n", "the old log is not kept");
     }},
    {"directory that cannot be written", "unilog",
     [](run_context& c) {
         mkdir(c.path("ro").c_str(), 0555);
         c.start("(cd ro && exec " + run_context::unprivileged(c.binary()) + ")");
         c.finish(1, 0);
         c.expect(!file_exists(c.path("ro/test.dat")), "test.dat was created");
         c.expect(c.screen_shows("Permission denied"), "no reason given");
     }},
    {"file size limit reached (1 KiB)", "octalog",
     [](run_context& c) {
         c.start("(ulimit -f 1; exec " + c.binary() + ")");
         c.finish(1, 12);
         // Every record that fitted is there whole, and the one that did not
         // was cut off again.
         const std::size_t size = c.file("test.dat").size();
         c.expect(size <= 1024 && size + 72 > 1024, "the log stops short of the limit");
         c.expect(c.screen_shows("cannot write record " + std::to_string(c.records() + 1) +
                                 " to test.dat: File too large"),
                  "no message");
     }},
    {"test.dat a link to /dev/full", "octalog",
     [](run_context& c) {
         c.expect(symlink("/dev/full", c.path("test.dat").c_str()) == 0, "cannot make the link");
         c.start(c.binary());
         c.finish(1, run_context::NO_LOG_CHECK);
         c.result.log = "none (a device)";
         c.expect(c.screen_shows("cannot write record 1 to test.dat: No space left on device"),
                  "no message");
     }},
}));

// --- Each row a test of its own ---------------------------------------------

// A row's test name: its way and its program, every run of other characters
// than letters and digits one underscore ("Ctrl-Z, bg, then fg" of quadlog:
// Ctrl_Z_bg_then_fg_quadlog).
std::string test_name(const row& r)
{
    std::string name;
    for (const char ch : std::string(r.way) + " " + r.prog)
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
            name += ch;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

// Where a row's test leaves its part of the table: its verdict (ok, FAIL or
// n/a) on the first line, its line of the table on the second, then its
// lines of the table of runs, if it has any.
std::string row_file(const row& r)
{
    return std::string(MATRIX_DIR) + "/" + test_name(r) + ".txt";
}

constexpr const char* FORMAT = "| %-60s | %-8s | %-4s | %-30s | %-9s | %-4s |\n";

void keep_row(const row& r, const outcome& o)
{
    const bool not_here = !o.not_here.empty() && o.failures.empty();
    const bool ok = o.failures.empty();
    char line[320];
    if (not_here)
        std::snprintf(line, sizeof line, FORMAT, r.way, r.prog, "-", o.not_here.c_str(), "-", "n/a");
    else
        std::snprintf(line, sizeof line, FORMAT, r.way, r.prog, o.status.c_str(), o.log.c_str(), o.tty.c_str(),
                      ok ? "ok" : "FAIL");
    std::string text = std::string(not_here ? "n/a" : ok ? "ok" : "FAIL") + "\n" + line;
    for (const std::string& run : o.runs)
        text += run;
    // Whole or not at all: a test cut off as it writes leaves no part.
    const std::string file = row_file(r);
    std::ofstream(file + ".new", std::ios::binary) << text;
    std::rename((file + ".new").c_str(), file.c_str());
}

class FaultMatrix : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultMatrix, Row)
{
    const row& r = ROWS[GetParam()];
    std::error_code ec;
    std::filesystem::create_directories(MATRIX_DIR, ec);
    std::filesystem::remove(row_file(r), ec);  // no line from an earlier run
    outcome o;
    {
        run_context c(r.prog, r.rows, r.cols);
        try {
            r.run(c);
        } catch (const std::exception& e) {
            c.expect(false, e.what());
        }
        if (!c.result.failures.empty() && c.result.runs.empty())
            c.result.failures.push_back("screen:\n" + c.term.screen_text());
        o = c.result;
    }  // the row's programs ended and its directory removed
    keep_row(r, o);
    for (const std::string& f : o.failures)
        ADD_FAILURE() << r.way << " (" << r.prog << "): " << f;
    if (o.failures.empty() && !o.not_here.empty())
        GTEST_SKIP() << o.not_here;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::Range<std::size_t>(0, ROWS.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             return test_name(ROWS[p.param]);
                         });

// The table of the rows whose tests left their part, in the rows' order,
// and then the table of their runs; to standard output and to `file`.
int write_table(const char* file)
{
    int passed = 0;
    int failed = 0;
    int not_here = 0;
    int no_result = 0;
    std::string table = "\nWays a run can end or be disturbed (every record checked against the "
                        "simulated board's own frames):\n";
    char line[320];
    std::snprintf(line, sizeof line, FORMAT, "way", "program", "exit", "test.dat records", "terminal", "ok");
    table += line;
    table += "|" + std::string(62, '-') + "|" + std::string(10, '-') + "|" + std::string(6, '-') + "|" +
             std::string(32, '-') + "|" + std::string(11, '-') + "|" + std::string(6, '-') + "|\n";
    std::string runs;
    for (const row& r : ROWS) {
        std::ifstream in(row_file(r), std::ios::binary);
        std::string verdict;
        std::string own;
        if (!std::getline(in, verdict) || !std::getline(in, own)) {
            ++no_result;
            continue;
        }
        passed += verdict == "ok";
        not_here += verdict == "n/a";
        failed += verdict != "ok" && verdict != "n/a";
        table += own + "\n";
        runs += std::string(std::istreambuf_iterator<char>(in), {});
    }
    table += "fault matrix: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed" +
             (not_here > 0 ? ", " + std::to_string(not_here) + " not possible on this machine" : "") +
             (no_result > 0 ? ", " + std::to_string(no_result) + " not run (or cut off before their end)" : "") +
             "\n";
    if (!runs.empty()) {
        std::snprintf(line, sizeof line, RUN_FORMAT, "call, error, end", "N", "use failed", "exit", "message",
                      "test.dat", "terminal", "ok");
        table += "\nThe loggers' system calls failed by strace, one use at a time, run by run (N: "
                 "the use failed, as strace counts them; 0: none):\n" + std::string(line) + runs;
    }
    std::cout << table;
    std::ofstream out(file);
    out << table;
    return out.flush() ? 0 : 1;
}

}  // namespace

// fault_matrix [gtest options]: the rows, each a test (Rows/FaultMatrix.Row/NAME);
// fault_matrix --table FILE: the table of the rows that ran, also into FILE.
int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--table")
        return write_table(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
