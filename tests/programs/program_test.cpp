/*
 * Checks how the logger and the monitor treat their command lines, and how text from outside is
 * made printable. The run() helper calls either program in this process with a built argv and
 * hands back its exit status and both captured output streams. The tests then compare these with
 * the expected text and look into the fake platform to see that the board, the terminal and
 * test.dat were left alone.
 */
#include "../../programs/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../programs/logger.h"
#include "../../programs/monitor.h"
#include "../fake_platform.h"

namespace {

constexpr logger_config OCTA{"octalog", 8, 5, 8.0f, 6};

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// The argument list is taken by value because argv points into its strings, which must stay alive
// and writable during the call.
run_result run(bool logger, std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // A null pointer ends argv, as for main(); argc is taken from args and so does not count it.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int argc = static_cast<int>(args.size());
    const int status = logger ? run_logger(OCTA, argc, argv.data()) : run_monitor(argc, argv.data());
    run_result r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
}

TEST(CommandLine, HelpVersionAndStrayArgumentsTouchNothing)
{
    const struct {
        bool logger;
        std::vector<std::string> args;
        int status;
        const char* out_starts;  // on standard output
        const char* err;         // all of standard error
    } cases[] = {
        {true, {"/usr/bin/octalog-sim", "--help"}, 0, "Usage: octalog-sim [--help | --version]\n", ""},
        {true, {"octalog", "-h"}, 0, "Usage: octalog [--help | --version]\n", ""},
        {true, {"octalog", "--version"}, 0, "octalog (channel-board) ", ""},
        {true, {"octalog", "x"}, 2, "",
         "octalog: unexpected argument 'x' (see octalog --help); nothing was started, test.dat is "
         "as it was\n"},
        {true, {"octalog", "--help", "\x1b[2J"}, 2, "",
         "octalog: unexpected argument '?[2J' (see octalog --help); nothing was started, test.dat "
         "is as it was\n"},
        {false, {"chanscan", "--help"}, 0, "Usage: chanscan [--help | --version]\n", ""},
        {false, {"chanscan", "-v"}, 2, "",
         "chanscan: unexpected argument '-v' (see chanscan --help); nothing was started\n"},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        // A log with content shows whether a refused or informational run emptied it.
        f.files["test.dat"] = "old records\r\n";
        const run_result r = run(c.logger, c.args);
        const std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << what;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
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
    const std::string help = run(true, {"octalog", "--help"}).out;
    for (const char* part : {"8 channels", "test.dat in the current directory", "emptied",
                             "kill -TERM", "nohup"})
        EXPECT_NE(help.find(part), std::string::npos) << part << " not in:\n" << help;
    // Each pass takes one line up to its newline, and end - at is its length without that newline.
    for (std::size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 79u) << "a line wider than a terminal: " << help.substr(at, end - at);
}

TEST(Printable, ControlAndHighBytesBecomeQuestionMarks)
{
    // Eight bytes hold seven characters and the closing NUL, so "0123456789" is cut after the 6.
    char out[8];
    printable(out, sizeof out, "a\x1b\x07\x7f\xc3z");
    EXPECT_STREQ(out, "a????z");
    printable(out, sizeof out, "0123456789");
    EXPECT_STREQ(out, "0123456") << "cut to the room there is";
}

}  // namespace
