#include "../../board/chanscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "../../board/sim_board.h"
#include "../fake_platform.h"

namespace {

constexpr std::uint16_t STATUS = 0x164;
constexpr std::uint16_t DATA = 0x166;

// Each test runs twice: with the reader waiting between polls that find no
// byte, and polling flat out (--busy-poll).
class ChanscanTest : public ::testing::TestWithParam<bool> {
protected:
    bool busy_poll() const { return GetParam(); }

    void SetUp() override { restart(); }

    // A new machine, and a reader in step with its board as of now.
    void restart()
    {
        fake::reset();
        words.fill(0x1111);  // guard: slots past N must stay as they were
        in_step();
    }

    // The reader as a running program's is between two frames: the board's
    // next frame begins after the clock's present time.
    void in_step()
    {
        reader = frame_reader{};
        reader.next_known = true;
        reader.next_after = static_cast<std::uint32_t>(fake::m().clock_us % (86400ull * 1000000) / 10000);
    }

    void board_sends(std::initializer_list<std::uint8_t> bytes)
    {
        for (auto b : bytes)
            fake::m().data.push_back(b);
        fake::m().idle_status = 0xFE;  // ready whenever asked
    }

    std::int16_t* scan(int n, int t = 4, frame_end* end = nullptr)
    {
        reader.busy_poll = busy_poll();
        return chanscan(words.data(), BOARD_PORT, n, t, end, &reader);
    }

    std::array<std::int16_t, CHANNEL_SLOTS> words{};
    frame_reader reader;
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

TEST_P(ChanscanTest, LowByteFirstAndChannelZeroFirst)
{
    board_sends({0x05, 0x01, 0x23, 0x81});
    EXPECT_EQ(scan(2), words.data());
    EXPECT_EQ(words[0], 261);
    EXPECT_EQ(words[1], -291);
    EXPECT_EQ(words[2], 0x1111);
}

TEST_P(ChanscanTest, AllBytesReadyCostsTwoNDataReadsAndTwoNPlusOneClockReads)
{
    for (int n : {1, 4, 8}) {
        restart();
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

TEST_P(ChanscanTest, ByteTakenOnlyAfterTwoClearStatusReadsInARow)
{
    auto& f = fake::m();
    // clear, set: back to the clock; clear, clear: the byte.
    f.status = {0xFE, 0x01, 0xFE, 0xFE, 0xFE, 0xFE};
    f.data = {0x34, 0x12};
    f.idle_status = 0xFF;
    int data_reads_at_status[8] = {};
    int status_seen = 0;
    f.on_call = [&](fake::call k) {
        if (k == fake::call::status && status_seen < 8)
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

TEST_P(ChanscanTest, StatusBitsOtherThanBitZeroAreIgnored)
{
    auto& f = fake::m();
    f.status = {0x00, 0xFE, 0x02, 0x80};
    f.data = {0x01, 0x00};
    scan(1);
    EXPECT_EQ(words[0], 1);
}

TEST_P(ChanscanTest, SilentBoardGivesUpAtTheDeadlineSecond)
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
        restart();
        auto& f = fake::m();
        f.clock_us = c.start;
        f.clock_step_us = 1000;
        scan(8, c.t);
        for (auto w : words)
            EXPECT_EQ(w, NO_READING);
        EXPECT_EQ(f.port_reads[DATA], 0);
        // The last clock reading was the first one inside the deadline
        // second: after at most one reading's step, and the shortest wait.
        const std::uint64_t last = f.clock_us - f.clock_step_us;
        EXPECT_GE(last, c.end_second);
        EXPECT_LT(last, c.end_second + f.clock_step_us + (busy_poll() ? 0 : WAIT_IN_FRAME_US));
        // No wait runs past the deadline but the shortest, and none is
        // longer than a late frame's: nothing tells when a frame may come.
        EXPECT_EQ(f.waits.empty(), busy_poll());
        for (const fake::wait_asked& w : f.waits) {
            EXPECT_LE(w.us, WAIT_LATE_FRAME_US);
            if (w.us > WAIT_IN_FRAME_US) {
                EXPECT_LE(w.at_us + w.us, c.end_second) << "a wait past the deadline";
            }
        }
    }
}

TEST_P(ChanscanTest, FrameAfterASilentFrameTakesAlmostExactlyTheDeadline)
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

// --- Hold-ups --------------------------------------------------------------
//
// The simulated board on the virtual clock; the program is held up at one
// exact point of the reader's steps (fake::hold), and every frame it reads,
// then and after, must be the board's own: all channels of one frame, or
// its first channels and no reading in the rest, frames in order.

// The frame of the simulated board, from `from` to the one it offers now,
// whose first `n` channels `words` hold (the rest no reading); -1 if none,
// -2 for no reading at all. The channels it holds in *kept.
std::int64_t frame_of(const std::array<std::int16_t, CHANNEL_SLOTS>& words, int n,
                      std::int64_t from, const sim_board& b, int* kept)
{
    for (std::int64_t f = from; f <= static_cast<std::int64_t>(b.frame_index); ++f) {
        int k = 0;
        while (k < n && words[static_cast<std::size_t>(k)] == sim_signal(k, static_cast<std::uint64_t>(f)))
            ++k;
        bool rest = k > 0;
        for (int j = k; j < n; ++j)
            rest = rest && words[static_cast<std::size_t>(j)] == NO_READING;
        if (rest) {
            *kept = k;
            return f;
        }
    }
    *kept = 0;
    for (int j = 0; j < n; ++j)
        if (words[static_cast<std::size_t>(j)] != NO_READING)
            return -1;
    return -2;
}

// One hold-up: just before the next platform call of kind `before` once the
// calls after the first have made `after_data_reads` data reads, and no
// earlier than `after_us` since the last of them; for `hold_us`, or with
// THAW_AT until `thaw_at_us`.
struct hold_step {
    fake::call before;
    int after_data_reads;
    std::uint64_t after_us;
    std::uint64_t hold_us;
    std::uint64_t thaw_at_us;
};

struct hold_case {
    const char* what;
    sim_profile board;
    int channels;
    std::vector<hold_step> steps;  // in order
    frame_end end;  // how the second call's frame ends
    int kept;       // its channels kept
    std::uint64_t first_at_us = 0;  // when the first call starts
};

constexpr sim_profile BOARD{};  // a frame every 250 ms, bytes 0.5 ms apart
constexpr sim_profile SLOW{static_cast<std::uint16_t>(BOARD_PORT), 8, 500000, 5000};
constexpr sim_profile BACK_TO_BACK{static_cast<std::uint16_t>(BOARD_PORT), 8, 0, 0};
constexpr std::uint64_t MS = 1000;
constexpr std::uint64_t DAY = 86400000 * MS;
constexpr auto STATUS_READ = fake::call::status;
constexpr auto DATA_READ = fake::call::data;
constexpr auto CLOCK_READ = fake::call::clock;
constexpr auto WAIT = fake::call::wait;
constexpr std::uint64_t THAW_AT = 0;

// On the slow board: held up 0.52 s after the third byte of the second
// frame, then each time 8 more bytes are dropped, until 12 ms into the
// board's next frame, six times.
std::vector<hold_step> into_the_middle_six_times()
{
    std::vector<hold_step> steps{{STATUS_READ, 3, 0, 520 * MS, 0}};
    for (int i = 0; i < 6; ++i)
        steps.push_back({STATUS_READ, 19 + 8 * i, 0, THAW_AT, (1512 + 500 * static_cast<std::uint64_t>(i)) * MS});
    return steps;
}

TEST_P(ChanscanTest, EveryFrameIsTheBoardsOwnWhereverAHoldUpComes)
{
    // The first call reads the board's first frame; the hold-ups come in the
    // calls after it, and each of six calls must give the board's own frame:
    // all its channels, or its first ones and no reading in the rest, frames
    // in order. The second call ends as `end`, with `kept` channels.
    const hold_case cases[] = {
        {"no hold-up", BOARD, 2, {}, frame_end::complete, 2},
        {"no hold-up, the run's first call 30 us before the board moves on", BOARD, 2, {},
         frame_end::complete, 2, 250 * MS - 30},
        {"before the first byte, longer than the deadline: the frame starts anew after it", BOARD, 2,
         {{STATUS_READ, 0, 100 * MS, 6000 * MS, 0}}, frame_end::complete, 2},
        {"before the first byte, thawed 25 us before the board's next frame starts", BOARD, 2,
         {{STATUS_READ, 0, 100 * MS, THAW_AT, 500 * MS - 25}}, frame_end::complete, 2},
        {"between two calls, thawed 25 us before the board's next frame starts", BOARD, 2,
         {{CLOCK_READ, 0, 0, THAW_AT, 500 * MS - 25}}, frame_end::complete, 2},
        {"between two calls, longer than the deadline", BOARD, 2, {{CLOCK_READ, 0, 0, 6000 * MS, 0}},
         frame_end::complete, 2},
        {"before the first byte, a stop shorter than a hold-up", BOARD, 2,
         {{STATUS_READ, 0, 100 * MS, 150 * MS, 0}}, frame_end::complete, 2},
        {"between the status reads and the data read", BOARD, 2, {{DATA_READ, 1, 0, 300 * MS, 0}},
         frame_end::held_up, 0},
        {"between the data read and the clock reading after it", BOARD, 2,
         {{CLOCK_READ, 2, 0, 300 * MS, 0}}, frame_end::held_up, 0},
        {"between the clock reading and the status reads", BOARD, 2,
         {{STATUS_READ, 2, 0, 300 * MS, 0}}, frame_end::held_up, 1},
        {"between two bytes, before the board moved on: the frame is whole", BOARD, 2,
         {{STATUS_READ, 2, 0, 210 * MS, 0}}, frame_end::complete, 2},
        {"between two bytes, a stop shorter than a hold-up", BOARD, 2,
         {{STATUS_READ, 2, 0, 150 * MS, 0}}, frame_end::complete, 2},
        {"two stops shorter than a hold-up, longer than a frame together", BOARD, 2,
         {{STATUS_READ, 1, 0, 150 * MS, 0}, {STATUS_READ, 2, 0, 150 * MS, 0}}, frame_end::held_up, 1},
        {"two stops shorter than a hold-up, just longer than a frame together", BOARD, 2,
         {{STATUS_READ, 1, 0, 150 * MS, 0}, {STATUS_READ, 2, 0, 101 * MS, 0}}, frame_end::held_up, 1},
        {"inside a frame, a day long (a suspend), thawed as the clock's time of day comes back to "
         "just after it",
         BOARD, 2, {{STATUS_READ, 2, 0, THAW_AT, DAY + 350 * MS}}, frame_end::held_up, 1},
        {"stops shorter than a hold-up in a frame, between calls and in the next frame", BOARD, 8,
         {{STATUS_READ, 1, 0, 150 * MS, 0}, {CLOCK_READ, 16, 1, 190 * MS, 0},
          {STATUS_READ, 17, 0, 160 * MS, 0}},
         frame_end::complete, 8},
        {"frozen 0.52 s into the next frame, then 40 ms between a clock reading and a status "
         "read while its rest is dropped",
         SLOW, 8, {{STATUS_READ, 3, 0, 520 * MS, 0}, {STATUS_READ, 17, 1 * MS, 40 * MS, 0}},
         frame_end::held_up, 1},
        {"frozen 0.52 s into the next frame, then 40 ms between a status read and a clock "
         "reading while its rest is dropped",
         SLOW, 8, {{STATUS_READ, 3, 0, 520 * MS, 0}, {CLOCK_READ, 17, 1 * MS, 40 * MS, 0}},
         frame_end::held_up, 1},
        {"frozen 0.52 s into the next frame, then 40 ms between a dropped byte and the clock "
         "reading after it",
         SLOW, 8, {{STATUS_READ, 3, 0, 520 * MS, 0}, {CLOCK_READ, 18, 0, 40 * MS, 0}},
         frame_end::held_up, 1},
        {"frozen into the next frame, then, while its rest is dropped, six times into the "
         "middle of the frames after it: more bytes in a row than two frames, no pause",
         SLOW, 8, into_the_middle_six_times(), frame_end::held_up, 1},
        {"frozen 0.52 s into the next frame, then, while its rest is dropped, three suspends of "
         "a day each, thawed as the clock's time of day comes back to just after it: a frame "
         "offered whole after each, more bytes within a frame's life than two frames",
         SLOW, 8,
         {{STATUS_READ, 3, 0, 520 * MS, 0}, {CLOCK_READ, 19, 1 * MS, THAW_AT, DAY + 1180 * MS},
          {CLOCK_READ, 35, 1 * MS, THAW_AT, 2 * DAY + 1185 * MS},
          {CLOCK_READ, 51, 1 * MS, THAW_AT, 3 * DAY + 1190 * MS}},
         frame_end::held_up, 1},
        {"a pause found, then a stop between its status read and clock reading, in which the "
         "next frame begins, and one inside that frame",
         BOARD, 2,
         {{CLOCK_READ, 0, 0, THAW_AT, 6225 * MS}, {CLOCK_READ, 4, 14970, 150 * MS, 0},
          {STATUS_READ, 5, 0, 120 * MS, 0}},
         frame_end::complete, 2},
        {"between two calls, a day long (a suspend) that ends as the clock's time of day comes "
         "back to just after the last frame, 25 us before the next frame starts",
         BOARD, 2, {{CLOCK_READ, 0, 0, THAW_AT, DAY + 250 * MS - 25}}, frame_end::complete, 2,
         70 * MS},
        // Known by its first call to have no pauses: it loses nothing.
        {"a board without pauses, held up inside a frame", BACK_TO_BACK, 8,
         {{DATA_READ, 5, 0, 300 * MS, 0}}, frame_end::complete, 8},
        {"a board without pauses, held up between two calls", BACK_TO_BACK, 8,
         {{CLOCK_READ, 0, 0, 300 * MS, 0}}, frame_end::complete, 8},
        {"a board without pauses, held up before the first byte", BACK_TO_BACK, 8,
         {{STATUS_READ, 0, 0, 300 * MS, 0}}, frame_end::complete, 8},
        // In a wait after a poll that found no byte (not with busy_poll,
        // which never waits): a hold-up there is one, a wait is not.
        {"in a wait between two bytes, the board moving on meanwhile", BOARD, 8,
         {{WAIT, 10, 0, 300 * MS, 0}}, frame_end::held_up, 5},
        {"in a wait between two bytes, 210 ms, before the board moved on", BOARD, 8,
         {{WAIT, 10, 0, 210 * MS, 0}}, frame_end::complete, 8},
        {"in a wait between two bytes, 150 ms: with the wait, shorter than a hold-up", BOARD, 8,
         {{WAIT, 10, 0, 150 * MS, 0}}, frame_end::complete, 8},
        {"in a wait between two bytes, until 0.2 s since the clock reading before it", BOARD, 8,
         {{WAIT, 10, 0, 200 * MS - 10 - WAIT_IN_FRAME_US, 0}}, frame_end::complete, 8},
        {"in a wait for the first byte, longer than the deadline", BOARD, 2,
         {{WAIT, 0, 100 * MS, 6000 * MS, 0}}, frame_end::complete, 2},
        {"in a wait while the next frame cannot have begun, thawed 25 us before it does", BOARD, 2,
         {{WAIT, 0, 0, THAW_AT, 500 * MS - 25}}, frame_end::complete, 2},
        {"in a wait while a frame's rest is dropped, past the board's next frame", SLOW, 8,
         {{STATUS_READ, 3, 0, 520 * MS, 0}, {WAIT, 17, 0, 600 * MS, 0}}, frame_end::held_up, 1},
    };
    for (const auto& c : cases) {
        const bool waits = std::any_of(c.steps.begin(), c.steps.end(),
                                       [](const hold_step& h) { return h.before == WAIT; });
        if (waits && busy_poll())
            continue;
        restart();
        reader = frame_reader{};  // the run's first call
        sim_board b;
        fake::board_simulates(b, c.channels, c.board);
        auto& f = fake::m();
        const int n = c.channels;
        f.clock_us = c.first_at_us;
        words.fill(0x1111);
        scan(n);
        int kept = 0;
        std::int64_t last = frame_of(words, n, 0, b, &kept);
        ASSERT_EQ(kept, n) << c.what;

        std::size_t step = 0;
        int data_reads = 0;
        std::uint64_t last_data_at = 0;
        f.on_call = [&](fake::call k) {
            if (step < c.steps.size()) {
                const hold_step& h = c.steps[step];
                if (k == h.before && data_reads == h.after_data_reads &&
                    f.clock_us >= last_data_at + h.after_us) {
                    fake::hold(h.thaw_at_us > 0 ? h.thaw_at_us - f.clock_us : h.hold_us);
                    ++step;
                }
            }
            if (k == fake::call::data) {
                ++data_reads;
                last_data_at = f.clock_us;
            }
        };
        for (int call = 1; call <= 6; ++call) {
            words.fill(0x1111);
            frame_end end = frame_end::deadline;
            scan(n, 4, &end);
            const std::int64_t frame = frame_of(words, n, last + 1, b, &kept);
            if (call == 1) {
                EXPECT_EQ(end, c.end) << c.what;
                EXPECT_EQ(kept, c.kept) << c.what;
            }
            if (kept == 0) {
                EXPECT_EQ(frame, -2) << c.what << ", call " << call << ": not the board's own";
                continue;
            }
            EXPECT_GT(frame, last) << c.what << ", call " << call << ": not a later frame of the board";
            EXPECT_LE(frame, static_cast<std::int64_t>(b.frame_index)) << c.what << ", call " << call;
            if (end == frame_end::held_up) {
                EXPECT_LT(kept, n) << c.what << ", call " << call;
            }
            last = frame;
        }
        EXPECT_EQ(step, c.steps.size()) << c.what << ": not every hold-up came";
    }
}

// --- Waits between polls -----------------------------------------------------
//
// The simulated board on the virtual clock, read frame after frame. Every
// wait must come after a status read that found no byte, none may be
// longer than the reader's rule allows where it comes, and no byte may be
// missed: each call gives the board's next frame whole, each byte read at
// most a wait's length after the board offered it.
TEST_P(ChanscanTest, WaitsOnlyWhereNoByteIsOfferedAndMissesNone)
{
    constexpr sim_profile UNI_BOARD{static_cast<std::uint16_t>(BOARD_PORT), 1, 250000, 500};
    constexpr sim_profile EVERY_200_MS{static_cast<std::uint16_t>(BOARD_PORT), 8, 200000, 500};
    const struct {
        const char* what;
        sim_profile board;
        std::uint64_t first_byte_late_us;  // the most a frame's first byte may wait to be read
    } cases[] = {
        {"a frame every 250 ms, bytes 0.5 ms apart", BOARD, WAIT_FIRST_BYTE_US},
        {"the same, one channel", UNI_BOARD, WAIT_FIRST_BYTE_US},
        {"a frame every frame's life, 200 ms", EVERY_200_MS, WAIT_FIRST_BYTE_US},
        {"a frame every 500 ms, bytes 5 ms apart: late for the 1 ms waits", SLOW, WAIT_LATE_FRAME_US},
        {"frames back to back", BACK_TO_BACK, 0},
    };
    for (const auto& c : cases) {
        restart();
        reader = frame_reader{};
        sim_board b;
        fake::board_simulates(b, c.board.channel_count, c.board);
        auto& f = fake::m();
        const int n = c.board.channel_count;
        const auto model = f.board;
        bool offered = true;          // what the last status read said
        std::uint64_t offered_at = 0;  // when the board offered the byte the next data read takes
        std::uint64_t latest_first = 0;
        std::uint64_t latest_other = 0;
        int reads = 0;
        f.board = [&](std::uint16_t port) {
            if (port == DATA) {
                const std::uint64_t due =
                    b.frame_start_us + static_cast<std::uint64_t>(b.next_byte) * c.board.byte_pacing_us;
                const std::uint64_t late = f.clock_us - std::max(due, offered_at);
                std::uint64_t& latest = b.next_byte == 0 ? latest_first : latest_other;
                // The run's first frame waits for its pause first.
                if (reads++ >= 2 * n)
                    latest = std::max(latest, late);
                const std::uint8_t byte = model(port);
                offered_at = f.clock_us;  // the next byte is offered after this one is read
                return byte;
            }
            const std::uint8_t status = model(port);
            offered = (status & 1) == 0;
            return status;
        };
        bool all_after_nothing = true;
        f.on_call = [&](fake::call k) {
            if (k == WAIT)
                all_after_nothing = all_after_nothing && !offered;
        };
        std::int64_t last = -1;
        for (int call = 0; call < 12; ++call) {
            words.fill(0x1111);
            frame_end end = frame_end::deadline;
            scan(n, 4, &end);
            int kept = 0;
            const std::int64_t frame = frame_of(words, n, last + 1, b, &kept);
            EXPECT_EQ(end, frame_end::complete) << c.what << ", call " << call;
            EXPECT_EQ(kept, n) << c.what << ", call " << call;
            // The run's first frame, of any age, may be dropped on a board
            // without pauses, to find where its frames start.
            if (call > 0 || c.board.frame_period_us > 0) {
                EXPECT_EQ(frame, last + 1) << c.what << ", call " << call << ": a frame missed";
            }
            last = frame;
        }
        // A wait longer than a late frame's ends before the board can begin
        // its next frame.
        bool quiet_ones_quiet = true;
        for (const fake::wait_asked& w : f.waits) {
            const std::uint64_t next_frame =
                (w.at_us / std::max<std::uint64_t>(c.board.frame_period_us, 1) + 1) * c.board.frame_period_us;
            if (w.us > WAIT_LATE_FRAME_US)
                quiet_ones_quiet = quiet_ones_quiet && w.at_us + w.us <= next_frame;
            EXPECT_LE(w.us, WAIT_QUIET_US) << c.what;
            if (w.data_reads % (2 * n) != 0) {
                EXPECT_EQ(w.us, WAIT_IN_FRAME_US) << c.what << ": between two bytes";
            }
        }
        EXPECT_TRUE(all_after_nothing) << c.what << ": a wait with a byte on offer";
        EXPECT_TRUE(quiet_ones_quiet) << c.what << ": a long wait ran into the board's next frame";
        EXPECT_EQ(f.holds.count, 0) << c.what << ": a wait taken for a hold-up";
        constexpr std::uint64_t STEPS_US = 100;  // the clock readings and port reads around a wait
        if (busy_poll() || c.board.frame_period_us == 0) {
            EXPECT_TRUE(f.waits.empty()) << c.what;
            EXPECT_LE(latest_first, STEPS_US) << c.what;
        } else {
            EXPECT_FALSE(f.waits.empty()) << c.what;
            EXPECT_LE(latest_first, c.first_byte_late_us + STEPS_US) << c.what << ": the first byte read late";
        }
        EXPECT_LE(latest_other, (busy_poll() ? 0 : WAIT_IN_FRAME_US) + STEPS_US)
            << c.what << ": a byte read late";
    }
}

TEST_P(ChanscanTest, AFailedWaitLeavesTheReaderPollingFlatOut)
{
    // The wait fails (a system call refused) at the first wait or later:
    // the reader says why and polls without waiting from then on, and
    // every frame is still the board's next one, whole.
    for (const int fails_at : {0, 1, 30}) {
        restart();
        reader = frame_reader{};
        sim_board b;
        fake::board_simulates(b, 8, BOARD);
        auto& f = fake::m();
        f.wait_fails_at = fails_at;
        f.wait_error = EPERM;
        std::int64_t last = -1;
        for (int call = 0; call < 6; ++call) {
            int kept = 0;
            scan(8);
            const std::int64_t frame = frame_of(words, 8, last + 1, b, &kept);
            EXPECT_EQ(kept, 8) << fails_at << ", call " << call;
            EXPECT_EQ(frame, last + 1) << fails_at << ", call " << call;
            last = frame;
        }
        EXPECT_EQ(reader.wait_error, busy_poll() ? 0 : EPERM) << fails_at;
        EXPECT_EQ(f.waits.size(), busy_poll() ? 0u : static_cast<std::size_t>(fails_at)) << fails_at;
    }
}

TEST_P(ChanscanTest, ASearchForAFrameStartThatRunsOutLeavesTheNextCallInDoubt)
{
    // The slow board, eight channels. In the two calls after a whole frame,
    // the program is held up after three bytes of a frame, and then whenever
    // it is `hold_ms` into a frame until `thaw_ms` into the next: what it
    // drops never pauses, its search for a frame's start runs out at the
    // deadline, and its count of bytes may be anything. Every call must
    // still give the board's own frames.
    const struct {
        std::uint64_t thaw_ms;
        std::uint64_t hold_ms;
    } cases[] = {{10, 31}, {22, 68}, {38, 63}, {40, 46}, {40, 64}};
    for (const auto& c : cases) {
        restart();
        sim_board b;
        fake::board_simulates(b, 8, SLOW);
        auto& f = fake::m();
        frame_end end = frame_end::complete;
        scan(8, 4, &end);
        int kept = 0;
        std::int64_t last = frame_of(words, 8, 0, b, &kept);
        ASSERT_EQ(kept, 8);
        bool holding = true;
        int data_reads = 0;
        int holds = 0;
        f.on_call = [&](fake::call k) {
            if (k == fake::call::data)
                ++data_reads;
            if (!holding || k != fake::call::status)
                return;
            const std::uint64_t in_frame = f.clock_us % (500 * MS);
            if ((holds == 0 && data_reads == 3) ||
                (holds > 0 && in_frame >= c.hold_ms * MS && in_frame < 400 * MS)) {
                fake::hold((f.clock_us / (500 * MS) + 1) * 500 * MS + c.thaw_ms * MS - f.clock_us);
                ++holds;
            }
        };
        const std::string what =
            "thawed " + std::to_string(c.thaw_ms) + " ms into frames, held " + std::to_string(c.hold_ms);
        for (int call = 1; call <= 6; ++call) {
            words.fill(0x1111);
            scan(8, 4, &end);
            if (call >= 2)
                holding = false;
            const std::int64_t frame = frame_of(words, 8, last + 1, b, &kept);
            if (kept == 0) {
                EXPECT_EQ(frame, -2) << what << ", call " << call << ": not the board's own";
                continue;
            }
            EXPECT_GT(frame, last) << what << ", call " << call << ": not a later frame of the board";
            last = frame;
        }
        EXPECT_GT(holds, 100) << what << ": the search did not run out";
    }
}

TEST_P(ChanscanTest, ARunsFirstCallInTheMiddleOfAFrameReadsNoPartOfIt)
{
    // The slow board, whose first frame's first three bytes another run
    // read before it ended; this run starts between two of its bytes, when
    // the board has nothing on offer for a moment.
    sim_board b;
    fake::board_simulates(b, 8, SLOW);
    auto& f = fake::m();
    f.clock_us = 12 * MS;
    for (int i = 0; i < 3; ++i) {
        while ((sim_read(&b, 0x164, f.clock_us) & 1) != 0)
            f.clock_us += 10;
        sim_read(&b, 0x166, f.clock_us);
    }
    f.clock_us += 100;
    reader = frame_reader{};
    std::int64_t last = -1;
    for (int call = 0; call < 4; ++call) {
        words.fill(0x1111);
        frame_end end = frame_end::deadline;
        scan(8, 4, &end);
        int kept = 0;
        const std::int64_t frame = frame_of(words, 8, last + 1, b, &kept);
        if (kept == 0) {
            EXPECT_EQ(frame, -2) << "call " << call << ": not the board's own";
            continue;
        }
        EXPECT_GT(frame, last) << "call " << call << ": not a later frame of the board";
        last = frame;
    }
    EXPECT_GE(last, 2) << "it went on reading frames";
}

TEST_P(ChanscanTest, AHoldUpUsesNoneOfTheDeadline)
{
    // A silent board, a deadline of 4 s, a call at 10:00:10.50: without a
    // hold-up the frame ends at 10:00:14.00, after 3.50 s. The time the
    // program did not run does not count: the frame ends once it has run
    // as long, to within a millisecond a hold-up (what is given back is a
    // millisecond less than the hold-up, never more) and the clock's
    // hundredth at the end.
    constexpr std::uint64_t START = fake::at(10, 0, 10) + 500 * MS;
    constexpr std::uint64_t BUDGET = 3500 * MS;
    const struct {
        const char* what;
        std::uint64_t first_at;  // the first hold-up, at the first status read from then on
        std::uint64_t hold_us;   // each hold-up
        int times;               // of them, each after `every_us` of running
        std::uint64_t every_us;
    } cases[] = {
        {"none", 0, 0, 0, 0},
        {"0.99 s after the 10:00:11.50 reading", START + 1000 * MS, 990 * MS, 1, 0},
        {"3.50 s", START + 1000 * MS, 3500 * MS, 1, 0},
        {"just over a hold-up, 0.21 s", START + 1000 * MS, 210 * MS, 1, 0},
        {"1.005 s, not a whole number of hundredths", START + 1003 * MS, 1005 * MS, 1, 0},
        {"6 s, longer than the deadline", START + 2500 * MS, 6000 * MS, 1, 0},
        {"a day and 0.5 s (a suspend)", START + 2000 * MS, DAY + 500 * MS, 1, 0},
        {"0.3 s, five times", START + 100 * MS, 300 * MS, 5, 400 * MS},
        {"0.8 s of every second, as by a CPU quota", START + 500 * MS, 800 * MS, 14, 200 * MS},
        {"just before the deadline second", START + 3490 * MS, 700 * MS, 1, 0},
    };
    for (const auto& c : cases) {
        restart();
        auto& f = fake::m();
        f.clock_us = START;
        f.clock_step_us = 1000;
        std::uint64_t held = 0;
        int times = 0;
        std::uint64_t ran_since = 0;
        f.on_call = [&](fake::call k) {
            if (k != fake::call::status || times == c.times || f.clock_us < c.first_at)
                return;
            if (times > 0 && f.clock_us - ran_since < c.every_us)
                return;
            fake::hold(c.hold_us);
            held += c.hold_us;
            ++times;
            ran_since = f.clock_us;
        };
        frame_end end = frame_end::complete;
        scan(4, 4, &end);
        EXPECT_EQ(end, frame_end::deadline) << c.what;
        EXPECT_EQ(times, c.times) << c.what;
        const std::uint64_t last_reading = f.clock_us - f.clock_step_us;
        const std::uint64_t due = START + BUDGET + held;
        const std::uint64_t short_by = static_cast<std::uint64_t>(times) * 1 * MS + f.clock_step_us;
        EXPECT_GE(last_reading + short_by, due) << c.what << ": ended early";
        EXPECT_LT(last_reading, due + 10 * MS + f.clock_step_us) << c.what << ": ended late";
    }

    // Held up 0.49 s of every half second: what a hold-up gives back is
    // less than it lasted, so the frame still ends.
    restart();
    auto& f = fake::m();
    f.clock_us = START;
    std::uint64_t ran_since = f.clock_us;
    f.on_call = [&](fake::call k) {
        if (k == fake::call::status && f.clock_us - ran_since >= 10 * MS) {
            fake::hold(490 * MS);
            ran_since = f.clock_us;
        }
    };
    scan(4, 4);
    EXPECT_LT(f.clock_us, START + 3600ull * 1000000) << "it did not end";
}

TEST_P(ChanscanTest, HowTheFrameEnded)
{
    // In step with the board, as in a run after its first frame. A frame
    // whose board stops sending is a deadline frame, however long after its
    // start its last byte came; only a hold-up cuts one short.
    const struct {
        const char* what;
        int bytes;          // of an eight-channel frame that the board sends
        bool held_after_3;  // a hold-up of 0.3 s after the third byte
        frame_end end;
        int channels;       // whole
    } cases[] = {
        {"every byte", 16, false, frame_end::complete, 8},
        {"no byte", 0, false, frame_end::deadline, 0},
        {"three bytes, then nothing until the deadline", 3, false, frame_end::deadline, 1},
        {"three bytes, a hold-up, then nothing until the deadline", 3, true, frame_end::held_up, 1},
    };
    for (const auto& c : cases) {
        restart();
        auto& f = fake::m();
        for (int i = 0; i < c.bytes; ++i) {
            f.status.insert(f.status.end(), {0xFE, 0xFE});
            f.data.push_back(static_cast<std::uint8_t>(i + 1));
        }
        f.on_call = [&](fake::call k) {
            if (c.held_after_3 && k == fake::call::status && f.port_reads[DATA] == 3 && f.holds.count == 0 &&
                f.held_us == 0)
                fake::hold(300 * MS);
        };
        frame_end end = frame_end::complete;
        scan(8, 4, &end);
        EXPECT_EQ(end, c.end) << c.what;
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(words[static_cast<std::size_t>(k)],
                      k < c.channels ? (2 * k + 2) << 8 | (2 * k + 1) : NO_READING)
                << c.what << ", channel " << k;
    }
}

TEST_P(ChanscanTest, ABoardTakenForOneWithoutPausesThatPausesKeepsOnlyWhatCameBeforeTheHoldUp)
{
    // Known to offer its frames back to back, the board has the eight bytes
    // of a four-channel frame on offer, and four more; the program is held
    // up after five. Read on as such a board allows, the frame is whole;
    // but when the board has nothing on offer after seven, it is not such
    // a board, the bytes after the hold-up may be a later frame's (the four
    // after the frame say so), and only those before it count.
    for (const bool pauses : {false, true}) {
        restart();
        reader.back_to_back = true;
        auto& f = fake::m();
        for (int i = 0; i < 12; ++i) {
            f.data.push_back(static_cast<std::uint8_t>(i + 1));
            if (pauses && i == 7)
                f.status.push_back(0xFF);
            f.status.insert(f.status.end(), {0xFE, 0xFE});
        }
        f.idle_status = 0xFF;
        f.on_call = [&](fake::call k) {
            if (k == fake::call::status && f.port_reads[DATA] == 5 && f.holds.count == 0 && f.held_us == 0)
                fake::hold(300 * MS);
        };
        frame_end end = frame_end::complete;
        scan(4, 4, &end);
        EXPECT_EQ(end, pauses ? frame_end::held_up : frame_end::complete) << pauses;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(words[static_cast<std::size_t>(k)], k < (pauses ? 2 : 4) ? (2 * k + 2) << 8 | (2 * k + 1) : NO_READING)
                << pauses << ", channel " << k;
        EXPECT_EQ(reader.back_to_back, !pauses);
    }
}

TEST_P(ChanscanTest, PartialFramesKeepOnlyWholeWords)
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
        restart();
        auto& f = fake::m();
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

TEST_P(ChanscanTest, BytesReadAfterAHoldUpAreDroppedWhenTheFrameEndsAtItsDeadline)
{
    // Three channels; four bytes, then nothing: held up after the second,
    // the third and fourth cannot be shown to be this frame's.
    auto& f = fake::m();
    f.status = {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE};
    f.data = {0x05, 0x01, 0x07, 0x00};
    int data_reads = 0;
    f.on_call = [&](fake::call k) {
        if (k == fake::call::data)
            ++data_reads;
        else if (k == fake::call::status && data_reads == 2 && f.held_us == 0 && f.holds.count == 0)
            fake::hold(300 * MS);
    };
    frame_end end = frame_end::complete;
    scan(3, 4, &end);
    EXPECT_EQ(end, frame_end::held_up);
    EXPECT_EQ(words[0], 261);
    EXPECT_EQ(words[1], NO_READING);
    EXPECT_EQ(words[2], NO_READING);
}

TEST_P(ChanscanTest, AFrameEndedAtItsDeadlineHalfReadIsNotTheStartOfTheNext)
{
    // A board whose first frame starts shortly before the deadline second of
    // a call that waits for it: the call gets the frame's first bytes. The
    // next call drops the rest of that frame rather than take it for the
    // start of another, and reads the board's next frame whole, also when
    // it is held up while it drops that rest.
    constexpr sim_profile NINE_MS{static_cast<std::uint16_t>(BOARD_PORT), 4, 500000, 9000};
    const struct {
        const char* what;
        sim_profile board;
        std::uint64_t starts;  // the board's first frame, after 7:30:15
        int read;              // its bytes that the first call gets
        std::uint64_t hold_us;   // in the second call, before its first status read
        std::uint64_t thaw_at;  // ... or, once it has dropped two bytes, until then
    } cases[] = {
        {"bytes 5 ms apart", SLOW, 962 * MS, 8, 0, 0},
        {"held up 6 s, longer than the deadline, while the rest is dropped", SLOW, 962 * MS, 8,
         6000 * MS, 0},
        // Bytes 9 ms apart, and a hold-up that ends just after the next is
        // due: the time before it is no pause.
        {"bytes 9 ms apart, held up until just after the next one is due", NINE_MS, 970 * MS, 4, 0,
         1024 * MS + 50},
    };
    for (const auto& c : cases) {
        restart();
        sim_board b;
        sim_init(&b, c.board, fake::at(7, 30, 15) + c.starts);
        auto& f = fake::m();
        f.clock_step_us = 10;
        f.board = [&](std::uint16_t port) { return sim_read(&b, port, f.clock_us); };
        f.clock_us = fake::at(7, 30, 15) + 961 * MS;
        in_step();
        const int n = c.board.channel_count;
        frame_end end = frame_end::complete;
        scan(n, 1, &end);
        EXPECT_EQ(end, frame_end::deadline) << c.what;
        for (int k = 0; k < n; ++k)
            EXPECT_EQ(words[static_cast<std::size_t>(k)], 2 * k + 1 < c.read ? sim_signal(k, 0) : NO_READING)
                << c.what << ", channel " << k;
        EXPECT_EQ(reader.at, c.read) << c.what;
        bool held = false;
        int dropped = 0;
        f.on_call = [&](fake::call k) {
            if (k == fake::call::data)
                ++dropped;
            if (held || k != fake::call::status)
                return;
            if (c.hold_us > 0) {
                held = true;
                fake::hold(c.hold_us);
            } else if (c.thaw_at > 0 && dropped == 2) {
                held = true;
                fake::hold(fake::at(7, 30, 15) + c.thaw_at - f.clock_us);
            }
        };
        scan(n, 4, &end);
        EXPECT_EQ(end, frame_end::complete) << c.what;
        int kept = 0;
        EXPECT_GT(frame_of(words, n, 1, b, &kept), 0) << c.what;
        EXPECT_EQ(kept, n) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Polls, ChanscanTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "BusyPoll" : "Waits"; });

}  // namespace
