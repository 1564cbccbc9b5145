/*
 * Runs the logger and monitor entry points in-process, with made-up command lines, against a fake
 * platform in place of the board, terminal and files. A test resets the fake, sets its fields to
 * script the run (files present, when the key comes, which call fails), calls the run helper, and
 * then checks the exit status, the captured streams and what the fake recorded. The fake's state
 * is shared by all tests in the process, so the reset has to come before the setup and the checks
 * before the next reset. The last test stands apart and calls the text-cleaning function directly.
 */
#include "../../programs/program.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

#include "../../programs/logger.h"
#include "../../programs/monitor.h"
#include "../fake_platform.h"

namespace {

// The 8 channels, the divisor 8.0f and the counter width 6 show in the expected texts below: the
// help says "8 channels", and record 1 is written as five spaces and "1".
constexpr logger_config OCTA{"octalog", 8, 5, 8.0f, 6};

// What one run left behind. The two streams are kept apart so that a case can require an empty
// standard error beside a given standard output.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

// args[0] is the program name, as in a real argv. The vector is taken by value because argv needs
// writable characters: the pointers go into this copy, which must neither grow nor be destroyed
// before the program returns.
run_result run(bool logger, std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The null entry ends argv as main's does. It is not counted: argc comes from args, so two
    // arguments give argc 2 and an argv of three entries.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int argc = static_cast<int>(args.size());
    const int status = logger ? run_logger(OCTA, argc, argv.data()) : run_monitor(argc, argv.data());
    // Fetching the texts also ends both captures. This has to happen before a caller's EXPECT can
    // fail, or its message would go into the captured text; and a stream can have only one capture
    // at a time.
    run_result r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
}

// The name in usage and messages is the last part of argv[0]: "/usr/bin/octalog-sim" gives
// "octalog-sim". --help and --version count only as the sole argument, so "-C /data --help" is
// refused with status 2. A refused argument is echoed with its control bytes replaced, ESC as "?".
TEST(CommandLine, HelpVersionAndStrayArgumentsTouchNothing)
{
    const struct {
        bool logger;
        std::vector<std::string> args;
        int status;
        const char* out_starts;  // on standard output
        const char* err;         // all of standard error
    } cases[] = {
        {true, {"/usr/bin/octalog-sim", "--help"}, 0,
         "Usage: octalog-sim [-C DIR] [--keep-runs N] [--describe FILE]\n         [--busy-poll]\n       octalog-sim --help | --version\n", ""},
        {true, {"octalog", "-h"}, 0,
         "Usage: octalog [-C DIR] [--keep-runs N] [--describe FILE]\n         [--busy-poll]\n       octalog --help | --version\n", ""},
        {true, {"octalog", "--version"}, 0, "octalog (channel-board) ", ""},
        {true, {"octalog", "-V"}, 0, "octalog (channel-board) ", ""},
        {true, {"octalog", "-V", "-C"}, 2, "",
         "octalog: unexpected argument '-C' (see octalog --help); nothing was started, test.dat is "
         "as it was\n"},
        {true, {"octalog", "x"}, 2, "",
         "octalog: unexpected argument 'x' (see octalog --help); nothing was started, test.dat is "
         "as it was\n"},
        {true, {"octalog", "--help", "\x1b[2J"}, 2, "",
         "octalog: unexpected argument '?[2J' (see octalog --help); nothing was started, test.dat "
         "is as it was\n"},
        {true, {"octalog", "-C"}, 2, "",
         "octalog: -C needs the directory to log in (see octalog --help); nothing was started, "
         "test.dat is as it was\n"},
        {true, {"octalog", "--keep-runs", "-1"}, 2, "",
         "octalog: --keep-runs needs the number of kept runs to leave, 0 or more, not '-1' (see "
         "octalog --help); nothing was started, test.dat is as it was\n"},
        {true, {"octalog", "--keep-runs=5x"}, 2, "",
         "octalog: --keep-runs needs the number of kept runs to leave, 0 or more, not '5x' (see "
         "octalog --help); nothing was started, test.dat is as it was\n"},
        {true, {"octalog", "--describe"}, 2, "",
         "octalog: --describe needs the file that describes the run (see octalog --help); nothing was "
         "started, test.dat is as it was\n"},
        {true, {"octalog", "--describe="}, 2, "",
         "octalog: --describe needs the file that describes the run (see octalog --help); nothing was "
         "started, test.dat is as it was\n"},
        {true, {"octalog", "-C", "/data", "--help"}, 2, "",
         "octalog: unexpected argument '--help' (see octalog --help); nothing was started, test.dat "
         "is as it was\n"},
        {false, {"chanscan", "-C"}, 2, "",
         "chanscan: unexpected argument '-C' (see chanscan --help); nothing was started\n"},
        {false, {"chanscan", "--help"}, 0, "Usage: chanscan [--busy-poll] | --help | --version\n", ""},
        {false, {"chanscan", "-V"}, 0, "chanscan (channel-board) ", ""},
        {false, {"chanscan", "-v"}, 2, "",
         "chanscan: unexpected argument '-v' (see chanscan --help); nothing was started\n"},
        {false, {"chanscan", "--busy-poll", "-C", "/data"}, 2, "",
         "chanscan: unexpected argument '-C' (see chanscan --help); nothing was started\n"},
        {false, {"chanscan", "--busy-poll", "--help"}, 2, "",
         "chanscan: unexpected argument '--help' (see chanscan --help); nothing was started\n"},
        {true, {"octalog", "--busy-poll", "x"}, 2, "",
         "octalog: unexpected argument 'x' (see octalog --help); nothing was started, test.dat is "
         "as it was\n"},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        // Known contents stand in the log beforehand, so a run that emptied, moved or appended to
        // it would show in the comparison below.
        f.files["test.dat"] = "old records\r\n";
        const run_result r = run(c.logger, c.args);
        // Needs at least two arguments in each case of this table, which therefore has no bare
        // program name.
        const std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << what;
        // rfind from position 0 can match only at the start, which makes it a prefix test: the
        // version line may go on with text not fixed here. An empty prefix matches whatever was
        // printed.
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << what << ": " << r.out;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_TRUE(f.opened.empty()) << what << ": the board was reached";
        EXPECT_EQ(f.sessions, 0) << what << ": the terminal was touched";
        EXPECT_EQ(f.files["test.dat"], "old records\r\n") << what;
        EXPECT_EQ(f.printed, "") << what;
    }
}

TEST(CommandLine, HelpSaysWhatTheProgramWritesAndHowARunEnds)
{
    fake::reset();
    const std::string help = run(true, {"octalog-sim-silent", "--help"}).out;
    for (const char* part : {"8 channels", "test.dat in the current directory", "kept first",
                             "test-YYYYMMDDTHHMMSSZ.dat", "-C DIR", "--keep-runs N", "emptied",
                             "kill -TERM", "nohup", "--describe FILE", "rig.conf", "test.dat.times"})
        EXPECT_NE(help.find(part), std::string::npos) << part << " not in:\n" << help;
    // Measures each line without its newline: from at = 0, a newline at 79 is a line of 79
    // characters and passes, one at 80 fails.
    for (std::size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 79u) << "a line wider than a terminal: " << help.substr(at, end - at);
}

// The options reach the log as they were given, in any order.
TEST(CommandLine, TheRunsDirectoryAndItsKeptRunsReachTheLog)
{
    // Without options the directory is "." and keep_runs is -1, which stays distinct from an
    // explicit 0. The default rig.conf is looked for inside the -C directory, but a --describe
    // path is used as given: "--describe=oven.conf -C rig" reads oven.conf, not rig/oven.conf.
    const struct {
        std::vector<std::string> args;
        const char* dir;
        int keep_runs;
        const char* described_by;  // the file the description is read from
    } cases[] = {
        {{"octalog"}, ".", -1, "rig.conf"},
        {{"octalog", "-C", "/data/rig1"}, "/data/rig1", -1, "/data/rig1/rig.conf"},
        {{"octalog", "--keep-runs", "0", "-C", "rig"}, "rig", 0, "rig/rig.conf"},
        {{"octalog", "--keep-runs=50"}, ".", 50, "rig.conf"},
        {{"octalog", "-C", "rig", "--describe", "/etc/channel-board/oven.conf"}, "rig", -1,
         "/etc/channel-board/oven.conf"},
        {{"octalog", "--describe=oven.conf", "-C", "rig"}, "rig", -1, "oven.conf"},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        f.keys_after = 0;
        f.text_files[c.described_by] = "rig = oven\n";
        const run_result r = run(true, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(f.log_dir, c.dir);
        EXPECT_EQ(f.keep_runs, c.keep_runs);
        // Comparing the whole list also requires that the description was asked for once and that
        // no other path was tried.
        EXPECT_EQ(f.texts_asked, std::vector<std::string>{c.described_by});
    }
}

// --busy-poll reaches the frame reader of every program: a silent board's
// frame then polls flat out, and otherwise waits between its polls. A wait
// that fails leaves the reader polling flat out, and the note at the end
// says why; the run is the same otherwise.
TEST(CommandLine, BusyPollReachesTheFrameReaderAndAFailedWaitIsTold)
{
    const struct {
        bool logger;
        std::vector<std::string> args;
        int wait_error;  // of the first wait (0: it works)
        bool waits;
        const char* note;  // in the note at the end ("": nothing of waits)
    } cases[] = {
        {true, {"octalog"}, 0, true, ""},
        {true, {"octalog", "--busy-poll"}, 0, false, ""},
        {true, {"octalog", "-C", "rig", "--busy-poll", "--keep-runs", "2"}, 0, false, ""},
        {false, {"chanscan"}, 0, true, ""},
        {false, {"chanscan", "--busy-poll"}, 0, false, ""},
        {true, {"octalog"}, EPERM, false,
         "octalog: cannot wait between reads of the board: Operation not permitted; it read the "
         "board without a pause since, as with --busy-poll, keeping a processor busy"},
        {false, {"chanscan"}, EINVAL, false,
         "chanscan: cannot wait between reads of the board: Invalid argument; it read the board "
         "without a pause since, as with --busy-poll, keeping a processor busy"},
        {true, {"octalog", "--busy-poll"}, EPERM, false, ""},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        f.keys_after = 1;  // one frame, of a silent board: it runs to its deadline
        // The first wait is the one that gets wait_error; 0 there lets it succeed, so the same
        // setup serves every case.
        f.wait_fails_at = 0;
        f.wait_error = c.wait_error;
        std::string what;
        for (const std::string& a : c.args)
            what += a + " ";
        const run_result r = run(c.logger, c.args);
        EXPECT_EQ(r.status, 0) << what << r.err;
        // The list must be empty both with --busy-poll and after a first wait that failed. With
        // --busy-poll a wait_error of EPERM goes unnoticed, as its empty note shows.
        EXPECT_EQ(!f.waits.empty(), c.waits) << what;
        // An empty note would be found in any text, so whether waits are mentioned at all is
        // checked first, and the wording only where one is expected.
        EXPECT_EQ(f.farewell.find("cannot wait") != std::string::npos, c.note[0] != '\0') << what << f.farewell;
        if (c.note[0] != '\0') {
            EXPECT_NE(f.farewell.find(c.note), std::string::npos) << what << f.farewell;
        }
        EXPECT_EQ(f.port_reads[0x166], 0) << what;
        if (c.logger) {
            // The record must be the same bytes however the reader paused. The counter fills six
            // characters and each reading seven and a space, so record 1 runs straight into the
            // first 9999.99 and looks like 19999.99.
            EXPECT_EQ(f.files["test.dat"], "     19999.99 9999.99 9999.99 9999.99 9999.99 9999.99 9999.99 9999.99 \r\n")
                << what;
        }
    }
}

// The run's last line says how many records are where, and where the last
// run went; a run that a failure ends says what is kept in its message.
TEST(CommandLine, TheEndLineSaysWhereTheRecordsWent)
{
    // The clauses depend on the run: no kept name leaves out the part about the last run, and the
    // removed count comes from the log, not from the option (2 removed with --keep-runs 3). The
    // failing append in the last case leaves the line empty although a run was kept.
    const struct {
        std::vector<std::string> args;
        const char* kept;
        int removed;
        int append_error_at;
        const char* line;
    } cases[] = {
        {{"octalog", "-C", "/data/rig1", "--keep-runs", "3"}, "test-20270103T191205Z.dat", 2, -1,
         "octalog: 3 records in /data/rig1/test.dat, times in test.dat.times; the last run is kept "
         "as test-20270103T191205Z.dat; 2 older kept runs were removed (--keep-runs 3)"},
        {{"octalog", "-C", "/data/rig1"}, "", 0, -1, "octalog: 3 records in /data/rig1/test.dat, times in test.dat.times"},
        {{"octalog", "-C", "/data/rig1"}, "test-20270103T191205Z-2.dat", 0, 1, ""},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        f.keys_after = 3;
        f.kept = c.kept;
        f.runs_removed = c.removed;
        f.append_error_at = c.append_error_at;
        f.append_error = EIO;
        // The result is dropped because the line is read from the fake, and the last case is meant
        // to fail.
        run(true, c.args);
        EXPECT_EQ(f.files_line, c.line);
    }
}

TEST(Printable, ControlAndHighBytesBecomeQuestionMarks)
{
    // Room for seven characters and the terminating NUL, so ten digits are cut after "0123456"
    // while the six characters of the first text fit whole.
    char out[8];
    // Each byte is judged alone: ESC, BEL, DEL and the high byte 0xC3 give one question mark
    // apiece. The letter after \xc3 must not be a hex digit, or it would become part of the
    // escape.
    printable(out, sizeof out, "a\x1b\x07\x7f\xc3z");
    EXPECT_STREQ(out, "a????z");
    printable(out, sizeof out, "0123456789");
    EXPECT_STREQ(out, "0123456") << "cut to the room there is";
}

}  // namespace
