/*
 * Runs the simulated loggers in a terminal and judges each run by its screen, its exit status and
 * the files it leaves. A LoggerE2E test starts the program, waits on the count shown in the panel,
 * ends the run with a key or Ctrl-C unless it stops by itself, and hands test.dat and its time
 * index to the checkers of sim_log. One test reads an strace log to tell which thread wrote and
 * which forced the records. The link test plays several users, so it needs root. A log is judged
 * only after its run has ended.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <vector>

#include "e2e_support.h"
#include "sim_log.h"

namespace {

// One instance of each test runs per logger in SIM_LOGGERS; the program started is that logger's
// name with "-sim" added.
class LoggerE2E : public E2E, public ::testing::WithParamInterface<logger_case> {
protected:
    const logger_case& lc() const { return GetParam(); }
    std::string prog() const { return program(std::string(lc().name) + "-sim"); }

    // shown_count gives -1 until the panel is drawn, so waiting for a count also waits for the
    // panel.
    bool counted(long n)
    {
        return term.wait_until([&] { return shown_count(term) >= n; }, 15000);
    }

    // test.dat must hold whole records of the board's frames, numbered from
    // 1, and its index their times, on the board's schedule.
    std::vector<std::int64_t> check_log()
    {
        // These are EXPECTs, so the frames are returned even when one fails and the calling test
        // still makes its own comparisons.
        const log_report r = check_sim_log(file("test.dat"), lc());
        EXPECT_TRUE(r.whole) << r.problem;
        EXPECT_EQ(r.cut_short, 0);
        EXPECT_EQ(check_time_index(file("test.dat.times"), file("test.dat"), r, lc(), started_unix_ms,
                                   unix_ms_now(), SIM_FRAME_PERIOD_US),
                  "");
        return r.frames;
    }
    // Taken when the fixture is built, before a test starts its program, so no wall time in the
    // index may be earlier. The upper bound is taken when check_log runs, after the program has
    // ended.
    const std::int64_t started_unix_ms = unix_ms_now();
    static constexpr std::uint32_t SIM_FRAME_PERIOD_US = 250000;  // the -sim board's

    void check_panel(std::int64_t frame)
    {
        std::string headings;
        for (int k = 0; k < lc().channels; ++k)
            headings += "   Ch" + std::to_string(k) + "    ";
        // Each heading is 10 characters. Eight make 80, and the two leading spaces would push them
        // past the row, so the last two characters are cut. Four make 40 and are padded with 78 -
        // 40 = 38 spaces. For eight channels that subtraction would wrap round, being unsigned,
        // hence the separate branch.
        if (lc().channels == 8)
            EXPECT_EQ(term.row(10), "  " + headings.substr(0, 78));
        else
            EXPECT_EQ(term.row(10), ("  " + headings).append(78 - headings.size(), ' '));
        EXPECT_EQ(term.row(11), expected_readings(lc(), static_cast<std::uint64_t>(frame)));
    }
};

TEST_P(LoggerE2E, LogsEveryFrameUntilAKey)
{
    run(prog());
    ASSERT_TRUE(counted(4)) << term.screen_text();
    EXPECT_EQ(term.title(), std::string(lc().name) + "-sim - simulated board");
    term.send("k");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    EXPECT_EQ(file("key"), "k") << "the key stays for the shell";
    EXPECT_TRUE(settings_kept());

    const auto frames = check_log();
    // Four records were counted before the key was sent, and the frame under way is logged as
    // well, so five is the least.
    ASSERT_GE(frames.size(), 5u);
    // The frame being read when the key came was finished and logged too.
    EXPECT_EQ(static_cast<long>(frames.size()), shown_count(term) + 1);
    check_panel(frames.back());
    EXPECT_EQ(term.cursor_y(), 12) << "the shell's prompt goes below the panel";
}

TEST_P(LoggerE2E, CtrlCKeepsEveryCountedFrame)
{
    run(prog());
    ASSERT_TRUE(counted(3));
    term.send("\x03");
    ASSERT_TRUE(finished());
    // 130 is 128 + 2, the shell's status for a process ended by SIGINT.
    EXPECT_EQ(rc(), 130);
    EXPECT_TRUE(settings_kept());
    const long shown = shown_count(term);
    const auto frames = check_log();
    // The file may be one record ahead of the screen, depending on where the interrupt falls: with
    // 3 shown, 3 or 4 records pass. Fewer would mean that a counted record was lost.
    EXPECT_GE(static_cast<long>(frames.size()), shown);
    EXPECT_LE(static_cast<long>(frames.size()), shown + 1);
}

TEST_P(LoggerE2E, LogThatCannotBeCreatedLeavesTheScreen)
{
    // A directory in the log's place makes opening it for writing fail even for root, whom file
    // permissions would not stop.
    ASSERT_EQ(mkdir(path("test.dat").c_str(), 0755), 0);
    run("echo before\n" + prog());
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 1);
    EXPECT_TRUE(settings_kept());
    EXPECT_EQ(term.row(1).substr(0, 7), "before ") << "the screen was not cleared";
    EXPECT_EQ(term.row(2).substr(0, 25), "Open file:test.dat error ");
    // The bell leaves no mark on the screen, so it is looked for in the raw output.
    EXPECT_NE(term.raw_output().find("Open file:test.dat error\a\r\n"), std::string::npos);
    // 37 is the length of the text compared after the logger's name. The message is longer than a
    // row, so its end is sought in rows 3 and 4 joined.
    EXPECT_EQ(term.row(3).substr(0, std::strlen(lc().name) + 37),
              std::string(lc().name) + "-sim: cannot create test.dat in the c");
    EXPECT_NE((term.row(3) + term.row(4)).find("Is a directory"), std::string::npos);
}

TEST_P(LoggerE2E, FullDiskStopsTheRunWithAMessage)
{
    // /dev/full can be opened but fails every write with ENOSPC, so the run gets past creating its
    // log and stops at record 1.
    ASSERT_EQ(symlink("/dev/full", path("test.dat").c_str()), 0);
    run(prog());
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 1);
    EXPECT_TRUE(settings_kept());
    const std::string message =
        std::string(lc().name) + "-sim: cannot write record 1 to test.dat: No space left on device";
    EXPECT_NE(term.screen_text().find(message), std::string::npos);
    // No key was sent, so the run must have ended by itself and left nothing for the shell.
    EXPECT_EQ(file("key"), "");
}

// The log file's system calls in a trace of `strace -f`, in order: who
// made each (a thread id), and whether it wrote or forced the log.
struct log_call {
    long tid;
    bool flush;
};

// Finds the log's descriptor from the openat line, then picks out the writes and fdatasyncs on
// that descriptor. Calls before the open are passed over, as log_fd is still empty.
std::vector<log_call> log_calls(const std::string& trace)
{
    std::vector<log_call> calls;
    std::string log_fd;
    std::size_t at = 0;
    while (at < trace.size()) {
        std::size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        // With -f and -o, strace starts each line with the thread id. A line without one, or with
        // nothing after it, is skipped.
        const std::size_t call = line.find_first_not_of("0123456789 ");
        if (call == std::string::npos || call == 0)
            continue;
        const long tid = std::stol(line);
        const std::string rest = line.substr(call);
        // The closing quote keeps out test.dat.times. A line ending in "= 5" gives the descriptor
        // "5", and the comma in "write(5," keeps out 50. The fdatasync match asks for no closing
        // bracket, because strace may print "fdatasync(5 <unfinished ...>"; the later "resumed"
        // line matches nothing, so the call is counted once.
        if (rest.rfind("openat(AT_FDCWD, \"test.dat\"", 0) == 0)
            log_fd = rest.substr(rest.rfind("= ") + 2);
        else if (!log_fd.empty() && rest.rfind("write(" + log_fd + ",", 0) == 0)
            calls.push_back({tid, false});
        else if (!log_fd.empty() && rest.rfind("fdatasync(" + log_fd, 0) == 0)
            calls.push_back({tid, true});
    }
    return calls;
}

// The records are forced to the disk while the run goes on by a thread that
// does not write them, so the loop never waits on the disk; and once more by
// the loop when the run ends, by a key or by a signal.
TEST_P(LoggerE2E, RecordsReachTheDiskFromAThreadOfTheirOwnAndOnceMoreAtTheEnd)
{
    const struct {
        const char* key;
        int status;
    } ends[] = {{"k", 0}, {"\x03", 130}};
    for (const auto& e : ends) {
        // LeakSanitizer cannot run under a tracer.
        run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,write,fdatasync -o trace.txt " +
            prog());
        // The whole trace is parsed again at each poll, so a last line that strace had only half
        // written is read properly the next time. The first call on the log is taken as the
        // loop's, being the first record's write.
        auto flushed_by_another = [&] {
            const auto calls = log_calls(file("trace.txt"));
            return !calls.empty() && std::any_of(calls.begin(), calls.end(), [&](const log_call& c) {
                return c.flush && c.tid != calls.front().tid;
            });
        };
        ASSERT_TRUE(term.wait_until(flushed_by_another, 15000)) << file("trace.txt");
        // The argument is worked out once, before the wait, so this asks for one record more than
        // the screen shows now.
        ASSERT_TRUE(counted(shown_count(term) + 1));  // records go on after that flush
        term.send(e.key);
        ASSERT_TRUE(finished());
        EXPECT_EQ(rc(), e.status);
        const auto calls = log_calls(file("trace.txt"));
        const long loop = calls.front().tid;  // the first record's writer
        std::size_t last_write = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_TRUE(calls[i].flush || calls[i].tid == loop) << "a record written elsewhere";
            if (!calls[i].flush)
                last_write = i;
        }
        // Up to the last write a flush may come only from the other thread. The loop's own flush
        // is allowed after that point, and the check below requires it as the final call.
        for (std::size_t i = 0; i < last_write; ++i)
            EXPECT_FALSE(calls[i].flush && calls[i].tid == loop) << "the loop waited on the disk";
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().flush && calls.back().tid == loop)
            << "no flush after the last record";
        check_log();
        // The next pass runs in the same directory, where a done file left over could pass for the
        // end of its run.
        std::filesystem::remove(path("done"));
    }
}

// A test.dat that is a link, or another user's file, in a rig directory
// that may be shared: whether octalog-sim follows it, run as `runner`.
class LogLinkE2E : public E2E {};

// Each case builds the rig directory afresh, runs octalog-sim inside it, and expects either a log
// written through the link or a refusal that leaves the old contents alone.
TEST_F(LogLinkE2E, FollowsOnlyALinkNobodyElseCanHavePlanted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to play the other users";
    constexpr uid_t ROOT = 0, DAEMON = 1, NOBODY = 65534;
    constexpr uid_t NO_LINK = static_cast<uid_t>(-1);
    // None of these modes has the sticky bit, so the kernel's own protected_symlinks rule does not
    // come into play and a refusal must come from the program. Mode 0775 is there to show that
    // write permission for the group alone counts as others being able to write.
    const struct {
        const char* what;
        uid_t runner;
        uid_t rig_owner;
        mode_t rig_mode;
        uid_t link_owner;  // NO_LINK: test.dat is the target's owner's own file
        uid_t target_owner;
        const char* refusal;  // nullptr: followed
    } cases[] = {
        {"root, a user's link", ROOT, ROOT, 0755, NOBODY, ROOT,
         "made by user nobody; run as root, it follows only root's own links"},
        {"root, a user's file", ROOT, ROOT, 0777, NO_LINK, NOBODY,
         "test.dat belongs to user nobody; run as root, octalog-sim empties no other user's file"},
        {"root, its own link", ROOT, ROOT, 0755, ROOT, ROOT, nullptr},
        {"the user's own link, in a directory others can write", NOBODY, ROOT, 0777, NOBODY, NOBODY,
         nullptr},
        {"another user's link, in a directory others can write", NOBODY, ROOT, 0777, DAEMON, NOBODY,
         "made by user daemon; it is not followed in a directory that others can write"},
        {"the directory owner's link, nobody else can write there", NOBODY, DAEMON, 0755, DAEMON,
         NOBODY, nullptr},
        {"the directory owner's link, the group can write there", NOBODY, DAEMON, 0775, DAEMON, NOBODY,
         "made by user daemon; it is not followed in a directory that others can write"},
        {"a link of a user who does not own the directory", NOBODY, NOBODY, 0755, DAEMON, NOBODY,
         "made by user daemon; it is not followed, as that user does not own the directory"},
    };
    // The program may run as another user, who must be able to pass through this directory to
    // reach rig and the target.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string rig = path("rig"), target = path("thesis");
    for (const auto& c : cases) {
        std::filesystem::remove_all(rig);
        std::filesystem::remove(target);
        std::filesystem::remove(path("done"));
        // mkdir's mode is cut down by the umask, so the exact mode is set by chmod, after the
        // owner.
        ASSERT_EQ(mkdir(rig.c_str(), 0700), 0);
        ASSERT_EQ(chown(rig.c_str(), c.rig_owner, c.rig_owner), 0);
        ASSERT_EQ(chmod(rig.c_str(), c.rig_mode), 0);
        const std::string log = rig + "/test.dat";
        const std::string file = c.link_owner == NO_LINK ? log : target;
        {
            std::FILE* f = std::fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("the thesis\n", f);
            std::fclose(f);
        }
        ASSERT_EQ(chown(file.c_str(), c.target_owner, c.target_owner), 0);
        // The time index beside a link is a link made by the same user, to
        // a file beside the target, and judged by the same rule.
        std::filesystem::remove(target + ".times");
        if (c.link_owner != NO_LINK) {
            ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
            // lchown changes the owner of the link itself; chown would follow it to the target.
            ASSERT_EQ(lchown(log.c_str(), c.link_owner, c.link_owner), 0);
            std::FILE* f = std::fopen((target + ".times").c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            ASSERT_EQ(chown((target + ".times").c_str(), c.target_owner, c.target_owner), 0);
            ASSERT_EQ(symlink((target + ".times").c_str(), (log + ".times").c_str()), 0);
            ASSERT_EQ(lchown((log + ".times").c_str(), c.link_owner, c.link_owner), 0);
        }
        // Every runner in the table other than root is NOBODY, so the id is fixed here. Clearing
        // the groups keeps root's supplementary groups from giving that user extra access.
        const std::string as = c.runner == ROOT ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        terminal t;  // a screen of its own for each run
        t.start(dir, shell_steps("(cd rig && exec " + as + program("octalog-sim") + ")"));
        // A run that follows the link goes on until a key, so it needs two records and then a "q".
        // A refused run ends unaided.
        if (c.refusal == nullptr) {
            ASSERT_TRUE(t.wait_until([&] { return shown_count(t) >= 2; }, 15000)) << c.what;
            t.send("q");
        }
        ASSERT_TRUE(wait_for_file(t, path("done"), 10000)) << c.what;
        // The rows are joined without line breaks so that a message wrapped at the screen's edge
        // is still found whole.
        std::string screen;
        for (int row = 1; row <= t.rows(); ++row)
            screen += t.row(row);
        if (c.refusal == nullptr) {
            EXPECT_EQ(rc(), 0) << c.what;
            // The log is read from the target, not through rig, which proves that the link was
            // followed and not replaced by a new file.
            const log_report r = check_sim_log(read_file(target), logger_named("octalog"));
            EXPECT_TRUE(r.whole && r.records >= 2) << c.what << ": " << r.problem;
            EXPECT_EQ(read_file(target + ".times").rfind("# octalog times: ", 0), 0u) << c.what;
        } else {
            EXPECT_EQ(rc(), 1) << c.what;
            EXPECT_NE(screen.find(c.refusal), std::string::npos) << c.what << ": " << screen;
            if (c.link_owner != NO_LINK) {
                EXPECT_NE(screen.find("test.dat is a link to " + target), std::string::npos) << c.what;
            }
            // Opening the log with truncation before judging it would already have emptied this
            // file, so the old text shows that the refusal came first.
            EXPECT_EQ(read_file(file), "the thesis\n") << c.what << ": the file was touched";
        }
    }

    // test.dat the user's own, its index another user's link: neither is touched.
    std::filesystem::remove_all(rig);
    ASSERT_EQ(mkdir(rig.c_str(), 0777), 0);
    ASSERT_EQ(chmod(rig.c_str(), 0777), 0);
    // Both files belong to the runner, so the owner of the index's link is the only ground for
    // refusal. test.dat must keep its text too, which means the index has to be judged before the
    // log is emptied.
    for (const std::string& f : {rig + "/test.dat", target + ".times"}) {
        std::FILE* out = std::fopen(f.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("the thesis\n", out);
        std::fclose(out);
        ASSERT_EQ(chown(f.c_str(), NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(symlink((target + ".times").c_str(), (rig + "/test.dat.times").c_str()), 0);
    ASSERT_EQ(lchown((rig + "/test.dat.times").c_str(), DAEMON, DAEMON), 0);
    std::filesystem::remove(path("done"));
    terminal t;
    t.start(dir, shell_steps("(cd rig && exec setpriv --reuid=65534 --regid=65534 --clear-groups " +
                             program("octalog-sim") + ")"));
    ASSERT_TRUE(wait_for_file(t, path("done"), 10000));
    std::string screen;
    for (int row = 1; row <= t.rows(); ++row)
        screen += t.row(row);
    EXPECT_EQ(rc(), 1);
    EXPECT_NE(screen.find("test.dat.times is a link to " + target + ".times made by user daemon; it is "
                          "not followed in a directory that others can write"),
              std::string::npos)
        << screen;
    EXPECT_EQ(read_file(rig + "/test.dat"), "the thesis\n") << "test.dat was touched";
    EXPECT_EQ(read_file(target + ".times"), "the thesis\n") << "the link's target was touched";
}

// GoogleTest evaluates the parameters in InitGoogleTest, after static initialisation, so
// SIM_LOGGERS is filled by then although another file defines it. The logger's name becomes the
// end of the test's name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Loggers, LoggerE2E, ::testing::ValuesIn(SIM_LOGGERS),
                         [](const ::testing::TestParamInfo<logger_case>& tp) { return std::string(tp.param.name); });

}  // namespace
