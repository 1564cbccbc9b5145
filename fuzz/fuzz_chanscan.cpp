// libFuzzer target for the frame reader. The input scripts the board and the
// clock: what each status read, each data read and each clock reading sees.
//
//   byte 0      channel count (1 to 8)
//   byte 1      deadline in seconds (1 to 9)
//   bytes 2-4   the clock's start, seconds since midnight
//   byte 5      what the reader knows from the calls before: 0 nothing; else
//               that the next frame began after b & 0x3F hundredths before
//               the start, and that b >> 6 of the frame's bytes were read
//   then        one byte per platform call, in call order:
//                 status read: the status byte
//                 data read:   the data byte
//                 clock read:  0xFF jumps 70 s ahead, 0xFE 3 s back (the
//                              clock was set), else b * 4 ms ahead; more
//                              than 200 ms is a hold-up, as the platform
//                              tells it
//   past the end: status never ready, clock 100 ms a reading
//
// Checked on every input: chanscan returns the array and writes nothing but
// its first N words; only base+0 and base+2 are read; a data read comes only
// right after a clock reading and two clear status reads; and the words it
// returns are NO_READING or decoded from data reads in a row, each one
// taken safely (its clock reading before it and the one after it show no
// hold-up between them, and all of them were read within 200 ms of the
// clock reading before the first one's status reads), or all the frame's
// words from data reads that the board was then seen quiet after: no data
// read follows the last one before a status read that found nothing, after
// a clock reading 10 ms or more after that last read; or decoded from data
// reads in a row with no status read between them that found nothing,
// after more than two frames' worth of data reads with none either (a board
// that offers its frames back to back loses nothing while the program does
// not run). A wait comes only right after a status read that found
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../board/chanscan.h"
#include "../board/platform.h"

namespace {

const std::uint8_t* script;
std::size_t script_len;
std::size_t script_at;

enum event { CLOCK, STATUS_CLEAR, STATUS_SET, OTHER };
event last[3];

std::uint64_t clock_ms;
bool held;         // the last clock reading showed a hold-up
int readings;

// Every data read of the call: its byte, whether the clock reading after it
// showed no hold-up, and the times of the clock readings before its status
// reads and after it.
struct data_read {
    std::uint8_t byte;
    bool safe;
    std::uint64_t checked_ms;
    std::uint64_t read_ms;
    std::uint64_t read_forward_ms;  // forward_ms at the clock reading after it
    bool quiet_after;
    int in_row;  // data reads before it since a status read found nothing
};
std::vector<data_read> reads;
bool awaiting_clock;          // the last data read waits for its clock reading
std::uint64_t last_clock_ms;  // the time of the last clock reading
std::uint64_t forward_ms;     // the clock's steps forward so far, a clock set back left out
int in_row;                   // data reads since a status read found nothing

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool next_byte(std::uint8_t* b)
{
    if (script_at >= script_len)
        return false;
    *b = script[script_at++];
    return true;
}

void note(event e)
{
    last[0] = last[1];
    last[1] = last[2];
    last[2] = e;
}

}  // namespace

// The clock readings around a wait are scripted like any others; a wait
// comes only after a status read that found nothing.
bool delay_us(std::uint32_t)
{
    check(last[2] == STATUS_SET && !awaiting_clock);
    return true;
}

bool clock_held_up()
{
    return held;
}

hold_ups clock_hold_ups()
{
    return {};
}

bool open_board(const char*, std::uint16_t, int)
{
    return true;
}

const char* board_note()
{
    return nullptr;
}

board_timing board_frame_timing()
{
    return {};
}

std::uint8_t read_port_byte(std::uint16_t port)
{
    std::uint8_t b = 0xFF;
    if (port == 0x164) {
        next_byte(&b);
        note((b & 1) ? STATUS_SET : STATUS_CLEAR);
        if (b & 1)
            in_row = 0;
        if ((b & 1) && !reads.empty() && !awaiting_clock && forward_ms >= reads.back().read_forward_ms + 10)
            reads.back().quiet_after = true;
        return b;
    }
    check(port == 0x166);
    check(last[0] == CLOCK && last[1] == STATUS_CLEAR && last[2] == STATUS_CLEAR);
    check(!awaiting_clock);
    if (!next_byte(&b))
        b = 0x00;
    reads.push_back({b, false, last_clock_ms, 0, 0, false, in_row++});
    awaiting_clock = true;
    note(OTHER);
    return b;
}

void gettime(struct time* t)
{
    std::uint8_t b = 0;
    std::uint64_t step = 100;
    if (readings++ == 0)
        step = 0;
    else if (!next_byte(&b))
        step = 100;
    else if (b == 0xFF)
        step = 70000;
    else if (b == 0xFE)
        step = 0, clock_ms = clock_ms >= 3000 ? clock_ms - 3000 : clock_ms + 86400000 - 3000;
    else
        step = static_cast<std::uint64_t>(b) * 4;
    clock_ms += step;
    forward_ms += step;
    held = step > 200;
    if (awaiting_clock) {
        reads.back().safe = !held;
        reads.back().read_ms = clock_ms;
        reads.back().read_forward_ms = forward_ms;
        awaiting_clock = false;
    }
    last_clock_ms = clock_ms;
    const std::uint32_t s = static_cast<std::uint32_t>(clock_ms / 1000 % 86400);
    t->ti_hour = static_cast<std::uint8_t>(s / 3600);
    t->ti_min = static_cast<std::uint8_t>(s / 60 % 60);
    t->ti_sec = static_cast<std::uint8_t>(s % 60);
    t->ti_hund = static_cast<std::uint8_t>(clock_ms % 1000 / 10);
    note(CLOCK);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return 0;
    const int n = 1 + data[0] % CHANNEL_SLOTS;
    const int deadline = 1 + data[1] % 9;
    clock_ms = (static_cast<std::uint64_t>(data[2]) << 16 | data[3] << 8 | data[4]) % 86400 * 1000;
    script = data;
    script_len = size;
    script_at = 6;
    last[0] = last[1] = last[2] = OTHER;
    held = false;
    readings = 0;
    forward_ms = 0;
    reads.clear();
    in_row = 0;
    awaiting_clock = false;

    constexpr int GUARD = 4;
    constexpr std::int16_t GUARD_WORD = 0x5A5A;
    std::int16_t words[GUARD + CHANNEL_SLOTS + GUARD];
    for (auto& w : words)
        w = GUARD_WORD;
    std::int16_t* frame = words + GUARD;

    frame_reader reader;
    if (data[5] != 0) {
        const std::uint64_t start = clock_ms / 10 % (86400 * 100);
        reader.next_known = true;
        reader.next_after = static_cast<std::uint32_t>((start + 86400 * 100 - (data[5] & 0x3F)) % (86400 * 100));
        reader.at = data[5] >> 6;
    }
    check(chanscan(frame, BOARD_PORT, n, deadline, nullptr, &reader) == frame);
    check(reader.at >= 0 && reader.at < 2 * n);
    check(!awaiting_clock);

    for (int i = 0; i < GUARD; ++i)
        check(words[i] == GUARD_WORD);
    for (int i = GUARD + n; i < GUARD + CHANNEL_SLOTS + GUARD; ++i)
        check(words[i] == GUARD_WORD);
    // The words up to the last that is not NO_READING came whole (one of
    // them may be 0x7FFF as read), the rest are no reading.
    int whole = n;
    while (whole > 0 && frame[whole - 1] == NO_READING)
        --whole;
    if (whole == 0)
        return 0;
    // Some data reads in a row, all taken safely, give exactly those words.
    const auto decoded = [&](std::size_t at, int k) {
        const auto wire = static_cast<std::uint16_t>(reads[at + 2 * k].byte | reads[at + 2 * k + 1].byte << 8);
        const int magnitude = wire & 0x7FFF;
        return static_cast<std::int16_t>((wire & 0x8000) ? -magnitude : magnitude);
    };
    const auto decodes = [&](std::size_t at, int words_) {
        for (int k = 0; k < words_; ++k)
            if (decoded(at, k) != frame[k])
                return false;
        return true;
    };
    bool found = false;
    const std::size_t span = 2 * static_cast<std::size_t>(whole);
    const std::size_t all = 2 * static_cast<std::size_t>(n);
    for (std::size_t at = 0; !found && at + span <= reads.size(); ++at) {
        bool safe = decodes(at, whole);
        for (std::size_t i = at; safe && i < at + span; ++i)
            safe = reads[i].safe && reads[i].read_ms >= reads[at].checked_ms &&
                   reads[i].read_ms - reads[at].checked_ms <= 200;
        const bool quiet_after =
            at + all <= reads.size() && reads[at + all - 1].quiet_after && decodes(at, n);
        const bool back_to_back = reads[at].in_row > 2 * static_cast<int>(all) && decodes(at, whole) &&
                                  reads[at + span - 1].in_row == reads[at].in_row + static_cast<int>(span) - 1;
        found = safe || quiet_after || back_to_back;
    }
    check(found);
    return 0;
}
