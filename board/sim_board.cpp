/*
 * Answers reads of the board's two registers from a computed signal, with no clock of its own.
 * Each status or data read first moves the model to the caller's time, which may replace the frame
 * and reset the read position. Status then tells whether the next byte is due; a data read hands
 * that byte out and steps on, without asking. sim_init comes first: it fixes the start time and
 * loads frame 0.
 */
#include "sim_board.h"

#include <cmath>

namespace {

void load_frame(sim_board* b, std::uint64_t index, std::uint64_t start_us)
{
    b->frame_index = index;
    b->frame_start_us = start_us;
    b->next_byte = 0;
    for (int k = 0; k < b->profile.channel_count; ++k) {
        const std::uint16_t w = encode_word(sim_signal(k, index));
        // Low byte first: 0x83E8 (-1000) goes out as 0xE8, then 0x83.
        b->bytes[2 * k] = static_cast<std::uint8_t>(w & 0xFF);
        b->bytes[2 * k + 1] = static_cast<std::uint8_t>(w >> 8);
    }
}

int frame_bytes(const sim_board* b)
{
    return 2 * b->profile.channel_count;
}

// Brings the model up to time now_us.
void advance(sim_board* b, std::uint64_t now_us)
{
    const sim_profile& p = b->profile;
    if (p.frame_period_us == 0) {
        if (b->next_byte >= frame_bytes(b))
            load_frame(b, b->frame_index + 1, now_us);
        return;
    }
    const std::uint64_t elapsed = now_us > b->start_us ? now_us - b->start_us : 0;
    const std::uint64_t index = elapsed / p.frame_period_us;
    // The start is counted in whole periods, so late reads add no drift: 600000 us in, a 250000 us
    // period gives frame 2, begun at 500000.
    if (index != b->frame_index)
        load_frame(b, index, b->start_us + index * p.frame_period_us);
}

bool byte_ready(const sim_board* b, std::uint64_t now_us)
{
    if (b->next_byte >= frame_bytes(b))
        return false;
    const std::uint64_t due = b->frame_start_us +
                              static_cast<std::uint64_t>(b->next_byte) * b->profile.byte_pacing_us;
    return now_us >= due;
}

}  // namespace

std::uint16_t encode_word(std::int16_t value)
{
    if (value < 0)
        return static_cast<std::uint16_t>(0x8000u | static_cast<unsigned>(-static_cast<int>(value)));
    return static_cast<std::uint16_t>(value);
}

std::int16_t sim_signal(int k, std::uint64_t n)
{
    constexpr double TWO_PI = 6.283185307179586;
    const double amplitude = 4000.0 + 3000.0 * k;
    // Channel 7 spans -32000 to 18000 and fits 16 bits; channel 8 would reach 36000.
    const double offset = (k % 2 ? -1000.0 : 1000.0) * k;
    const double frames_per_cycle = 24.0 + 8.0 * k;
    const double phase = TWO_PI * static_cast<double>(n % 1000000u) / frames_per_cycle + 0.7 * k;
    return static_cast<std::int16_t>(std::lround(offset + amplitude * std::sin(phase)));
}

void sim_init(sim_board* b, const sim_profile& profile, std::uint64_t now_us)
{
    *b = sim_board{};
    b->profile = profile;
    // Clamped before load_frame, which writes two bytes per channel into a fixed array.
    if (b->profile.channel_count < 1)
        b->profile.channel_count = 1;
    if (b->profile.channel_count > CHANNEL_SLOTS)
        b->profile.channel_count = CHANNEL_SLOTS;
    b->start_us = now_us;
    load_frame(b, 0, now_us);
}

std::uint8_t sim_read(sim_board* b, std::uint16_t port, std::uint64_t now_us)
{
    const std::uint16_t base = b->profile.base_port;
    if (port == static_cast<std::uint16_t>(base + STATUS_OFFSET)) {
        advance(b, now_us);
        return byte_ready(b, now_us) ? 0xFE : 0xFF;
    }
    if (port == static_cast<std::uint16_t>(base + DATA_OFFSET)) {
        advance(b, now_us);
        // Happens only with a frame period; without one, advance has just loaded a new frame.
        if (b->next_byte >= frame_bytes(b))
            return 0xFF;
        return b->bytes[b->next_byte++];
    }
    return 0xFF;
}
