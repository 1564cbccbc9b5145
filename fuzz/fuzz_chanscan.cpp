// libFuzzer target for the frame reader. The input scripts the board and the
// clock: what each status read, each data read and each clock reading sees.
//
//   byte 0      channel count (1 to 8)
//   byte 1      deadline in seconds (1 to 9)
//   bytes 2-4   the clock's start, seconds since midnight
//   then        one byte per platform call, in call order:
//                 status read: the status byte
//                 data read:   the data byte
//                 clock read:  0xFF jumps 70 s ahead, 0xFE 3 s back (the
//                              clock was set), 0xFD: the program is held
//                              up (stopped, frozen) right after this
//                              reading and runs again 6 s later, else
//                              b * 4 ms ahead
//   past the end: status never ready, clock 100 ms a reading
//
// Checked on every input: chanscan returns the array and writes nothing but
// its first N words; a word is NO_READING or decoded from the two bytes read
// for it; only base+0 and base+2 are read; a byte is read only right after
// two clear status reads and a clock reading, and never while the platform
// says that the program was held up; a hold-up after the frame's first byte
// ends it, and nothing read after it is kept; and no clock reading is taken
// after the first one that shows the deadline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../board/chanscan.h"
#include "../board/platform.h"

namespace {

const std::uint8_t* script;
std::size_t script_len;
std::size_t script_at;

enum event { CLOCK, STATUS_CLEAR, STATUS_SET, OTHER };
event last[3];

std::uint64_t clock_ms;
std::uint32_t start_second;
bool started;
bool deadline_seen;
int deadline;

int readings;     // clock readings so far
int held_after;   // the reading right after which the program was held up, or -1
bool cut;         // a hold-up was reported after the frame's first byte

std::uint8_t bytes_read[2 * CHANNEL_SLOTS];
int data_reads;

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

std::uint32_t shown_second()
{
    return static_cast<std::uint32_t>(clock_ms / 1000 % 86400);
}

}  // namespace

// As the platform says it: after the first reading since the hold-up.
bool held_now()
{
    return held_after >= 0 && readings == held_after + 1;
}

bool clock_held_up()
{
    const bool held = held_now();
    if (held && data_reads > 0)
        cut = true;
    return held;
}

bool open_board(const char*, std::uint16_t, int)
{
    return true;
}

const char* board_note()
{
    return nullptr;
}

std::uint8_t read_port_byte(std::uint16_t port)
{
    std::uint8_t b = 0xFF;
    if (port == 0x164) {
        next_byte(&b);
        note((b & 1) ? STATUS_SET : STATUS_CLEAR);
        return b;
    }
    check(port == 0x166);
    check(last[0] == STATUS_CLEAR && last[1] == STATUS_CLEAR && last[2] == CLOCK);
    check(!held_now() || (data_reads == 0 && !cut));  // before the first byte it costs nothing
    if (!next_byte(&b))
        b = 0x00;
    if (!cut) {  // what is read after the cut is dropped: the frame must not keep it
        check(data_reads < 2 * CHANNEL_SLOTS);
        bytes_read[data_reads++] = b;
    }
    note(OTHER);
    return b;
}

void gettime(struct time* t)
{
    check(!deadline_seen);  // nothing after the reading that showed the deadline
    std::uint8_t b = 0;
    if (held_after >= 0 && readings == held_after)
        clock_ms += 6000;
    ++readings;
    if (!started) {
        started = true;
    } else if (!next_byte(&b)) {
        clock_ms += 100;
    } else if (b == 0xFF) {
        clock_ms += 70000;
    } else if (b == 0xFD) {
        held_after = readings;
    } else if (b == 0xFE) {
        clock_ms = clock_ms >= 3000 ? clock_ms - 3000 : clock_ms + 86400000 - 3000;
    } else {
        clock_ms += static_cast<std::uint64_t>(b) * 4;
    }
    const std::uint32_t s = shown_second();
    const std::uint32_t elapsed = (s + 86400 - start_second) % 86400;
    if (elapsed >= static_cast<std::uint32_t>(deadline))
        deadline_seen = true;
    t->ti_hour = static_cast<std::uint8_t>(s / 3600);
    t->ti_min = static_cast<std::uint8_t>(s / 60 % 60);
    t->ti_sec = static_cast<std::uint8_t>(s % 60);
    t->ti_hund = static_cast<std::uint8_t>(clock_ms % 1000 / 10);
    note(CLOCK);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const int n = 1 + data[0] % CHANNEL_SLOTS;
    deadline = 1 + data[1] % 9;
    clock_ms = (static_cast<std::uint64_t>(data[2]) << 16 | data[3] << 8 | data[4]) % 86400 * 1000;
    script = data;
    script_len = size;
    script_at = 5;
    last[0] = last[1] = last[2] = OTHER;
    started = false;
    deadline_seen = false;
    readings = 0;
    held_after = -1;
    cut = false;
    data_reads = 0;
    start_second = shown_second();

    constexpr int GUARD = 4;
    constexpr std::int16_t GUARD_WORD = 0x5A5A;
    std::int16_t words[GUARD + CHANNEL_SLOTS + GUARD];
    for (auto& w : words)
        w = GUARD_WORD;
    std::int16_t* frame = words + GUARD;

    check(chanscan(frame, BOARD_PORT, n, deadline) == frame);

    for (int i = 0; i < GUARD; ++i)
        check(words[i] == GUARD_WORD);
    for (int i = GUARD + n; i < GUARD + CHANNEL_SLOTS + GUARD; ++i)
        check(words[i] == GUARD_WORD);
    for (int k = 0; k < n; ++k) {
        if (2 * k + 1 < data_reads) {
            const auto wire = static_cast<std::uint16_t>(bytes_read[2 * k] | bytes_read[2 * k + 1] << 8);
            const int magnitude = wire & 0x7FFF;
            check(frame[k] == ((wire & 0x8000) ? -magnitude : magnitude));
        } else {
            check(frame[k] == NO_READING);
        }
    }
    // Either the whole frame arrived, or the deadline or a hold-up ended it.
    check(data_reads == 2 * n || deadline_seen || cut);
    check(data_reads <= 2 * n);
    return 0;
}
