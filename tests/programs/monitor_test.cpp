/*
 * Drives run_monitor() against a fake platform and checks what it leaves behind: exit code, screen
 * rows, cursor, port use and closing text. The state behind fake::m() is shared, so each test
 * calls fake::reset() before setting up its board and keys, then runs the monitor once and
 * inspects that state. The keys_after setting ends a normal run: it is the number of key checks
 * that find nothing, so 0 stops before the first frame. Some tests also hook on_call to inject an
 * event midway.
 */
#include "../../programs/monitor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "../../board/sim_board.h"
#include "../fake_platform.h"

namespace {

TEST(Monitor, PrintsEightFieldsOfEightCharactersPerFrame)
{
    fake::reset();
    // -32767 fills all six characters of its field, so only the two trailing spaces keep it apart
    // from its neighbour.
    fake::board_sends({32767, 0, -1, 291, -291, -32767, 32512, 5});
    fake::m().keys_after = 1;
    EXPECT_EQ(run_monitor(), 0);
    // Each word right-aligned in six characters, then two spaces.
    EXPECT_EQ(fake::m().row(1), " 32767       0      -1     291    -291  -32767   32512       5  "
                                "                ");
    EXPECT_EQ(fake::m().cur_y, 2);
    EXPECT_EQ(fake::m().cur_x, 1);
}

TEST(Monitor, SilentBoardScrollsLinesOfNoReading)
{
    fake::reset();
    auto& f = fake::m();
    // More lines than the screen has rows, so the earliest ones must scroll off and leave the
    // bottom row blank.
    f.keys_after = 30;
    f.clock_step_us = 50000;
    EXPECT_EQ(run_monitor(), 0);
    std::string line;
    for (int k = 0; k < 8; ++k)
        line += " 32767  ";
    // Eight fields fill 64 columns; the rest of the row must be spaces because row() is compared
    // at full width.
    line.resize(fake::COLS, ' ');
    for (int y = 1; y < fake::ROWS; ++y)
        EXPECT_EQ(f.row(y), line) << y;
    EXPECT_EQ(f.row(fake::ROWS), std::string(fake::COLS, ' ')) << "scrolled up";
    EXPECT_EQ(f.port_reads[0x166], 0);
}

TEST(Monitor, TellsAtTheEndHowLongItDidNotRun)
{
    // The simulated board; the program held up for 0.6 s between its second
    // and third frames. The lines go on in step.
    fake::reset();
    sim_board b;
    fake::board_simulates(b, 8);
    auto& f = fake::m();
    f.keys_after = 4;
    f.on_call = [&](fake::call k) {
        // The third key check comes after frames 0 and 1 are shown. The two hold conditions make
        // this fire once, or later clock calls would add further hold-ups.
        if (k == fake::call::clock && f.kbhit_calls == 3 && f.holds.count == 0 && f.held_us == 0)
            fake::hold(600000);
    };
    EXPECT_EQ(run_monitor(), 0);
    EXPECT_EQ(f.farewell, "chanscan: the program did not run for 0.6 s in all, in 1 hold-up (stopped, "
                          "frozen, short of CPU time, or waiting for the disk or the terminal), "
                          "the longest 0.6 s until 01:00:00.857\n"
                          "chanscan: 1 of the board's frames was not shown: it went unread while "
                          "the program did not run");
    // Frames 0 and 1, then the board's frame after the hold-up, whole:
    // frame 2 began and went by while the program did not run.
    for (int y = 1; y <= 3; ++y) {
        std::string line;
        for (int k = 0; k < 8; ++k) {
            char field[16];
            // Rows 1 and 2 expect frames 0 and 1; row 3 expects frame 3, since frame 2 is the one
            // the farewell counts as not shown.
            std::snprintf(field, sizeof field, "%6d  ", sim_signal(k, y < 3 ? y - 1u : 3u));
            line += field;
        }
        line.resize(fake::COLS, ' ');
        EXPECT_EQ(f.row(y), line) << y;
    }
}

TEST(Monitor, KeyWaitingAtStartClearsTheScreenAndReadsNoFrame)
{
    fake::reset();
    auto& f = fake::m();
    // Filling the screen beforehand makes the clearing visible; a blank row would otherwise prove
    // nothing.
    std::memset(f.screen, 'x', sizeof f.screen);
    f.keys_after = 0;
    EXPECT_EQ(run_monitor(), 0);
    EXPECT_EQ(f.row(1), std::string(fake::COLS, ' '));
    EXPECT_EQ(f.clock_reads, 0);
    EXPECT_TRUE(f.port_reads.empty());
    EXPECT_EQ(f.opened, std::vector<std::uint16_t>{0x164}) << "the board is reached first";
}

TEST(Monitor, BoardOutOfReachExitsOneBeforeTouchingTheScreen)
{
    fake::reset();
    auto& f = fake::m();
    // Here the filler must survive, showing that a failed open leaves the screen alone.
    std::memset(f.screen, 'x', sizeof f.screen);
    f.board_opens = false;
    EXPECT_EQ(run_monitor(), 1);
    EXPECT_EQ(f.sessions, 0);
    EXPECT_EQ(f.row(1), std::string(fake::COLS, 'x'));
    EXPECT_EQ(f.kbhit_calls, 0);
}

TEST(Monitor, AFailedReadOfTheBoardEndsTheRunWithoutALineOfIt)
{
    fake::reset();
    auto& f = fake::m();
    f.idle_status = 0xFE;
    f.keys_after = 10;
    int data_reads = 0;
    f.on_call = [&](fake::call k) {
        // The 20th data read falls within the second frame, so the first still gives a full line
        // and the second gives none.
        if (k == fake::call::data && ++data_reads == 20)
            f.fault = {0x166, EIO};
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_monitor(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "chanscan: cannot read the board's port 0x166: Input/output error; the run ends\n");
    EXPECT_EQ(f.cur_y, 2) << "one line, of the frame before the fault";
    EXPECT_EQ(f.kbhit_calls, 2);
}

TEST(Monitor, ScreenIsFlushedBeforeEveryFrame)
{
    fake::reset();
    auto& f = fake::m();
    f.keys_after = 3;
    f.clock_step_us = 1000000;
    int flushes_at_frame[3] = {};
    int frames = 0;
    int last_clock_reads = -1;
    f.on_call = [&](fake::call k) {
        if (k == fake::call::clock)
            return;
        // the first port read of a frame follows its first clock reading
        if (f.clock_reads != last_clock_reads && f.clock_reads % 5 == 2 && frames < 3)
            flushes_at_frame[frames++] = f.flushes;
        last_clock_reads = f.clock_reads;
    };
    run_monitor();
    // One flush precedes the first frame and each line adds another. A frame that was not sampled
    // stays at 0 and fails here.
    EXPECT_EQ(flushes_at_frame[0], 1);
    EXPECT_EQ(flushes_at_frame[1], 2);
    EXPECT_EQ(flushes_at_frame[2], 3);
}

}  // namespace
