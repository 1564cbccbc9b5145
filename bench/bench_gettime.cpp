// The clock is polled in the frame reader's busy loop: its cost against a
// bare clock_gettime of the steady clock that feeds it, in the same run.
#include <benchmark/benchmark.h>

#include <ctime>

#include "../board/platform.h"

static void BM_clock_gettime(benchmark::State& state)
{
    timespec ts{};
    for (auto _ : state) {
        clock_gettime(CLOCK_BOOTTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_clock_gettime);

static void BM_gettime(benchmark::State& state)
{
    struct time t {};
    for (auto _ : state) {
        gettime(&t);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_gettime);

BENCHMARK_MAIN();
