// The real-board programs' rights on a real kernel. Opens the board through
// the programs' own open_board (linked from ports_real) and limits the run
// by their own confine_run, so that the probes meet exactly what a running
// program holds.
//   portprobe STATUS DATA           with ioperm refused: open_board opens
//     /dev/port, limits it and drops the privileges; its descriptor is
//     probed (tests/board/port_probes.h);
//   portprobe --ioperm STATUS DATA  the board through ioperm.
// Then, under the run's allow-list, the calls a flaw would want (starting a
// program, tracing, a dumpable process, the ports reopened, a socket, a
// child) are refused, in a thread started afterwards too, and the board's
// registers read through the programs' read_port_byte give STATUS and DATA.
// Prints one "PASS WHAT" or "FAIL WHAT: WHY" line per probe, then "PASS all
// N probes ran"; exit 0 when all passed. Linked static, like the programs.
// Run as root or setuid root: the process must hold no capability
// afterwards, none in its bounding set either, and no_new_privs.
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "../../board/platform.h"
#include "../board/port_probes.h"

namespace {

constexpr std::uint16_t BASE = 0x164;

// The descriptor that open_board holds: the character device 1:4.
int dev_port_descriptor()
{
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 4))
            return fd;
    }
    return -1;
}

// A field of /proc/self/status, as it stands there.
std::string status_field(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string key, value;
    while (in >> key) {
        std::getline(in, value);
        if (key == field)
            return value.substr(value.find_first_not_of(" \t"));
    }
    return "(missing)";
}

// The calls that the run's allow-list refuses, each with EPERM; a fork
// that got through would end its child at once.
void probe_refused(std::vector<port_probe>* probes, const char* in)
{
    auto refused = [&](const std::string& what, long rc, int error) {
        probes->push_back({what + " is refused (EPERM)" + in,
                           rc >= 0          ? "it worked"
                           : error == EPERM ? ""
                                            : std::string("it failed with ") + std::strerror(error)});
    };
    char true_path[] = "/bin/true";
    char* const no_args[] = {true_path, nullptr};
    char* const no_env[] = {nullptr};
    long rc = execve(true_path, no_args, no_env);
    refused("execve of /bin/true", rc, errno);
    rc = prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    refused("prctl PR_SET_DUMPABLE 1", rc, errno);
    rc = prctl(PR_SET_NAME, "renamed", 0, 0, 0);
    refused("prctl PR_SET_NAME", rc, errno);
    rc = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    refused("ptrace PTRACE_TRACEME", rc, errno);
    rc = ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr);
    refused("ptrace PTRACE_ATTACH of its parent", rc, errno);
    rc = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    refused("socket", rc, errno);
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    refused("fork", child, errno);
    if (child > 0)
        waitpid(child, nullptr, 0);
    // Root without CAP_SYS_RAWIO: EPERM; a user meets root's file first.
    const int again = open("/dev/port", O_RDONLY | O_CLOEXEC);
    const int error = errno;
    probes->push_back({std::string("open of /dev/port is refused") + in,
                       again >= 0                          ? "it opened"
                       : error != EPERM && error != EACCES ? std::string("it failed with ") + std::strerror(error)
                                                           : ""});
}

}  // namespace

int main(int argc, char** argv)
{
    const bool ioperm_path = argc == 4 && std::strcmp(argv[1], "--ioperm") == 0;
    if (argc != 3 && !ioperm_path) {
        std::fprintf(stderr, "usage: portprobe [--ioperm] STATUS DATA\n");
        return 2;
    }
    const auto status = static_cast<std::uint8_t>(std::strtoul(argv[argc - 2], nullptr, 0));
    const auto data = static_cast<std::uint8_t>(std::strtoul(argv[argc - 1], nullptr, 0));
    if (!open_board("portprobe", BASE, 8))
        return 1;  // it said why
    const int fd = dev_port_descriptor();
    std::vector<port_probe> probes;
    if (ioperm_path) {
        probes.push_back({"the board opened through ioperm, no /dev/port descriptor",
                          fd < 0 ? "" : "/dev/port is open as " + std::to_string(fd)});
    } else if (fd < 0) {
        std::printf("FAIL the board opened without a /dev/port descriptor (through ioperm?)\n");
        return 1;
    } else {
        probes = probe_port_descriptor(fd, BASE, status, data, true);
    }
    // No right left to open the ports anew, and none to regain.
    for (const char* field : {"CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"}) {
        const std::string want = std::strcmp(field, "NoNewPrivs:") == 0 ? "1" : "0000000000000000";
        const std::string got = status_field(field);
        probes.push_back({std::string("/proc/self/status ") + field + " " + want, got == want ? "" : "it says " + got});
    }
    if (fd >= 0) {
        const std::string self_fd = "/proc/self/fd/" + std::to_string(fd);
        const int again = open(self_fd.c_str(), O_RDONLY | O_CLOEXEC);
        const int error = errno;
        // EPERM for root (no CAP_SYS_RAWIO), EACCES for a user (root's file).
        probes.push_back({"open of " + self_fd + " is refused",
                          again >= 0                          ? "it opened"
                          : error != EPERM && error != EACCES ? std::string("it failed with ") + std::strerror(error)
                                                              : ""});
    }

    const int before = std::atoi(status_field("Seccomp_filters:").c_str());
    if (!confine_run("portprobe"))
        return 1;  // it said why
    const std::string filters = std::to_string(before + 1);
    probes.push_back({"/proc/self/status Seccomp: 2, Seccomp_filters: " + filters,
                      status_field("Seccomp:") == "2" && status_field("Seccomp_filters:") == filters
                          ? ""
                          : "it says " + status_field("Seccomp:") + ", " + status_field("Seccomp_filters:")});
    probe_refused(&probes, "");
    // A thread started under the list, as the flushing thread is.
    std::vector<port_probe> in_thread;
    std::thread([&] { probe_refused(&in_thread, ", in a thread started afterwards"); }).join();
    probes.insert(probes.end(), in_thread.begin(), in_thread.end());
    for (const std::uint16_t port : {BASE, static_cast<std::uint16_t>(BASE + 2u)}) {
        const std::uint8_t want = port == BASE ? status : data;
        const std::uint8_t got = read_port_byte(port);
        char what[64], fault[32] = "";
        std::snprintf(what, sizeof what, "read_port_byte(0x%X) gives 0x%02X", port, want);
        if (got != want)
            std::snprintf(fault, sizeof fault, "it gave 0x%02X", got);
        probes.push_back({what, fault});
    }
    int failed = 0;
    for (const auto& p : probes) {
        if (p.fault.empty()) {
            std::printf("PASS %s\n", p.what.c_str());
        } else {
            std::printf("FAIL %s: %s\n", p.what.c_str(), p.fault.c_str());
            ++failed;
        }
    }
    std::printf("PASS all %zu probes ran\n", probes.size());
    return failed == 0 ? 0 : 1;
}
