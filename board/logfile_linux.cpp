// The log file on Linux: one logger per file, held by an exclusive lock for
// the whole run, every record written whole or not at all, and forced to the
// disk at least once a second.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "linux_internal.h"
#include "safe_text.h"
#include "write_all.h"
#include "locks_linux.h"

namespace {

// A user's name where there is one, else the number.
void user_name(uid_t uid, char* out, std::size_t size)
{
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        std::snprintf(out, size, "%s", found->pw_name);
    else
        std::snprintf(out, size, "%lu", static_cast<unsigned long>(uid));
}

// The process that holds the flock on the file behind fd, shared or
// exclusive: either keeps a logger out.
void find_holder(int fd, log_stream* s)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return;
    bool held = false;
    long pid = 0;
    if (!find_flock_holder(lock_device(fd, st.st_dev), st.st_ino, false, &held, &pid))
        return;
    s->holder_pid = pid;
    if (s->holder_pid == 0)
        return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", s->holder_pid);
    FILE* comm = std::fopen(path, "re");
    if (comm == nullptr)
        return;
    if (std::fgets(s->holder_name, sizeof s->holder_name, comm) != nullptr)
        s->holder_name[std::strcspn(s->holder_name, "\n")] = '\0';
    std::fclose(comm);
    // Its user: the owner of its /proc entry, by name where there is one.
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/%ld", s->holder_pid);
    struct stat pst {};
    if (stat(proc, &pst) != 0)
        return;
    user_name(pst.st_uid, s->holder_user, sizeof s->holder_user);
}

// Why the link `name`, described by `link`, may not be followed: the way
// the kernel's protected_symlinks judges links in sticky directories,
// applied in every directory, as a shared rig directory is seldom sticky.
// A link is followed when it is the caller's own, or, but not for root,
// when it is the directory owner's and nobody else can write there.
open_refusal may_follow(const char* name, const struct stat& link)
{
    const uid_t me = geteuid();
    if (link.st_uid == me)
        return open_refusal::none;
    if (me == 0)
        return open_refusal::link_as_root;
    const char* slash = std::strrchr(name, '/');
    const std::string dir = slash == nullptr ? "." : std::string(name, slash == name ? 1 : slash - name);
    struct stat d {};
    if (stat(dir.c_str(), &d) != 0 || (d.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return open_refusal::link_shared_dir;
    return link.st_uid == d.st_uid ? open_refusal::none : open_refusal::link_not_dir_owner;
}

constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens the log, following a link only where may_follow allows it, and
// only the link that was judged.
int open_log(const char* name, log_stream* s)
{
    const int fd = open(name, OPEN_FLAGS | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != ELOOP)
        return fd;
    struct stat link {};
    if (lstat(name, &link) != 0)
        return -1;
    if (!S_ISLNK(link.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    s->refused = may_follow(name, link);
    if (s->refused != open_refusal::none) {
        user_name(link.st_uid, s->other_user, sizeof s->other_user);
        const ssize_t n = readlink(name, s->link_target, sizeof s->link_target - 1);
        s->link_target[n > 0 ? n : 0] = '\0';
        errno = EPERM;
        return -1;
    }
    const int followed = open(name, OPEN_FLAGS, 0666);
    if (followed < 0)
        return -1;
    struct stat again {};
    if (lstat(name, &again) != 0 || again.st_dev != link.st_dev || again.st_ino != link.st_ino) {
        close(followed);
        errno = EAGAIN;  // replaced while it was opened: not the link judged
        return -1;
    }
    return followed;
}

constexpr std::int64_t REMOVAL_CHECK_NS = 250000000;

bool unlinked(int fd)
{
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

// True when the log or its index has no name left; which one in
// index_failed.
bool removed(log_stream* s)
{
    static std::int64_t next_check_ns = 0;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // vDSO, a few nanoseconds
    const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (now < next_check_ns)
        return false;
    next_check_ns = now + REMOVAL_CHECK_NS;
    s->index_failed = !unlinked(s->fd) && unlinked(s->index_fd);
    return unlinked(s->fd) || s->index_failed;
}

// Records are forced to the disk by a thread of their own, once a second:
// an fdatasync takes tens of milliseconds, seconds on a slow or busy disk,
// and the board does not wait for it. The loop's only file work stays the
// record's write; it hears of a failed flush at its next record. (Write-back
// started with sync_file_range alone would not carry the file's new size to
// the disk, and so would not keep the records through a power cut.)
constexpr auto FLUSH_PERIOD = std::chrono::seconds(1);

struct flusher {
    pthread_t thread{};
    bool running = false;
    int fd = -1;        // the log
    int index_fd = -1;  // and its index, or -1
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;                       // under lock
    std::atomic<std::int64_t> appended{0};   // records written, by the loop
    std::atomic<std::int64_t> on_disk{0};    // of those, known to be on the disk
    std::atomic<int> error{0};               // the flush's errno once one failed
    std::atomic<bool> error_on_index{false}; // ... and whether the index's
};
flusher flush;
// The log and its index for the signal handlers' last flush; -1 when none
// is open.
volatile sig_atomic_t flush_fd = -1;
volatile sig_atomic_t flush_index_fd = -1;
char log_name[256];    // the open log's name, for a signal handler's message
char index_name[256];  // and its index's

// The index's first line, to start it anew, and whether the index is a
// regular file, which can be emptied and cut.
char index_header_text[256];
std::size_t index_header_length = 0;
bool index_regular = false;

// The index's entries after its header, while they fit: an index emptied
// under the run (logrotate's copytruncate of test.dat*, which empties
// test.dat first and its index a moment later) gets them back, so that it
// goes on matching the records its log still holds.
struct index_tail {
    char text[16384];
    std::size_t length = 0;
    bool whole = true;  // every entry since the header is in text
};
index_tail tail;

// A record and its entry are being written; the signal that came meanwhile
// to end the run, held off until both are (log_hold_off).
volatile sig_atomic_t pair_in_progress = 0;
volatile sig_atomic_t held_signal = 0;

// fdatasync, where a file system without flushes (EINVAL) counts as done.
bool sync_data(int fd)
{
    return fd < 0 || fdatasync(fd) == 0 || errno == EINVAL;
}

// Writes the index's new bytes to the disk and waits for them, without a
// flush of its own (see force_to_disk).
bool write_back(int fd)
{
    return fd < 0 ||
           sync_file_range(fd, 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0 ||
           errno == EINVAL || errno == ESPIPE;
}

// True when the records so far are on the disk, and their entries with
// them; else errno is set, and error_on_index where the index failed.
// While the loop goes on writing, only test.dat gets a flush of its own,
// which writes its bytes and then commits the file system's journal: on
// ext4 a second flush, the index's, would commit test.dat's size for the
// records written since its bytes went out, and a power cut could then
// leave NUL bytes in their place. So the index's bytes go out first, and
// test.dat's flush commits its size with them (ext4 and XFS commit every
// file's); at the end of the run, the loop stopped, the index gets its own.
bool force_to_disk(bool at_end)
{
    const std::int64_t upto = flush.appended.load(std::memory_order_acquire);
    if (upto == flush.on_disk.load(std::memory_order_relaxed) && !at_end)
        return true;
    if (!write_back(flush.index_fd)) {
        flush.error_on_index.store(true, std::memory_order_release);
        return false;
    }
    if (!sync_data(flush.fd))
        return false;
    if (at_end && !sync_data(flush.index_fd)) {
        flush.error_on_index.store(true, std::memory_order_release);
        return false;
    }
    flush.on_disk.store(upto, std::memory_order_release);
    return true;
}

void* flush_loop(void*)
{
    std::unique_lock<std::mutex> held(flush.lock);
    // On a steady beat, not a second after each flush: a slow flush must
    // not stretch what a power cut can cost.
    auto next = std::chrono::steady_clock::now() + FLUSH_PERIOD;
    while (!flush.wake.wait_until(held, next, [] { return flush.stop; })) {
        held.unlock();
        const bool ok = force_to_disk(false);
        const int error = errno;
        held.lock();
        if (!ok) {
            flush.error.store(error, std::memory_order_release);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        next += FLUSH_PERIOD;
        if (next < now)
            next = now + FLUSH_PERIOD;  // a flush that took more than the beat
    }
    return nullptr;
}

// Starts the flushing thread for fd and index_fd, with every signal blocked
// so that the handlers run on the main path alone. False with errno set
// when it cannot.
bool start_flushing(int fd, int index_fd)
{
    flush.stop = false;
    flush.fd = fd;
    flush.index_fd = index_fd;
    flush.appended.store(0);
    flush.on_disk.store(0);
    flush.error.store(0);
    flush.error_on_index.store(false);
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) {
        errno = e;
        return false;
    }
    pthread_attr_setstacksize(&attr, 256 * 1024);  // it only waits and syncs
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const int e = pthread_create(&flush.thread, &attr, flush_loop, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        errno = e;
        return false;
    }
    flush.running = true;
    flush_fd = fd;
    flush_index_fd = index_fd;
    return true;
}

// Ends the thread and forces what it has not flushed; false with errno set
// when a flush failed, now or before.
bool stop_flushing()
{
    if (!flush.running)
        return true;
    flush_fd = -1;
    flush_index_fd = -1;
    {
        std::lock_guard<std::mutex> held(flush.lock);
        flush.stop = true;
    }
    flush.wake.notify_one();
    pthread_join(flush.thread, nullptr);
    flush.running = false;
    if (const int e = flush.error.load(std::memory_order_acquire); e != 0) {
        errno = e;
        return false;
    }
    return force_to_disk(true);
}

bool fail(log_stream* s, int fd, int error, int index_fd = -1)
{
    if (fd >= 0)
        close(fd);
    if (index_fd >= 0)
        close(index_fd);
    s->fd = -1;
    s->index_fd = -1;
    errno = error;
    return false;
}

// Root empties no other user's file: a file someone may have set there for
// it, by a link of root's own or a hard link.
bool another_users_as_root(const struct stat& st, log_stream* s)
{
    if (geteuid() != 0 || !S_ISREG(st.st_mode) || st.st_uid == 0)
        return false;
    s->refused = open_refusal::file_as_root;
    user_name(st.st_uid, s->other_user, sizeof s->other_user);
    return true;
}

// Opens the index beside a log whose lock is held, by the log's own rules,
// and says whether it is a regular file; -1 with errno set (and s->refused)
// when it may not or cannot be.
int open_index(const char* name, log_stream* s, bool* regular)
{
    const int fd = open_log(name, s);
    if (fd < 0)
        return -1;
    struct stat st {};
    *regular = false;
    if (fstat(fd, &st) != 0 || another_users_as_root(st, s)) {
        const int error = s->refused != open_refusal::none ? EPERM : errno;
        close(fd);
        errno = error;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    *regular = S_ISREG(st.st_mode);
    return fd;
}

}  // namespace

bool log_open(log_stream* s, const char* name, const char* index, const char* index_header)
{
    // Past a file size limit a write must fail and be reported, not kill us.
    signal(SIGXFSZ, SIG_IGN);
    s->holder_pid = 0;
    s->holder_name[0] = '\0';
    s->holder_user[0] = '\0';
    // Not emptied yet: that waits for the lock. O_NONBLOCK so that a named
    // pipe without a reader fails at once (ENXIO) instead of hanging here.
    // O_APPEND: a record always lands at the end, also when someone empties
    // the file under us (": > test.dat", logrotate's copytruncate), rather
    // than at the old offset after a hole of NUL bytes.
    s->refused = open_refusal::none;
    s->other_user[0] = '\0';
    s->link_target[0] = '\0';
    s->index_failed = false;
    s->index_fd = -1;
    const int fd = open_log(name, s);
    if (fd < 0)
        return fail(s, -1, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail(s, fd, errno);
    if (another_users_as_root(st, s))
        return fail(s, fd, EPERM);
    // A device (test.dat a link to /dev/null, say) is shared by everyone and
    // never emptied: one logger's lock on it would shut out every other.
    const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    while (!device) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            find_holder(fd, s);
            return fail(s, fd, EWOULDBLOCK);
        }
        break;  // a file system without locks: log all the same
    }
    // The index lives and dies with a regular log: opened under the log's
    // lock, so that a second logger, refused the lock, touches neither.
    int index_fd = -1;
    index_regular = false;
    if (S_ISREG(st.st_mode) && index != nullptr) {
        index_fd = open_index(index, s, &index_regular);
        if (index_fd < 0) {
            s->index_failed = true;
            return fail(s, fd, errno);
        }
    }
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        return fail(s, fd, errno, index_fd);
    if (index_fd >= 0) {
        const std::size_t n = index_header != nullptr ? std::strlen(index_header) : 0;
        if ((index_regular && ftruncate(index_fd, 0) != 0) || !write_all(index_fd, index_header, n)) {
            s->index_failed = true;
            return fail(s, fd, errno, index_fd);
        }
    }
    // From here on a reader that is slow holds the records back; none is lost.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(s, fd, errno, index_fd);
    // Only a regular file has a disk to reach.
    if (S_ISREG(st.st_mode) && !start_flushing(fd, index_fd))
        return fail(s, fd, errno, index_fd);
    s->fd = fd;
    s->index_fd = index_fd;
    std::snprintf(log_name, sizeof log_name, "%s", name);
    std::snprintf(index_name, sizeof index_name, "%s", index != nullptr ? index : "");
    std::snprintf(index_header_text, sizeof index_header_text, "%s",
                  index_header != nullptr ? index_header : "");
    index_header_length = std::strlen(index_header_text);
    tail.length = 0;
    tail.whole = true;
    s->regular = S_ISREG(st.st_mode);
    s->flush_failed = false;
    s->records_on_disk = 0;
    s->opened_steady_ms = clock_now().steady_ms;
    return true;
}

void log_flush_at_exit(const char* program)
{
    const int fd = flush_fd;
    if (fd < 0)
        return;
    const char* failed = log_name;
    if (sync_data(fd)) {
        if (sync_data(flush_index_fd))
            return;
        failed = index_name;
    }
    // The same words as at the end of any other run whose flush failed.
    const char* reason = strerrordesc_np(errno);
    char text[512];
    safe_text m(text, sizeof text);
    m.add(program);
    m.add(": cannot save ");
    m.add(failed);
    m.add(" on the disk: ");
    m.add(reason != nullptr ? reason : "unknown error");
    m.add("; records from ");
    m.add(flush.on_disk.load(std::memory_order_acquire) + 1);
    m.add(" on may be lost, those before it are kept\n");
    write_all(STDERR_FILENO, m.out, m.length);  // nowhere to say it failed
}

namespace {

// Cuts the `length` bytes just appended to fd off its end again, where the
// file still ends with them (nobody emptied it meanwhile, and it is no
// device). Appending, the offset is the end of what was written. Best
// effort: the run is ending on a failure.
void cut_back(int fd, std::size_t length)
{
    const off_t at = lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (at >= static_cast<off_t>(length) && fstat(fd, &st) == 0 && st.st_size == at) {
        const int cut = ftruncate(fd, at - static_cast<off_t>(length));
        (void)cut;
    }
}

// Appends one whole line to fd; on failure cuts back what it wrote of it
// and returns false with errno set.
bool append_whole(int fd, const char* text, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t w = write(fd, text + done, length - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int error = w < 0 ? errno : ENOSPC;
            if (done > 0)
                cut_back(fd, done);  // no partial record left behind
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// Empties the index and writes its header again, then the entries it is
// to hold after the header.
bool start_index_anew(int fd, const char* tail_text, std::size_t tail_length)
{
    return ftruncate(fd, 0) == 0 && append_whole(fd, index_header_text, index_header_length) &&
           append_whole(fd, tail_text, tail_length);
}

void keep_in_tail(const char* entry, std::size_t length)
{
    if (tail.whole && tail.length + length <= sizeof tail.text) {
        std::memcpy(tail.text + tail.length, entry, length);
        tail.length += length;
    } else {
        tail.whole = false;
    }
}

// A record and then its entry, so that the two files hold the same
// records: an entry never stands for a record that is not there, and a
// record whose entry cannot be written is cut off again. After an O_APPEND
// write the descriptor's offset is where that write ended: a file whose
// offset is the length of what was just written held nothing before it.
bool append_pair(log_stream* s, const char* text, std::size_t length, const char* entry,
                 std::size_t entry_length)
{
    if (!append_whole(s->fd, text, length))
        return false;
    // test.dat emptied under the run (": > test.dat", copytruncate): its
    // index starts anew with this record. Not at the run's first record,
    // whose log log_open emptied; an offset that cannot be read tells
    // nothing, and logging goes on.
    bool ok = true;
    if (index_regular && flush.appended.load(std::memory_order_relaxed) > 0 &&
        lseek(s->fd, 0, SEEK_CUR) == static_cast<off_t>(length)) {
        ok = start_index_anew(s->index_fd, nullptr, 0);
        tail.length = 0;
        tail.whole = true;
    }
    ok = ok && append_whole(s->index_fd, entry, entry_length);
    if (ok)
        keep_in_tail(entry, entry_length);
    // The index emptied under the run: its header goes back in front, with
    // the entries of the records since, where they all fit; else this one's.
    if (ok && index_regular && lseek(s->index_fd, 0, SEEK_CUR) == static_cast<off_t>(entry_length)) {
        if (!tail.whole) {
            tail.length = 0;
            tail.whole = true;
            keep_in_tail(entry, entry_length);
        }
        ok = start_index_anew(s->index_fd, tail.text, tail.length);
    }
    if (!ok) {
        const int error = errno;
        s->index_failed = true;
        cut_back(s->fd, length);
        errno = error;
    }
    return ok;
}

}  // namespace

bool log_append(log_stream* s, const char* text, std::size_t length, const char* entry,
                std::size_t entry_length)
{
    // A removed file takes records that nobody can ever read: say so rather
    // than log on into nothing. A renamed one is still the log. Looked at a
    // few times a second, not for every record of a fast board.
    if (s->regular && removed(s)) {
        errno = ENOENT;
        return false;
    }
    if (const int e = flush.error.load(std::memory_order_acquire); e != 0) {
        s->flush_failed = true;
        s->index_failed = flush.error_on_index.load(std::memory_order_acquire);
        s->records_on_disk = flush.on_disk.load(std::memory_order_acquire);
        errno = e;
        return false;
    }
    s->index_failed = false;
    const bool paired = s->index_fd >= 0 && entry_length > 0;
    // A signal that ends the run waits for the pair: a run ended so leaves
    // no record without its entry. Only the pair: a named pipe's reader
    // that stops reading must not keep a signal from ending the run.
    pair_in_progress = paired ? 1 : 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const bool ok =
        paired ? append_pair(s, text, length, entry, entry_length) : append_whole(s->fd, text, length);
    if (ok)
        flush.appended.fetch_add(1, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pair_in_progress = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (const int sig = held_signal; sig != 0)
        die_of_signal(sig);
    return ok;
}

bool log_hold_off(int sig)
{
    if (pair_in_progress == 0)
        return false;
    if (held_signal == 0)
        held_signal = sig;
    return true;
}

bool log_close(log_stream* s)
{
    const int fd = s->fd;
    const int index_fd = s->index_fd;
    s->fd = -1;
    s->index_fd = -1;
    if (!stop_flushing()) {
        const int error = errno;
        s->flush_failed = true;
        s->index_failed = flush.error_on_index.load(std::memory_order_acquire);
        s->records_on_disk = flush.on_disk.load(std::memory_order_acquire);
        close(fd);
        if (index_fd >= 0)
            close(index_fd);
        errno = error;
        return false;
    }
    s->index_failed = false;
    if (close(fd) != 0)
        return false;
    if (index_fd >= 0 && close(index_fd) != 0) {
        s->index_failed = true;
        return false;
    }
    return true;
}
