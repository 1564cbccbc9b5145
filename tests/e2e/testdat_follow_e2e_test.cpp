// testdat follow as a user runs it: beside a real logger, and beside a
// writer that holds the lock and appends records as a logger does, so that
// each step (a record, a cut, an emptied or replaced file) comes exactly
// when the test says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "../../programs/record.h"
#include "sim_log.h"
#include "temp_dir_test.h"
#include "terminal.h"

namespace {

// How long a step may take before the test gives up on it; only a bound
// for a fault, never what a check waits for.
constexpr int STEP_MS = 30000;

// A logger as far as follow can tell: octalog's records, appended under
// its exclusive lock, the lock dropped when the run ends.
class fake_logger {
public:
    explicit fake_logger(const std::string& path)
    {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        EXPECT_EQ(ftruncate(fd_, 0), 0) << std::strerror(errno);
    }
    ~fake_logger() { end(); }

    // Record `n` of the run, as octalog writes it; with `markers`, ch0
    // without a reading and ch1 at negative full scale.
    static std::string record(int n, bool markers = false)
    {
        float fdata[8];
        for (int k = 0; k < 8; ++k)
            fdata[k] = static_cast<float>(n * 100 + k) / 8.0f - 300.0f;
        if (markers) {
            fdata[0] = 9999.99f;
            fdata[1] = -9999.99f;
        }
        char out[TESTDAT_RECORD_ROOM];
        const std::size_t length = format_record(out, sizeof out, OCTALOG.counter_width, n, fdata, 8);
        EXPECT_GT(length, 0u);
        return std::string(out, length);
    }
    // Its readings as the CSV writes them: ",r0,r1,...".
    static std::string readings(int n)
    {
        std::string s;
        for (int k = 0; k < 8; ++k) {
            char text[48];
            s += "," + std::string(text, format_fixed2(text, static_cast<float>(n * 100 + k) / 8.0f - 300.0f));
        }
        return s;
    }
    void append(const std::string& text)
    {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void append_records(int first, int last)
    {
        std::string text;
        for (int n = first; n <= last; ++n)
            text += record(n);
        append(text);
    }
    void empty() { ASSERT_EQ(ftruncate(fd_, 0), 0) << std::strerror(errno); }
    // The run ends: the file closed, its lock gone with it.
    void end()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    static constexpr std::size_t TESTDAT_RECORD_ROOM = 1024;

private:
    int fd_ = -1;
};

// The time index a logger keeps beside its log, written as the test says.
class fake_index {
public:
    explicit fake_index(const std::string& path)
    {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        char out[200];
        append(std::string(out, format_index_header(out, sizeof out, OCTALOG.program)));
    }
    ~fake_index()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Record n's entry: its frame ended at Unix time 1600000000 + n s, in
    // 2020, long before the test ran.
    static double unix_time(int n) { return 1600000000.0 + n; }
    void add(int n, bool markers = false)
    {
        const std::string record = fake_logger::record(n, markers);
        index_entry e;
        e.record = n;
        e.unix_ms = static_cast<std::int64_t>(unix_time(n) * 1000);
        e.steady_ms = n * 1000;
        e.crc = record_crc(record.data(), record.size());
        char out[INDEX_ENTRY_CAPACITY];
        append(std::string(out, format_index_entry(out, sizeof out, e)));
    }
    void append(const std::string& text)
    {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Emptied, with its header again: as a logger starts it anew.
    void start_anew()
    {
        ASSERT_EQ(ftruncate(fd_, 0), 0) << std::strerror(errno);
        char out[200];
        append(std::string(out, format_index_header(out, sizeof out, OCTALOG.program)));
    }

private:
    int fd_ = -1;
};

class TestdatFollowE2E : public TempDirTest {
protected:
    void TearDown() override
    {
        for (pid_t pid : {follow_pid, logger_pid})
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        if (out_fd >= 0)
            close(out_fd);
        if (keys_fd >= 0)
            close(keys_fd);
        TempDirTest::TearDown();
    }

    // A real octalog-sim in the test's directory, with no terminal: a pipe
    // that never sends a key is its keyboard. Returns once the logger holds
    // test.dat and has logged a record.
    void start_logger(const std::vector<std::string>& options = {})
    {
        int keys[2];
        ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
        std::vector<std::string> argv{program("octalog-sim")};
        argv.insert(argv.end(), options.begin(), options.end());
        logger_pid = spawn(argv, keys[0], -1, path("logger.err"));
        close(keys[0]);
        keys_fd = keys[1];
        const timespec start = now();
        while (read_file(path("test.dat")).find("\r\n") == std::string::npos) {
            ASSERT_LT(elapsed_ms(start), STEP_MS) << read_file(path("logger.err"));
            usleep(10000);
        }
    }

    // Starts `argv` in the test's directory with the given standard
    // descriptors (-1: /dev/null).
    pid_t spawn(const std::vector<std::string>& argv, int in_fd, int to_fd, const std::string& err_file)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            // As from an interactive shell, whatever the test was started by.
            for (const int sig : {SIGINT, SIGTERM, SIGPIPE})
                signal(sig, SIG_DFL);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            const int null_fd = open("/dev/null", O_RDWR);
            const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null_fd < 0 || err_fd < 0)
                _exit(126);
            dup2(in_fd >= 0 ? in_fd : null_fd, 0);
            dup2(to_fd >= 0 ? to_fd : null_fd, 1);
            dup2(err_fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0) << std::strerror(errno);
        return pid;
    }

    // testdat follow with `args`, its rows read through a pipe.
    void follow(const std::vector<std::string>& args)
    {
        if (out_fd >= 0)
            close(out_fd);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        std::vector<std::string> argv{program("testdat"), "follow"};
        argv.insert(argv.end(), args.begin(), args.end());
        follow_pid = spawn(argv, -1, p[1], path("err.txt"));
        close(p[1]);
        out_fd = p[0];
    }

    // Records 1 and 2 with their entries, followed with their times until
    // follow has shown both.
    void follow_two_timed_records(fake_logger& logger, fake_index& index)
    {
        logger.append_records(1, 2);
        index.add(1);
        index.add(2);
        follow({"--time=unix", "test.dat"});
        ASSERT_TRUE(lines_reach(3)) << out;
    }

    // Reads follow's output until it holds `n` lines (the header counted)
    // or follow closed it; whether it got there.
    bool lines_reach(std::size_t n)
    {
        const timespec start = now();
        while (lines().size() < n) {
            pollfd p{out_fd, POLLIN, 0};
            if (poll(&p, 1, STEP_MS) <= 0 || elapsed_ms(start) > STEP_MS)
                return false;
            char buf[4096];
            const ssize_t got = read(out_fd, buf, sizeof buf);
            if (got <= 0) {
                closed = true;
                return lines().size() >= n;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    // The whole lines so far, without their LF: into a pipe, a CR would
    // stay in the line.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> v;
        for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(out.substr(at, nl - at));
        return v;
    }

    // Waits for follow to end: its status as a shell gives it (128 + the
    // signal that ended it), after the rest of its output.
    int finish()
    {
        closed = false;
        lines_reach(SIZE_MAX);
        if (!closed) {
            ADD_FAILURE() << "follow did not end";
            kill(follow_pid, SIGKILL);
        }
        int st = 0;
        EXPECT_EQ(waitpid(follow_pid, &st, 0), follow_pid);
        follow_pid = -1;
        err = read_file(path("err.txt"));
        return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }

    // Stops `pid` by SIGSTOP, once the kernel says it is stopped.
    void stop(pid_t pid)
    {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        const timespec start = now();
        for (;;) {
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
                return;
            ASSERT_LT(elapsed_ms(start), STEP_MS) << "not stopped: " << stat;
            usleep(1000);
        }
    }

    // Where follow's descriptors of `file` stand.
    std::vector<long long> read_positions(const std::string& file)
    {
        const std::string proc = "/proc/" + std::to_string(follow_pid);
        std::vector<long long> at;
        for (int fd = 3; fd < 64; ++fd) {
            char target[4096];
            const std::string link = proc + "/fd/" + std::to_string(fd);
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path(file))
                continue;
            const std::string info = read_file(proc + "/fdinfo/" + std::to_string(fd));
            if (info.rfind("pos:", 0) == 0)
                at.push_back(std::stoll(info.substr(4)));
        }
        return at;
    }

    // Returns once follow has read `file` up to `size` bytes, by where its
    // descriptor of the file stands.
    void read_up_to(const std::string& file, off_t size)
    {
        const timespec start = now();
        for (;;) {
            for (const long long at : read_positions(file))
                if (at >= size)
                    return;
            ASSERT_LT(elapsed_ms(start), STEP_MS) << "follow did not read " << file;
            usleep(1000);
        }
    }

    // Returns once follow has read `file` to exactly `size` bytes, from its
    // start again where the file was emptied, and waits for its next change.
    void read_to_and_waits(const std::string& file, off_t size)
    {
        const std::string proc = "/proc/" + std::to_string(follow_pid);
        const timespec start = now();
        for (;;) {
            const std::vector<long long> at = read_positions(file);
            const bool there = std::find(at.begin(), at.end(), static_cast<long long>(size)) != at.end();
            // Blocked in poll (x86-64's 7, or ppoll's 271).
            const std::string call = read_file(proc + "/syscall");
            if (there && (call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0))
                return;
            ASSERT_LT(elapsed_ms(start), STEP_MS) << "follow did not read " << file << " and wait: " << call;
            usleep(1000);
        }
    }

    // Whether follow is still running.
    bool running()
    {
        int st = 0;
        return waitpid(follow_pid, &st, WNOHANG) == 0;
    }

    static timespec now()
    {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
    }
    static long elapsed_ms(const timespec& since)
    {
        const timespec t = now();
        return (t.tv_sec - since.tv_sec) * 1000 + (t.tv_nsec - since.tv_nsec) / 1000000;
    }

    std::string header() const { return "record,time,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7"; }

    pid_t follow_pid = -1;
    pid_t logger_pid = -1;
    int out_fd = -1;
    bool closed = false;  // follow's output has ended
    int keys_fd = -1;
    std::string out, err;
};

const std::regex ISO_TIME(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

// The row without its time column, and that column.
std::pair<std::string, std::string> split_time(const std::string& row)
{
    const std::size_t a = row.find(',');
    const std::size_t b = row.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return {row, ""};
    return {row.substr(0, a) + row.substr(b), row.substr(a + 1, b - a - 1)};
}

TEST_F(TestdatFollowE2E, FollowsARealLoggerUntilItsRunEnds)
{
    // No terminal: a pipe that never sends a key is the keyboard.
    start_logger();
    if (HasFatalFailure())
        return;
    follow({"test.dat"});
    // The header and rows until three have come in while follow watched.
    const auto live = [&] {
        int n = 0;
        for (const std::string& row : lines())
            n += !split_time(row).second.empty();
        return n;
    };
    while (live() < 3)
        ASSERT_TRUE(lines_reach(lines().size() + 1)) << out;
    ASSERT_EQ(kill(logger_pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(waitpid(logger_pid, &st, 0), logger_pid);
    logger_pid = -1;
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(err, "testdat: test.dat: the logger's run has ended (its lock on the file is released)\n");

    // The log itself right: every reading the simulated board's own.
    const log_report report = check_sim_log(read_file(path("test.dat")), logger_named("octalog"));
    EXPECT_TRUE(report.whole) << report.problem;

    // Every record of the file, each row its record's readings as csv
    // reads them; the time empty for those there at the start, then set.
    const int csv = std::system(("cd '" + dir + "' && '" + program("testdat") +
                                 "' csv test.dat > run.csv").c_str());
    ASSERT_EQ(csv, 0);
    std::vector<std::string> expected;
    const std::string run = read_file(path("run.csv"));
    for (std::size_t at = 0, nl; (nl = run.find("\r\n", at)) != std::string::npos; at = nl + 2)
        expected.push_back(run.substr(at, nl - at));
    const std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), expected.size()) << out;
    EXPECT_EQ(rows[0], header());
    bool timed = false;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto [readings, time] = split_time(rows[i]);
        EXPECT_EQ(readings, expected[i]) << "row " << i;
        if (time.empty()) {
            EXPECT_FALSE(timed) << "an untimed row after a timed one: " << rows[i];
        } else {
            timed = true;
            EXPECT_TRUE(std::regex_match(time, ISO_TIME)) << time;
        }
    }
}

// --runs waits for test.dat, and follows each run of a real logger into
// the next: one kept (renamed) at the next start, one emptied by
// --keep-runs 0. Every record of every run once, in order, with its run.
TEST_F(TestdatFollowE2E, RunsFollowsEachRunIntoTheNext)
{
    follow({"--runs", "test.dat"});
    const std::string waiting = "testdat: test.dat is not there yet: waiting for a logger's run\n";
    const timespec start = now();
    while (read_file(path("err.txt")) != waiting)
        ASSERT_LT(elapsed_ms(start), STEP_MS) << read_file(path("err.txt"));
    const std::string ended = "testdat: test.dat: the logger's run has ended (its lock on the file is released); on "
                              "to the next run\n";
    std::vector<std::string> expected{"run," + header()};
    const std::vector<std::vector<std::string>> runs{{}, {}, {"--keep-runs", "0"}};
    for (std::size_t run = 0; run < runs.size(); ++run) {
        if (keys_fd >= 0)
            close(keys_fd);
        keys_fd = -1;
        start_logger(runs[run]);
        if (HasFatalFailure())
            return;
        // Two rows of this run, then its end.
        const std::string front = std::to_string(run + 1) + ",";
        const auto of_run = [&] {
            int n = 0;
            for (const std::string& row : lines())
                n += row.rfind(front, 0) == 0;
            return n;
        };
        while (of_run() < 2)
            ASSERT_TRUE(lines_reach(lines().size() + 1)) << out;
        ASSERT_EQ(kill(logger_pid, SIGTERM), 0);
        ASSERT_EQ(waitpid(logger_pid, nullptr, 0), logger_pid);
        logger_pid = -1;
        // The run's records as csv reads them, each row after its run.
        write("run.dat", read_file(path("test.dat")));
        ASSERT_EQ(std::system(("cd '" + dir + "' && '" + program("testdat") + "' csv run.dat > run.csv").c_str()), 0);
        const std::string csv = read_file(path("run.csv"));
        for (std::size_t at = csv.find("\r\n") + 2, nl; (nl = csv.find("\r\n", at)) != std::string::npos; at = nl + 2)
            expected.push_back(front + csv.substr(at, nl - at));
        // All of it written, and follow on to the next run, before that
        // run may empty the file.
        ASSERT_TRUE(lines_reach(expected.size())) << out;
        std::string told = waiting;
        for (std::size_t i = 0; i <= run; ++i)
            told += ended;
        while (read_file(path("err.txt")) != told)
            ASSERT_LT(elapsed_ms(start), STEP_MS * 4) << read_file(path("err.txt"));
    }
    ASSERT_EQ(kill(follow_pid, SIGTERM), 0);
    EXPECT_EQ(finish(), 128 + SIGTERM);
    std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), expected.size()) << out;
    EXPECT_EQ(rows[0], expected[0]);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::size_t a = rows[i].find(',');
        const auto [readings, time] = split_time(rows[i].substr(a + 1));
        EXPECT_EQ(rows[i].substr(0, a + 1) + readings, expected[i]) << "row " << i;
        EXPECT_TRUE(std::regex_match(time, ISO_TIME)) << rows[i];
    }
    EXPECT_EQ(err, waiting + ended + ended + ended);
}

TEST_F(TestdatFollowE2E, RowsComeAsTheyAreWrittenAndARecordCutShortIsWaitedFor)
{
    fake_logger logger(path("test.dat"));
    logger.append_records(1, 2);
    const timespec before = now();
    follow({"--time=unix", "test.dat"});
    ASSERT_TRUE(lines_reach(3)) << out;
    EXPECT_EQ(lines()[0], header());
    EXPECT_EQ(lines()[1], "1," + fake_logger::readings(1));
    EXPECT_EQ(lines()[2], "2," + fake_logger::readings(2));

    // A record and the start of the next in one write: the first is a row,
    // the second is waited for, not taken for a bad one.
    const std::string fourth = fake_logger::record(4);
    logger.append(fake_logger::record(3) + fourth.substr(0, 20));
    ASSERT_TRUE(lines_reach(4)) << out;
    logger.append(fourth.substr(20));
    ASSERT_TRUE(lines_reach(5)) << out;
    EXPECT_TRUE(running());
    logger.end();
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(err, "testdat: test.dat: the logger's run has ended (its lock on the file is released)\n");
    const timespec after = now();
    const std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), 5u) << out;
    for (int n = 3; n <= 4; ++n) {
        const auto [readings, time] = split_time(rows[static_cast<std::size_t>(n)]);
        EXPECT_EQ(readings, std::to_string(n) + fake_logger::readings(n));
        ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d+\.\d{3})"))) << time;
        // Seconds since the epoch, between the test's start and its end.
        const double t = std::stod(time);
        EXPECT_GE(t, static_cast<double>(before.tv_sec));
        EXPECT_LE(t, static_cast<double>(after.tv_sec) + 1.0);
    }
}

// With the time index beside the log, each row's time is the time at
// which its frame ended, by the index: for the records there at the start
// too, and for a new one whose entry comes after follow has read it. An
// entry that does not come is not waited for once the log goes on.
TEST_F(TestdatFollowE2E, TimesComeFromTheIndexWhenThereIsOne)
{
    fake_logger logger(path("test.dat"));
    fake_index index(path("test.dat.times"));
    follow_two_timed_records(logger, index);
    if (HasFatalFailure())
        return;
    // Record 3, and its entry only once follow has read the record.
    logger.append_records(3, 3);
    read_up_to("test.dat", static_cast<off_t>(read_file(path("test.dat")).size()));
    if (HasFatalFailure())
        return;
    index.add(3);
    ASSERT_TRUE(lines_reach(4)) << out;
    // Record 4's entry never comes; record 5 follows it.
    const timespec before = now();
    logger.append_records(4, 5);
    ASSERT_TRUE(lines_reach(6)) << out;
    logger.end();
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(err, "testdat: test.dat.times has no entry for record 4: the times from there on are those at "
                   "which follow saw the records\n"
                   "testdat: test.dat: the logger's run has ended (its lock on the file is released)\n");
    const std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), 6u) << out;
    EXPECT_EQ(rows[0], header());
    for (int n = 1; n <= 5; ++n) {
        const auto [readings, time] = split_time(rows[static_cast<std::size_t>(n)]);
        EXPECT_EQ(readings, std::to_string(n) + fake_logger::readings(n));
        ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d+\.\d{3})"))) << rows[static_cast<std::size_t>(n)];
        if (n <= 3)
            EXPECT_EQ(std::stod(time), fake_index::unix_time(n)) << rows[static_cast<std::size_t>(n)];
        else
            EXPECT_GE(std::stod(time), static_cast<double>(before.tv_sec)) << rows[static_cast<std::size_t>(n)];
    }

    // Another run's index: refused, as csv refuses it, after the rows
    // before.
    fake_logger next(path("test.dat"));
    fake_index wrong(path("test.dat.times"));
    next.append_records(1, 1);
    wrong.append("1 2020-09-13T12:26:41.000Z 1.000 00000000\n");
    out.clear();
    follow({"test.dat"});
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(err, "testdat: test.dat and test.dat.times disagree at record 1: the record or its entry was changed, or they are two runs'\n");
    EXPECT_EQ(lines(), std::vector<std::string>{header()}) << out;
}

TEST_F(TestdatFollowE2E, NewLeavesOutTheRecordsAlreadyThere)
{
    fake_logger logger(path("test.dat"));
    logger.append_records(1, 3);
    follow({"--new", "test.dat"});
    // The header says follow has read what was there.
    ASSERT_TRUE(lines_reach(1)) << out;
    logger.append_records(4, 5);
    ASSERT_TRUE(lines_reach(3)) << out;
    logger.end();
    EXPECT_EQ(finish(), 0) << err;
    const std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), 3u) << out;
    EXPECT_EQ(rows[0], header());
    for (int n = 4; n <= 5; ++n) {
        const auto [readings, time] = split_time(rows[static_cast<std::size_t>(n - 3)]);
        EXPECT_EQ(readings, std::to_string(n) + fake_logger::readings(n));
        EXPECT_TRUE(std::regex_match(time, ISO_TIME)) << time;
    }
}

TEST_F(TestdatFollowE2E, FromStartsAtThatRecord)
{
    fake_logger logger(path("test.dat"));
    logger.append_records(1, 5);
    follow({"--from", "4", "test.dat"});
    ASSERT_TRUE(lines_reach(3)) << out;
    logger.append_records(6, 6);
    ASSERT_TRUE(lines_reach(4)) << out;
    logger.end();
    EXPECT_EQ(finish(), 0) << err;
    const std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), 4u) << out;
    EXPECT_EQ(rows[1], "4," + fake_logger::readings(4));
    EXPECT_EQ(rows[2], "5," + fake_logger::readings(5));
    const auto [readings, time] = split_time(rows[3]);
    EXPECT_EQ(readings, "6" + fake_logger::readings(6));
    EXPECT_TRUE(std::regex_match(time, ISO_TIME)) << time;

    // Past the records there are: none yet, the next ones as they come.
    fake_logger next(path("test.dat"));
    next.append_records(1, 2);
    out.clear();
    follow({"--from", "3", "test.dat"});
    ASSERT_TRUE(lines_reach(1)) << out;
    next.append_records(3, 3);
    ASSERT_TRUE(lines_reach(2)) << out;
    EXPECT_EQ(split_time(lines()[1]).first, "3" + fake_logger::readings(3));
    next.end();
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(lines().size(), 2u) << out;
}

TEST_F(TestdatFollowE2E, EmptiedUnderItsLoggerGoesOnAndByAnotherRunEnds)
{
    fake_logger logger(path("test.dat"));
    logger.append_records(1, 2);
    follow({"test.dat"});
    ASSERT_TRUE(lines_reach(3)) << out;
    // logrotate's copytruncate: the same logger goes on at the new start.
    logger.empty();
    const std::string told =
        "testdat: test.dat: it was emptied, and its logger goes on writing it: following goes on "
        "from its new start\n";
    const timespec start = now();
    while (read_file(path("err.txt")) != told)
        ASSERT_LT(elapsed_ms(start), STEP_MS) << read_file(path("err.txt"));
    logger.append_records(3, 4);
    ASSERT_TRUE(lines_reach(5)) << out;
    EXPECT_EQ(split_time(lines()[4]).first, "4" + fake_logger::readings(4));

    // Another run empties it (--keep-runs 0): follow, stopped meanwhile,
    // finds it emptied and locked by that run. The new run is stopped too
    // after its first record, so that its file stays shorter than what
    // follow has read.
    logger.append_records(5, 20);
    ASSERT_TRUE(lines_reach(21)) << out;
    stop(follow_pid);
    logger.end();
    const std::size_t old_size = read_file(path("test.dat")).size();
    start_logger({"--keep-runs", "0"});
    // Once it has emptied the file and written its first record.
    const timespec start_new = now();
    for (std::string log; (log = read_file(path("test.dat"))).size() >= old_size ||
                          log.find("\r\n") == std::string::npos;)
        ASSERT_LT(elapsed_ms(start_new), STEP_MS) << read_file(path("logger.err"));
    stop(logger_pid);
    ASSERT_EQ(kill(follow_pid, SIGCONT), 0);
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(err, told + "testdat: test.dat: it was emptied by another run of its logger: following ends\n");
    EXPECT_EQ(lines().size(), 21u) << out;
}

// A log emptied under its logger, which starts its index anew with the
// entry of the next record (record 4 here): the rows after the emptying
// take their times from the new index, at whatever step of the logger's
// follow looks. Record 3's entry comes before the emptying, or after it,
// where follow has read the record and waits for its entry. Follow is
// stopped over the emptying and the logger's next steps, or sees each.
TEST_F(TestdatFollowE2E, EmptiedUnderItsLoggerTheTimesComeFromTheIndexStartedAnew)
{
    enum class stopped { no, until_record, until_entry };
    const struct {
        const char* what;
        bool entry_3_first;  // before the emptying
        stopped follow;      // follow stopped from before the emptying until the logger's step
    } cases[] = {
        {"each step seen", true, stopped::no},
        {"emptied between record 3 and its entry", false, stopped::no},
        {"the next record and its entry written before follow looks", true, stopped::until_entry},
        {"the next record before follow looks, the index started anew after", true, stopped::until_record},
    };
    const std::string emptied =
        "testdat: test.dat: it was emptied, and its logger goes on writing it: following goes on from its "
        "new start\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out.clear();
        fake_logger logger(path("test.dat"));
        fake_index index(path("test.dat.times"));
        follow_two_timed_records(logger, index);
        if (HasFatalFailure())
            return;
        logger.append_records(3, 3);
        if (c.entry_3_first) {
            index.add(3);
            ASSERT_TRUE(lines_reach(4)) << out;
        } else {
            read_up_to("test.dat", static_cast<off_t>(read_file(path("test.dat")).size()));
        }
        if (c.follow != stopped::no)
            stop(follow_pid);
        if (HasFatalFailure())
            return;
        const timespec before = now();
        logger.empty();
        if (c.follow == stopped::no) {
            // Follow has seen the emptying before the logger goes on.
            const timespec start = now();
            while (read_file(path("err.txt")).rfind(emptied, 0) != 0)
                ASSERT_LT(elapsed_ms(start), STEP_MS) << read_file(path("err.txt"));
        }
        if (!c.entry_3_first)
            index.add(3);  // to the old index, before the next record
        logger.append_records(4, 4);
        if (c.follow == stopped::until_record) {
            ASSERT_EQ(kill(follow_pid, SIGCONT), 0);
            // It has read record 4, and the old index for its entry, and waits.
            read_to_and_waits("test.dat", static_cast<off_t>(read_file(path("test.dat")).size()));
            if (HasFatalFailure())
                return;
        }
        index.start_anew();
        index.add(4);
        if (c.follow == stopped::until_entry) {
            ASSERT_EQ(kill(follow_pid, SIGCONT), 0);
        }
        logger.append_records(5, 5);
        index.add(5);
        ASSERT_TRUE(lines_reach(6)) << out;
        logger.end();
        EXPECT_EQ(finish(), 0) << err;
        EXPECT_EQ(err, emptied +
                           (c.entry_3_first ? ""
                                            : "testdat: test.dat was emptied before the entry of record 3 came "
                                              "to test.dat.times: its time is the one at which follow saw the "
                                              "record\n") +
                           "testdat: test.dat: the logger's run has ended (its lock on the file is released)\n");
        const std::vector<std::string> rows = lines();
        ASSERT_EQ(rows.size(), 6u) << out;
        for (int n = 1; n <= 5; ++n) {
            const std::string& row = rows[static_cast<std::size_t>(n)];
            const auto [readings, time] = split_time(row);
            EXPECT_EQ(readings, std::to_string(n) + fake_logger::readings(n));
            ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d+\.\d{3})"))) << row;
            if (n == 3 && !c.entry_3_first) {
                EXPECT_LE(std::stod(time), static_cast<double>(before.tv_sec) + 1.0) << row;
            } else {
                EXPECT_EQ(std::stod(time), fake_index::unix_time(n)) << row;
            }
        }
    }
}

TEST_F(TestdatFollowE2E, RenamedOrReplacedUnderItsLoggerGoesOnUntilAnotherRunStarts)
{
    fake_logger logger(path("test.dat"));
    logger.append_records(1, 2);
    follow({"test.dat"});
    ASSERT_TRUE(lines_reach(3)) << out;
    // logrotate's create: the file renamed, an empty one in its place; the
    // logger goes on writing the old one, and so does follow.
    ASSERT_EQ(std::rename(path("test.dat").c_str(), path("test.dat.1").c_str()), 0);
    logger.append_records(3, 3);
    ASSERT_TRUE(lines_reach(4)) << out;
    const std::string renamed =
        "testdat: test.dat: it was renamed, and its logger goes on writing it: so does follow\n";
    const timespec start = now();
    while (read_file(path("err.txt")) != renamed)
        ASSERT_LT(elapsed_ms(start), STEP_MS) << read_file(path("err.txt"));
    write("test.dat", "");
    logger.append_records(4, 4);
    ASSERT_TRUE(lines_reach(5)) << out;
    EXPECT_TRUE(running());
    // Another run starts at the name.
    start_logger();
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(err, renamed + "testdat: test.dat: another run of a logger started in its place: following ends\n");
    ASSERT_EQ(lines().size(), 5u) << out;
    EXPECT_EQ(split_time(lines()[4]).first, "4" + fake_logger::readings(4));

    fake_logger again(path("other.dat"));
    again.append_records(1, 1);
    out.clear();
    follow({"other.dat"});
    ASSERT_TRUE(lines_reach(2)) << out;
    ASSERT_EQ(unlink(path("other.dat").c_str()), 0);
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(err, "testdat: other.dat: it was removed: following ends\n");
}

TEST_F(TestdatFollowE2E, ABadRecordEndsWithCsvsMessage)
{
    fake_logger logger(path("test.dat"));
    logger.append_records(1, 2);
    follow({"test.dat"});
    ASSERT_TRUE(lines_reach(3)) << out;
    logger.append_records(5, 5);
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(err, "testdat: test.dat:3: record 5 after record 2: records missing or out of order\n");
    EXPECT_EQ(lines().size(), 3u) << out;
}

TEST_F(TestdatFollowE2E, NoLoggerAtTheStartWritesWhatIsThereAndEnds)
{
    write("test.dat", fake_logger::record(1) + fake_logger::record(2));
    follow({"test.dat"});
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(err, "testdat: test.dat: no logger is writing it: its run has ended, and the records in "
                   "it are written\n");
    const std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), 3u) << out;
    EXPECT_EQ(rows[1], "1," + fake_logger::readings(1));
    EXPECT_EQ(rows[2], "2," + fake_logger::readings(2));

    // A run that ended in the middle of a record: csv's message.
    write("test.dat", fake_logger::record(1) + fake_logger::record(2).substr(0, 10));
    out.clear();
    follow({"test.dat"});
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(err, "testdat: test.dat:2: record 2 is cut short at the end of the file: the run that "
                   "wrote it ended in the middle of it\n");
    EXPECT_EQ(lines().size(), 2u) << out;
}

// The resume recipe: --no-header, appended to a CSV begun through a pipe
// (LF) or into a file (CR LF), keeps one header and one line end.
TEST_F(TestdatFollowE2E, ResumeWritesNoHeaderAndKeepsTheFilesLineEnd)
{
    write("test.dat", fake_logger::record(1) + fake_logger::record(2) + fake_logger::record(3));
    follow({"--time=unix", "test.dat"});
    EXPECT_EQ(finish(), 0) << err;
    const std::string piped = out;  // LF, header and three rows
    ASSERT_EQ(lines().size(), 4u) << out;
    const std::string first = piped.substr(0, piped.find("\n3,") + 1);
    const auto crlf = [](const std::string& lf) { return std::regex_replace(lf, std::regex("\n"), "\r\n"); };
    for (const std::string& before : {first, crlf(first)}) {
        write("rows.csv", before);
        const int fd = open(path("rows.csv").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        follow_pid = spawn({program("testdat"), "follow", "--from", "3", "--no-header", "--time=unix", "test.dat"},
                           -1, fd, path("err.txt"));
        close(fd);
        int st = 0;
        ASSERT_EQ(waitpid(follow_pid, &st, 0), follow_pid);
        follow_pid = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(path("err.txt"));
        EXPECT_EQ(read_file(path("rows.csv")), before == first ? piped : crlf(piped));
    }
}

// A file that no logger writes is refused at once with what it is: a named
// pipe without a writer too, which an open that waits for its writer would
// hang on for ever.
// The rows as their reader takes them: LF into a pipe, which a line-based
// reader (mosquitto_pub -l) splits at, CSV's CR LF into a file; --json one
// object a line, with LF, a marker null, those at negative full scale
// named, no time null.
TEST_F(TestdatFollowE2E, RowsFitTheirReaderAsCsvOrJson)
{
    {
        fake_logger logger(path("test.dat"));
        logger.append_records(1, 1);
        logger.append(fake_logger::record(2, true));
        logger.append_records(3, 3);
    }
    fake_index index(path("test.dat.times"));
    index.add(1);
    index.add(2, true);
    // Record n's readings from channel `from` on, as ",r" or ",\"chK\":r".
    const auto readings = [](int n, int from, bool json) {
        std::string v;
        for (int k = from; k < 8; ++k) {
            char text[48];
            v += (json ? ",\"ch" + std::to_string(k) + "\":" : ",") +
                 std::string(text, format_fixed2(text, static_cast<float>(n * 100 + k) / 8.0f - 300.0f));
        }
        return v;
    };
    const std::string csv_rows = header() + "\n1,1600000001.000" + readings(1, 0, false) +
                                 "\n2,1600000002.000,9999.99,-9999.99" + readings(2, 2, false) + "\n3," +
                                 readings(3, 0, false) + "\n";
    const std::string json = "{\"record\":1,\"time\":1600000001.000" + readings(1, 0, true) +
                             "}\n{\"record\":2,\"time\":1600000002.000,\"ch0\":null,\"ch1\":null" +
                             readings(2, 2, true) + ",\"negative_full_scale\":[\"ch1\"]}\n" +
                             "{\"record\":3,\"time\":null" + readings(3, 0, true) + "}\n";
    const auto crlf = [](const std::string& lf) { return std::regex_replace(lf, std::regex("\n"), "\r\n"); };
    const struct {
        std::vector<std::string> args;
        bool to_file;
        std::string rows;
    } cases[] = {
        {{"--time=unix", "test.dat"}, false, csv_rows},
        {{"--time=unix", "test.dat"}, true, crlf(csv_rows)},
        {{"--json", "--time=unix", "test.dat"}, false, json},
        {{"--json", "--time=unix", "test.dat"}, true, json},
    };
    for (const auto& c : cases) {
        const std::string what = c.args[0] + (c.to_file ? " into a file" : " into a pipe");
        out.clear();
        if (c.to_file) {
            const int fd = open(path("rows.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            std::vector<std::string> argv{program("testdat"), "follow"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            follow_pid = spawn(argv, -1, fd, path("err.txt"));
            close(fd);
            int st = 0;
            ASSERT_EQ(waitpid(follow_pid, &st, 0), follow_pid);
            follow_pid = -1;
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << what;
            EXPECT_EQ(read_file(path("rows.txt")), c.rows) << what;
        } else {
            follow(c.args);
            EXPECT_EQ(finish(), 0) << what << ": " << err;
            EXPECT_EQ(out, c.rows) << what;
        }
    }
}

// --json gives the run's description once, as a first object, the
// channels by the keys of the rows; every text a valid JSON string.
TEST_F(TestdatFollowE2E, JsonGivesTheRunsDescriptionInAFirstObject)
{
    write("test.dat", fake_logger::record(1));
    {
        fake_index index(path("test.dat.times"));
        index.append("# rig: oven \"2\" \\ east\n# operator: A. Smith\n# channel 0 name: oven temperature\n"
                     "# channel 0 unit: \xc2\xb0" "C\n# channel 0 gain: 0.125\n# channel 0 offset: -2e1\n"
                     "# channel 7 unit: V\n# note: bad \xff byte\n");
        index.add(1);
    }
    follow({"--json", "--time=unix", "test.dat"});
    EXPECT_EQ(finish(), 0) << err;
    const std::vector<std::string> rows = lines();
    ASSERT_EQ(rows.size(), 2u) << out;
    EXPECT_EQ(rows[0], "{\"description\":{\"rig\":\"oven \\\"2\\\" \\\\ east\",\"operator\":\"A. Smith\","
                       "\"note\":\"bad ? byte\",\"channels\":{\"ch0\":{\"name\":\"oven temperature\","
                       "\"unit\":\"\xc2\xb0" "C\",\"gain\":0.125,\"offset\":-20},\"ch7\":{\"unit\":\"V\"}}}}");
    EXPECT_EQ(rows[1].rfind("{\"record\":1,\"time\":1600000001.000,\"ch0\":", 0), 0u) << rows[1];
    // CSV, and a run without a description: as ever.
    out.clear();
    follow({"--time=unix", "test.dat"});
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(lines()[0], header());
    {
        fake_index index(path("test.dat.times"));
        index.add(1);
    }
    out.clear();
    follow({"--json", "--time=unix", "test.dat"});
    EXPECT_EQ(finish(), 0) << err;
    EXPECT_EQ(lines().size(), 1u) << out;
}

TEST_F(TestdatFollowE2E, WhatIsNotARegularFileIsRefusedAtOnce)
{
    const struct {
        const char* name;
        int (*make)(const std::string& path);
        const char* is;
    } cases[] = {
        {"pipe.dat", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }, "a named pipe (FIFO)"},
        {"dir.dat", [](const std::string& p) { return mkdir(p.c_str(), 0755); }, "a directory"},
        {"null.dat", [](const std::string& p) { return symlink("/dev/null", p.c_str()); }, "a character device"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.make(path(c.name)), 0) << c.name << ": " << std::strerror(errno);
        out.clear();
        follow({c.name});
        EXPECT_EQ(finish(), 1) << c.name;
        EXPECT_EQ(err, "testdat: " + std::string(c.name) + " is " + c.is +
                           ", not a regular file: follow reads a logger's test.dat as it grows\n");
        EXPECT_EQ(out, "") << c.name;
        close(out_fd);
        out_fd = -1;
    }
}

TEST_F(TestdatFollowE2E, SignalsAndAClosedOutputEndIt)
{
    fake_logger logger(path("test.dat"));
    logger.append_records(1, 1);
    for (const int sig : {SIGTERM, SIGINT}) {
        out.clear();
        follow({"test.dat"});
        ASSERT_TRUE(lines_reach(2)) << out;
        ASSERT_EQ(kill(follow_pid, sig), 0);
        EXPECT_EQ(finish(), 128 + sig);
        close(out_fd);
        out_fd = -1;
    }
    // The reader goes away while the logger is quiet: follow does not
    // wait for a record to find out.
    out.clear();
    follow({"test.dat"});
    ASSERT_TRUE(lines_reach(2)) << out;
    close(out_fd);
    out_fd = -1;
    int st = 0;
    ASSERT_EQ(waitpid(follow_pid, &st, 0), follow_pid);
    follow_pid = -1;
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(128 + WTERMSIG(st), 141);
}

// One channel drawn live in another terminal: --values feeds ttyplot, and
// the screen shows the chart's title and a last value that moves, each one
// a reading of that channel in test.dat plus the offset, which lifts a
// channel that is negative half the time above ttyplot's 0.
TEST_F(TestdatFollowE2E, ValuesDrawALiveChartWithTtyplot)
{
    start_logger();
    if (HasFatalFailure())
        return;
    terminal t;
    t.start(dir, "'" + program("testdat") +
                     "' follow --new --values ch3 --offset 4096 test.dat | ttyplot -t 'octalog ch3 + 4096'");
    // ttyplot's status line: "last=12.3 min=... max=...".
    const auto last = [&] {
        static const std::regex LAST(R"(last=(-?[0-9]+\.[0-9]))");
        std::smatch m;
        const std::string screen = t.screen_text();
        return std::regex_search(screen, m, LAST) ? m[1].str() : std::string();
    };
    ASSERT_TRUE(t.wait_until([&] { return t.screen_text().find("octalog ch3 + 4096") != std::string::npos; },
                             STEP_MS))
        << t.screen_text();
    std::vector<std::string> seen;
    ASSERT_TRUE(t.wait_until(
        [&] {
            const std::string l = last();
            if (!l.empty() && (seen.empty() || seen.back() != l))
                seen.push_back(l);
            return seen.size() >= 3;
        },
        STEP_MS))
        << "the chart does not move:\n" << t.screen_text();
    // Each value shown, to ttyplot's one decimal, is ch3 of a record plus
    // 4096: never the 0 that ttyplot draws for a reading below 0.
    const std::string log = read_file(path("test.dat"));
    for (const std::string& v : seen) {
        EXPECT_NE(v, "0.0") << t.screen_text();
        bool found = false;
        for (std::size_t at = 0, end; !found && (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
            const double ch3 = std::strtod(log.c_str() + at + 6 + 3 * 8, nullptr);
            char shown[32];
            std::snprintf(shown, sizeof shown, "%.1f", ch3 + 4096);
            found = v == shown;
        }
        EXPECT_TRUE(found) << v << " is no ch3 reading of test.dat plus 4096";
    }
}

// A wrong call names what was wrong and what it takes, then the usage.
TEST_F(TestdatFollowE2E, AWrongCallSaysWhatWasWrong)
{
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "testdat: follow: needs FILE"},
        {{"--from", "0", "test.dat"}, "testdat: --from 0: a record number, from 1 to 2147483647"},
        {{"--from", "x", "test.dat"}, "testdat: --from x: a record number, from 1 to 2147483647"},
        {{"test.dat", "--from"}, "testdat: --from: a record number, from 1 to 2147483647"},
        {{"--time=utc", "test.dat"}, "testdat: --time=utc: --time=iso or --time=unix"},
        {{"--partial", "test.dat"}, "testdat: --partial: no such option of testdat follow"},
        {{"a.dat", "b.dat"}, "testdat: b.dat: one FILE only"},
        {{"--values", "ch8", "test.dat"}, "testdat: --values ch8: a channel, ch0 to ch7"},
        {{"--values", "3", "test.dat"}, "testdat: --values 3: a channel, ch0 to ch7"},
        {{"--values=3", "test.dat"}, "testdat: --values=3: a channel, ch0 to ch7"},
        {{"--values", "ch1", "--offset", "4k", "test.dat"},
         "testdat: --offset 4k: a number from -100000 to 100000 to add to each reading, such as 4096"},
        {{"--offset", "4096", "test.dat"}, "testdat: --offset: only with --values chN"},
        {{"--json", "--values", "ch1", "test.dat"}, "testdat: --json: not with --values, which writes numbers alone"},
    };
    for (const auto& c : cases) {
        out.clear();
        follow(c.args);
        EXPECT_EQ(finish(), 2);
        EXPECT_EQ(err.substr(0, err.find('\n')), c.line);
        EXPECT_NE(err.find("\nusage: testdat csv"), std::string::npos) << err;
        close(out_fd);
        out_fd = -1;
    }
}

}  // namespace
