#include "monitor.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../board/chanscan.h"
#include "../board/platform.h"
#include "account.h"
#include "program.h"

namespace {

constexpr const char* MONITOR = "chanscan";
constexpr int channel_count = 8;
constexpr int deadline_seconds = 4;

}  // namespace

int run_monitor(int argc, char** argv)
{
    char name[32];  // as it was built: chanscan-sim on the simulated board
    own_name(name, sizeof name, MONITOR);
    const char* const PROGRAM = name;
    char help[640];
    const char* note = board_note();
    std::snprintf(help, sizeof help,
                  "Shows the decoded channel words of %s,\n"
                  "eight channels, one line per frame. Writes no file.\n"
                  "%s"
                  "A key ends it after the frame in progress; Ctrl-C or kill -TERM end it at\n"
                  "once. With no keyboard (nohup, cron, a service, standard input /dev/null\n"
                  "or an input that ends before it gives a byte) only a signal ends it.\n",
                  note != nullptr ? "the simulated board (no hardware needed)"
                                  : "the measuring board at I/O port 0x164",
                  BUSY_POLL_HELP);
    run_options options;
    const int taken = take_arguments(argc, argv, {PROGRAM, help, false}, &options);
    if (taken >= 0)
        return taken;

    const std::int16_t port = BOARD_PORT;
    std::int16_t data[CHANNEL_SLOTS];
    frame_reader reader;
    reader.busy_poll = options.busy_poll;

    if (!open_board(PROGRAM, static_cast<std::uint16_t>(port), channel_count) || !confine_run(PROGRAM))
        return 1;
    // What the run tells at its end, however it ends.
    const clock_reading opened = clock_now();
    run_account account;
    account.program = PROGRAM;
    account.timing = board_frame_timing();
    account.opened_steady_ms = opened.steady_ms;
    account.utc_offset_ms = utc_offset_ms(opened.unix_ms);
    account_publish(account);
    {
        // The lines are the product: worth waiting for on a slow terminal.
        console_session console(PROGRAM, board_note(), screen_output::waits);
        clrscr();
        while (!kbhit()) {
            console_flush();  // the screen is up to date while we wait on the board
            chanscan(data, port, channel_count, deadline_seconds, nullptr, &reader);
            const clock_reading ended = clock_now();
            if (board_fault().error != 0)
                break;  // what was read is not the board's
            for (std::int16_t k = 0; k < channel_count; ++k)
                console_printf("%6d  ", data[k]);
            console_printf("\n");
            account_reader(&account, reader);
            account_record(&account, frame_end::complete, 0, ended);
            account_publish(account);
        }
    }  // the terminal is restored before any message
    if (const port_fault fault = board_fault(); fault.error != 0) {
        std::fprintf(stderr, "%s: cannot read the board's port 0x%X: %s; the run ends\n", PROGRAM,
                     fault.port, std::strerror(fault.error));
        return 1;
    }
    return 0;
}
