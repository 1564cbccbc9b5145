// One whole eight-channel logger frame (counter line, frame read,
// conversion, panel, record, and its entry in the time index) on the
// simulated board at full speed, the log going to a file, against the work
// no logger can avoid for the same frame: its screen bytes, its record and
// its entry in one write each. Twice: with
// the screen a pseudo-terminal that is being read, as a user sees it, and
// with the screen the null device, which measures the frame's own work
// apart from the kernel's terminal code and its scheduling of the reader.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "../board/chanscan.h"
#include "../board/platform.h"
#include "../programs/logger.h"

// Every heap allocation of the process is counted, to show that the loop
// makes none once it runs.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
static std::atomic<long> allocations{0};
extern "C" void* malloc(std::size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

constexpr logger_config OCTALOG{"octalog", 8, 5, 8.0f, 6};

int log_fd = -1;

// The screens of the benchmark: a pseudo-terminal whose master side is read
// as fast as it fills, as a terminal emulator would, and the null device.
int pty_screen = -1;
int null_screen = -1;

void open_screens()
{
    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&master, &pty_screen, nullptr, nullptr, &ws) != 0) {
        std::perror("openpty");
        std::exit(1);
    }
    null_screen = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_screen < 0) {
        std::perror("/dev/null");
        std::exit(1);
    }
    std::thread([master] {
        char buf[65536];
        while (read(master, buf, sizeof buf) > 0) {
        }
    }).detach();
}

void screen_to(const int* screen)
{
    if (dup2(*screen, STDOUT_FILENO) < 0) {
        std::perror("dup2");
        std::exit(1);
    }
}

void BM_logger_frame(benchmark::State& state, const int* screen)
{
    screen_to(screen);
    std::int32_t count = 0;
    std::int16_t data[CHANNEL_SLOTS];
    float fdata[CHANNEL_SLOTS];
    frame_reader reader;
    log_stream fp;
    char header[200];
    format_index_header(header, sizeof header, OCTALOG.program);
    log_request request;
    request.program = "bench_frame";
    request.index = "test.dat.times";
    request.index_header = header;
    request.keep_runs = 0;  // a benchmark's runs are not worth keeping
    if (!log_open(&fp, request)) {
        state.SkipWithError("cannot create test.dat");
        return;
    }
    clrscr();
    for (int i = 0; i < 100; ++i)  // warm up
        log_frame(OCTALOG, BOARD_PORT, &count, data, fdata, &fp, &reader);
    const long before = allocations.load();
    for (auto _ : state) {
        if (log_frame(OCTALOG, BOARD_PORT, &count, data, fdata, &fp, &reader) != 0) {
            state.SkipWithError("cannot write test.dat");
            break;
        }
    }
    console_flush();
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    log_close(&fp);
}
BENCHMARK_CAPTURE(BM_logger_frame, pty, &pty_screen);
BENCHMARK_CAPTURE(BM_logger_frame, null, &null_screen);

void BM_unavoidable_writes(benchmark::State& state, const int* screen_fd)
{
    screen_to(screen_fd);
    // The bytes of one frame: counter line, headings, readings, and the record.
    std::string screen = "\x1b[1;60Hread times:123456\x1b[10;3H";
    for (int k = 0; k < 8; ++k)
        screen += "   Ch" + std::to_string(k) + "    ";
    screen += "\x1b[11;1H";
    for (int k = 0; k < 8; ++k)
        screen += "  -123.38 ";
    std::string record = "123457";
    for (int k = 0; k < 8; ++k)
        record += "-123.38 ";
    record += "\r\n";
    const std::string entry = "123457 2026-12-25T14:05:01.250Z 30864.250 9a3c51e0\n";
    log_fd = open("baseline.dat", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int index_fd = open("baseline.dat.times", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(STDOUT_FILENO, screen.data(), screen.size()));
        benchmark::DoNotOptimize(write(log_fd, record.data(), record.size()));
        benchmark::DoNotOptimize(write(index_fd, entry.data(), entry.size()));
    }
    close(log_fd);
    close(index_fd);
}
BENCHMARK_CAPTURE(BM_unavoidable_writes, pty, &pty_screen);
BENCHMARK_CAPTURE(BM_unavoidable_writes, null, &null_screen);

}  // namespace

int main(int argc, char** argv)
{
    char dir[] = "/tmp/bench_frame.XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::perror("temporary directory");
        return 1;
    }
    // Standard output becomes the benchmark's screen; the results go to
    // where standard output was.
    const int results_fd = dup(STDOUT_FILENO);
    std::ofstream results("/dev/fd/" + std::to_string(results_fd));
    open_screens();
    if (!open_board("octalog", static_cast<std::uint16_t>(BOARD_PORT), 8))
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&results);
    reporter.SetErrorStream(&results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink("test.dat");
    unlink("test.dat.times");
    unlink("baseline.dat");
    unlink("baseline.dat.times");
    rmdir(dir);
    return 0;
}
