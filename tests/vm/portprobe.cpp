// The real-board programs' limit on /dev/port, on a real kernel. Opens the
// board through the programs' own open_board (linked from ports_real), so
// that with ioperm refused it opens /dev/port, limits it and drops the
// privileges exactly as they do; then probes that descriptor
// (tests/board/port_probes.h) and reads the registers through the
// programs' read_port_byte. Linked static, like the programs.
//   portprobe STATUS DATA   the bytes that the board's two registers give
// Prints one "PASS WHAT" or "FAIL WHAT: WHY" line per probe, then
// "PASS all N probes ran"; exit 0 when all passed. Run as root or setuid
// root: the process must hold no capability afterwards, none in its
// bounding set either, and no_new_privs.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: portprobe STATUS DATA\n");
        return 2;
    }
    const auto status = static_cast<std::uint8_t>(std::strtoul(argv[1], nullptr, 0));
    const auto data = static_cast<std::uint8_t>(std::strtoul(argv[2], nullptr, 0));
    if (!open_board("portprobe", BASE, 8))
        return 1;  // it said why
    const int fd = dev_port_descriptor();
    if (fd < 0) {
        std::printf("FAIL the board opened without a /dev/port descriptor (through ioperm?)\n");
        return 1;
    }
    auto probes = probe_port_descriptor(fd, BASE, status, data, true);
    // No right left to open the ports anew, and none to regain.
    for (const char* field : {"CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"}) {
        const std::string want = std::strcmp(field, "NoNewPrivs:") == 0 ? "1" : "0000000000000000";
        const std::string got = status_field(field);
        probes.push_back({std::string("/proc/self/status ") + field + " " + want,
                          got == want ? "" : "it says " + got});
    }
    const std::string self_fd = "/proc/self/fd/" + std::to_string(fd);
    for (const std::string& path : {std::string("/dev/port"), self_fd}) {
        const int again = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const int error = errno;
        // EPERM for root (no CAP_SYS_RAWIO), EACCES for a user (root's file).
        probes.push_back({"open of " + path + " is refused",
                          again >= 0 ? "it opened"
                          : error != EPERM && error != EACCES
                              ? std::string("it failed with ") + std::strerror(error)
                              : ""});
    }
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
