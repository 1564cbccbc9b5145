/*
 * Runs the simulated-board logger programs in a terminal the test drives, then checks what each
 * run leaves: the screen, the exit status, test.dat and its time index. LoggerE2E repeats its
 * tests for each entry of SIM_LOGGERS; LogFilesE2E sets up files, links and owners first and looks
 * at what a start accepts, keeps or refuses. A test starts a program through shell steps, waits on
 * the record count on the screen, sends a key, and waits for the run to end before it reads any
 * result. Within a test that runs several times, leftovers, above all the marker "done", are
 * removed between runs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>
#include <map>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "e2e_support.h"
#include "processes.h"
#include "sim_log.h"

namespace {

// Fixture for tests that hold for each logger alike. What differs between loggers, the name and
// the number of channels, comes from the parameter, so a new entry in SIM_LOGGERS is covered
// without new test code.
class LoggerE2E : public E2E, public ::testing::WithParamInterface<logger_case> {
protected:
    const logger_case& lc() const { return GetParam(); }
    // Name of the -sim build: for octalog it asks program() for octalog-sim.
    std::string prog() const { return program(std::string(lc().name) + "-sim"); }

    // Waits until the count on the screen reaches n. The comparison is >=, as the count can pass n
    // between two looks. A time-out comes back as false, so callers assert on it before they send
    // a key.
    bool counted(long n)
    {
        return term.wait_until([&] { return shown_count(term) >= n; }, 15000);
    }

    // test.dat must hold whole records of the board's frames, numbered from
    // 1, and its index their times, on the board's schedule. Each frame is
    // found by its time too: unilog's one channel alone cannot tell frames
    // a second apart, where a slow start or a busy disk held the run up.
    std::vector<std::int64_t> check_log()
    {
        // The checks here are EXPECT and not ASSERT because googletest's fatal assertions need a
        // void function and this one returns the frames. After a failure the caller therefore goes
        // on with whatever frames were found.
        const log_report r = check_sim_log_timed(file("test.dat"), lc(), index_steady_ms(file("test.dat.times")),
                                                 SIM_FRAME_PERIOD_US);
        EXPECT_TRUE(r.whole) << r.problem;
        EXPECT_EQ(r.cut_short, 0);
        // An empty string means that the index is right; comparing with it makes googletest print
        // the problem otherwise. The fixture's start time and the present moment bracket the times
        // that the index may hold.
        EXPECT_EQ(check_time_index(file("test.dat.times"), file("test.dat"), r, lc(), started_unix_ms,
                                   unix_ms_now(), SIM_FRAME_PERIOD_US),
                  "");
        return r.frames;
    }
    // Taken as the fixture is constructed, which googletest does anew for each test before its
    // body runs, so it comes before the program's start and serves as a lower bound for its times.
    const std::int64_t started_unix_ms = unix_ms_now();
    // Four frames a second; the "sim" rows of BOARD_RUNS carry the same period and have to change
    // with it.
    static constexpr std::uint32_t SIM_FRAME_PERIOD_US = 250000;  // the -sim board's

    // Checks the headings in row 10 and the readings in row 11. The readings are worked out from
    // the frame's number, so passing the last logged frame shows that screen and file end on the
    // same one.
    void check_panel(std::int64_t frame)
    {
        std::string headings;
        for (int k = 0; k < lc().channels; ++k)
            headings += "   Ch" + std::to_string(k) + "    ";
        // A heading is 10 characters wide, and a row has 80 columns after a margin of 2. Four
        // channels give 2 + 40 and are padded with 78 - 40 = 38 blanks. Eight give 2 + 80, so the
        // last two blanks are cut; taking the padding branch for them would compute 78 - 80 in an
        // unsigned type and wrap round.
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
    // The loop and the flushing thread, both under the run's allow-list.
    EXPECT_EQ(thread_seccomp(process_running(prog(), dir)), confined_by_one(2));
    term.send("k");
    // The run has to be over before its status, terminal settings and files are looked at; until
    // then the log can still grow.
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    EXPECT_EQ(file("key"), "k") << "the key stays for the shell";
    EXPECT_TRUE(settings_kept());

    const auto frames = check_log();
    // Four frames were on the counter before the key was sent and the one in progress is logged as
    // well, which makes five the least.
    ASSERT_GE(frames.size(), 5u);
    // The frame being read when the key came was finished and logged too.
    EXPECT_EQ(static_cast<long>(frames.size()), shown_count(term) + 1);
    check_panel(frames.back());
    // Below the panel, the line that says where the records went, then
    // the shell's prompt.
    std::string end_line = std::string(lc().name) + "-sim: " + std::to_string(frames.size()) +
                           " records in " + std::filesystem::canonical(dir).string() +
                           "/test.dat, times in test.dat.times";
    // resize() pads a short line with blanks and cuts a long one, so the text compares with a
    // whole row of 80 columns. The path is the resolved one, which can differ from dir where a
    // link is on the way.
    end_line.resize(80, ' ');
    EXPECT_EQ(term.row(12), end_line) << term.screen_text();
    EXPECT_EQ(term.cursor_y(), 13) << "the shell's prompt goes below the panel";
}

// A rig file in the run's directory: its description is in the index's
// header, byte for byte, with what made the run; the panel is as without
// one, and the terminal's title names the rig.
TEST_P(LoggerE2E, ARigFileGoesIntoTheIndexAndTheTitleNamesTheRig)
{
    // The file's text and the fields expected from it are built side by side: what is added to
    // rig_conf has its pair added to said, in the same order, because the comparison below is
    // sensitive to order.
    std::string rig_conf = "# the test's rig\nrig = oven 2\noperator = A. Smith\n";
    std::vector<std::pair<std::string, std::string>> said = {{"rig", "oven 2"}, {"operator", "A. Smith"}};
    for (int k = 0; k < lc().channels; ++k) {
        const std::string ch = "channel " + std::to_string(k);
        // Name lines end in CR LF and unit lines in LF alone, and the expected values hold no CR,
        // so both line endings must be accepted. The unit's literal is split before the C because
        // C is a hex digit and would otherwise be read as part of the escape.
        rig_conf += ch + " name = probe " + std::to_string(k) + "\r\n" + ch + " unit = \xc2\xb0" "C\n";
        said.push_back({ch + " name", "probe " + std::to_string(k)});
        said.push_back({ch + " unit", "\xc2\xb0" "C"});
        // One channel alone gets a gain. The file gives no offset for it, yet an offset of 0 is
        // expected in the index: a channel with a gain is described by both numbers.
        if (k == lc().channels - 1) {
            rig_conf += ch + " gain = 0.5\n";
            said.push_back({ch + " gain", "0.5"});
            said.push_back({ch + " offset", "0"});
        }
    }
    // Written before run(), so that the program finds it in its directory at the start.
    std::FILE* f = std::fopen(path("rig.conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(rig_conf.c_str(), f);
    std::fclose(f);
    run(prog());
    ASSERT_TRUE(counted(3)) << term.screen_text();
    EXPECT_EQ(term.title(), std::string(lc().name) + "-sim - simulated board, rig oven 2");
    term.send("k");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    const auto frames = check_log();
    ASSERT_FALSE(frames.empty());
    check_panel(frames.back());
    const std::string here = std::filesystem::canonical(dir).string();
    const std::string index = file("test.dat.times");
    const auto fields = index_fields(index);
    // The buffer is zeroed and one byte is held back from gethostname(), so a name that fills it
    // still ends in a NUL.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The whole header, in order. The start time cannot be known beforehand, so it is copied from
    // the index itself and checked on its own further down; with fewer than five fields an empty
    // string stands in, which avoids reading past the end and lets the comparison report the
    // difference.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"program", std::string(lc().name) + "-sim"},
        {"version", CHANNEL_BOARD_VERSION},
        {"board", "simulated board (-sim)"},
        {"host", host},
        {"start", fields.size() > 4 ? fields[4].second : ""},
        {"rig file", here + "/rig.conf"},
    };
    expected.insert(expected.end(), said.begin(), said.end());
    EXPECT_EQ(fields, expected);
    // The start: when the board was opened, before the first frame ended.
    index_entry first;
    // The entries follow the header. The first one's length is the distance to its newline, which
    // is left out of what is parsed.
    const std::size_t at = index_entries_start(index);
    ASSERT_TRUE(parse_index_entry(index.data() + at, index.find('\n', at) - at, &first));
    char from[32], to[32];
    format_utc_time(from, sizeof from, started_unix_ms - 1000);
    format_utc_time(to, sizeof to, first.unix_ms);
    ASSERT_GT(fields.size(), 4u);
    // The times are compared as text, which agrees with their order in time only while they share
    // one layout, hence the check for 24 characters first. The lower bound has a second of slack;
    // the upper one is the end of the first frame.
    EXPECT_TRUE(fields[4].second.size() == 24 && fields[4].second >= from && fields[4].second <= to)
        << fields[4].second << " not from " << from << " to " << to;
    std::string end_line = std::string(lc().name) + "-sim: " + std::to_string(frames.size()) + " records in " +
                           here + "/test.dat, times and description in test.dat.times";
    // Rows are joined with nothing between them, so a message that ran on into the next row is
    // found in one piece.
    std::string screen;
    for (int row = 1; row <= term.rows(); ++row)
        screen += term.row(row);
    EXPECT_NE(screen.find(end_line), std::string::npos) << end_line;
}

// The boards a run is checked on with the reader waiting between polls and
// polling flat out (--busy-poll), and the frames a board may cost a run's
// start: one without pauses is found where its frames begin by the count
// of bytes, which may drop the first four.
struct board_run {
    // Put after the logger's name and a hyphen: octalog with "sim-slow" runs octalog-sim-slow.
    const char* variant;
    const char* options;
    std::uint32_t frame_period_us;  // 0: frames back to back
    // Highest number the first logged frame may have. With 0 the log must open with frame 0; with
    // 4 it may open with any of frames 0 to 4, so at most four are dropped.
    long start_may_drop;
};
// Three boards, each with and without --busy-poll, so one logger makes six runs in a single test.
const board_run BOARD_RUNS[] = {
    {"sim", "", 250000, 0},      {"sim", "--busy-poll", 250000, 0},
    {"sim-slow", "", 500000, 0}, {"sim-slow", "--busy-poll", 500000, 0},
    {"sim-fast", "", 0, 4},      {"sim-fast", "--busy-poll", 0, 4},
};

// How many of the board's frames the note at the end says were not
// logged, and whether it tells of a hold-up, in which frames go unread.
struct note_told {
    long not_logged = 0;
    bool held_up = false;
};
// Reads the program's note from its error output. Without a note the result stays at 0 frames and
// no hold-up, which is what a run that lost nothing should give.
note_told told_in(const std::string& err)
{
    note_told t;
    t.held_up = err.find(": the program did not run for ") != std::string::npos;
    const std::size_t at = err.find(" of the board's frames ");
    if (at != std::string::npos) {
        // Steps back from the phrase to the number before it. In "x: 12 of the board's frames "
        // the phrase starts at 5, the blank before the number is at 2, and atol() reads from 3 and
        // stops after 12. A number at the very start has no blank before it: rfind() gives npos,
        // and adding 1 wraps to 0, the right place.
        const std::size_t from = err.rfind(' ', at - 1) + 1;
        t.not_logged = std::atol(err.c_str() + from);
    }
    return t;
}

// Each program, on each board, with waits and without: every record is one
// of the board's frames, whole, and none that the board sent while the
// program ran is missing, unless the note tells of a hold-up (the machine
// held the program up for longer than a fifth of a second), which may
// lose frames; then the note counts them.
TEST_P(LoggerE2E, NoFrameIsLostWithWaitsOrWithout)
{
    for (const board_run& b : BOARD_RUNS) {
        const std::string what = std::string(b.variant) + " " + b.options;
        // The same directory serves all six runs. An old "done" would end the wait below at once,
        // and old logs would be checked in place of new ones.
        for (const char* name : {"done", "err.txt", "test.dat", "test.dat.times"})
            std::filesystem::remove(path(name));
        terminal t;
        // The error output goes to a file so that the note can be read back after the run, apart
        // from the panel.
        t.start(dir, shell_steps(program(std::string(lc().name) + "-" + b.variant) + " " + b.options +
                                 " --keep-runs 0 2> err.txt"));
        ASSERT_TRUE(t.wait_until([&] { return shown_count(t) >= 6; }, 15000)) << what << "\n" << t.screen_text();
        t.send("q");
        ASSERT_TRUE(wait_for_file(t, path("done"), 10000)) << what;
        EXPECT_EQ(rc(), 0) << what;
        const log_report r = check_sim_log_timed(file("test.dat"), lc(), index_steady_ms(file("test.dat.times")),
                                                 b.frame_period_us);
        ASSERT_TRUE(r.whole) << what << ": " << r.problem;
        // Six frames were counted before the key, and the one being read at that moment is
        // finished and logged too.
        ASSERT_GE(r.records, 7) << what;
        const note_told note = told_in(file("err.txt"));
        const long missed = frames_not_logged(r);
        // Holds the program's own count against the gaps found in the log, with a difference of
        // one allowed either way. It comes before the exit for hold-ups, so a run that was held up
        // must still have counted its losses.
        EXPECT_LE(std::labs(note.not_logged - missed), 1) << what << ": the note miscounts: " << file("err.txt");
        if (note.held_up)
            continue;  // frames may go unread while it does not run
        EXPECT_EQ(r.cut_short, 0) << what;
        EXPECT_LE(r.frames.front(), b.start_may_drop) << what << ": the start lost frames";
        // Frame numbers must rise by exactly one: after 7 only 8 will do, so a repeated frame
        // fails as well as a missing one. ASSERT stops at the first break, which is the one worth
        // reading.
        for (std::size_t i = 1; i < r.frames.size(); ++i)
            ASSERT_EQ(r.frames[i], r.frames[i - 1] + 1) << what << ": a frame lost after record " << i;
    }
}

TEST_P(LoggerE2E, CtrlCKeepsEveryCountedFrame)
{
    run(prog());
    ASSERT_TRUE(counted(3));
    // The byte that Ctrl-C sends. The terminal turns it into SIGINT, and 130 below is the shell's
    // usual 128 plus that signal's number, 2.
    term.send("\x03");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 130);
    EXPECT_TRUE(settings_kept());
    const long shown = shown_count(term);
    const auto frames = check_log();
    // A signal, unlike a key, may or may not let the frame in progress into the log, so the file
    // may hold the shown count or one more, but never fewer than the user saw counted.
    EXPECT_GE(static_cast<long>(frames.size()), shown);
    EXPECT_LE(static_cast<long>(frames.size()), shown + 1);
}

TEST_P(LoggerE2E, LogThatCannotBeCreatedLeavesTheScreen)
{
    // A directory in the log's place makes the open fail for any user, root included, which a file
    // without write permission would not do.
    ASSERT_EQ(mkdir(path("test.dat").c_str(), 0755), 0);
    run("echo before\n" + prog());
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 1);
    EXPECT_TRUE(settings_kept());
    EXPECT_EQ(term.row(1).substr(0, 7), "before ") << "the screen was not cleared";
    EXPECT_EQ(term.row(2).substr(0, 25), "Open file:test.dat error ");
    // The bell leaves nothing on the screen, so the message with its exact control characters is
    // looked for in the raw output.
    EXPECT_NE(term.raw_output().find("Open file:test.dat error\a\r\n"), std::string::npos);
    // Only the start of the line is compared: "-sim: cannot create test.dat in the c" is 37
    // characters, added to the length of the logger's name. What follows may run over the end of
    // the row.
    EXPECT_EQ(term.row(3).substr(0, std::strlen(lc().name) + 37),
              std::string(lc().name) + "-sim: cannot create test.dat in the c");
    // The system's reason can fall across the row's end, so both rows are joined before the
    // search.
    EXPECT_NE((term.row(3) + term.row(4)).find("Is a directory"), std::string::npos);
}

TEST_P(LoggerE2E, FullDiskStopsTheRunWithAMessage)
{
    // Linux's /dev/full can be opened for writing, but each write fails with ENOSPC. The start
    // therefore succeeds and the very first record is the one that fails, as the message expected
    // below says.
    ASSERT_EQ(symlink("/dev/full", path("test.dat").c_str()), 0);
    run(prog());
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 1);
    EXPECT_TRUE(settings_kept());
    const std::string message =
        std::string(lc().name) + "-sim: cannot write record 1 to test.dat: No space left on device";
    EXPECT_NE(term.screen_text().find(message), std::string::npos);
    // No key was sent, so none may be waiting for the shell: the run ended by itself.
    EXPECT_EQ(file("key"), "");
}

// The log file's system calls in a trace of `strace -f`, in order: who
// made each (a thread id), and whether it wrote or forced the log.
struct log_call {
    long tid;
    // True for an fdatasync of the log, false for a write to it.
    bool flush;
};

// Walks the trace line by line and remembers the descriptor that opening test.dat returned. After
// a line "71 openat(..., "test.dat", O_WRONLY...) = 5", a line "71 write(5, ..." gives {71, false}
// and "72 fdatasync(5..." gives {72, true}. Until the log is open nothing is recorded, and calls
// on other files are passed over.
std::vector<log_call> log_calls(const std::string& trace)
{
    std::vector<log_call> calls;
    std::string log_fd;
    std::size_t at = 0;
    while (at < trace.size()) {
        // The trace is also read while strace is writing it, so the last line may lack its newline
        // and is then taken as far as it goes.
        std::size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        // Finds where the call's text begins, after the thread id. A line of digits and blanks
        // alone, or one that starts with other text, is skipped; stol() would throw on the latter.
        const std::size_t call = line.find_first_not_of("0123456789 ");
        if (call == std::string::npos || call == 0)
            continue;
        const long tid = std::stol(line);
        const std::string rest = line.substr(call);
        // The closing quote right after test.dat keeps test.dat.times out, and a failed open,
        // which returns -1, does not count. The descriptor is the number after the last "= ". A
        // call that strace splits in two is counted once, as its second half starts with "<...".
        if (rest.rfind("openat(", 0) == 0 && rest.find(", \"test.dat\", O_WRONLY") != std::string::npos &&
            rest.find(" = -1 ") == std::string::npos)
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
    // The two ways to end a run, each with the exit status it must give.
    const struct {
        const char* key;
        int status;
    } ends[] = {{"k", 0}, {"\x03", 130}};
    for (const auto& e : ends) {
        // LeakSanitizer cannot run under a tracer.
        run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,write,fdatasync -o trace.txt " +
            prog());
        // Polled from the start of the run, when the trace may still be empty; the test for that
        // has to come before front(). The thread of the first call is taken as the loop, since the
        // first record is written before anything can be flushed.
        auto flushed_by_another = [&] {
            const auto calls = log_calls(file("trace.txt"));
            return !calls.empty() && std::any_of(calls.begin(), calls.end(), [&](const log_call& c) {
                return c.flush && c.tid != calls.front().tid;
            });
        };
        ASSERT_TRUE(term.wait_until(flushed_by_another, 15000)) << file("trace.txt");
        ASSERT_TRUE(counted(shown_count(term) + 1));  // records go on after that flush
        term.send(e.key);
        ASSERT_TRUE(finished());
        EXPECT_EQ(rc(), e.status);
        const auto calls = log_calls(file("trace.txt"));
        const long loop = calls.front().tid;  // the first record's writer
        // Index of the last record's write, which divides flushes made during the run from the one
        // at its end. With write(loop), flush(other), write(loop), flush(loop) it is 2: calls 0
        // and 1 may hold no flush by the loop, and the last call must be one.
        std::size_t last_write = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_TRUE(calls[i].flush || calls[i].tid == loop) << "a record written elsewhere";
            if (!calls[i].flush)
                last_write = i;
        }
        for (std::size_t i = 0; i < last_write; ++i)
            EXPECT_FALSE(calls[i].flush && calls[i].tid == loop) << "the loop waited on the disk";
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().flush && calls.back().tid == loop)
            << "no flush after the last record";
        check_log();
        // The marker of this pass would otherwise end the next pass's wait before its run is over.
        std::filesystem::remove(path("done"));
    }
}

// What a start does with the files it finds, run as root or as a user, in
// a rig directory that may be shared with others: what it keeps, where it
// logs, and what it refuses, leaving every file as it was.
class LogFilesE2E : public E2E {
protected:
    // The refusals expected below call users 1 and 65534 "daemon" and "nobody", so the machine's
    // user database has to know them by these names. The setpriv commands spell out 65534 and must
    // match NOBODY.
    static constexpr uid_t ROOT = 0, DAEMON = 1, NOBODY = 65534;

    // Makes a file with exactly this text, owner and mode. The mode is set by chmod() because the
    // umask would trim the one given at creation, and after chown(), which may clear mode bits.
    // Giving files away needs root.
    void put(const std::string& name, const std::string& text, uid_t owner, mode_t mode = 0644)
    {
        std::FILE* f = std::fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
        ASSERT_EQ(chown(path(name).c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
    // Created closed and opened up only after the owner is set; chmod() is not trimmed by the
    // umask, so modes such as 0777 and 01777 come out as written.
    void folder(const std::string& name, uid_t owner, mode_t mode)
    {
        ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0) << name;
        ASSERT_EQ(chown(path(name).c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
    void link_as(const std::string& target, const std::string& name, uid_t owner)
    {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
        // lchown() changes the link itself. chown() would follow it and give the target away, and
        // the scenes depend on link and target having different owners.
        ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
    }
};

TEST_F(LogFilesE2E, KeepsTheLastRunAndFollowsOnlyWhatNobodyElseCanHavePlanted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to play the other users";
    const std::string THESIS = "the thesis\n";
    // Each row is a scene, the user who starts the logger in it and the outcome. A row with a
    // refusal must end with status 1 and that text; one without must log and end with 0. The
    // /dev/null row has neither refusal nor log file, as nothing can be read back from it.
    const struct {
        const char* what;
        uid_t runner;
        std::function<void()> scene;  // in `dir`: rig/ and what else the case needs
        const char* options;
        const char* refusal;    // on the screen; nullptr: it logs
        const char* logs_into;  // the file that must then hold the new run
        bool thesis_kept;       // a kept run in rig/ holds the thesis
    } cases[] = {
        {"root, a user's link", ROOT,
         [&] { folder("rig", ROOT, 0755); put("thesis", "", NOBODY); link_as(path("thesis"), "rig/test.dat", NOBODY); },
         "", "made by user nobody; run as root, it follows only root's own links", nullptr, false},
        {"root, a user's file that holds records: kept", ROOT,
         [&] { folder("rig", ROOT, 0777); put("rig/test.dat", THESIS, NOBODY); },
         "", nullptr, "rig/test.dat", true},
        {"root, a user's empty file", ROOT, [&] { folder("rig", ROOT, 0777); put("rig/test.dat", "", NOBODY); },
         "", "test.dat belongs to user nobody; run as root, octalog-sim writes into no other user's file",
         nullptr, false},
        {"root, its own link to an empty file", ROOT,
         [&] { folder("rig", ROOT, 0755); put("thesis", "", ROOT); link_as(path("thesis"), "rig/test.dat", ROOT); },
         "", nullptr, "thesis", false},
        {"the user's own link to an empty file, in a directory others can write", NOBODY,
         [&] { folder("rig", ROOT, 0777); put("thesis", "", NOBODY); link_as(path("thesis"), "rig/test.dat", NOBODY); },
         "", nullptr, "thesis", false},
        {"the user's own link to a file that holds records", NOBODY,
         [&] { folder("rig", ROOT, 0777); put("thesis", THESIS, NOBODY); link_as(path("thesis"), "rig/test.dat", NOBODY); },
         "", "which holds a run's records; a start keeps the last run only under test.dat's own name",
         nullptr, false},
        {"the same, --keep-runs 0: emptied", NOBODY,
         [&] { folder("rig", ROOT, 0777); put("thesis", THESIS, NOBODY); link_as(path("thesis"), "rig/test.dat", NOBODY); },
         "--keep-runs 0", nullptr, "thesis", false},
        {"another user's link, in a directory others can write", NOBODY,
         [&] { folder("rig", ROOT, 0777); put("thesis", "", NOBODY); link_as(path("thesis"), "rig/test.dat", DAEMON); },
         "", "made by user daemon; it is not followed in a directory that others can write", nullptr, false},
        {"the directory owner's links, nobody else can write there", NOBODY,
         [&] {
             // Both the log and its index are links of the directory's owner, so both have to be
             // accepted for the run to start.
             folder("rig", DAEMON, 0755);
             put("thesis", "", NOBODY);
             put("thesis.times", "", NOBODY);
             link_as(path("thesis"), "rig/test.dat", DAEMON);
             link_as(path("thesis.times"), "rig/test.dat.times", DAEMON);
         },
         "", nullptr, "thesis", false},
        {"the directory owner's link, the group can write there", NOBODY,
         [&] { folder("rig", DAEMON, 0775); put("thesis", "", NOBODY); link_as(path("thesis"), "rig/test.dat", DAEMON); },
         "", "made by user daemon; it is not followed in a directory that others can write", nullptr, false},
        {"a link of a user who does not own the directory", NOBODY,
         [&] { folder("rig", NOBODY, 0755); put("thesis", "", NOBODY); link_as(path("thesis"), "rig/test.dat", DAEMON); },
         "", "made by user daemon; it is not followed, as that user does not own the directory", nullptr, false},
        {"a chain: the user's own link to another user's link in a shared directory", NOBODY,
         [&] {
             // The first link is the user's own and passes; the second, in the shared directory,
             // must be caught, so each step of a chain is judged and not the first alone.
             // --keep-runs 0 rules out a refusal merely because the target holds records.
             folder("rig", NOBODY, 0755);
             folder("lab", ROOT, 0777);
             put("thesis", THESIS, NOBODY);
             link_as(path("lab/test.dat"), "rig/test.dat", NOBODY);
             link_as(path("thesis"), "lab/test.dat", DAEMON);
         },
         "--keep-runs 0", "made by user daemon; it is not followed in a directory that others can write",
         nullptr, false},
        {"a chain, as root: root's own link to a user's link, to root's own file", ROOT,
         [&] {
             // The first link and the final file are both root's, which leaves the link in the
             // middle as the one reason to refuse.
             folder("rig", ROOT, 0755);
             folder("lab", ROOT, 0777);
             put("thesis", THESIS, ROOT, 0600);
             link_as(path("lab/test.dat"), "rig/test.dat", ROOT);
             link_as(path("thesis"), "lab/test.dat", NOBODY);
         },
         "--keep-runs 0", "made by user nobody; run as root, it follows only root's own links", nullptr, false},
        {"a directory on the way that is another user's link in a shared directory", NOBODY,
         [&] {
             // Here the foreign link is a directory within the path, not its last part:
             // rig/test.dat leads to lab/data/test.dat, and lab/data to secret. The user owns
             // secret/test.dat and could write it, so only a check of the directories on the way
             // protects its text.
             folder("rig", NOBODY, 0755);
             folder("lab", ROOT, 0777);
             folder("secret", NOBODY, 0755);
             put("secret/test.dat", THESIS, NOBODY);
             link_as("../lab/data/test.dat", "rig/test.dat", NOBODY);
             link_as(path("secret"), "lab/data", DAEMON);
         },
         "--keep-runs 0", "made by user daemon; it is not followed in a directory that others can write",
         nullptr, false},
        {"a system account's link on the way (/data -> /srv/data, made by root)", NOBODY,
         [&] {
             // The same shape as the scene before, but the link on the way is root's, in a
             // directory that only root can write, so it is followed. srv/test.dat does not exist
             // yet and is made by the run.
             folder("rig", NOBODY, 0755);
             folder("lab", ROOT, 0755);
             folder("srv", NOBODY, 0755);
             link_as(path("srv"), "lab/data", ROOT);
             link_as(path("lab/data/test.dat"), "rig/test.dat", NOBODY);
         },
         "", nullptr, "srv/test.dat", false},
        {"a hard link, empty, as the user's test.dat", NOBODY,
         [&] {
             // A hard link has no owner of its own: the file looks like the user's ordinary
             // test.dat, and only its count of names tells otherwise. It is empty, so it is not
             // moved aside as an earlier run would be.
             folder("rig", ROOT, 0777);
             put("thesis", "", NOBODY);
             ASSERT_EQ(link(path("thesis").c_str(), path("rig/test.dat").c_str()), 0);
         },
         "", "test.dat has another name (a hard link), so it may be anybody's file", nullptr, false},
        {"root, a hard link to root's own file that holds records: kept, not written", ROOT,
         [&] {
             // The old file is kept under a new name and the log starts in a fresh one. The kept
             // run and thesis are then still the same file, so writing into it would show up in
             // both.
             folder("rig", ROOT, 01777);
             put("thesis", THESIS, ROOT, 0600);
             ASSERT_EQ(link(path("thesis").c_str(), path("rig/test.dat").c_str()), 0);
         },
         "", nullptr, "rig/test.dat", true},
        {"the same, --keep-runs 0", ROOT,
         [&] {
             // With nothing kept, the start would have to empty the file that thesis also names,
             // so it has to refuse.
             folder("rig", ROOT, 01777);
             put("thesis", THESIS, ROOT, 0600);
             ASSERT_EQ(link(path("thesis").c_str(), path("rig/test.dat").c_str()), 0);
         },
         "--keep-runs 0", "test.dat has another name (a hard link)", nullptr, false},
        {"another user's named pipe as test.dat, read by that user", NOBODY,
         [&] {
             // mkfifo() is subject to the umask, so the mode is set again to let the runner open
             // the pipe. Its owner is then the one thing that speaks against it.
             folder("rig", ROOT, 0777);
             ASSERT_EQ(mkfifo(path("rig/test.dat").c_str(), 0666), 0);
             ASSERT_EQ(chown(path("rig/test.dat").c_str(), DAEMON, DAEMON), 0);
             ASSERT_EQ(chmod(path("rig/test.dat").c_str(), 0666), 0);
         },
         "", "test.dat is a named pipe or socket of user daemon", nullptr, false},
        {"another user's named pipe as the index, read by that user", NOBODY,
         [&] {
             folder("rig", ROOT, 0777);
             ASSERT_EQ(mkfifo(path("rig/test.dat.times").c_str(), 0666), 0);
             ASSERT_EQ(chown(path("rig/test.dat.times").c_str(), DAEMON, DAEMON), 0);
             ASSERT_EQ(chmod(path("rig/test.dat.times").c_str(), 0666), 0);
         },
         "", "test.dat.times is not a regular file", nullptr, false},
        {"the user's own link to /dev/null: nothing kept, no index", NOBODY,
         [&] { folder("rig", NOBODY, 0755); link_as("/dev/null", "rig/test.dat", NOBODY); }, "", nullptr,
         nullptr, false},
    };
    // The runs as nobody have to get through the test's directory to reach rig.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const auto& c : cases) {
        // Clears the last scene and its marker. remove_all() takes links away without following
        // them and accepts names that are not there, so one list serves all scenes.
        for (const char* f : {"rig", "lab", "secret", "srv", "thesis", "thesis.times", "done"})
            std::filesystem::remove_all(path(f));
        c.scene();
        // Texts as the scene left them, to be compared after the run; files that the scene did not
        // make are left out.
        std::map<std::string, std::string> before;
        for (const char* name : {"thesis", "secret/test.dat"})
            if (file_exists(path(name)))
                before[name] = file(name);
        // The names present before the start. lstat() looks at a link itself, so one counts
        // whatever it leads to.
        std::set<std::string> there;
        for (const char* name : {"rig/test.dat", "rig/test.dat.times"}) {
            struct stat st {};
            if (lstat(path(name).c_str(), &st) == 0)
                there.insert(name);
        }
        // A named pipe's reader, held by the test as its owner would.
        const int reader = open(path("rig/test.dat").c_str(), O_RDONLY | O_NONBLOCK);
        const int index_reader = open(path("rig/test.dat.times").c_str(), O_RDONLY | O_NONBLOCK);
        // Root starts the logger directly. Otherwise user and group change together and the extra
        // groups are dropped, so that no right of the test's own account is left to the run.
        const std::string as = c.runner == ROOT ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        terminal t;  // a screen of its own for each run
        // The parentheses keep the change of directory to the logger, so the marker and status
        // still land in dir, where the test looks for them.
        t.start(dir, shell_steps("(cd rig && exec " + as + program("octalog-sim") + " " + c.options + ")"));
        // Only a run that is to log is waited for and stopped by a key; a refused one ends by
        // itself.
        if (c.refusal == nullptr) {
            ASSERT_TRUE(t.wait_until([&] { return shown_count(t) >= 2; }, 15000)) << c.what << "\n" << t.screen_text();
            t.send("q");
        }
        ASSERT_TRUE(wait_for_file(t, path("done"), 10000)) << c.what;
        // Closed only once the run is over, so the pipe had a reader for the whole start.
        for (const int fd : {reader, index_reader})
            if (fd >= 0)
                close(fd);
        std::string screen;
        for (int row = 1; row <= t.rows(); ++row)
            screen += t.row(row);
        if (c.refusal == nullptr) {
            EXPECT_EQ(rc(), 0) << c.what << ": " << screen;
        } else {
            EXPECT_EQ(rc(), 1) << c.what;
            EXPECT_NE(screen.find(c.refusal), std::string::npos) << c.what << ": " << screen;
        }
        // The file must hold the new run and nothing else: any of the thesis left in it would not
        // pass as whole records.
        if (c.logs_into != nullptr) {
            const log_report r = check_sim_log(file(c.logs_into), logger_named("octalog"));
            EXPECT_TRUE(r.whole && r.records >= 2) << c.what << ": " << r.problem;
        }
        // Every other file holds what it held.
        for (const auto& [name, text] : before)
            if (c.logs_into == nullptr || name != c.logs_into) {
                EXPECT_EQ(file(name), text) << c.what << ": " << name << " was touched";
            }
        const std::vector<std::string> kept = kept_runs(path("rig"));
        if (c.thesis_kept) {
            ASSERT_EQ(kept.size(), 1u) << c.what;
            EXPECT_EQ(file("rig/" + kept[0]), THESIS) << c.what;
        } else {
            EXPECT_TRUE(kept.empty()) << c.what << ": " << (kept.empty() ? "" : kept.front());
        }
        // A refused start makes no file.
        for (const char* name : {"rig/test.dat", "rig/test.dat.times"}) {
            struct stat st {};
            if (c.refusal != nullptr) {
                // Presence must be the same before and after: a refused start neither creates the
                // log or index nor takes away one that was there.
                EXPECT_EQ(lstat(path(name).c_str(), &st) == 0, there.count(name) > 0) << c.what << ": " << name;
            }
        }
        // The scene is picked by its description, so a new wording there must keep "/dev/null" or
        // this check no longer runs.
        if (std::string(c.what).find("/dev/null") != std::string::npos) {
            EXPECT_FALSE(file_exists(path("rig/test.dat.times"))) << c.what;
        }
    }
}

// The run that a user starts again by accident, in the directory -C names:
// the first run is kept whole with its times, the second is test.dat from
// its first record, and each run's last line says where its records are.
TEST_F(LogFilesE2E, ASecondStartKeepsTheFirstRunAndSaysWhere)
{
    ASSERT_EQ(mkdir(path("rig").c_str(), 0755), 0);
    const std::string rig = std::filesystem::canonical(path("rig")).string();
    std::vector<std::string> logs;
    for (int run = 0; run < 2; ++run) {
        terminal t;
        // The first run's marker would end the second run's wait at once.
        std::filesystem::remove(path("done"));
        t.start(dir, shell_steps(program("quadlog-sim") + " -C rig"));
        ASSERT_TRUE(t.wait_until([&] { return shown_count(t) >= 3 + run; }, 15000)) << t.screen_text();
        t.send("q");
        ASSERT_TRUE(wait_for_file(t, path("done"), 10000));
        EXPECT_EQ(rc(), 0);
        const log_report r = check_sim_log(file("rig/test.dat"), logger_named("quadlog"));
        EXPECT_TRUE(r.whole) << r.problem;
        logs.push_back(file("rig/test.dat"));
        const std::vector<std::string> kept = kept_runs(path("rig"));
        // The closing line is built from the number of records found in the file, so the screen is
        // checked against the log. The second run's line goes on with the name of the kept one.
        std::string said = "quadlog-sim: " + std::to_string(r.records) + " records in " + rig +
                           "/test.dat, times in test.dat.times";
        if (run == 1) {
            ASSERT_EQ(kept.size(), 1u);
            said += "; the last run is kept as " + kept[0];
            // logs[0] was read after the first run had ended, so any change by the second start,
            // even of one byte, shows here.
            EXPECT_EQ(file("rig/" + kept[0]), logs[0]) << "the first run was not kept whole";
            const log_report first = check_sim_log(logs[0], logger_named("quadlog"));
            // The index must have been kept along with its log, under the same new name. A lower
            // bound of 0 leaves the start time open, as the test does not note when the first run
            // began.
            EXPECT_EQ(check_time_index(file("rig/" + kept[0] + ".times"), logs[0], first, logger_named("quadlog"),
                                       0, unix_ms_now(), 250000),
                      "");
        } else {
            EXPECT_TRUE(kept.empty());
        }
        std::string screen;
        for (int row = 1; row <= t.rows(); ++row)
            screen += t.row(row);
        EXPECT_NE(screen.find(said), std::string::npos) << said << "\n" << t.screen_text();
    }
    EXPECT_FALSE(file_exists(path("test.dat"))) << "a file in the current directory";
}

// A rig file is outside input, often in a shared directory: a start reads
// only what nobody else can have set there for it, printable text, whole;
// any other, and the start says why and touches no file, not even the
// screen.
TEST_F(LogFilesE2E, ARigFileIsReadOnlyWhereNobodyElseCanHaveSetIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to play the other users";
    // One record of an earlier run. It is not empty, so a start that moved, emptied or added to
    // the log before refusing the rig file would be noticed.
    const std::string LAST_RUN = "     1   0.50    1.00    2.00    3.00    4.00    5.00    6.00    7.00 \r\n";
    const std::string GOOD = "rig = oven 2\n";
    // The rows are scenes around rig.conf. For one that logs, the text looked for is the "records
    // in" of the closing line; for one that is refused, it is the reason given.
    const struct {
        const char* what;
        uid_t runner;
        std::function<void()> scene;  // in `dir`: rig/ with its test.dat, and what else the case needs
        const char* options;
        const char* says;     // on the screen
        bool refused;         // else it logs, with the rig as its description
    } cases[] = {
        {"another user's link as rig.conf, in a directory others can write", NOBODY,
         [&] { put("oven.conf", GOOD, NOBODY); link_as(path("oven.conf"), "rig/rig.conf", DAEMON); }, "",
         "made by user daemon; it is not followed in a directory that others can write, so that nobody else "
         "can choose a run's description", true},
        {"root, a user's link as rig.conf", ROOT,
         [&] { put("oven.conf", GOOD, ROOT); link_as(path("oven.conf"), "rig/rig.conf", NOBODY); }, "",
         "run as root, it follows only root's own links", true},
        {"root, a user's rig.conf", ROOT, [&] { put("rig/rig.conf", GOOD, NOBODY); }, "",
         "rig/rig.conf belongs to user nobody; run as root, octalog-sim reads no other user's file", true},
        {"a hard link to another user's file", NOBODY,
         [&] {
             // Mode 0644 lets the runner read the other user's file, so permissions do not stop
             // the start; the second name has to.
             put("secret", GOOD, DAEMON, 0644);
             ASSERT_EQ(link(path("secret").c_str(), path("rig/rig.conf").c_str()), 0);
         },
         "", "rig/rig.conf has another name (a hard link)", true},
        {"a named pipe: refused at once, never waited on", NOBODY,
         [&] { ASSERT_EQ(mkfifo(path("rig/rig.conf").c_str(), 0666), 0); }, "",
         "rig/rig.conf is not a regular file", true},
        {"huge: a gigabyte", NOBODY,
         [&] {
             // truncate() gives the file its size without writing data, so the scene costs next to
             // no disk. 1 << 30 is the 1073741824 in the message.
             put("rig/rig.conf", "", NOBODY);
             ASSERT_EQ(truncate(path("rig/rig.conf").c_str(), 1 << 30), 0);
         },
         "", "rig/rig.conf holds 1073741824 bytes, more than any description", true},
        {"a NUL byte", NOBODY, [&] { put("rig/rig.conf", std::string("rig = oven\nnote = a\0b\n", 21), NOBODY); },
         "", "rig/rig.conf:2: a NUL byte at column 9", true},
        {"escape sequences", NOBODY, [&] { put("rig/rig.conf", "rig = \x1b]0;owned\a\x1b[2J\n", NOBODY); }, "",
         "rig/rig.conf:1: an escape character (0x1B) at column 7", true},
        {"a link of one's own to nothing", NOBODY, [&] { link_as(path("gone.conf"), "rig/rig.conf", NOBODY); }, "",
         "rig/rig.conf is a link to a file that is not there", true},
        {"--describe, a file that is not there", NOBODY, [] {}, "--describe oven.conf",
         "cannot read oven.conf: No such file or directory", true},
        {"a gain of 0", NOBODY,
         [&] { put("rig/rig.conf", GOOD + "channel 0 unit = V\nchannel 0 gain = 0\n", NOBODY); }, "",
         "rig/rig.conf:3: channel 0 gain: 0 would make every reading 0", true},
        {"the user's own link to a file elsewhere", NOBODY,
         [&] { put("oven.conf", GOOD, NOBODY); link_as(path("oven.conf"), "rig/rig.conf", NOBODY); }, "",
         "records in", false},
        {"--describe, the directory owner's link, where nobody else can write (/etc/...)", NOBODY,
         [&] {
             // Link and file belong to daemon, not to the runner, but nobody else can write in the
             // directory, so they are accepted where the shared rig would not do.
             folder("etc", DAEMON, 0755);
             put("oven.conf", GOOD, DAEMON);
             link_as(path("oven.conf"), "etc/rig.conf", DAEMON);
         },
         "--describe etc/rig.conf", "records in", false},
    };
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const auto& c : cases) {
        for (const char* f : {"rig", "etc", "oven.conf", "secret", "done"})
            std::filesystem::remove_all(path(f));
        // A directory that all can write, with an earlier run in it, is there for each scene, and
        // the scene adds its own files to it.
        folder("rig", ROOT, 0777);
        put("rig/test.dat", LAST_RUN, NOBODY);
        c.scene();
        const std::string as = c.runner == ROOT ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        terminal t;
        // The word echoed first stays in row 1 unless the screen is cleared. With -C rig the log
        // goes to rig, while the path after --describe counts from where the program was started:
        // etc/rig.conf lies beside rig, not in it.
        t.start(dir, shell_steps("echo before; " + as + program("octalog-sim") + " -C rig " + c.options));
        if (!c.refused) {
            ASSERT_TRUE(t.wait_until([&] { return shown_count(t) >= 2; }, 15000)) << c.what << "\n" << t.screen_text();
            t.send("q");
        }
        ASSERT_TRUE(wait_for_file(t, path("done"), 10000)) << c.what;
        std::string screen;  // the rows run on into each other, as a long line does
        for (int row = 1; row <= t.rows(); ++row)
            screen += t.row(row);
        EXPECT_NE(screen.find(c.says), std::string::npos) << c.what << ": " << t.screen_text();
        // The scene with escape sequences tries to set the terminal's title to this word. Finding
        // it would mean that bytes of the file had reached the terminal unfiltered.
        EXPECT_EQ(t.title().find("owned"), std::string::npos) << c.what;
        if (c.refused) {
            EXPECT_EQ(rc(), 1) << c.what;
            EXPECT_EQ(t.row(1).substr(0, 7), "before ") << c.what << ": the screen was cleared";
            EXPECT_EQ(screen.find("Open file"), std::string::npos) << c.what;
            // The rig file has to be judged before the log is touched: the last run stays in place
            // under its own name, no index is made and no kept run appears.
            EXPECT_EQ(file("rig/test.dat"), LAST_RUN) << c.what << ": the last run was touched";
            EXPECT_FALSE(file_exists(path("rig/test.dat.times"))) << c.what;
            EXPECT_TRUE(kept_runs(path("rig")).empty()) << c.what;
        } else {
            EXPECT_EQ(rc(), 0) << c.what;
            const auto fields = index_fields(file("rig/test.dat.times"));
            EXPECT_NE(std::find(fields.begin(), fields.end(), std::make_pair(std::string("rig"), std::string("oven 2"))),
                      fields.end())
                << c.what << ": " << file("rig/test.dat.times");
        }
    }
}

// A rig file rewritten in place, over and over, while a logger starts: the
// run carries one version of it whole, or none and starts nothing.
TEST_F(LogFilesE2E, ARigFileRewrittenAsItIsReadIsCarriedWholeOrNotAtAll)
{
    // The versions differ in length, 157 and 136 bytes, and in their number of lines, and their
    // long values use different letters, so a mixture or a cut-off one equals neither.
    const std::string versions[] = {"rig = " + std::string(150, 'a') + "\n",
                                    "rig = b\nnote = " + std::string(120, 'b') + "\n"};
    ASSERT_EQ(mkdir(path("rig").c_str(), 0755), 0);
    const std::string rig_conf = path("rig/rig.conf");
    // The temporary stream is closed at the end of the statement, so the first version is complete
    // before the writer starts.
    std::ofstream(rig_conf) << versions[0];
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // The file is emptied and refilled in place, not replaced by a rename, so a reader can
            // meet it empty or see it change between two reads. That is the case the test wants to
            // provoke.
            const int fd = open(rig_conf.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0)
                continue;
            const std::string& v = versions[i % 2];
            const ssize_t n = write(fd, v.data(), v.size());
            (void)n;
            close(fd);
        }
    });
    terminal t;
    t.start(dir, shell_steps(program("octalog-sim") + " -C rig"));
    // Either outcome ends the wait: a first record on the screen, or the marker of a start that
    // gave up.
    ASSERT_TRUE(t.wait_until([&] { return shown_count(t) >= 1 || file_exists(path("done")); }, 15000))
        << t.screen_text();
    stop = true;
    // Joined before the results are read, as the thread uses stop, versions and rig_conf, which
    // belong to this function.
    writer.join();
    t.send("q");
    ASSERT_TRUE(wait_for_file(t, path("done"), 10000));
    if (rc() == 0) {
        const auto fields = index_fields(file("rig/test.dat.times"));
        // Puts the description back into the file's form from the index's fields, in their order,
        // so that it can be compared byte for byte with both versions.
        std::string carried;
        for (const auto& [key, value] : fields)
            if (key == "rig" || key == "note")
                carried += key + " = " + value + "\n";
        EXPECT_TRUE(carried == versions[0] || carried == versions[1]) << carried;
    } else {
        // Giving up is allowed as well, but then with status 1 and before the log is created.
        EXPECT_EQ(rc(), 1);
        EXPECT_FALSE(file_exists(path("rig/test.dat"))) << "a refused start made test.dat";
    }
}

// Names each instance after its logger instead of a number. googletest wants these names unique
// and made of letters, digits and underscores, which a new logger's name has to respect.
INSTANTIATE_TEST_SUITE_P(Loggers, LoggerE2E, ::testing::ValuesIn(SIM_LOGGERS),
                         [](const ::testing::TestParamInfo<logger_case>& tp) { return std::string(tp.param.name); });

}  // namespace
