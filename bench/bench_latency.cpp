// How late a logger writes a frame's record after the board offered the
// frame's last byte: the logger's frame (log_frame) on the simulated board
// (-sim: a frame every 250 ms, bytes 0.5 ms apart) with the real clock, its
// log a file, its screen the null device; the board's schedule is known
// from the moment it was opened, to the microsecond. Prints the median,
// the 99th percentile and the worst, in milliseconds, and the frames that
// were not the board's next one (none, unless the machine held it up).
// The run's first record, which waits for the board's pause, is left out.
//   bench_latency unilog|octalog FRAMES [--busy-poll]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "../board/chanscan.h"
#include "../board/platform.h"
#include "../board/sim_board.h"
#include "../programs/logger.h"

namespace {

// The -sim board's pace (board/ports_sim.cpp as the -sim programs build it).
constexpr std::int64_t PERIOD_US = 250000;
constexpr std::int64_t PACING_US = 500;

std::int64_t boot_us()
{
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[1], "unilog") != 0 && std::strcmp(argv[1], "octalog") != 0)) {
        std::fprintf(stderr, "usage: bench_latency unilog|octalog FRAMES [--busy-poll]\n");
        return 2;
    }
    const logger_config& config = std::strcmp(argv[1], "unilog") == 0 ? UNILOG : OCTALOG;
    const int frames = std::atoi(argv[2]);
    // The results go to where standard output was; the screen to the null device.
    char dir[] = "/tmp/bench_latency.XXXXXX";
    const int results = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || results < 0 || null < 0 ||
        dup2(null, STDOUT_FILENO) < 0) {
        std::perror("bench_latency");
        return 1;
    }
    frame_reader reader;
    reader.busy_poll = argc > 3 && std::strcmp(argv[3], "--busy-poll") == 0;
    const std::int64_t before = boot_us();
    if (!open_board(config.program, static_cast<std::uint16_t>(BOARD_PORT), config.channel_count))
        return 1;
    const std::int64_t origin = (before + boot_us()) / 2;  // the board's first frame began
    log_stream fp;
    log_request request;
    request.program = "bench_latency";
    request.keep_runs = 0;
    if (!log_open(&fp, request)) {
        std::perror("bench_latency: test.dat");
        return 1;
    }
    const std::int64_t last_byte_us = (2 * config.channel_count - 1) * PACING_US;
    std::int32_t count = 0;
    std::int16_t data[CHANNEL_SLOTS];
    float fdata[CHANNEL_SLOTS];
    std::vector<double> late_ms;
    int not_next = 0;
    std::int64_t last = -1;
    for (int i = 0; i < frames; ++i) {
        if (log_frame(config, BOARD_PORT, &count, data, fdata, &fp, &reader) != 0) {
            std::perror("bench_latency: a record");
            return 1;
        }
        const std::int64_t written = boot_us();
        // The board's frame whose readings the record holds: the latest one
        // whose last byte came before the record.
        std::int64_t n = (written - origin - last_byte_us) / PERIOD_US;
        while (n >= 0) {
            bool all = true;
            for (int k = 0; k < config.channel_count && all; ++k)
                all = data[k] == sim_signal(k, static_cast<std::uint64_t>(n));
            if (all)
                break;
            --n;
        }
        if (n != last + 1 && i > 0)
            ++not_next;
        if (n < 0)
            continue;
        last = n;
        // The run's first frame, of any age, counts only once the board
        // has paused after it: not a latency.
        if (i > 0)
            late_ms.push_back(static_cast<double>(written - (origin + n * PERIOD_US + last_byte_us)) / 1000.0);
    }
    log_close(&fp);
    unlink("test.dat");
    rmdir(dir);
    if (late_ms.empty())
        return 1;
    dprintf(results, "%.3f %.3f %.3f %d\n", quantile(late_ms, 0.5), quantile(late_ms, 0.99),
            *std::max_element(late_ms.begin(), late_ms.end()), not_next);
    return 0;
}
