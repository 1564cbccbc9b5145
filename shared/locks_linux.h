// Who holds a file's flock, from /proc/locks: for a logger that finds its
// test.dat taken, and for testdat follow, which must know whether the run
// it follows goes on. Read, never tried with a lock of our own: a logger
// that starts takes its lock without waiting and gives up when it cannot
// have it, so even a moment's lock of ours could turn it away.
#pragma once

#include <sys/types.h>

// Whether one line of /proc/locks is a flock on the file dev:ino (only an
// exclusive one, a logger's, when `exclusive_only`), and then in *pid the
// process that holds it (0 when the line does not say, as for a process
// outside our pid namespace); the waiters' lines ("->") are not.
bool lock_line_holds(const char* line, dev_t dev, ino_t ino, bool exclusive_only, long* pid);

// The device that /proc/locks names the file behind fd by: its file
// system's own, as /proc/self/mountinfo gives it for the file's mount.
// stat's st_dev is another on btrfs (a subvolume's number). st_dev where
// that cannot be had.
dev_t lock_device(int fd, dev_t st_dev);

// Looks the file dev:ino (dev from lock_device) up in /proc/locks: *held,
// and *pid as lock_line_holds gives it. False with errno set when
// /proc/locks cannot be read.
bool find_flock_holder(dev_t dev, ino_t ino, bool exclusive_only, bool* held, long* pid);
