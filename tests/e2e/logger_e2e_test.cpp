#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "../../board/sim_board.h"
#include "e2e_support.h"

namespace {

struct logger_case {
    const char* name;
    int channels;
    double divisor;
    int counter_width;
};

const logger_case LOGGERS[] = {
    {"unilog", 1, 100.0, 14},
    {"quadlog", 4, 8.0, 14},
    {"octalog", 8, 8.0, 6},
};

float reading(int k, std::uint64_t frame, double divisor)
{
    return static_cast<float>(sim_signal(k, frame) / divisor);
}

class LoggerE2E : public E2E, public ::testing::WithParamInterface<logger_case> {
protected:
    const logger_case& lc() const { return GetParam(); }
    std::string prog() const { return program(std::string(lc().name) + "-sim"); }

    std::string expected_record(long count, std::uint64_t frame) const
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%*ld", lc().counter_width, count);
        std::string s = buf;
        for (int k = 0; k < lc().channels; ++k) {
            std::snprintf(buf, sizeof buf, "%7.2f ", static_cast<double>(reading(k, frame, lc().divisor)));
            s += buf;
        }
        return s + "\r\n";
    }

    std::string expected_readings(std::uint64_t frame) const
    {
        std::string s;
        char buf[32];
        for (int k = 0; k < lc().channels; ++k) {
            std::snprintf(buf, sizeof buf, "%9.2f ", static_cast<double>(reading(k, frame, lc().divisor)));
            s += buf;
        }
        s.resize(80, ' ');
        return s;
    }

    // The counter on the screen, or -1 while it is not there.
    long shown_count() const
    {
        const std::string r = term.row(1);
        if (r.compare(59, 11, "read times:") != 0)
            return -1;
        return std::atol(r.c_str() + 70);
    }

    bool counted(long n)
    {
        return term.wait_until([&] { return shown_count() >= n; }, 15000);
    }

    // Checks that test.dat holds whole records numbered from 1, each one a
    // later frame of the simulated board; returns the frames.
    std::vector<std::uint64_t> check_log()
    {
        const std::string log = file("test.dat");
        std::vector<std::uint64_t> frames;
        std::size_t at = 0;
        std::uint64_t next_frame = 0;
        while (at < log.size()) {
            const std::size_t end = log.find("\r\n", at);
            EXPECT_NE(end, std::string::npos) << "partial record at byte " << at;
            if (end == std::string::npos)
                break;
            const std::string line = log.substr(at, end + 2 - at);
            const long count = static_cast<long>(frames.size()) + 1;
            bool found = false;
            for (std::uint64_t f = next_frame; f < next_frame + 400 && !found; ++f) {
                if (line == expected_record(count, f)) {
                    frames.push_back(f);
                    next_frame = f + 1;
                    found = true;
                }
            }
            EXPECT_TRUE(found) << "record " << count << ": " << line;
            if (!found)
                break;
            at = end + 2;
        }
        return frames;
    }

    void check_panel(std::uint64_t frame)
    {
        std::string headings;
        for (int k = 0; k < lc().channels; ++k)
            headings += "   Ch" + std::to_string(k) + "    ";
        if (lc().channels == 8)
            EXPECT_EQ(term.row(10), "  " + headings.substr(0, 78));
        else
            EXPECT_EQ(term.row(10), ("  " + headings).append(78 - headings.size(), ' '));
        EXPECT_EQ(term.row(11), expected_readings(frame));
    }
};

TEST_P(LoggerE2E, LogsEveryFrameUntilAKey)
{
    run(prog());
    ASSERT_TRUE(counted(4)) << term.screen_text();
    EXPECT_EQ(term.title(), std::string(lc().name) + " - simulated board");
    term.send("k");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 0);
    EXPECT_EQ(file("key"), "k") << "the key stays for the shell";
    EXPECT_TRUE(settings_kept());

    const auto frames = check_log();
    ASSERT_GE(frames.size(), 5u);
    // The frame being read when the key came was finished and logged too.
    EXPECT_EQ(static_cast<long>(frames.size()), shown_count() + 1);
    check_panel(frames.back());
    EXPECT_EQ(term.cursor_y(), 12) << "the shell's prompt goes below the panel";
}

TEST_P(LoggerE2E, CtrlCKeepsEveryCountedFrame)
{
    run(prog());
    ASSERT_TRUE(counted(3));
    term.send("\x03");
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 130);
    EXPECT_TRUE(settings_kept());
    const long shown = shown_count();
    const auto frames = check_log();
    EXPECT_GE(static_cast<long>(frames.size()), shown);
    EXPECT_LE(static_cast<long>(frames.size()), shown + 1);
}

TEST_P(LoggerE2E, LogThatCannotBeCreatedLeavesTheScreen)
{
    ASSERT_EQ(mkdir(path("test.dat").c_str(), 0755), 0);
    run("echo before\n" + prog());
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 1);
    EXPECT_TRUE(settings_kept());
    EXPECT_EQ(term.row(1).substr(0, 7), "before ") << "the screen was not cleared";
    EXPECT_EQ(term.row(2).substr(0, 25), "Open file:test.dat error ");
    EXPECT_NE(term.raw_output().find("Open file:test.dat error\a\r\n"), std::string::npos);
    EXPECT_EQ(term.row(3).substr(0, std::strlen(lc().name) + 33),
              std::string(lc().name) + ": cannot create test.dat in the c");
    EXPECT_NE((term.row(3) + term.row(4)).find("Is a directory"), std::string::npos);
}

TEST_P(LoggerE2E, FullDiskStopsTheRunWithAMessage)
{
    ASSERT_EQ(symlink("/dev/full", path("test.dat").c_str()), 0);
    run(prog());
    ASSERT_TRUE(finished());
    EXPECT_EQ(rc(), 1);
    EXPECT_TRUE(settings_kept());
    const std::string message =
        std::string(lc().name) + ": cannot write record 1 to test.dat: No space left on device";
    EXPECT_NE(term.screen_text().find(message), std::string::npos);
    EXPECT_EQ(file("key"), "");
}

INSTANTIATE_TEST_SUITE_P(Loggers, LoggerE2E, ::testing::ValuesIn(LOGGERS),
                         [](const ::testing::TestParamInfo<logger_case>& tp) { return std::string(tp.param.name); });

}  // namespace
