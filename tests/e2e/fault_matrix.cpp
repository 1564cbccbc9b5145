// Every way a run can end or be disturbed, one row each, with the real
// programs on the simulated board in a real pseudo-terminal. Each row checks
// the exit status, that test.dat holds every finished record whole (numbered
// from 1, no partial line), and that the terminal's settings are as before.
// Prints the table at the end; exits 1 if any row failed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_log.h"
#include "terminal.h"

namespace {

struct outcome {
    std::string status = "-";
    std::string log = "-";
    std::string tty = "-";
    std::vector<std::string> failures;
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
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string file(const std::string& name) const { return read_file(path(name)); }
    std::string binary() const { return program(std::string(prog_) + "-sim"); }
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
        const log_report r = check_sim_log(file("test.dat"), logger_named(prog_));
        result.log = std::to_string(r.records) + (r.whole ? " whole" : " BROKEN");
        if (r.cut_short > 0)
            result.log += " (" + std::to_string(r.cut_short) + " cut short)";
        expect(r.whole, r.problem);
        expect(r.records >= min_records,
               std::to_string(r.records) + " records, fewer than " + std::to_string(min_records));
    }

    bool screen_has(const std::string& text) const
    {
        return term.screen_text().find(text) != std::string::npos;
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
};

void signal_job(run_context& c, int sig)
{
    const pid_t group = c.term.foreground_group();
    c.expect(group > 0 && group != c.term.shell_pid(), "no program in the foreground");
    if (group > 0 && group != c.term.shell_pid())
        kill(-group, sig);
}

// A logger that has counted a few frames, ended by `sig`.
void ended_by_signal(run_context& c, int sig, int status, const std::string& prefix = "")
{
    c.start(prefix + c.binary());
    c.expect(c.counted(3), "the counter did not reach 3");
    const long shown = shown_count(c.term);
    signal_job(c, sig);
    c.finish(status, static_cast<int>(shown));
}

struct row {
    const char* way;
    const char* prog;
    std::function<void(run_context&)> run;
    int rows = 25;
    int cols = 80;
};

const std::vector<row> ROWS = {
    {"a key", "octalog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.counted(3), "the counter did not reach 3");
         const long shown = shown_count(c.term);
         c.term.send("q");
         c.finish(0, static_cast<int>(shown) + 1);
         c.expect(c.file("key") == "q", "the key was not left for the shell");
     }},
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
    {"SIGQUIT", "unilog", [](run_context& c) { ended_by_signal(c, SIGQUIT, 131, "ulimit -c 0\n"); }},
    {"a crash (SIGSEGV)", "octalog",
     [](run_context& c) { ended_by_signal(c, SIGSEGV, 139, "ulimit -c 0\n"); }},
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
                 "\necho $? > stopped.rc\nstty -g > stopped.stty\nsleep 6\n: > resuming\nfg");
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
         c.term.send("q");
         c.finish(0, after + 3);
     }},
    {"standard input closed", "octalog",
     [](run_context& c) {
         c.start(c.binary() + " <&-");
         c.finish(0, 0);  // no keyboard: it ends at once, as at end of file
         c.expect(c.records() == 0, "frames were read");
     }},
    {"standard input at end of file", "octalog",
     [](run_context& c) {
         c.start(c.binary() + " < /dev/null");
         c.finish(0, 0);
         c.expect(c.records() == 0, "frames were read");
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
         const std::string out = c.file("out.txt");
         c.expect(out.find('\x1b') == std::string::npos, "control sequences in the output");
         c.expect(out.find("read times:0") == 0, "the counter is not in the output");
         c.expect(out.find("   Ch0       Ch1    ") != std::string::npos, "no headings");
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
     }},
    {"terminal of 40x10", "octalog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.records_reach(3, 10000), "no records");
         c.term.send("q");
         c.finish(0, 3);
     },
     10, 40},
    {"terminal shrunk to 60x20 mid-run", "quadlog",
     [](run_context& c) {
         c.start(c.binary());
         c.expect(c.counted(2), "the counter did not reach 2");
         c.term.resize(20, 60);
         const int at = c.records();
         c.expect(c.records_reach(at + 3, 10000), "logging stopped after the resize");
         c.term.send("q");
         c.finish(0, at + 3);
         c.expect(c.term.row(1).substr(0, 59) == std::string(59, ' ') &&
                      c.term.row(1).substr(59, 1) == "r",
                  "the counter is not at column 60");
     }},
    {"test.dat a directory", "octalog",
     [](run_context& c) {
         mkdir(c.path("test.dat").c_str(), 0755);
         c.start(c.binary());
         c.finish(1, 0);
         c.expect(c.term.row(1).substr(0, 25) == "Open file:test.dat error ", "no message");
     }},
    {"test.dat a read-only file", "quadlog",
     [](run_context& c) {
         std::ofstream(c.path("test.dat")) << "old\r\n";
         chmod(c.path("test.dat").c_str(), 0444);
         c.start(run_context::unprivileged(c.binary()));
         c.finish(1, run_context::NO_LOG_CHECK);
         c.expect(c.term.row(1).substr(0, 25) == "Open file:test.dat error ", "no message");
         c.expect(c.screen_has("Permission denied"), "no reason given");
         c.expect(c.file("test.dat") == "old\r\n", "the old log was touched");
         c.result.log = "kept as it was";
     }},
    {"directory that cannot be written", "unilog",
     [](run_context& c) {
         mkdir(c.path("ro").c_str(), 0555);
         c.start("(cd ro && exec " + run_context::unprivileged(c.binary()) + ")");
         c.finish(1, 0);
         c.expect(!file_exists(c.path("ro/test.dat")), "test.dat was created");
         c.expect(c.screen_has("Permission denied"), "no reason given");
     }},
    {"file size limit reached (1 KiB)", "octalog",
     [](run_context& c) {
         c.start("(ulimit -f 1; exec " + c.binary() + ")");
         c.finish(1, 12);
         // Every record that fitted is there whole, and the one that did not
         // was cut off again.
         const std::size_t size = c.file("test.dat").size();
         c.expect(size <= 1024 && size + 72 > 1024, "the log stops short of the limit");
         c.expect(c.screen_has("cannot write record " + std::to_string(c.records() + 1) +
                               " to test.dat: File too large"),
                  "no message");
     }},
    {"test.dat a link to /dev/full", "octalog",
     [](run_context& c) {
         symlink("/dev/full", c.path("test.dat").c_str());
         c.start(c.binary());
         c.finish(1, run_context::NO_LOG_CHECK);
         c.result.log = "none (a device)";
         c.expect(c.screen_has("cannot write record 1 to test.dat: No space left on device"),
                  "no message");
     }},
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<outcome> results(ROWS.size());
    std::atomic<std::size_t> next{0};
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned workers = std::min<unsigned>(static_cast<unsigned>(ROWS.size()), cores);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < ROWS.size();) {
                const row& r = ROWS[i];
                const char* only = std::getenv("FAULT_ROW");  // for running one row by hand
                if (only != nullptr && std::string(r.way).find(only) == std::string::npos) {
                    results[i].status = "skipped";
                    continue;
                }
                run_context c(r.prog, r.rows, r.cols);
                try {
                    r.run(c);
                } catch (const std::exception& e) {
                    c.expect(false, e.what());
                }
                if (!c.result.failures.empty())
                    c.result.failures.push_back("screen:\n" + c.term.screen_text());
                results[i] = c.result;
            }
        });
    for (auto& t : pool)
        t.join();

    int passed = 0;
    int skipped = 0;
    std::string table = "\nWays a run can end or be disturbed:\n";
    char line[256];
    std::snprintf(line, sizeof line, "| %-40s | %-8s | %-4s | %-24s | %-9s | %-4s |\n", "way",
                  "program", "exit", "test.dat records", "terminal", "ok");
    table += line;
    table += "|" + std::string(42, '-') + "|" + std::string(10, '-') + "|" + std::string(6, '-') + "|" +
             std::string(26, '-') + "|" + std::string(11, '-') + "|" + std::string(6, '-') + "|\n";
    std::string details;
    for (std::size_t i = 0; i < ROWS.size(); ++i) {
        const outcome& o = results[i];
        if (o.status == "skipped") {
            ++skipped;
            continue;
        }
        const bool ok = o.failures.empty();
        passed += ok;
        std::snprintf(line, sizeof line, "| %-40s | %-8s | %-4s | %-24s | %-9s | %-4s |\n",
                      ROWS[i].way, ROWS[i].prog, o.status.c_str(), o.log.c_str(), o.tty.c_str(),
                      ok ? "ok" : "FAIL");
        table += line;
        for (const auto& f : o.failures)
            details += std::string(ROWS[i].way) + " (" + ROWS[i].prog + "): " + f + "\n";
    }
    const int failed = static_cast<int>(ROWS.size()) - passed - skipped;
    table += "fault matrix: " + std::to_string(passed) + " passed, " + std::to_string(failed) +
             " failed\n";
    std::cout << details << table;
    if (argc > 1)  // a copy of the table, for the end of the test run
        std::ofstream(argv[1]) << table;
    return failed == 0 ? 0 : 1;
}
