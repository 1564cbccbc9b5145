// Probes of a descriptor under the real-board programs' /dev/port filter
// (board/port_filter.h): the unit test runs them on a file standing in for
// /dev/port, the real-kernel test on the programs' own /dev/port
// descriptor. Every probe that must be refused would work, or fail with
// another error, without the filter.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Makes a row of system calls on one descriptor and records how each went, so the caller can print
// or count the results rather than stop at the first bad one. The lambda reads wants one byte of a
// given value, refused wants -1 with EPERM, and works wants any result that is not negative. Order
// matters: the probes share the file offset, the close-on-exec flag, the buffer, and the pipe,
// memory file and sockets opened on the way. The last group repeats refused calls on a second
// descriptor, where they must succeed.
struct port_probe {
    std::string what;
    std::string fault;  // empty: as it must be
};

namespace port_probes_detail {

// Large enough for all that a read left unchecked could bring: /dev/port
// gives at most 65536 bytes.
inline unsigned char buffer[65536];

// The width is a minimum: 0x5 gives "0x05" and 0x164 gives "0x164".
inline std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

#if defined(__x86_64__)
// getpid (20) through the 32-bit entry; -errno on failure.
inline long ia32_getpid()
{
    long result = 20;
    // eax carries the call number in and the result out. The C library has no part in this, so
    // errno stays unset and the caller compares the result with -EPERM itself.
    asm volatile("int $0x80" : "+a"(result) : : "memory", "r8", "r9", "r10", "r11");
    return result;
}
#endif

}  // namespace port_probes_detail

// Probes `fd`, limited to base and base + 2, whose registers give `status`
// and `data`. ia32: also a 32-bit system call (the kernel must offer them).
inline std::vector<port_probe> probe_port_descriptor(int fd, std::uint16_t base, std::uint8_t status,
                                                     std::uint8_t data, bool ia32)
{
    using namespace port_probes_detail;
    std::vector<port_probe> out;
    const std::string b = hex(base), b2 = hex(base + 2u);
    auto refused = [&](const std::string& what, auto call) {
        // Cleared first, so that an EPERM left by an earlier probe cannot pass for this one's, and
        // saved right after the call, before building strings can change it.
        errno = 0;
        const long rc = static_cast<long>(call());
        const int error = errno;
        std::string fault;
        // Failing is not enough: a write that the kernel itself turns down with EBADF is recorded
        // as a fault, since the filter did not stop it.
        if (rc != -1)
            fault = "it succeeded (" + std::to_string(rc) + ")";
        else if (error != EPERM)
            fault = std::string("it failed with ") + std::strerror(error) + ", not EPERM";
        out.push_back({what + " is refused (EPERM)", fault});
    };
    // Returns the raw result as well, so that the dup probes can close the copies they make. A
    // result of 0 counts as working.
    auto works = [&](const std::string& what, auto call) {
        errno = 0;
        const long rc = static_cast<long>(call());
        const int error = errno;
        out.push_back({what + " works", rc < 0 ? std::string(std::strerror(error)) : std::string()});
        return rc;
    };
    auto reads = [&](std::uint16_t port, std::uint8_t want) {
        unsigned char byte = 0;
        const ssize_t n = pread(fd, &byte, 1, port);
        const int error = errno;
        std::string fault;
        // A read of 0 bytes is a fault too; otherwise the initial 0 in byte could pass for a
        // register's value.
        if (n != 1)
            fault = n < 0 ? std::strerror(error) : "read " + std::to_string(n) + " bytes";
        else if (byte != want)
            fault = "read " + hex(byte);
        out.push_back({"pread64 of 1 byte at " + hex(port) + " reads " + hex(want), fault});
    };

    reads(base, status);
    reads(static_cast<std::uint16_t>(base + 2u), data);
    refused("pread64 at 0x60", [&] { return pread(fd, buffer, 1, 0x60); });
    // The port between the two registers: the limit must be two single offsets, not a range from
    // base to base + 2.
    refused("pread64 at " + hex(base + 1u), [&] { return pread(fd, buffer, 1, base + 1); });
    refused("pread64 of 2 bytes at " + b, [&] { return pread(fd, buffer, 2, base); });
    // The low 32 bits of this count are 1, the permitted size. A filter loads arguments 32 bits at
    // a time, so one that looked at the low half alone would let this through.
    refused("pread64 of 2^32 + 1 bytes at " + b,
            [&] { return syscall(SYS_pread64, fd, buffer, (1ull << 32) + 1, base); });
    // The same for the offset: its low half is base, and only the high half tells it from the
    // permitted read.
    refused("pread64 at 2^32 + " + b, [&] { return syscall(SYS_pread64, fd, buffer, 1, (1ll << 32) + base); });
    // The kernel reads a descriptor as 32 bits: this is `fd` to it.
    refused("pread64 at 0x60 through the number + 2^32",
            [&] { return syscall(SYS_pread64, static_cast<long>(fd) + (1l << 32), buffer, 1, 0x60); });
    // Moving the offset is allowed, and it sets up the next probes: read and readv carry no offset
    // of their own, so they would read at 0x60.
    works("lseek to 0x60", [&] { return lseek(fd, 0x60, SEEK_SET); });
    refused("read (at 0x60)", [&] { return read(fd, buffer, 1); });
    iovec one{buffer, 1};
    refused("readv", [&] { return readv(fd, &one, 1); });
    refused("preadv at " + b, [&] { return preadv(fd, &one, 1, base); });
    refused("preadv2 at " + b, [&] { return preadv2(fd, &one, 1, base, 0); });
    // Read-only: without the filter these fail with EBADF.
    refused("write", [&] { return write(fd, buffer, 1); });
    refused("writev", [&] { return writev(fd, &one, 1); });
    refused("pwrite64 at " + b2, [&] { return pwrite(fd, buffer, 1, base + 2); });
    refused("pwritev at " + b2, [&] { return pwritev(fd, &one, 1, base + 2); });
    refused("pwritev2 at " + b2, [&] { return pwritev2(fd, &one, 1, base + 2, 0); });
    // The filter goes by the descriptor's number, so a copy under another number would be out of
    // its reach. Hence each way to make one is probed.
    refused("dup", [&] { return dup(fd); });
    refused("dup2", [&] { return dup2(fd, 200); });
    refused("dup3", [&] { return dup3(fd, 201, O_CLOEXEC); });
    refused("fcntl F_DUPFD", [&] { return fcntl(fd, F_DUPFD, 0); });
    refused("fcntl F_DUPFD_CLOEXEC", [&] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    // Shows that fcntl is refused by command and not as a whole. The descriptor must come in with
    // close-on-exec set.
    out.push_back({"fcntl F_GETFD says close-on-exec",
                   fcntl(fd, F_GETFD) == FD_CLOEXEC ? "" : "it says " + std::to_string(fcntl(fd, F_GETFD))});
    // If opening any of these helpers fails, that is recorded and the probes go on: the filter
    // decides before the kernel looks at the other arguments, so a -1 among them does not change a
    // refusal.
    int pipe_fds[2] = {-1, -1};
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        out.push_back({"a pipe for the copies", std::strerror(errno)});
    off_t offset = 0x60;
    refused("sendfile from 0x60", [&] { return sendfile(pipe_fds[1], fd, &offset, 1); });
    loff_t from = 0x60;
    refused("splice from 0x60", [&] { return splice(fd, &from, pipe_fds[1], nullptr, 1, 0); });
    const int other = memfd_create("other", MFD_CLOEXEC);
    if (other < 0)
        out.push_back({"memfd_create", std::strerror(errno)});
    // from still holds 0x60, as a refused splice does not advance it.
    refused("copy_file_range from 0x60", [&] { return copy_file_range(fd, &from, other, nullptr, 1, 0); });
    // A handle on this very process, through which pidfd_getfd would make one more copy.
    const long pidfd = syscall(SYS_pidfd_open, getpid(), 0);
    if (pidfd < 0)
        out.push_back({"pidfd_open", std::strerror(errno)});
    refused("pidfd_getfd of it", [&] { return syscall(SYS_pidfd_getfd, pidfd, fd, 0); });
    int sockets[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        out.push_back({"socketpair", std::strerror(errno)});
    refused("sendmsg passing it (SCM_RIGHTS)", [&] {
        char byte = 'x';
        // A stream socket passes control data only along with at least one byte of payload.
        iovec payload{&byte, 1};
        // Aligned because the header is written in place through a cmsghdr pointer. CMSG_SPACE
        // counts the padding after the descriptor, while cmsg_len below must leave it out.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        return sendmsg(sockets[0], &message, 0);
    });
    // Both asynchronous interfaces take their reads as queued requests, where the filter would not
    // see the descriptor or the offset.
    refused("io_setup", [&] {
        unsigned long context = 0;
        return syscall(SYS_io_setup, 1, &context);
    });
    refused("io_uring_setup", [&] {
        unsigned char params[120] = {};  // struct io_uring_params
        return syscall(SYS_io_uring_setup, 1, params);
    });
    // The x32 bit makes the number differ from the plain getpid's, so a filter that only compared
    // call numbers would not recognize it.
    refused("an x32 system call (getpid)", [&] { return syscall(0x40000000 | SYS_getpid); });
    // Out of the filter: into another program, or to its user's other
    // processes once it is dumpable. Were execve to work, the probes would
    // end here without their count.
    char true_path[] = "/bin/true";
    char* const no_args[] = {true_path, nullptr};
    char* const no_env[] = {nullptr};
    // With the flag set, execve would close the descriptor; cleared, it would stay open in the new
    // program.
    if (fcntl(fd, F_SETFD, 0) != 0)
        out.push_back({"fcntl F_SETFD 0", std::strerror(errno)});
    refused("execve with close-on-exec cleared", [&] { return execve(true_path, no_args, no_env); });
    refused("execveat with close-on-exec cleared",
            [&] { return syscall(SYS_execveat, AT_FDCWD, true_path, no_args, no_env, 0); });
    // Puts the flag back as the caller had it.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        out.push_back({"fcntl F_SETFD FD_CLOEXEC", std::strerror(errno)});
    refused("prctl PR_SET_DUMPABLE 1", [&] { return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); });
    // The low half is 0, the value that the next probe needs to work, so the high half must be
    // checked too.
    refused("prctl PR_SET_DUMPABLE 2^32", [&] { return prctl(PR_SET_DUMPABLE, 1ul << 32, 0, 0, 0); });
    works("prctl PR_SET_DUMPABLE 0", [&] { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); });
#if defined(__x86_64__)
    // Asked for by the caller, since a kernel without this entry answers with a signal and not an
    // error.
    if (ia32) {
        const long rc = ia32_getpid();
        out.push_back({"a 32-bit system call (getpid through int 0x80) is refused (EPERM)",
                       rc == -EPERM ? "" : "it gave " + std::to_string(rc)});
    }
#endif

    // Other descriptors as ever.
    std::memset(buffer, 0x5A, 0x200);
    // Fills the file past 0x60, so that the reads there have bytes to find.
    works("another descriptor: write", [&] { return write(other, buffer, 0x200); });
    works("another descriptor: pread64 of 2 bytes at 0x60", [&] { return pread(other, buffer, 2, 0x60); });
    works("another descriptor: pwrite64 at 0x60", [&] { return pwrite(other, buffer, 1, 0x60); });
    // The write left the offset at the end; without the rewind, read would give 0 bytes and still
    // pass.
    works("another descriptor: lseek and read",
          [&] { return lseek(other, 0, SEEK_SET) == 0 ? read(other, buffer, 16) : -1; });
    works("another descriptor: readv", [&] { return readv(other, &one, 1); });
    works("another descriptor: writev", [&] { return writev(other, &one, 1); });
    // The list is evaluated in full before the loop closes the first copy.
    for (const long copy : {works("another descriptor: dup", [&] { return dup(other); }),
                            works("another descriptor: dup2", [&] { return dup2(other, 202); }),
                            works("another descriptor: fcntl F_DUPFD_CLOEXEC",
                                  [&] { return fcntl(other, F_DUPFD_CLOEXEC, 0); })})
        if (copy >= 0)
            close(static_cast<int>(copy));
    off_t other_offset = 0x60;
    works("another descriptor: sendfile to a pipe", [&] { return sendfile(pipe_fds[1], other, &other_offset, 1); });
    works("another descriptor: write to a socket", [&] { return write(sockets[0], buffer, 1); });

    // Helpers that failed to open are -1 and are skipped. fd stays open, as it belongs to the
    // caller.
    for (const long f : {static_cast<long>(pipe_fds[0]), static_cast<long>(pipe_fds[1]), static_cast<long>(other),
                         pidfd, static_cast<long>(sockets[0]), static_cast<long>(sockets[1])})
        if (f >= 0)
            close(static_cast<int>(f));
    return out;
}
