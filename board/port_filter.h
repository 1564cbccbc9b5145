// The limit that the real-board programs put on their /dev/port descriptor,
// which as such reaches every port of the machine. open_board installs it;
// the tests install the same one on a stand-in descriptor.
#pragma once

#include <cstdint>

// Installs a seccomp filter (and no_new_privs) on the calling thread under
// which descriptor `fd` can only be read with pread64, one byte at a time,
// at base_port and base_port + 2. Every other read or write through it, and
// every copy of it under another number, fails with EPERM; so do the calls
// that would reach it out of the filter's sight (io_setup, io_uring_setup,
// pidfd_getfd, sendmsg and sendmmsg, which could pass it on), and every
// 32-bit or x32 system call. Other descriptors are not affected otherwise.
// Irrevocable, and inherited by threads and children started after it.
// Returns false with errno set when the kernel refuses the filter, or with
// ENOSYS on a processor other than x86-64.
bool confine_port_descriptor(int fd, std::uint16_t base_port);
