// The real board, through x86 port input: ioperm and inb where the kernel
// offers them, otherwise /dev/port.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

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

void refuse(const char* program, std::uint16_t base, const char* reason)
{
    std::fprintf(stderr,
                 "%s: cannot read the board's ports 0x%X and 0x%X: %s; "
                 "run as root, or grant raw I/O with: setcap cap_sys_rawio+ep %s\n",
                 program, base, base + 2u, reason, program);
}

// After the ports are open nothing else needs privileges: a setuid binary
// goes back to the real user, file capabilities are cleared.
bool drop_privileges(const char* program)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (getegid() != gid && setresgid(gid, gid, gid) != 0) {
        std::fprintf(stderr, "%s: cannot drop group privileges: %s\n", program, std::strerror(errno));
        return false;
    }
    if (geteuid() != uid && setresuid(uid, uid, uid) != 0) {
        std::fprintf(stderr, "%s: cannot drop user privileges: %s\n", program, std::strerror(errno));
        return false;
    }
    if (uid != 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capset, &header, data) != 0) {
            std::fprintf(stderr, "%s: cannot clear capabilities: %s\n", program, std::strerror(errno));
            return false;
        }
    }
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
    std::snprintf(reason, sizeof reason, "ioperm: %s; /dev/port: %s", std::strerror(ioperm_error),
                  std::strerror(errno));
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
