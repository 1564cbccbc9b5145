#include <sys/io.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "../../board/sim_board.h"
#include "e2e_support.h"
#include "processes.h"
#include "sim_log.h"

namespace {

// The frame of the simulated board that a monitor line shows, or -1.
long frame_of(const std::string& line)
{
    if (line.find_first_not_of(' ', 64) != std::string::npos)
        return -1;
    std::vector<int> words;
    for (int k = 0; k < 8; ++k) {
        const std::string field = line.substr(static_cast<std::size_t>(8 * k), 8);
        if (field.substr(6) != "  " || field[5] == ' ')
            return -1;
        words.push_back(std::atoi(field.substr(0, 6).c_str()));
    }
    for (std::uint64_t n = 0; n < 2000; ++n) {
        bool all = true;
        for (int k = 0; k < 8 && all; ++k)
            all = sim_signal(k, n) == words[static_cast<std::size_t>(k)];
        if (all)
            return static_cast<long>(n);
    }
    return -1;
}

class ChanscanE2E : public E2E {};

TEST_F(ChanscanE2E, ScrollsFramesOfTheSimulatedBoardUntilAKey)
{
    run(program("chanscan-sim"));
    ASSERT_TRUE(term.wait_until([&] { return term.row(4).find_first_not_of(' ') != std::string::npos; },
                                10000));
    EXPECT_EQ(term.title(), "chanscan-sim - simulated board");
    // Once the board is open, under the run's allow-list and nothing else.
    EXPECT_EQ(thread_seccomp(process_running(program("chanscan-sim"), dir)), confined_by_one(1));
    term.send("q");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    EXPECT_EQ(file("key"), "q") << "the key stays for the shell";
    EXPECT_TRUE(settings_kept());

    // From the top-left corner: one line per frame, in frame order.
    long previous = -1;
    int lines = 0;
    for (int y = 1; y <= 25; ++y) {
        const std::string line = term.row(y);
        if (line.find_first_not_of(' ') == std::string::npos)
            break;
        const long n = frame_of(line);
        EXPECT_GT(n, previous) << "row " << y << ": " << line;
        previous = n;
        ++lines;
    }
    EXPECT_GE(lines, 4);
    EXPECT_EQ(term.cursor_x(), 1) << "the run ended after a whole line";
}

TEST_F(ChanscanE2E, ScrollsOnceTheScreenIsFull)
{
    run(program("chanscan-sim"));
    // 25 rows at four frames a second: the first frames scroll off.
    ASSERT_TRUE(term.wait_until([&] { return frame_of(term.row(24)) >= 0 && frame_of(term.row(1)) > 3; },
                                20000));
    term.send("x");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    for (int y = 2; y <= 24; ++y)
        EXPECT_GT(frame_of(term.row(y)), frame_of(term.row(y - 1))) << y;  // frame order, scrolled up
}

TEST_F(ChanscanE2E, CtrlCEndsAtOnceAndRestoresTheTerminal)
{
    run(program("chanscan-sim"));
    ASSERT_TRUE(term.wait_until([&] { return frame_of(term.row(2)) >= 0; }, 10000));
    term.send("\x03");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 130);
    EXPECT_TRUE(settings_kept());
    EXPECT_EQ(file("key"), "") << "Ctrl-C is not a key";
}

TEST_F(ChanscanE2E, KeyWaitingAtStartEndsBeforeTheFirstFrame)
{
    // From a file, the key is there before the program starts.
    run("printf k > keys.txt\n" + program("chanscan-sim") + " < keys.txt > out.txt");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    EXPECT_EQ(file("out.txt"), "") << "nothing but frames is written, and no frame was read";
}

TEST_F(ChanscanE2E, RedirectedOutputGetsNoControlSequencesAndCrLfLines)
{
    run(program("chanscan-sim") + " > out.txt");
    ASSERT_TRUE(term.wait_until([&] { return read_file(path("out.txt")).size() >= 3 * 66; }, 10000));
    term.send("q");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    EXPECT_TRUE(settings_kept());
    const std::string out = file("out.txt");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    ASSERT_EQ(out.size() % 66, 0u);
    for (std::size_t i = 0; i < out.size(); i += 66) {
        EXPECT_EQ(out.substr(i + 64, 2), "\r\n");
        EXPECT_GE(frame_of(out.substr(i, 64) + std::string(16, ' ')), 0) << out.substr(i, 64);
    }
}

// On each board, with the reader waiting between polls and polling flat
// out (--busy-poll): every line is one of the board's frames, whole, and
// none that the board sent while the monitor ran is missing, but where the
// note at the end tells of a hold-up; a board without pauses may cost the
// start four frames, to find where its frames begin.
TEST_F(ChanscanE2E, NoFrameIsLostWithWaitsOrWithout)
{
    const struct {
        const char* variant;
        const char* options;
        long start_may_drop;
    } cases[] = {
        {"sim", "", 0},      {"sim", "--busy-poll", 0},      {"sim-slow", "", 0},
        {"sim-slow", "--busy-poll", 0}, {"sim-fast", "", 4}, {"sim-fast", "--busy-poll", 4},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.variant) + " " + c.options;
        for (const char* name : {"done", "out.txt", "err.txt"})
            std::filesystem::remove(path(name));
        terminal t;
        t.start(dir, shell_steps(program(std::string("chanscan-") + c.variant) + " " + c.options +
                                 " > out.txt 2> err.txt"));
        ASSERT_TRUE(t.wait_until([&] { return read_file(path("out.txt")).size() >= 7 * 66; }, 15000)) << what;
        t.send("q");
        ASSERT_TRUE(wait_for_file(t, path("done"), 10000)) << what;
        EXPECT_EQ(rc(), 0) << what;
        const log_report r = check_sim_lines(file("out.txt"));
        ASSERT_TRUE(r.whole) << what << ": " << r.problem;
        ASSERT_GE(r.records, 7) << what;
        const std::string err = file("err.txt");
        if (err.find(": the program did not run for ") != std::string::npos)
            continue;  // frames may go unread while it does not run
        EXPECT_EQ(r.cut_short, 0) << what;
        EXPECT_LE(r.frames.front(), c.start_may_drop) << what << ": the start lost frames";
        for (std::size_t i = 1; i < r.frames.size(); ++i)
            ASSERT_EQ(r.frames[i], r.frames[i - 1] + 1) << what << ": a frame lost after line " << i;
        EXPECT_EQ(err.find(" of the board's frames ") != std::string::npos, r.frames.front() > 0)
            << what << ": " << err;
    }
}

TEST_F(ChanscanE2E, RealBoardOutOfReachLeavesScreenAndTerminalAlone)
{
    // Never with a right to the ports: as root on a PC that gives them, it
    // would read whatever this PC has at 0x164 and 0x166. Root without any
    // capability is refused as a user is, and told the same remedies.
    const std::string no_rights = geteuid() == 0 ? "setpriv --bounding-set=-all --inh-caps=-all " : "";
    run("echo before\n" + no_rights + program("chanscan"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 1);
    EXPECT_TRUE(settings_kept());
    EXPECT_EQ(term.row(1).substr(0, 7), "before ") << "the screen was not cleared";
    std::string message;
    for (int y = 2; y <= 6; ++y)
        message += term.row(y);
    EXPECT_NE(message.find("chanscan: cannot read the board's ports 0x164 and 0x166: "),
              std::string::npos)
        << message;
    // The remedy fits the machine: another kernel where this one offers no
    // port access at all; root where only /dev/port is left, which a file
    // capability does not open; else the rights, with the binary's full path.
    errno = 0;
    const bool no_ioperm = ioperm(0x80, 1, 0) != 0 && errno == ENOSYS;
    if (no_ioperm && !file_exists("/dev/port")) {
        EXPECT_NE(message.find("this kernel gives no port access"), std::string::npos) << message;
        EXPECT_NE(message.find("CONFIG_X86_IOPL_IOPERM"), std::string::npos) << message;
        EXPECT_EQ(message.find("run as root"), std::string::npos) << message;
    } else if (no_ioperm && geteuid() == 0) {
        EXPECT_NE(message.find("/dev/port is refused to root too"), std::string::npos) << message;
    } else if (no_ioperm) {
        EXPECT_NE(message.find("this kernel refuses ioperm"), std::string::npos) << message;
        EXPECT_NE(message.find("/dev/port, the other way to them, needs root"), std::string::npos) << message;
        EXPECT_NE(message.find("run " + program("chanscan") + " as root, or make it setuid root"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find("setcap"), std::string::npos) << message;
    } else {
        EXPECT_NE(message.find("setcap cap_sys_rawio+ep " + program("chanscan")), std::string::npos)
            << message;
        EXPECT_EQ(message.find("run as root") != std::string::npos, geteuid() != 0) << message;
    }
    EXPECT_EQ(term.title(), "");
}

}  // namespace
