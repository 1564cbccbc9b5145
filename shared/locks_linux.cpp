/*
 * Matches a file to its flock by text: lock_line_holds prints the device and inode the way
 * /proc/locks does and compares strings. The device must come from lock_device first, which finds
 * the file's mount id with statx and looks it up in mountinfo; find_flock_holder then scans the
 * lock table up to the first match.
 */
#include "locks_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool lock_line_holds(const char* line, dev_t dev, ino_t ino, bool exclusive_only, long* pid)
{
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10960941 0 EOF"
    char kind[16], access[16], file[64];
    long holder = 0;
    // A waiter's line has "->" as an extra second word, so %ld meets "WRITE", the count stops at 2
    // and the line is refused.
    if (std::sscanf(line, "%*s %15s %*s %15s %ld %63s", kind, access, &holder, file) != 4)
        return false;
    if (std::strcmp(kind, "FLOCK") != 0 || (exclusive_only && std::strcmp(access, "WRITE") != 0))
        return false;
    char want[64];
    // Device numbers in hex, inode in decimal: major 254, minor 0 gives "fe:00:10960941".
    std::snprintf(want, sizeof want, "%02x:%02x:%lu", major(dev), minor(dev),
                  static_cast<unsigned long>(ino));
    if (std::strcmp(file, want) != 0)
        return false;
    *pid = holder > 0 ? holder : 0;
    return true;
}

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

dev_t lock_device(int fd, dev_t st_dev)
{
    struct statx sx {};
    // statx can succeed without filling in the mount id; only stx_mask tells.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
        return st_dev;
    std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return st_dev;
    dev_t dev = st_dev;
    char line[4096];
    bool line_start = true;  // a line longer than the buffer is read in parts
    while (std::fgets(line, sizeof line, mounts) != nullptr) {
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
        unsigned long long id = 0;
        unsigned dev_major = 0, dev_minor = 0;
        if (line_start && std::sscanf(line, "%llu %*u %u:%u", &id, &dev_major, &dev_minor) == 3 &&
            id == sx.stx_mnt_id) {
            dev = makedev(dev_major, dev_minor);
            break;
        }
        // Without a newline, the next read continues this line, and its numbers must not pass for
        // a mount id.
        line_start = std::strchr(line, '\n') != nullptr;
    }
    std::fclose(mounts);
    return dev;
}

bool find_flock_holder(dev_t dev, ino_t ino, bool exclusive_only, bool* held, long* pid)
{
    *held = false;
    *pid = 0;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return false;
    char line[256];
    while (!*held && std::fgets(line, sizeof line, locks) != nullptr)
        *held = lock_line_holds(line, dev, ino, exclusive_only, pid);
    const bool failed = std::ferror(locks) != 0;
    // fclose may change errno, which the caller needs after a failed read.
    const int error = errno;
    std::fclose(locks);
    errno = error;
    return !failed;
}
