// The seccomp filters' BPF, for x86-64: the limit on the /dev/port
// descriptor (ports_real.cpp) and the run's allow-list (confine_linux.cpp)
// are both built from these blocks.
#pragma once

#if defined(__x86_64__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// A call outside a limit fails with EPERM rather than ending the process:
// it does nothing either way, and a process that is not killed still puts
// the terminal back and leaves test.dat whole.
constexpr std::uint32_t REFUSE = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t ALLOW = SECCOMP_RET_ALLOW;

// The low and high halves of system call argument i (x86-64 is little-endian).
constexpr std::uint32_t arg_low(std::uint32_t i)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args)) + 8u * i;
}
constexpr std::uint32_t arg_high(std::uint32_t i)
{
    return arg_low(i) + 4u;
}

// A BPF program built from blocks that either return or leave the system
// call number in the accumulator for the next block, so that every jump is
// within its block.
class filter_code {
public:
    void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    // Skips `yes` or `no` instructions after this one.
    void jeq(std::uint32_t k, std::uint8_t yes, std::uint8_t no)
    {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, yes, no));
    }
    void jge(std::uint32_t k, std::uint8_t yes, std::uint8_t no)
    {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, k, yes, no));
    }
    void load_nr() { load(static_cast<std::uint32_t>(offsetof(seccomp_data, nr))); }

    // Only x86-64 calls: a 32-bit (int 0x80) or x32 call has other numbers.
    void only_x86_64(std::uint32_t refuse)
    {
        load(static_cast<std::uint32_t>(offsetof(seccomp_data, arch)));
        jeq(AUDIT_ARCH_X86_64, 1, 0);
        ret(refuse);
        load_nr();
        jge(__X32_SYSCALL_BIT, 0, 1);
        ret(refuse);
    }

    void answer_call(long nr, std::uint32_t action)
    {
        jeq(static_cast<std::uint32_t>(nr), 0, 1);
        ret(action);
    }
    void refuse_call(long nr) { answer_call(nr, REFUSE); }
    void allow_call(long nr) { answer_call(nr, ALLOW); }

    // Call nr is allowed only where the low half of argument `arg` is one
    // of `values`; else `refuse`. Right for an int or unsigned int argument,
    // which the kernel reads as 32 bits whatever the high half says.
    void allow_only(long nr, std::uint32_t arg, std::initializer_list<std::uint32_t> values, std::uint32_t refuse)
    {
        const auto n = static_cast<std::uint8_t>(values.size());
        jeq(static_cast<std::uint32_t>(nr), 0, static_cast<std::uint8_t>(n + 3));
        load(arg_low(arg));
        std::uint8_t left = n;
        for (const std::uint32_t v : values)
            jeq(v, static_cast<std::uint8_t>(--left + 1), 0);  // onto the ALLOW after the refusal
        ret(refuse);
        ret(ALLOW);
    }
    // Call nr is allowed only where the bits `mask` of argument `arg`'s
    // low half are `want`.
    void allow_masked(long nr, std::uint32_t arg, std::uint32_t mask, std::uint32_t want, std::uint32_t refuse)
    {
        jeq(static_cast<std::uint32_t>(nr), 0, 5);
        load(arg_low(arg));
        code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
        jeq(want, 1, 0);
        ret(refuse);
        ret(ALLOW);
    }
    // Call nr is allowed only where the whole 64-bit argument `arg` is 0
    // (a null pointer).
    void allow_if_null(long nr, std::uint32_t arg, std::uint32_t refuse)
    {
        jeq(static_cast<std::uint32_t>(nr), 0, 6);
        load(arg_low(arg));
        jeq(0, 0, 2);
        load(arg_high(arg));
        jeq(0, 1, 0);
        ret(refuse);
        ret(ALLOW);
    }

    // A descriptor argument is read by the kernel as 32 bits: only the low
    // half counts, whatever the high half says.
    void refuse_on(long nr, std::uint32_t arg, std::uint32_t fd)
    {
        jeq(static_cast<std::uint32_t>(nr), 0, 4);
        load(arg_low(arg));
        jeq(fd, 0, 1);
        ret(REFUSE);
        ret(ALLOW);
    }
    // fcntl(fd, F_DUPFD or F_DUPFD_CLOEXEC) would copy it under another number.
    void refuse_fcntl_dup(std::uint32_t fd)
    {
        jeq(SYS_fcntl, 0, 7);
        load(arg_low(0));
        jeq(fd, 0, 4);
        load(arg_low(1));
        jeq(F_DUPFD, 1, 0);
        jeq(F_DUPFD_CLOEXEC, 0, 1);
        ret(REFUSE);
        ret(ALLOW);
    }
    // prctl(PR_SET_DUMPABLE, anything but 0): a dumpable process lets its
    // user copy a descriptor with pidfd_getfd, or attach to it.
    void refuse_dumpable()
    {
        jeq(SYS_prctl, 0, 8);
        load(arg_low(0));
        jeq(PR_SET_DUMPABLE, 0, 5);
        load(arg_low(1));
        jeq(0, 0, 2);
        load(arg_high(1));
        jeq(0, 1, 0);
        ret(REFUSE);
        ret(ALLOW);
    }
    // pread64(fd, buf, 1, first or second): the count and the offset whole.
    void allow_pread(std::uint32_t fd, std::uint32_t first, std::uint32_t second)
    {
        jeq(SYS_pread64, 0, 13);
        load(arg_low(0));
        jeq(fd, 0, 10);
        load(arg_low(2));
        jeq(1, 0, 7);
        load(arg_high(2));
        jeq(0, 0, 5);
        load(arg_high(3));
        jeq(0, 0, 3);
        load(arg_low(3));
        jeq(first, 2, 0);
        jeq(second, 1, 0);
        ret(REFUSE);
        ret(ALLOW);
    }
    sock_filter* data() { return code_.data(); }
    std::size_t size() const { return code_.size(); }

private:
    std::vector<sock_filter> code_;
};
#endif
