#include "chanscan.h"

#include "platform.h"

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 24 * 60 * 60;
constexpr std::uint32_t HUNDREDTHS_PER_DAY = SECONDS_PER_DAY * 100;

// How long the board must have offered nothing for its current frame to be
// over: far longer than the time between two bytes of a frame, far shorter
// than the time between two frames (the simulated board's: half a
// millisecond and about 242 ms). In the clock's hundredths: 10 to 20 ms.
constexpr std::uint32_t FRAME_GAP_HUNDREDTHS = 2;

std::uint32_t seconds_of_day(const struct time& t)
{
    return (t.ti_hour * 60u + t.ti_min) * 60u + t.ti_sec;
}

// Whole clock seconds from `from` to `to`, across midnight.
std::uint32_t seconds_between(std::uint32_t from, std::uint32_t to)
{
    return (to + SECONDS_PER_DAY - from) % SECONDS_PER_DAY;
}

std::uint32_t hundredths_of_day(const struct time& t)
{
    return seconds_of_day(t) * 100u + t.ti_hund;
}

bool status_ready(std::uint16_t status_port)
{
    return (read_port_byte(status_port) & 0x01) == 0;
}

// After a hold-up the board may still be offering the rest of the frame,
// or already bytes of a later one, and frames carry no start marker. Time
// tells them apart: a frame's bytes come close together, frames are apart.
// So what the board offers is read and dropped until it has offered nothing
// for FRAME_GAP_HUNDREDTHS; the next frame then starts at the beginning of
// the board's next frame. Never past the frame's deadline.
void skip_to_frame_gap(std::uint16_t status_port, std::uint16_t data_port, std::uint32_t start,
                       int deadline_seconds)
{
    struct time now_time;
    bool watching = false;
    std::uint32_t quiet_since = 0;
    for (;;) {
        const bool ready = status_ready(status_port) && status_ready(status_port);
        gettime(&now_time);
        const std::uint32_t now = hundredths_of_day(now_time);
        if (seconds_between(start, seconds_of_day(now_time)) >=
            static_cast<std::uint32_t>(deadline_seconds))
            return;
        if (!watching || clock_held_up()) {
            watching = true;
            quiet_since = now;  // not watched meanwhile: no pause seen
        } else if (ready) {
            read_port_byte(data_port);
            quiet_since = now;
        } else if ((now + HUNDREDTHS_PER_DAY - quiet_since) % HUNDREDTHS_PER_DAY >=
                   FRAME_GAP_HUNDREDTHS) {
            return;  // seen with nothing to offer, long enough after its last byte
        }
    }
}

}  // namespace

std::int16_t decode_word(std::uint16_t word)
{
    if (word & 0x8000u)
        return static_cast<std::int16_t>(-static_cast<int>(word & 0x7FFFu));
    return static_cast<std::int16_t>(word);
}

std::int16_t* chanscan(std::int16_t* pointer, std::int16_t port, int channel_count,
                       int deadline_seconds, frame_end* end)
{
    const auto status_port = static_cast<std::uint16_t>(port + STATUS_OFFSET);
    const auto data_port = static_cast<std::uint16_t>(port + DATA_OFFSET);
    const int byte_count = 2 * channel_count;

    // The frame's bytes as they arrive: p1[2k] low, p1[2k+1] high byte of word k.
    std::uint8_t p1[2 * CHANNEL_SLOTS] = {};
    int received = 0;

    struct time now_time;
    gettime(&now_time);
    const std::uint32_t start = seconds_of_day(now_time);

    // The deadline covers the whole frame. It counts as reached once the
    // deadline second has come or passed, so a process that was stopped or
    // starved past that second does not wait for the clock to come round.
    //
    // While the program does not run, the board may start its next frame,
    // and frames carry no start marker: a byte taken after a hold-up could
    // belong to that frame and put this one and every later one out of
    // step. So a hold-up ends a frame that has begun at once, with its
    // missing channels as no reading, and the next frame starts at the
    // board's next frame. One that has not begun loses nothing by waiting on.
    //
    // The clock reading that lets a byte be taken comes after its two status
    // reads, right before the data read: a hold-up anywhere since the last
    // byte shows in it.
    frame_end how = frame_end::complete;
    bool past_deadline = false;
    while (received < byte_count && how == frame_end::complete) {
        // Two clear status reads in a row: the byte is really there.
        const bool ready = status_ready(status_port) && status_ready(status_port);
        gettime(&now_time);
        const std::uint32_t elapsed = seconds_between(start, seconds_of_day(now_time));
        past_deadline = elapsed >= static_cast<std::uint32_t>(deadline_seconds);
        if (received > 0 && clock_held_up())
            how = frame_end::held_up;
        else if (past_deadline)
            how = frame_end::deadline;
        else if (ready)
            p1[received++] = read_port_byte(data_port);
    }
    if (how == frame_end::held_up && !past_deadline)
        skip_to_frame_gap(status_port, data_port, start, deadline_seconds);
    if (end != nullptr)
        *end = how;

    for (int k = 0; k < channel_count; ++k) {
        // A channel with only its low byte is no reading, not a plausible value.
        if (2 * k + 1 < received)
            pointer[k] = decode_word(static_cast<std::uint16_t>(p1[2 * k] | p1[2 * k + 1] << 8));
        else
            pointer[k] = NO_READING;
    }
    return pointer;
}
