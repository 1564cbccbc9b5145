// What the guest's checks need beyond busybox, linked static like the
// programs:
//   vmhelper as UID GID CMD...   runs CMD as that user and group, no others
//   vmhelper noports CMD...      runs CMD with ioperm and iopl answering ENOSYS
//                                (a seccomp filter, kept across exec and setuid)
//   vmhelper setcap FILE         gives FILE the file capability cap_sys_rawio+ep
//   vmhelper attach PID          tries to attach to PID with ptrace: prints
//                                "attached" (exit 0) or "refused: REASON" (exit 1)
//   vmhelper lines FILE N SECS   prints the steady time (seconds) at which each
//                                of FILE's first N lines appeared; exit 1 if not
//                                all did within SECS
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "vmhelper: %s: %s\n", what, std::strerror(errno));
    return 2;
}

int run(char** argv)
{
    execv(argv[0], argv);
    return fail(argv[0]);
}

int as_user(char** argv)
{
    const auto uid = static_cast<uid_t>(std::atol(argv[0]));
    const auto gid = static_cast<gid_t>(std::atol(argv[1]));
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return fail("cannot become the user");
    return run(argv + 2);
}

int without_ports(char** argv)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // As root, so without no_new_privs: a setuid binary started under the
    // filter still gets its privileges.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
        return fail("cannot install the seccomp filter");
    return run(argv);
}

int set_rawio(const char* file)
{
    vfs_cap_data cap{};
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = 1u << CAP_SYS_RAWIO;
    if (setxattr(file, "security.capability", &cap, XATTR_CAPS_SZ_2, 0) != 0)
        return fail(file);
    return 0;
}

int attach(pid_t pid)
{
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) {
        std::printf("refused: %s\n", std::strerror(errno));
        return 1;
    }
    waitpid(pid, nullptr, __WALL);
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    std::printf("attached\n");
    return 0;
}

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long count_lines(const char* file)
{
    FILE* f = std::fopen(file, "r");
    if (f == nullptr)
        return 0;
    long n = 0;
    for (int c; (c = std::fgetc(f)) != EOF;)
        n += c == '\n';
    std::fclose(f);
    return n;
}

int line_times(const char* file, long want, double seconds)
{
    const double end = now() + seconds;
    long seen = 0;
    while (seen < want && now() < end) {
        const long n = count_lines(file);
        for (; seen < n && seen < want; ++seen)
            std::printf("%.3f\n", now());
        std::fflush(stdout);
        usleep(10000);
    }
    return seen == want ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* verb = argc > 1 ? argv[1] : "";
    if (std::strcmp(verb, "as") == 0 && argc > 4)
        return as_user(argv + 2);
    if (std::strcmp(verb, "noports") == 0 && argc > 2)
        return without_ports(argv + 2);
    if (std::strcmp(verb, "setcap") == 0 && argc == 3)
        return set_rawio(argv[2]);
    if (std::strcmp(verb, "attach") == 0 && argc == 3)
        return attach(static_cast<pid_t>(std::atol(argv[2])));
    if (std::strcmp(verb, "lines") == 0 && argc == 5)
        return line_times(argv[2], std::atol(argv[3]), std::atof(argv[4]));
    std::fprintf(stderr, "usage: vmhelper as|noports|setcap|attach|lines ...\n");
    return 2;
}
