#include "../../board/chanscan.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../../board/sim_board.h"
#include "../fake_platform.h"

namespace {

constexpr std::uint16_t STATUS = 0x164;
constexpr std::uint16_t DATA = 0x166;

class ChanscanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        words.fill(0x1111);  // guard: slots past N must stay as they were
    }

    void board_sends(std::initializer_list<std::uint8_t> bytes)
    {
        for (auto b : bytes)
            fake::m().data.push_back(b);
        fake::m().idle_status = 0xFE;  // ready whenever asked
    }

    std::int16_t* scan(int n, int t = 4)
    {
        return chanscan(words.data(), BOARD_PORT, n, t);
    }

    std::array<std::int16_t, CHANNEL_SLOTS> words{};
};

TEST(DecodeWord, SignAndMagnitude)
{
    const struct {
        std::uint16_t wire;
        std::int16_t value;
    } cases[] = {
        {0x0000, 0},     {0x0123, 291},   {0x7FFF, 32767}, {0x8000, 0},
        {0x8001, -1},    {0x8123, -291},  {0xFFFF, -32767},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_word(c.wire), c.value) << std::hex << c.wire;
}

TEST_F(ChanscanTest, LowByteFirstAndChannelZeroFirst)
{
    board_sends({0x05, 0x01, 0x23, 0x81});
    EXPECT_EQ(scan(2), words.data());
    EXPECT_EQ(words[0], 261);
    EXPECT_EQ(words[1], -291);
    EXPECT_EQ(words[2], 0x1111);
}

TEST_F(ChanscanTest, AllBytesReadyCostsTwoNDataReadsAndTwoNPlusOneClockReads)
{
    for (int n : {1, 4, 8}) {
        fake::reset();
        words.fill(0x1111);
        for (int i = 0; i < 2 * n; ++i)
            fake::m().data.push_back(static_cast<std::uint8_t>(i));
        fake::m().idle_status = 0xFE;
        scan(n);
        auto& f = fake::m();
        EXPECT_EQ(f.port_reads[DATA], 2 * n) << n;
        EXPECT_EQ(f.port_reads[STATUS], 4 * n) << n;
        EXPECT_EQ(f.clock_reads, 2 * n + 1) << n;
        EXPECT_EQ(f.port_reads.size(), 2u) << "only base+0 and base+2 are read";
        for (int k = 0; k < n; ++k)
            EXPECT_EQ(words[k], (2 * k + 1) << 8 | 2 * k) << n;
        for (int k = n; k < CHANNEL_SLOTS; ++k)
            EXPECT_EQ(words[k], 0x1111) << n;
    }
}

TEST_F(ChanscanTest, ByteTakenOnlyAfterTwoClearStatusReadsInARow)
{
    auto& f = fake::m();
    // clear, set: back to the clock; clear, clear: the byte.
    f.status = {0xFE, 0x01, 0xFE, 0xFE, 0xFE, 0xFE};
    f.data = {0x34, 0x12};
    f.idle_status = 0xFF;
    int data_reads_at_status[8] = {};
    int status_seen = 0;
    f.on_port_read = [&](std::uint16_t port) {
        if (port == STATUS && status_seen < 8)
            data_reads_at_status[status_seen++] = f.port_reads[DATA];
    };
    scan(1);
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(f.port_reads[STATUS], 6);
    EXPECT_EQ(f.port_reads[DATA], 2);
    EXPECT_EQ(f.clock_reads, 1 + 3);
    // No data read before the second pair of status reads was through.
    EXPECT_EQ(data_reads_at_status[3], 0);
    EXPECT_EQ(data_reads_at_status[4], 1);
}

TEST_F(ChanscanTest, StatusBitsOtherThanBitZeroAreIgnored)
{
    auto& f = fake::m();
    f.status = {0x00, 0xFE, 0x02, 0x80};
    f.data = {0x01, 0x00};
    scan(1);
    EXPECT_EQ(words[0], 1);
}

TEST_F(ChanscanTest, SilentBoardGivesUpAtTheDeadlineSecond)
{
    const struct {
        std::uint64_t start;
        int t;
        std::uint64_t end_second;  // the clock second at which the frame is given up
    } cases[] = {
        {fake::at(10, 0, 20) + 999000, 4, fake::at(10, 0, 24)},  // late in a second: about T-1
        {fake::at(10, 0, 20), 4, fake::at(10, 0, 24)},           // at its start: T
        {fake::at(10, 0, 57) + 500000, 4, fake::at(10, 1, 1)},   // 57 + 4 is second 1
        {fake::at(23, 59, 58), 5, fake::at(0, 0, 3) + fake::at(24, 0, 0)},
    };
    for (const auto& c : cases) {
        fake::reset();
        words.fill(0x1111);
        auto& f = fake::m();
        f.clock_us = c.start;
        f.clock_step_us = 1000;
        scan(8, c.t);
        for (auto w : words)
            EXPECT_EQ(w, NO_READING);
        EXPECT_EQ(f.port_reads[DATA], 0);
        // The last clock reading was the first one inside the deadline second.
        const std::uint64_t last = f.clock_us - f.clock_step_us;
        EXPECT_GE(last, c.end_second);
        EXPECT_LT(last, c.end_second + f.clock_step_us);
    }
}

TEST_F(ChanscanTest, FrameAfterASilentFrameTakesAlmostExactlyTheDeadline)
{
    auto& f = fake::m();
    f.clock_us = fake::at(8, 30, 0) + 400000;
    f.clock_step_us = 1000;
    scan(4);
    const std::uint64_t second_start = f.clock_us;
    scan(4);
    const std::uint64_t took = f.clock_us - second_start;
    EXPECT_GE(took, 4000000u - 2000u);
    EXPECT_LE(took, 4000000u + 2000u);
}

TEST_F(ChanscanTest, DeadlineSecondSkippedStillEndsTheFrame)
{
    // The process was stopped across the deadline second (and across a
    // minute): the frame ends at once instead of waiting for the clock to
    // come round to that second again.
    for (std::uint64_t stall : {std::uint64_t{6000000}, std::uint64_t{75000000}}) {
        fake::reset();
        words.fill(0x1111);
        auto& f = fake::m();
        f.clock_us = fake::at(12, 0, 10);
        f.clock_step_us = 1000;
        f.clock_jumps[3] = stall;
        f.status = {0xFE, 0xFE, 0xFF};
        f.data = {0x07};
        scan(2);
        EXPECT_LE(f.clock_reads, 4) << stall;
        EXPECT_EQ(words[0], NO_READING) << "a half word is no reading";
        EXPECT_EQ(words[1], NO_READING);
    }
}

// The frame of the simulated board whose two channels `words` hold, or -1.
int frame_of(const std::array<std::int16_t, CHANNEL_SLOTS>& words)
{
    for (int f = 0; f < 100; ++f)
        if (words[0] == sim_signal(0, static_cast<std::uint64_t>(f)) &&
            words[1] == sim_signal(1, static_cast<std::uint64_t>(f)))
            return f;
    return -1;
}

TEST_F(ChanscanTest, AfterAHoldUpTheFollowingFramesAreReadInStep)
{
    // The simulated board (a frame every 250 ms, its four bytes 0.5 ms
    // apart) on the virtual clock. The program is held up right after a
    // given number of data reads of the first frame; the platform tells of
    // it (told) when it was longer than its threshold.
    const struct {
        int after_bytes;
        std::uint64_t hold_us;
        bool told;
        frame_end end;
        int kept;  // channels of frame 0 in the first call's words
        const char* what;
    } cases[] = {
        {-1, 0, false, frame_end::complete, 2, "no hold-up"},
        {0, 220000, true, frame_end::complete, 2, "before the first byte: the frame waits on"},
        {2, 100000, false, frame_end::complete, 2, "100 ms: the board still offers the frame"},
        {1, 220000, true, frame_end::held_up, 0, "220 ms after a low byte: the frame's rest dropped"},
        {2, 220000, true, frame_end::held_up, 1, "220 ms: the board still offers the frame"},
        {2, 600000, true, frame_end::held_up, 1, "600 ms: the board is two frames on"},
        {3, 1000000, true, frame_end::held_up, 1, "1 s after the last byte but one"},
    };
    for (const auto& c : cases) {
        fake::reset();
        sim_board b;
        fake::board_simulates(b, 2);
        auto& f = fake::m();
        int data_reads = 0;
        std::vector<int> data_read_at;  // the clock reading before each data read
        f.on_port_read = [&](std::uint16_t port) {
            if (port == DATA) {
                ++data_reads;
                data_read_at.push_back(f.clock_reads);
            }
            if (data_reads == c.after_bytes && f.clock_jumps.empty()) {
                if (c.told)
                    f.held_up_after = {f.clock_reads};
                f.clock_jumps[f.clock_reads + 1] = c.hold_us;
            }
        };
        frame_end end = frame_end::deadline;
        chanscan(words.data(), BOARD_PORT, 2, 4, &end);
        EXPECT_EQ(end, c.end) << c.what;
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(words[static_cast<std::size_t>(k)], k < c.kept ? sim_signal(k, 0) : NO_READING)
                << c.what << ", channel " << k;
        // After a frame's first byte, none is read on the reading that found
        // the hold-up (the drops included).
        for (std::size_t i = 1; i < data_read_at.size(); ++i)
            EXPECT_FALSE(f.held_up_after.count(data_read_at[i] - 1))
                << c.what << ": byte " << i << " was read right after the hold-up";
        int last = 0;
        for (int n = 0; n < 3; ++n) {
            words.fill(0x1111);
            chanscan(words.data(), BOARD_PORT, 2, 4, &end);
            const int frame = frame_of(words);
            EXPECT_EQ(end, frame_end::complete) << c.what << ", call " << n + 2;
            EXPECT_GT(frame, last) << c.what << ", call " << n + 2 << ": out of step";
            last = frame;
        }
    }
}

TEST_F(ChanscanTest, HowTheFrameEnded)
{
    board_sends({0x01, 0x00});
    frame_end end = frame_end::held_up;
    chanscan(words.data(), BOARD_PORT, 1, 4, &end);
    EXPECT_EQ(end, frame_end::complete);
    fake::reset();
    fake::m().clock_step_us = 100000;
    chanscan(words.data(), BOARD_PORT, 1, 4, &end);
    EXPECT_EQ(end, frame_end::deadline);
}

TEST_F(ChanscanTest, PartialFramesKeepOnlyWholeWords)
{
    const struct {
        std::vector<std::uint8_t> bytes;
        std::array<std::int16_t, 8> expect;
    } cases[] = {
        // Three bytes of eight channels: word 0 whole, word 1 only its low byte.
        {{0x05, 0x01, 0x42}, {261, NO_READING, NO_READING, NO_READING, NO_READING, NO_READING,
                              NO_READING, NO_READING}},
        {{0xFF}, {NO_READING, NO_READING, NO_READING, NO_READING, NO_READING, NO_READING,
                  NO_READING, NO_READING}},
        {{0x01, 0x80, 0xFF, 0xFF, 0x00, 0x00},
         {-1, -32767, 0, NO_READING, NO_READING, NO_READING, NO_READING, NO_READING}},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        f.clock_step_us = 100000;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            f.status.push_back(0xFE);
            f.status.push_back(0xFE);
        }
        f.data.assign(c.bytes.begin(), c.bytes.end());
        scan(8);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(words[k], c.expect[k]) << c.bytes.size() << " bytes, word " << k;
    }
}

TEST_F(ChanscanTest, BytesAfterTheDeadlineAreLeftForTheNextCall)
{
    auto& f = fake::m();
    f.clock_step_us = 250000;  // three bytes fit into one second
    f.idle_status = 0xFE;
    f.data = {0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    scan(4, 1);
    EXPECT_EQ(words[0], 2);
    EXPECT_EQ(words[1], NO_READING);
    EXPECT_EQ(f.data.size(), 3u);
    // No start marker: the next call takes the leftover high byte as byte 0.
    scan(1, 4);
    EXPECT_EQ(words[0], 0x0400);
}

}  // namespace
