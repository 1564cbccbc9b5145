// A board that never signals ready, read with the real clock: how long each
// frame takes against its deadline. Every frame after the first starts just
// after a second boundary and should take the deadline to within 2 ms.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "../board/chanscan.h"
#include "../board/platform.h"

bool open_board(const char*, std::uint16_t, int)
{
    return true;
}

std::uint8_t read_port_byte(std::uint16_t)
{
    return 0xFF;  // status bit 0 set: nothing, ever
}

const char* board_note()
{
    return nullptr;
}

board_timing board_frame_timing()
{
    return {};
}

namespace {

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// deadline [frames]: prints one line per frame and the largest deviation.
int main(int argc, char** argv)
{
    const int deadline = argc > 1 ? std::atoi(argv[1]) : 4;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 4;
    std::int16_t data[CHANNEL_SLOTS];
    double worst_ms = 0;
    for (int i = 0; i < frames; ++i) {
        const double start = now_seconds();
        chanscan(data, BOARD_PORT, 8, deadline);
        const double took = now_seconds() - start;
        const double off_ms = (took - deadline) * 1000.0;
        std::printf("frame %d: %.4f s (%+.3f ms)%s\n", i + 1, took, off_ms,
                    i == 0 ? "  first: T-1 to T" : "");
        if (i > 0 && std::fabs(off_ms) > worst_ms)
            worst_ms = std::fabs(off_ms);
        if (data[0] != NO_READING)
            return 1;
    }
    std::printf("deadline %d s: frames after the first within %.3f ms\n", deadline, worst_ms);
    return 0;
}
