// The real board, through x86 port input: ioperm and inb where the kernel
// offers them, otherwise /dev/port, limited to the board's two ports.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "../shared/message.h"
#include "platform.h"
#include "port_filter.h"
#include "seccomp_code.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define HAVE_PORT_IO 1
#else
#define HAVE_PORT_IO 0
#endif

namespace {

int dev_port = -1;  // open /dev/port when ioperm is not available
port_fault fault;   // the first failed read of it

// The binary's full path, so that a remedy can be pasted; else its name.
const char* binary_path(const char* program)
{
    static char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return program;
    path[n] = '\0';
    return path;
}

void refuse(const char* program, std::uint16_t base, const char* reason)
{
    std::fprintf(stderr, "%s: cannot read the board's ports 0x%X and 0x%X: %s; %sgrant raw I/O with: "
                 "setcap cap_sys_rawio+ep %s\n",
                 program, base, base + 2u, reason, getuid() != 0 ? "run as root, or " : "",
                 binary_path(program));
}

// No ioperm, and /dev/port refused. The device is root's, and a file
// capability grants no access to files: only root helps, or ioperm.
void refuse_without_ioperm(const char* program, std::uint16_t base, int ioperm_error, int dev_port_error)
{
    if (dev_port_error != EACCES && dev_port_error != EPERM) {
        std::fprintf(stderr,
                     "%s: cannot read the board's ports 0x%X and 0x%X: this kernel refuses ioperm (%s), "
                     "and /dev/port cannot be opened (%s)\n",
                     program, base, base + 2u, std::strerror(ioperm_error), std::strerror(dev_port_error));
        return;
    }
    if (getuid() == 0 || geteuid() == 0) {
        // Root refused: a container without cap_sys_rawio, or lockdown.
        std::fprintf(stderr,
                     "%s: cannot read the board's ports 0x%X and 0x%X: this kernel refuses ioperm (%s), "
                     "and /dev/port is refused to root too (%s); it needs a kernel built with "
                     "CONFIG_X86_IOPL_IOPERM, or root with cap_sys_rawio and no kernel lockdown\n",
                     program, base, base + 2u, std::strerror(ioperm_error), std::strerror(dev_port_error));
        return;
    }
    std::fprintf(stderr,
                 "%s: cannot read the board's ports 0x%X and 0x%X: this kernel refuses ioperm (%s), and "
                 "/dev/port, the other way to them, needs root (%s); run %s as root, or make it setuid "
                 "root, or use a kernel built with CONFIG_X86_IOPL_IOPERM\n",
                 program, base, base + 2u, std::strerror(ioperm_error), std::strerror(dev_port_error),
                 binary_path(program));
}

// Neither ioperm nor /dev/port: no right helps, only another kernel.
void refuse_kernel(const char* program, std::uint16_t base, int ioperm_error, int dev_port_error)
{
    std::fprintf(stderr,
                 "%s: cannot read the board's ports 0x%X and 0x%X: this kernel gives no port access "
                 "(ioperm: %s; /dev/port: %s); it needs a kernel built with CONFIG_X86_IOPL_IOPERM "
                 "(for ioperm) or CONFIG_DEVPORT (for /dev/port)\n",
                 program, base, base + 2u, std::strerror(ioperm_error), std::strerror(dev_port_error));
}

// /dev/port open but not limited to the board's ports: it is not used.
void refuse_unconfined(const char* program, std::uint16_t base, int error)
{
    if (error == ENOSYS) {
        std::fprintf(stderr,
                     "%s: cannot read the board's ports 0x%X and 0x%X: /dev/port, which this kernel offers "
                     "instead of ioperm, can be limited to them only by an x86-64 build of the program; "
                     "use that, or a kernel built with CONFIG_X86_IOPL_IOPERM\n",
                     program, base, base + 2u);
        return;
    }
    std::fprintf(stderr,
                 "%s: cannot read the board's ports 0x%X and 0x%X: /dev/port, which this kernel offers "
                 "instead of ioperm, cannot be limited to them (seccomp filter: %s); it needs a kernel "
                 "built with CONFIG_SECCOMP_FILTER, or with CONFIG_X86_IOPL_IOPERM\n",
                 program, base, base + 2u, std::strerror(error));
}

bool say_failed(const char* program, const char* what)
{
    say_failure(program, errno, "cannot %s", what);
    return false;
}

// After the ports are open nothing else needs privileges: a setuid binary
// goes back to the real user, and every capability goes, root's too, with
// the right to regain one: the bounding set where the process may change it
// (root, setuid root; a file capability cannot), and no_new_privs, under
// which nothing the process could start gains any. Without
// CAP_SYS_RAWIO neither /dev/port nor /proc/self/fd can open the ports
// again. The port access stays with the process, so its user must never be
// able to attach to it (fs.suid_dumpable set to 1 would allow that once the
// privileges are gone): the process is made non-dumpable, and it keeps its
// permitted capabilities, which also bar an attach, until that is done.
bool drop_privileges(const char* program)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return say_failed(program, "make the process non-dumpable");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return say_failed(program, "clear ambient capabilities");
    // Past the last capability PR_CAPBSET_READ fails with EINVAL.
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0)
            continue;
        if (errno == EPERM)
            break;  // no CAP_SETPCAP: no_new_privs alone bars a regain
        return say_failed(program, "clear the capability bounding set");
    }
    if (getegid() != gid && setresgid(gid, gid, gid) != 0)
        return say_failed(program, "drop group privileges");
    if (geteuid() != uid && setresuid(uid, uid, uid) != 0)
        return say_failed(program, "drop user privileges");
    // A change of user or group made the process dumpable again.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
        return say_failed(program, "make the process non-dumpable");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        return say_failed(program, "clear capabilities");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return say_failed(program, "forgo new privileges");
    return true;
}

}  // namespace

#if defined(__x86_64__)
// The programs keep the descriptor open for the life of the process, so its
// number never names another file. Besides the calls that name it, the
// filter refuses those through which it could be reached unseen or leave
// the filter: Linux AIO and io_uring take the descriptor from memory,
// pidfd_getfd copies it, sendmsg could pass it to another process, execve
// and execveat could carry it into a program without the filter (once its
// close-on-exec is cleared), and a process made dumpable again could be
// attached to or copied from by its user. A child that fork or clone makes
// inherits the filter; an open of /proc/self/fd opens /dev/port anew, which
// needs CAP_SYS_RAWIO, gone with the privileges. The programs make none of
// the refused calls.
bool confine_port_descriptor(int fd, std::uint16_t base_port)
{
    const auto port_fd = static_cast<std::uint32_t>(fd);
    filter_code f;
    f.only_x86_64(REFUSE);
    for (const long nr : {SYS_io_setup, SYS_io_uring_setup, SYS_pidfd_getfd, SYS_sendmsg, SYS_sendmmsg,
                          SYS_execve, SYS_execveat})
        f.refuse_call(nr);
    f.refuse_dumpable();
    for (const long nr : {SYS_read, SYS_readv, SYS_preadv, SYS_preadv2, SYS_write, SYS_writev, SYS_pwrite64,
                          SYS_pwritev, SYS_pwritev2, SYS_dup, SYS_dup2, SYS_dup3, SYS_splice,
                          SYS_copy_file_range})
        f.refuse_on(nr, 0, port_fd);
    f.refuse_on(SYS_sendfile, 1, port_fd);
    f.refuse_fcntl_dup(port_fd);
    f.allow_pread(port_fd, base_port, base_port + 2u);
    f.ret(ALLOW);

    sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
    // Lets a process without CAP_SYS_ADMIN install it too; the programs
    // start no other program, whose privileges it would withhold.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}
#else
bool confine_port_descriptor(int, std::uint16_t)
{
    errno = ENOSYS;  // the filter knows x86-64's system calls only
    return false;
}
#endif

bool open_board(const char* program, std::uint16_t base_port, int)
{
#if HAVE_PORT_IO
    if (ioperm(base_port, 1, 1) == 0 && ioperm(base_port + 2u, 1, 1) == 0)
        return drop_privileges(program);
    const int ioperm_error = errno;
    if (ioperm_error != ENOSYS) {
        refuse(program, base_port, std::strerror(ioperm_error));
        return false;
    }
    dev_port = open("/dev/port", O_RDONLY | O_CLOEXEC);
    if (dev_port >= 0) {
        // Limited before the privileges go: the user never holds a process
        // with the whole of /dev/port.
        if (!confine_port_descriptor(dev_port, base_port)) {
            const int error = errno;
            close(dev_port);  // the program ends now; a failed close changes nothing
            dev_port = -1;
            refuse_unconfined(program, base_port, error);
            return false;
        }
        return drop_privileges(program);
    }
    const int dev_port_error = errno;
    if (dev_port_error == ENOENT || dev_port_error == ENXIO || dev_port_error == ENODEV)
        refuse_kernel(program, base_port, ioperm_error, dev_port_error);
    else
        refuse_without_ioperm(program, base_port, ioperm_error, dev_port_error);
    return false;
#else
    std::fprintf(stderr,
                 "%s: cannot read the board's ports 0x%X and 0x%X: port input needs an x86 PC; "
                 "use the -sim build on this machine\n",
                 program, base_port, base_port + 2u);
    return false;
#endif
}

std::uint8_t read_port_byte(std::uint16_t port)
{
#if HAVE_PORT_IO
    if (dev_port < 0)
        return inb(port);
#endif
    std::uint8_t value = 0xFF;
    // A failed read would look like a busy board (status bit 0 set) for
    // hours: the caller hears of it through board_fault.
    if (const ssize_t n = pread(dev_port, &value, 1, port); n != 1) {
        if (fault.error == 0)
            fault = {port, n < 0 ? errno : EIO};
        value = 0xFF;
    }
    return value;
}

port_fault board_fault()
{
    return fault;
}

const char* board_note()
{
    return nullptr;
}

const char* board_variant()
{
    return "";
}

board_timing board_frame_timing()
{
    return {};  // the board's own business
}
