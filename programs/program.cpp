/*
 * Handles what surrounds a program's run: take_arguments settles the command line before anything
 * is started, and hold_up_note words the closing line about lost time. Text from outside goes
 * through printable before take_arguments shows it, and hold_up_note gets its clock time from
 * local_time_of_day. The functions that produce text write into the caller's buffer and keep no
 * state between calls.
 */
#include "program.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#ifndef CHANNEL_BOARD_VERSION
#define CHANNEL_BOARD_VERSION "unknown"
#endif

void printable(char* out, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    std::size_t n = 0;
    for (; text[n] != '\0' && n + 1 < size; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        out[n] = c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
}

int take_arguments(int argc, char** argv, const program_about& about)
{
    if (argc < 2)
        return -1;
    // The name it was started by (octalog-sim, say), for the usage line.
    const char* slash = std::strrchr(argv[0], '/');
    char name[64];
    printable(name, sizeof name, slash != nullptr ? slash + 1 : argv[0]);
    const char* a = argv[1];
    const bool help = std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0;
    const bool version = std::strcmp(a, "--version") == 0;
    if (argc == 2 && help) {
        std::printf("Usage: %s [--help | --version]\n%s", name, about.help);
        // printf may have done no more than fill the buffer; the flush shows a failed write, such
        // as a full disk, while it can still become exit status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && version) {
        std::printf("%s (channel-board) %s\n", about.program, CHANNEL_BOARD_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The first argument that does not belong; an option must stand alone.
    char shown[64];
    // With help or version set, argc is at least 3 here, because the two-argument cases have
    // returned, so argv[2] exists.
    printable(shown, sizeof shown, help || version ? argv[2] : a);
    std::fprintf(stderr, "%s: unexpected argument '%s' (see %s --help); nothing was started%s\n",
                 about.program, shown, name,
                 about.writes_log ? ", test.dat is as it was" : "");
    return 2;
}

void local_time_of_day(char* out, std::size_t size, std::int64_t unix_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    tm local{};
    if (unix_ms < 0 || localtime_r(&seconds, &local) == nullptr) {
        std::snprintf(out, size, "?");
        return;
    }
    std::snprintf(out, size, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(unix_ms % 1000));
}

void hold_up_note(char* out, std::size_t size, const char* program, const hold_ups& held,
                  std::uint32_t frame_period_us)
{
    if (size == 0)
        return;
    out[0] = '\0';
    if (held.count == 0)
        return;
    char until[16];
    local_time_of_day(until, sizeof until, held.longest_ended_unix_ms);
    const int n = std::snprintf(out, size,
                                "%s: the program did not run for %.1f s in all, in %lld hold-up%s "
                                "(stopped, frozen, short of CPU time, or waiting for the disk or the "
                                "terminal), the longest %.1f s until %s",
                                program, static_cast<double>(held.total_ms) / 1000.0,
                                static_cast<long long>(held.count), held.count == 1 ? "" : "s",
                                static_cast<double>(held.longest_ms) / 1000.0, until);
    // snprintf returns the length it wanted. If that did not fit, out already holds the cut text,
    // and out + n would lie at or beyond its end.
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return;
    char* rest = out + n;
    const std::size_t room = size - static_cast<std::size_t>(n);
    if (frame_period_us == 0) {
        std::snprintf(rest, room, "; frames the board sent meanwhile, if any, went unread");
        return;
    }
    // Of the frames that began while the program did not run, the last of
    // each hold-up is still on offer when it ends, and is read.
    const std::int64_t began = (held.total_ms * 1000 + frame_period_us / 2) / frame_period_us;
    // With 2500 ms lost in 2 hold-ups and a period of 100000 us, began is 25 and 23 frames went
    // unread. Short hold-ups can make began smaller than the count, hence the floor at 0.
    const std::int64_t frames = began > held.count ? began - held.count : 0;
    if (frames > 0)
        std::snprintf(rest, room, "; about %lld frame%s of the board went unread",
                      static_cast<long long>(frames), frames == 1 ? "" : "s");
}
