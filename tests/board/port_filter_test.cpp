// The real-board programs' limit on their /dev/port descriptor, installed
// through their own function on a read-only file that stands in for
// /dev/port (the filter goes by the descriptor's number). The real-kernel
// test (tests/vm) probes the programs' own /dev/port the same way.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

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

TEST(PortFilter, TheDescriptorReadsTheTwoRegistersOnlyAndOtherDescriptorsWorkAsEver)
{
    const int fd = stand_in();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Unlimited, the probes would see through it.
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, 0x60), 1);
    EXPECT_EQ(byte, 0x11);

    int report[2];
    ASSERT_EQ(pipe(report), 0) << std::strerror(errno);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(report[0]);
        std::string lines;
        if (!confine_port_descriptor(fd, BASE)) {
            lines = std::string("confine_port_descriptor failed: ") + std::strerror(errno) + "\n";
        } else {
            const auto probes = probe_port_descriptor(fd, BASE, 0xA5, 0x5A, false);
            for (const auto& p : probes)
                lines += (p.fault.empty() ? "PASS " : "FAIL ") + p.what +
                         (p.fault.empty() ? "" : ": " + p.fault) + "\n";
            lines += "end " + std::to_string(probes.size()) + "\n";
        }
        // Through another descriptor, which the filter leaves alone.
        const bool sent = write(report[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        _exit(sent ? 0 : 3);
    }
    close(report[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;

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

}  // namespace
