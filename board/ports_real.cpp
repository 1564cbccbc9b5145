// The real board, through x86 port input: ioperm and inb where the kernel
// offers them, otherwise /dev/port.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define HAVE_PORT_IO 1
#else
#define HAVE_PORT_IO 0
#endif

namespace {

int dev_port = -1;  // open /dev/port when ioperm is not available

// The remedy names the binary by its full path, so that it can be pasted.
void refuse(const char* program, std::uint16_t base, const char* reason)
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    const char* binary = n > 0 ? path : program;
    std::fprintf(stderr, "%s: cannot read the board's ports 0x%X and 0x%X: %s; %sgrant raw I/O with: "
                 "setcap cap_sys_rawio+ep %s\n",
                 program, base, base + 2u, reason, getuid() != 0 ? "run as root, or " : "", binary);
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

bool say_failed(const char* program, const char* what)
{
    std::fprintf(stderr, "%s: cannot %s: %s\n", program, what, std::strerror(errno));
    return false;
}

// After the ports are open nothing else needs privileges: a setuid binary
// goes back to the real user, file capabilities are cleared. The port
// access stays with the process, so its user must never be able to attach
// to it (fs.suid_dumpable set to 1 would allow that once the privileges are
// gone): the process is made non-dumpable, and it keeps its permitted
// capabilities, which also bar an attach, until that is done.
bool drop_privileges(const char* program)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0)
        return true;  // root had nothing to drop
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return say_failed(program, "make the process non-dumpable");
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
    return true;
}

}  // namespace

bool open_board(const char* program, std::uint16_t base_port, int)
{
#if HAVE_PORT_IO
    char reason[160];
    if (ioperm(base_port, 1, 1) == 0 && ioperm(base_port + 2u, 1, 1) == 0)
        return drop_privileges(program);
    const int ioperm_error = errno;
    if (ioperm_error != ENOSYS) {
        refuse(program, base_port, std::strerror(ioperm_error));
        return false;
    }
    dev_port = open("/dev/port", O_RDONLY | O_CLOEXEC);
    if (dev_port >= 0)
        return drop_privileges(program);
    const int dev_port_error = errno;
    if (dev_port_error == ENOENT || dev_port_error == ENXIO || dev_port_error == ENODEV) {
        refuse_kernel(program, base_port, ioperm_error, dev_port_error);
        return false;
    }
    std::snprintf(reason, sizeof reason, "ioperm: %s; /dev/port: %s", std::strerror(ioperm_error),
                  std::strerror(dev_port_error));
    refuse(program, base_port, reason);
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
    // A failed read looks like a busy board: status bit 0 set.
    if (pread(dev_port, &value, 1, port) != 1)
        value = 0xFF;
    return value;
}

const char* board_note()
{
    return nullptr;
}
