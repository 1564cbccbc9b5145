/*
 * Drives the simulated board with times in microseconds passed in by hand, so no test waits on a
 * real clock. A status read tells whether a byte is due at that time, and a data read takes it;
 * the frames put together from these bytes are compared with sim_signal for the same channel and
 * frame number. The last test goes through chanscan and the fake platform instead of reading the
 * ports itself.
 */
#include "../../board/sim_board.h"

#include <gtest/gtest.h>

#include <set>

#include "../fake_platform.h"

namespace {

constexpr std::uint16_t STATUS = 0x164;
constexpr std::uint16_t DATA = 0x166;

bool ready(sim_board& b, std::uint64_t t)
{
    // Bit 0 is clear when a byte is waiting. The read also brings the model up to time t, so
    // frame_index can be checked right after it.
    return (sim_read(&b, STATUS, t) & 1) == 0;
}

TEST(SimBoard, EncodesEveryValueTheReaderDecodes)
{
    // v is an int so that the loop can step past 32767 and end; -32768 is left out.
    for (int v = -32767; v <= 32767; ++v)
        ASSERT_EQ(decode_word(encode_word(static_cast<std::int16_t>(v))), v);
}

TEST(SimBoard, OnlyStatusAndDataPortsAnswer)
{
    sim_board b;
    sim_init(&b, sim_profile{}, 0);
    for (int port : {0x163, 0x165, 0x167, 0x0, 0xFFFF})
        EXPECT_EQ(sim_read(&b, static_cast<std::uint16_t>(port), 0), 0xFF) << port;
    EXPECT_TRUE(ready(b, 0));
    EXPECT_EQ(b.next_byte, 0) << "the other ports do not take bytes";
}

TEST(SimBoard, OffersOneFrameAPeriodAtTheByteRate)
{
    sim_profile p;
    p.channel_count = 2;
    p.frame_period_us = 250000;
    p.byte_pacing_us = 1000;
    sim_board b;
    sim_init(&b, p, 5000000);
    const std::uint64_t t0 = 5000000;

    std::uint8_t got[4];
    for (int j = 0; j < 4; ++j) {
        const std::uint64_t due = t0 + static_cast<std::uint64_t>(j) * 1000;
        if (j > 0) {
            // Byte 2, for example, is due at 5002000 and must not be there at 5001999.
            EXPECT_FALSE(ready(b, due - 1)) << j;
        }
        EXPECT_TRUE(ready(b, due)) << j;
        got[j] = sim_read(&b, DATA, due);
    }
    // Two channels of two bytes make four, so nothing more comes until the period ends at t0 +
    // 250000.
    EXPECT_FALSE(ready(b, t0 + 249999)) << "the frame is used up";
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(decode_word(static_cast<std::uint16_t>(got[2 * k] | got[2 * k + 1] << 8)),
                  sim_signal(k, 0));

    // Next period: frame 1, from its first byte, whether or not frame 0 was read.
    EXPECT_TRUE(ready(b, t0 + 250000));
    EXPECT_EQ(b.frame_index, 1u);
    // Takes one byte of four, so the next period must drop the rest and start again at byte 0.
    sim_read(&b, DATA, t0 + 250000);
    EXPECT_TRUE(ready(b, t0 + 500000));
    EXPECT_EQ(b.frame_index, 2u);
    EXPECT_EQ(b.next_byte, 0);
}

TEST(SimBoard, WithoutAPeriodTheNextFrameFollowsAtOnce)
{
    sim_profile p;
    p.channel_count = 1;
    p.frame_period_us = 0;
    p.byte_pacing_us = 0;
    sim_board b;
    sim_init(&b, p, 0);
    // Time stands still at 0: taking a frame's second byte is enough to bring on the next.
    for (std::uint64_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(ready(b, 0));
        const std::uint8_t lo = sim_read(&b, DATA, 0);
        const std::uint8_t hi = sim_read(&b, DATA, 0);
        EXPECT_EQ(decode_word(static_cast<std::uint16_t>(lo | hi << 8)), sim_signal(0, n));
    }
}

TEST(SimBoard, SignalsAreDistinctSmoothAndPartlyNegative)
{
    std::set<std::int16_t> first;
    int negative_channels = 0;
    for (int k = 0; k < CHANNEL_SLOTS; ++k) {
        first.insert(sim_signal(k, 0));
        bool negative = false;
        for (std::uint64_t n = 0; n < 200; ++n) {
            const int v = sim_signal(k, n);
            EXPECT_GT(v, -32767) << "never the marker words";
            EXPECT_LT(v, 32767);
            EXPECT_LT(std::abs(v - sim_signal(k, n + 1)), 8000) << k << " " << n;
            negative = negative || v < 0;
        }
        negative_channels += negative;
    }
    // A set keeps one of each value, so 8 means that no two channels start alike.
    EXPECT_EQ(first.size(), 8u);
    EXPECT_GE(negative_channels, 2);
}

TEST(SimBoard, FrameReaderReadsTheModel)
{
    fake::reset();
    sim_board b;
    fake::board_simulates(b, 8);
    std::int16_t words[CHANNEL_SLOTS];
    // Kept across the three calls, which must return frames 0, 1 and 2 with none skipped or
    // repeated.
    frame_reader reader;
    for (std::uint64_t n = 0; n < 3; ++n) {
        chanscan(words, BOARD_PORT, 8, 4, nullptr, &reader);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(words[k], sim_signal(k, n)) << "frame " << n << " channel " << k;
    }
}

}  // namespace
