#include "monitor.h"

#include <cstdint>

#include "../board/chanscan.h"
#include "../board/platform.h"

namespace {

constexpr const char* PROGRAM = "chanscan";
constexpr int channel_count = 8;
constexpr int deadline_seconds = 4;

}  // namespace

int run_monitor()
{
    const std::int16_t port = BOARD_PORT;
    std::int16_t data[CHANNEL_SLOTS];

    if (!open_board(PROGRAM, static_cast<std::uint16_t>(port), channel_count))
        return 1;
    // The lines are the product: worth waiting for on a slow terminal.
    console_session console(PROGRAM, screen_output::waits);
    clrscr();
    while (!kbhit()) {
        console_flush();  // the screen is up to date while we wait on the board
        chanscan(data, port, channel_count, deadline_seconds);
        for (std::int16_t k = 0; k < channel_count; ++k)
            console_printf("%6d  ", data[k]);
        console_printf("\n");
    }
    return 0;
}
