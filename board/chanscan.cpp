#include "chanscan.h"

#include "platform.h"

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 24 * 60 * 60;

std::uint32_t seconds_of_day(const struct time& t)
{
    return (t.ti_hour * 60u + t.ti_min) * 60u + t.ti_sec;
}

// Whole clock seconds from `from` to `to`, across midnight.
std::uint32_t seconds_between(std::uint32_t from, std::uint32_t to)
{
    return (to + SECONDS_PER_DAY - from) % SECONDS_PER_DAY;
}

bool status_ready(std::uint16_t status_port)
{
    return (read_port_byte(status_port) & 0x01) == 0;
}

}  // namespace

std::int16_t decode_word(std::uint16_t word)
{
    if (word & 0x8000u)
        return static_cast<std::int16_t>(-static_cast<int>(word & 0x7FFFu));
    return static_cast<std::int16_t>(word);
}

std::int16_t* chanscan(std::int16_t* pointer, std::int16_t port, int channel_count,
                       int deadline_seconds)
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
    bool expired = false;
    while (received < byte_count && !expired) {
        gettime(&now_time);
        const std::uint32_t elapsed = seconds_between(start, seconds_of_day(now_time));
        if (elapsed >= static_cast<std::uint32_t>(deadline_seconds)) {
            expired = true;
        } else if (status_ready(status_port) && status_ready(status_port) && !clock_stale()) {
            // Two clear status reads in a row: the byte is really there. Not
            // after a stop, though: the deadline may have passed meanwhile,
            // and a byte taken then belongs to the board's next frame.
            p1[received++] = read_port_byte(data_port);
        }
    }

    for (int k = 0; k < channel_count; ++k) {
        // A channel with only its low byte is no reading, not a plausible value.
        if (2 * k + 1 < received)
            pointer[k] = decode_word(static_cast<std::uint16_t>(p1[2 * k] | p1[2 * k + 1] << 8));
        else
            pointer[k] = NO_READING;
    }
    return pointer;
}
