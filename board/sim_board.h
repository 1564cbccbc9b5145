// A model of the measuring board behind its register protocol, for the
// -sim programs, the tests, the fuzzer and the benchmarks. Time is passed
// in, so a caller can drive it with a real or a virtual clock.
#pragma once

#include <cstdint>

#include "chanscan.h"

struct sim_profile {
    std::uint16_t base_port = static_cast<std::uint16_t>(BOARD_PORT);
    int channel_count = CHANNEL_SLOTS;
    // A new frame starts every period; unread bytes of the old one are
    // dropped. 0: the next frame starts as soon as the last one is read.
    std::uint64_t frame_period_us = 250000;
    // Byte j of a frame is ready j * pacing after the frame starts.
    std::uint64_t byte_pacing_us = 500;
};

struct sim_board {
    sim_profile profile;
    std::uint64_t start_us = 0;
    std::uint64_t frame_index = 0;     // frame currently offered
    std::uint64_t frame_start_us = 0;
    int next_byte = 0;                 // bytes of this frame read so far
    std::uint8_t bytes[2 * CHANNEL_SLOTS] = {};
};

void sim_init(sim_board* b, const sim_profile& profile, std::uint64_t now_us);

// One read of `port` at time now_us: the status register at base, the data
// register at base+2; every other port reads 0xFF.
std::uint8_t sim_read(sim_board* b, std::uint16_t port, std::uint64_t now_us);

// The value channel k carries in frame n: smooth, deterministic, distinct
// per channel, negative for part of the time on some channels.
std::int16_t sim_signal(int k, std::uint64_t n);

// Two's complement to the board's sign and magnitude.
std::uint16_t encode_word(std::int16_t value);
