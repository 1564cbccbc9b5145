// How long after a logger's write its row reaches testdat follow's
// standard output: a writer that holds the lock as a logger does appends
// one record at a time and waits for its row. Prints the median and the
// worst in milliseconds.
//   bench_follow TESTDAT DIR RECORDS
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../programs/record.h"

namespace {

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_follow: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::string record(int n)
{
    float fdata[8];
    for (int k = 0; k < 8; ++k)
        fdata[k] = static_cast<float>((n + k) % 800) / 8.0f;
    char out[1024];
    return std::string(out, format_record(out, sizeof out, OCTALOG.counter_width, n, fdata, 8));
}

void append(int fd, const std::string& text)
{
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("cannot append to test.dat");
}

// Reads from `fd` until `lines` line ends have come in all.
void read_lines(int fd, long lines, long* seen)
{
    char buf[4096];
    while (*seen < lines) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("testdat follow ended early");
        *seen += std::count(buf, buf + n, '\n');
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_follow TESTDAT DIR RECORDS\n");
        return 2;
    }
    const std::string path = std::string(argv[2]) + "/test.dat";
    const int records = std::atoi(argv[3]);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
        die("cannot open and lock test.dat");
    append(fd, record(1));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("cannot make a pipe");
    const pid_t pid = fork();
    if (pid < 0)
        die("cannot fork");
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        execl(argv[1], argv[1], "follow", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[1]);
    long seen = 0;
    read_lines(p[0], 2, &seen);  // the header and record 1: follow is watching
    std::vector<double> ms;
    for (int n = 2; n < records + 2; ++n) {
        const double start = now_ms();
        append(fd, record(n));
        read_lines(p[0], n + 1, &seen);
        ms.push_back(now_ms() - start);
        usleep(2000);  // a quiet moment between records, as a logger has
    }
    close(fd);  // the run ends: follow ends
    int st = 0;
    waitpid(pid, &st, 0);
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %.3f\n", ms[ms.size() / 2], ms.back());
    return 0;
}
