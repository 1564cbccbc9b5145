// The processor time a program takes per minute of its run: user and
// system time of the child, from wait4's account, over the whole run. The
// program runs in DIR with a pipe for a keyboard and its screen the null
// device, its standard error DIR/err.txt, for SECONDS; then a key ends it.
//   bench_cpu SECONDS DIR PROGRAM [ARGUMENTS...]
// Prints the seconds per minute.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_cpu: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_cpu SECONDS DIR PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const double run_s = std::atof(argv[1]);
    int keys[2];
    if (pipe(keys) != 0)
        die("pipe");
    const double start = now_s();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (chdir(argv[2]) != 0 || null < 0 || dup2(keys[0], STDIN_FILENO) < 0 ||
            dup2(null, STDOUT_FILENO) < 0)
            die(argv[2]);
        const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0)
            die("err.txt");
        close(keys[0]);
        close(keys[1]);
        execv(argv[3], argv + 3);
        die(argv[3]);
    }
    close(keys[0]);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(run_s);
    wait.tv_nsec = static_cast<long>((run_s - static_cast<double>(wait.tv_sec)) * 1e9);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    if (write(keys[1], "q", 1) != 1)
        die("the key");
    int status = 0;
    rusage used{};
    if (wait4(pid, &status, 0, &used) != pid)
        die("wait4");
    const double ran = now_s() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_cpu: %s ended with status %d\n", argv[3], status);
        return 1;
    }
    std::printf("%.3f\n", (seconds(used.ru_utime) + seconds(used.ru_stime)) / ran * 60.0);
    return 0;
}
