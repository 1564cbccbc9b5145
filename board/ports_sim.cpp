// The board reached through the built-in model: no privileges, no hardware.
#include <ctime>

#include "platform.h"
#include "sim_board.h"

#ifndef SIM_FRAME_PERIOD_US
#define SIM_FRAME_PERIOD_US 250000
#endif
#ifndef SIM_BYTE_PACING_US
#define SIM_BYTE_PACING_US 500
#endif
// A board that never has a byte ready: every frame runs to its deadline.
#ifndef SIM_SILENT
#define SIM_SILENT 0
#endif
#ifndef SIM_VARIANT
#define SIM_VARIANT "-sim"
#endif

namespace {

// A model with neither frame period nor byte pacing never looks at the time.
constexpr bool TIMED = SIM_FRAME_PERIOD_US != 0 || SIM_BYTE_PACING_US != 0;

sim_board board;

std::uint64_t monotonic_us()
{
    if (!TIMED)
        return 0;
    // The programs' own steady clock, which counts on through a suspend:
    // what the board sent meanwhile is what they tell of.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);  // cannot fail for this clock
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

bool open_board(const char*, std::uint16_t base_port, int channel_count)
{
    sim_profile profile;
    profile.base_port = base_port;
    profile.channel_count = channel_count;
    profile.frame_period_us = SIM_FRAME_PERIOD_US;
    profile.byte_pacing_us = SIM_BYTE_PACING_US;
    sim_init(&board, profile, monotonic_us());
    return true;
}

std::uint8_t read_port_byte(std::uint16_t port)
{
    if (SIM_SILENT)
        return 0xFF;
    return sim_read(&board, port, monotonic_us());
}

port_fault board_fault()
{
    return {};  // the model never fails
}

const char* board_note()
{
    return SIM_SILENT ? "simulated silent board" : "simulated board";
}

const char* board_variant()
{
    return SIM_VARIANT;
}

board_timing board_frame_timing()
{
    // A board that never sends has no frames to miss, as one that waits for
    // its reader misses none.
    return {true, SIM_SILENT ? 0u : static_cast<std::uint32_t>(SIM_FRAME_PERIOD_US)};
}
