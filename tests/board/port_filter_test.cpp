// The real-board programs' limit on their /dev/port descriptor, installed
// through their own function on a read-only file that stands in for
// /dev/port (the filter goes by the descriptor's number), and the run's
// allow-list over it all. The real-kernel test (tests/vm) probes the
// programs' own /dev/port the same way.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../../board/platform.h"
#include "../../board/port_filter.h"
#include "port_probes.h"

namespace {

constexpr std::uint16_t BASE = 0x164;

// A read-only, close-on-exec file whose bytes are 0x11 but for the two
// registers: 0xA5 at BASE and 0x5A at BASE + 2.
int stand_in()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/port-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return -1;
    unsigned char bytes[0x200];
    std::memset(bytes, 0x11, sizeof bytes);
    bytes[BASE] = 0xA5;
    bytes[BASE + 2] = 0x5A;
    const bool written = write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    close(fd);
    const int ro = written ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    unlink(path.c_str());
    return ro;
}

// What `child` returns, made in a child process, since a filter is for
// good: its text, sent back through a pipe the filters leave alone, and
// the child's wait status (0: it sent it all).
struct child_report {
    std::string text;
    int status = -1;
};
child_report in_child(const std::function<std::string()>& child)
{
    child_report r;
    int report[2];
    if (pipe(report) != 0)
        return {std::string("pipe: ") + std::strerror(errno)};
    const pid_t pid = fork();
    if (pid < 0)
        return {std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        close(report[0]);
        const std::string lines = child();
        const bool sent = write(report[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        _exit(sent ? 0 : 3);
    }
    close(report[1]);
    char chunk[4096];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
        r.text.append(chunk, static_cast<std::size_t>(n));
    close(report[0]);
    if (waitpid(pid, &r.status, 0) != pid)
        r.status = -1;
    return r;
}

TEST(PortFilter, TheDescriptorReadsTheTwoRegistersOnlyAndOtherDescriptorsWorkAsEver)
{
    const int fd = stand_in();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Unlimited, the probes would see through it.
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, 0x60), 1);
    EXPECT_EQ(byte, 0x11);

    const auto [text, status] = in_child([&] {
        if (!confine_port_descriptor(fd, BASE))
            return std::string("confine_port_descriptor failed: ") + std::strerror(errno) + "\n";
        std::string lines;
        const auto probes = probe_port_descriptor(fd, BASE, 0xA5, 0x5A, false);
        for (const auto& p : probes)
            lines += (p.fault.empty() ? "PASS " : "FAIL ") + p.what + (p.fault.empty() ? "" : ": " + p.fault) + "\n";
        return lines + "end " + std::to_string(probes.size()) + "\n";
    });
    ASSERT_EQ(status, 0) << text;

    // Every probe ran (the last line counts them) and each was as it must be.
    std::size_t count = 0, at = 0;
    bool ended = false;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (line.rfind("end ", 0) == 0) {
            EXPECT_EQ(line, "end " + std::to_string(count));
            ended = true;
        } else {
            EXPECT_EQ(line.rfind("PASS ", 0), 0u) << line;
            ++count;
        }
    }
    EXPECT_TRUE(ended) << text;
    EXPECT_GE(count, 40u) << text;
    close(fd);
}

// With ioperm already refused by another filter, as the real-kernel test
// refuses it: both hold.
TEST(PortFilter, StacksWithAFilterThatRefusesIoperm)
{
    const int fd = stand_in();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(2);
        unsigned char byte = 0;
        const bool ok = confine_port_descriptor(fd, BASE) && pread(fd, &byte, 1, BASE) == 1 && byte == 0xA5 &&
                        pread(fd, &byte, 1, 0x60) == -1 && errno == EPERM &&
                        syscall(SYS_ioperm, BASE, 1, 1) == -1 && errno == ENOSYS;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(fd);
}

// What a run does works under the allow-list, and what it never does is
// refused: each call made in a child under the list, its answer sent back
// through a pipe the list leaves alone.
TEST(AllowList, ARunsCallsWorkAndOthersAreRefused)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/allow-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
    const auto [text, status] = in_child([&] {
        std::string lines;
        // Each case: what, its result (-1 with errno for a failure), and the
        // errno it must give, 0 where it must work.
        auto expect = [&](const char* what, long rc, int error, int want) {
            if (want == 0 ? rc < 0 : rc >= 0 || error != want)
                lines += std::string(what) + ": " + (rc >= 0 ? "worked" : std::strerror(error)) + "\n";
        };
#define CALL(what, call, want)               \
    do {                                     \
        errno = 0;                           \
        const long rc = (call);              \
        expect(what, rc, errno, want);       \
    } while (0)
        // A terminal for the calls on one, opened before: its own set-up
        // (grantpt) is none of a run's.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const int tty = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0
                            ? open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)
                            : -1;
        if (tty < 0 || !confine_run("allow-list test"))
            return std::string("no terminal, or no allow-list\n");
        termios mode{};
        winsize size{};
        int waiting = 0;
        CALL("tcgetattr", tcgetattr(tty, &mode), 0);
        CALL("tcsetattr TCSADRAIN", tcsetattr(tty, TCSADRAIN, &mode), 0);
        CALL("ioctl TIOCGWINSZ", ioctl(tty, TIOCGWINSZ, &size), 0);
        CALL("ioctl FIONREAD", ioctl(tty, FIONREAD, &waiting), 0);
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CALL("mmap, read and write", page == MAP_FAILED ? -1 : 0, 0);
        CALL("mprotect to read only", mprotect(page, 4096, PROT_READ), 0);
        CALL("mprotect to executable", mprotect(page, 4096, PROT_READ | PROT_EXEC), EPERM);
        CALL("mmap, executable",
             mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? -1 : 0,
             EPERM);
        const std::string log = dir + "/test.dat", kept = dir + "/test-1.dat";
        const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        CALL("open of the directory", dir_fd, 0);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        CALL("open of a new log", fd, 0);
        CALL("write", write(fd, "record\r\n", 8), 0);
        CALL("fdatasync", fdatasync(fd), 0);
        CALL("flock", flock(dir_fd, LOCK_EX | LOCK_NB), 0);
        CALL("ftruncate", ftruncate(fd, 0), 0);
        CALL("fcntl F_GETFL", fcntl(fd, F_GETFL), 0);
        CALL("renameat2 RENAME_NOREPLACE", renameat2(dir_fd, "test.dat", dir_fd, "test-1.dat", RENAME_NOREPLACE), 0);
        CALL("unlinkat", unlinkat(dir_fd, "test-1.dat", 0), 0);
        CALL("prctl PR_SET_TIMERSLACK", prctl(PR_SET_TIMERSLACK, 50000ul, 0, 0, 0), 0);
        CALL("kill of itself, signal 0", kill(getpid(), 0), 0);
        rlimit limit{};
        CALL("getrlimit", getrlimit(RLIMIT_FSIZE, &limit), 0);
        long in_thread = -1;
        std::thread([&] { in_thread = prctl(PR_SET_TIMERSLACK, 50000ul, 0, 0, 0); }).join();
        CALL("a thread, its prctl PR_SET_TIMERSLACK", in_thread, 0);

        CALL("fcntl F_DUPFD", fcntl(fd, F_DUPFD, 0), EPERM);
        CALL("ioctl FIONBIO", ioctl(fd, FIONBIO, &limit), EPERM);
        CALL("setrlimit", setrlimit(RLIMIT_FSIZE, &limit), EPERM);
        CALL("kill of its parent, signal 0", kill(getppid(), 0), EPERM);
        CALL("tgkill of its parent, signal 0", syscall(SYS_tgkill, getppid(), getppid(), 0), EPERM);
        CALL("an x32 system call (getpid)", syscall(0x40000000 | SYS_getpid), EPERM);
        CALL("socket", socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), EPERM);
        CALL("clone3", syscall(SYS_clone3, nullptr, 0), ENOSYS);
        char true_path[] = "/bin/true";
        char* const no_args[] = {true_path, nullptr};
        CALL("execve", execve(true_path, no_args, no_args + 1), EPERM);
#if !defined(__SANITIZE_ADDRESS__)  // LeakSanitizer's tracer needs these
        CALL("prctl PR_SET_DUMPABLE 1", prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), EPERM);
        CALL("prctl PR_SET_NAME", prctl(PR_SET_NAME, "renamed", 0, 0, 0), EPERM);
        CALL("ptrace PTRACE_TRACEME", ptrace(PTRACE_TRACEME, 0, nullptr, nullptr), EPERM);
        CALL("fork", [] {
            const pid_t grandchild = fork();
            if (grandchild == 0)
                _exit(0);
            return grandchild;
        }(), EPERM);
#endif
#undef CALL
        return lines + "end\n";
    });
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, "end\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
