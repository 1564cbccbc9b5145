// The run's allow-list: once the board is open, the system calls that a run
// makes, from its first frame to its last message, and no others.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../shared/message.h"
#include "platform.h"
#include "seccomp_code.h"

#if defined(__x86_64__)
namespace {

// Built with RUN_FILTER_LOG, a call off the list is let through and logged
// by the kernel ("type=1326" in the kernel log): the way to find a call that
// a change adds.
#if defined(RUN_FILTER_LOG)
constexpr std::uint32_t OFF_LIST = SECCOMP_RET_LOG;
#else
constexpr std::uint32_t OFF_LIST = REFUSE;
#endif
// clone3 takes its flags from memory, out of the filter's sight: ENOSYS
// makes the C library start a thread by clone, whose flags it sees.
constexpr std::uint32_t NO_CLONE3 = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

filter_code allow_list()
{
    filter_code f;
    f.only_x86_64(OFF_LIST);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' build: LeakSanitizer checks the heap at the end from
    // a process of its own that traces this one's threads, and the check of
    // an object's type writes it to a pipe to learn whether it can be read.
    for (const long nr :
         {SYS_clone, SYS_ptrace, SYS_wait4, SYS_prctl, SYS_getppid, SYS_open, SYS_getdents, SYS_pipe, SYS_pipe2})
        f.allow_call(nr);
#endif
    // Memory, the C library's and the C++ library's; none of it made
    // executable, where code brought in by a flaw would run.
    for (const long nr : {SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise})
        f.allow_call(nr);
    f.allow_masked(SYS_mmap, 2, PROT_EXEC, 0, OFF_LIST);
    f.allow_masked(SYS_mprotect, 2, PROT_EXEC, 0, OFF_LIST);
    // The clock and the frame reader's waits.
    for (const long nr :
         {SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday, SYS_time, SYS_clock_nanosleep, SYS_nanosleep})
        f.allow_call(nr);
    // The flushing thread: started (a thread of this process, never a new
    // process), waited on and ended.
    f.answer_call(SYS_clone3, NO_CLONE3);
    f.allow_masked(SYS_clone, 0, CLONE_THREAD | CLONE_VM, CLONE_THREAD | CLONE_VM, OFF_LIST);
    for (const long nr : {SYS_futex, SYS_set_robust_list, SYS_rseq, SYS_gettid, SYS_sched_yield, SYS_sched_getaffinity,
                          SYS_exit, SYS_exit_group, SYS_restart_syscall})
        f.allow_call(nr);
    // Signals: the handlers that put the terminal back, job control (a stop
    // raised anew once the terminal is put back), a death by signal raised
    // again; a signal only ever to this process itself.
    for (const long nr : {SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_sigaltstack, SYS_getpid})
        f.allow_call(nr);
    const auto self = static_cast<std::uint32_t>(getpid());
    f.allow_only(SYS_tgkill, 0, {self}, OFF_LIST);
    f.allow_only(SYS_kill, 0, {self}, OFF_LIST);
    // The terminal and the keyboard: key mode (by termios or termios2, as
    // the C library has it), its size, the keys waiting and those given
    // back to the shell, whether it is in the foreground.
    for (const long nr : {SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_poll, SYS_ppoll, SYS_getpgrp})
        f.allow_call(nr);
    f.allow_only(SYS_ioctl, 1,
                 {TCGETS, TCSETS, TCSETSW, TCSETSF, TCGETS2, TCSETS2, TCSETSW2, TCSETSF2, TIOCGWINSZ, TIOCGPGRP,
                  FIONREAD, TIOCSTI},
                 OFF_LIST);
    // The run's files: the directory's lock, the kept runs renamed and the
    // oldest removed, each link judged step by step, the records written
    // and forced to the disk, the rig file, who holds a lock (/proc/locks),
    // and where the log is for the end line.
    for (const long nr : {SYS_openat, SYS_close, SYS_pread64, SYS_pwrite64, SYS_lseek, SYS_fstat, SYS_newfstatat,
                          SYS_statx, SYS_readlink, SYS_readlinkat, SYS_getcwd, SYS_getdents64, SYS_renameat,
                          SYS_renameat2, SYS_unlinkat, SYS_fsync, SYS_fdatasync, SYS_sync_file_range,
                          SYS_ftruncate, SYS_flock})
        f.allow_call(nr);
    f.allow_only(SYS_fcntl, 1, {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD_CLOEXEC}, OFF_LIST);
    // Who runs it, and on which host, for messages and the index's header;
    // the C library's own seeds and limits (read, never set).
    for (const long nr : {SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_uname, SYS_getrandom})
        f.allow_call(nr);
    f.allow_if_null(SYS_prlimit64, 2, OFF_LIST);
    // The frame reader's timer slack; nothing else of prctl (not
    // PR_SET_DUMPABLE, which would let its user attach to it).
    f.allow_only(SYS_prctl, 0, {PR_SET_TIMERSLACK}, OFF_LIST);
    f.ret(OFF_LIST);
    return f;
}

}  // namespace

bool confine_run(const char* program)
{
    filter_code f = allow_list();
    sock_fprog code{static_cast<unsigned short>(f.size()), f.data()};
    // Lets a process without CAP_SYS_ADMIN install it; TSYNC puts every
    // thread of the process under it, should one have started already.
    long rc = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (rc == 0)
        rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &code);
    if (rc == 0)
        return true;
    const int error = errno;
    // No seccomp in this kernel, or a sandbox around the program that
    // refuses it: not the list's own fault (an EINVAL where the kernel has
    // seccomp may be).
    const bool refused = error == EPERM || error == EACCES;
    const bool missing = error == ENOSYS || prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0;
    // A simulated board reaches nothing of the machine's: it runs on there
    // with no limit.
    if ((missing || refused) && board_variant()[0] != '\0')
        return true;
    const char* remedy = refused ? "a sandbox around the program (a container's or a service's filter) refuses "
                                   "seccomp(2); allow it there"
                                 : "it needs a kernel built with CONFIG_SECCOMP_FILTER";
    if (rc > 0)  // TSYNC: a thread of its own that could not be put under it
        say_failure(program, "cannot limit the run to the system calls it makes: thread %ld stays out of the "
                             "filter", rc);
    else
        say_failure(program, "cannot limit the run to the system calls it makes (seccomp filter): %s; %s",
                    std::strerror(error), remedy);
    return false;
}
#else
bool confine_run(const char* program)
{
    // The list knows x86-64's system calls only.
    if (board_variant()[0] != '\0')
        return true;
    say_failure(program, "cannot limit the run to the system calls it makes: the list knows x86-64's calls "
                         "only; run an x86-64 build, on a 64-bit kernel");
    return false;
}
#endif
