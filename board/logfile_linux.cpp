// The log file on Linux: one logger per directory, held by an exclusive lock
// for the whole run, the last run kept, every record written whole or not at
// all, and forced to the disk at least once a second.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "linux_internal.h"
#include "../shared/message.h"
#include "safe_text.h"
#include "../shared/write_all.h"
#include "../shared/locks_linux.h"
#include "../shared/owned_fd.h"

void (*open_step_hook)(open_step) = nullptr;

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

// Whether a process holds a flock on the file behind fd, shared or
// exclusive: either keeps a logger out. Which process, where it can be
// seen (one in another PID namespace shows as none).
bool find_holder(int fd, log_stream* s)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    bool held = false;
    long pid = 0;
    if (!find_flock_holder(lock_device(fd, st.st_dev), st.st_ino, false, &held, &pid) || !held)
        return false;
    s->holder_pid = pid;
    if (s->holder_pid == 0)
        return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", s->holder_pid);
    FILE* comm = std::fopen(path, "re");
    if (comm == nullptr)
        return true;
    if (std::fgets(s->holder_name, sizeof s->holder_name, comm) != nullptr)
        s->holder_name[std::strcspn(s->holder_name, "\n")] = '\0';
    std::fclose(comm);
    // Its user: the owner of its /proc entry, by name where there is one.
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/%ld", s->holder_pid);
    struct stat pst {};
    if (stat(proc, &pst) != 0)
        return true;
    user_name(pst.st_uid, s->holder_user, sizeof s->holder_user);
    return true;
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
char index_header_text[LOG_INDEX_HEADER_MAX + 1];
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

// The last entry written, for the index's last line, and whether the run
// failed since (no last line then); and how the line is made.
char last_entry[128];
volatile sig_atomic_t last_entry_length = 0;
volatile sig_atomic_t run_failed = 0;
std::size_t (*index_end_maker)(char*, std::size_t, const char*, std::size_t) = nullptr;

// Writes the index's last line; false with errno set where it fails.
// Async-signal-safe.
bool write_index_end(int index_fd)
{
    if (index_fd < 0 || index_end_maker == nullptr || run_failed)
        return true;
    char line[96];
    const std::size_t n = index_end_maker(line, sizeof line, last_entry, static_cast<std::size_t>(last_entry_length));
    return n == 0 || write_all(index_fd, line, n);
}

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

// --- Opening a run's files ----------------------------------------------------
//
// The rule, in one place. A start never destroys a run, and never writes
// into a file that someone else may have set there for it:
// - Every logger first takes an exclusive flock on the run's directory and
//   holds it for the run. The directory, not test.dat: keeping renames
//   test.dat, and a lock on it would go away with the kept file; nor a lock
//   file, which would be one more name that others could plant a link as,
//   and one more file to leave behind. A second logger that finds the lock
//   held touches nothing.
// - A regular test.dat that holds records is kept, not emptied: renamed, its
//   index first and then itself, to test-YYYYMMDDTHHMMSSZ.dat(.times) after
//   its last change in UTC; the new run's files are then made with O_EXCL,
//   so the run writes only into files it made. A power cut at any point
//   leaves the last run whole under one of its two names, and the next start
//   carries on (a kept index already in place is the same run's).
// - Any other test.dat (none, an empty one, a device, a named pipe, a link)
//   is reached component by component with O_PATH|O_NOFOLLOW descriptors:
//   each link met is read once, through the descriptor that was judged, and
//   judged in the directory that holds it (may_follow), so nothing swapped
//   in after a judgement is followed; the file itself is opened with
//   O_NOFOLLOW from the directory reached. Then it must be no regular file
//   with another name (a hard link), no named pipe or socket of another
//   user, and, run as root, no regular file of another user where one would
//   be written into. A log reached through a link that holds records is
//   not kept (its name is the user's choice) and not emptied: refused.
// - --keep-runs 0 empties a regular log instead, by the same checks.
// - The index is always a regular file, made or emptied by the same rules.

// Why a link, described by `link` and found in the directory described by
// `dir`, may not be followed: the way the kernel's protected_symlinks
// judges links in sticky directories, applied in every directory, as a
// shared rig directory is seldom sticky. A link is followed when it is the
// caller's own, or, but not for root, when it is the directory owner's and
// nobody else can write there (a system account's, like /data -> /srv/data
// made by root).
open_refusal may_follow(const struct stat& link, const struct stat& dir)
{
    const uid_t me = geteuid();
    if (link.st_uid == me)
        return open_refusal::none;
    if (me == 0)
        return open_refusal::link_as_root;
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return open_refusal::link_shared_dir;
    return link.st_uid == dir.st_uid ? open_refusal::none : open_refusal::link_not_dir_owner;
}

constexpr int MAX_LINKS = 40;  // as the kernel's path walk
constexpr const char* TIMES = ".times";  // a kept run's index: its name and this
constexpr int OPEN_FLAGS = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;

void step(open_step at)
{
    if (open_step_hook != nullptr)
        open_step_hook(at);
}

// Where a name leads: the directory that holds the file it names (an
// O_PATH descriptor), the file's name there, and whether it exists; `via`
// tells whether a link was followed on the way.
struct place {
    owned_fd dir;
    std::string name;
    bool exists = false;
    bool via = false;
};

void push_components(std::vector<std::string>* todo, const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    for (auto p = parts.rbegin(); p != parts.rend(); ++p)
        todo->push_back(*p);
}

// `text` into out, cut to its size.
void copy_cut(char* out, std::size_t size, const char* text)
{
    const std::size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

std::string joined(const std::string& dir, const std::string& name)
{
    return dir == "." ? name : dir == "/" ? "/" + name : dir + "/" + name;
}

// Walks `name` from the directory `start`, judging every link met; false
// with errno set (EPERM with s->refused where a link may not be followed).
bool walk(int start, const char* start_text, const char* name, file_refusal* s, place* out)
{
    owned_fd cur(fcntl(start, F_DUPFD_CLOEXEC, 0));
    if (cur.fd < 0)
        return false;
    std::string text = start_text;
    std::vector<std::string> todo;
    push_components(&todo, name);
    int links = 0;
    out->via = false;
    while (!todo.empty()) {
        const std::string c = todo.back();
        todo.pop_back();
        const bool last = todo.empty();
        if (c.empty() || (c == "." && !last))
            continue;
        owned_fd fd(openat(cur.fd, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd < 0) {
            if (errno != ENOENT || !last)
                return false;
            out->dir.reset(cur.release());
            out->name = c;
            out->exists = false;
            return true;
        }
        struct stat st {};
        if (fstat(fd.fd, &st) != 0)
            return false;
        if (S_ISLNK(st.st_mode)) {
            step(open_step::link_met);
            struct stat d {};
            if (fstat(cur.fd, &d) != 0)
                return false;
            char target[4096];
            const ssize_t n = readlinkat(fd.fd, "", target, sizeof target);
            if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) {
                errno = n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
                return false;
            }
            target[n] = '\0';
            s->refused = may_follow(st, d);
            if (s->refused != open_refusal::none) {
                user_name(st.st_uid, s->other_user, sizeof s->other_user);
                std::snprintf(s->refused_link, sizeof s->refused_link, "%s", joined(text, c).c_str());
                copy_cut(s->link_target, sizeof s->link_target, target);
                errno = EPERM;
                return false;
            }
            step(open_step::link_judged);
            if (++links > MAX_LINKS) {
                errno = ELOOP;
                return false;
            }
            out->via = true;
            if (target[0] == '/') {
                cur.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (cur.fd < 0)
                    return false;
                text = "/";
            }
            // What it holds is walked in its place, before what followed it.
            push_components(&todo, target);
            continue;
        }
        if (last) {
            out->dir.reset(cur.release());
            out->name = c;
            out->exists = true;
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        cur.reset(fd.release());
        text = c == "." ? text : joined(text, c);
    }
    errno = ENOENT;
    return false;
}

// Opens with `flags`, or makes with O_EXCL where there is none and
// `create` says so, what `name` leads to from the run's directory, by the
// rule; -1 with errno set (ENOENT where there is none to open). *via:
// through a link; *made: made now.
int open_judged(int dir_fd, const char* dir_text, const char* name, file_refusal* s, bool* via,
                bool* made, int flags = OPEN_FLAGS, bool create = true)
{
    for (int tries = 0; tries < 8; ++tries) {
        place p;
        if (!walk(dir_fd, dir_text, name, s, &p))
            return -1;
        if (!p.exists && !create) {
            *via = p.via;
            errno = ENOENT;
            return -1;
        }
        const int fd = p.exists ? openat(p.dir.fd, p.name.c_str(), flags)
                                : openat(p.dir.fd, p.name.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            *via = p.via;
            *made = !p.exists;
            return fd;
        }
        // Replaced between the walk and the open (a link, a new file, or
        // none now): walked again, and judged again.
        if (errno != ELOOP && errno != EEXIST && !(errno == ENOENT && p.exists))
            return -1;
    }
    errno = EAGAIN;
    return -1;
}

bool refuse(file_refusal* s, open_refusal why, uid_t owner)
{
    s->refused = why;
    user_name(owner, s->other_user, sizeof s->other_user);
    errno = EPERM;
    return false;
}

// Whether the run may write into a file it did not make, or read one from
// outside, as `st` describes it; false with errno EPERM and s->refused
// where not.
bool may_use(const struct stat& st, file_refusal* s)
{
    if ((S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && st.st_uid != geteuid())
        return refuse(s, open_refusal::not_own_pipe, st.st_uid);
    if (!S_ISREG(st.st_mode))
        return true;
    // Its other name may be anybody's file: a hard link planted here.
    if (st.st_nlink > 1)
        return refuse(s, open_refusal::more_names, st.st_uid);
    // Root writes into no other user's file: one someone may have set here.
    if (geteuid() == 0 && st.st_uid != 0)
        return refuse(s, open_refusal::file_as_root, st.st_uid);
    return true;
}

bool exists_at(int dir_fd, const std::string& name)
{
    struct stat st {};
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Renames from to to in the directory, never over a file that is there.
bool rename_new(int dir_fd, const char* from, const char* to)
{
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // A file system without RENAME_NOREPLACE: the name was free just now,
    // and no other logger works in the directory.
    if (exists_at(dir_fd, to)) {
        errno = EEXIST;
        return false;
    }
    return renameat(dir_fd, from, dir_fd, to) == 0;
}

// Keeps the log `name`, which holds records and is described by `st`, and
// its index, under a kept-run name: the index first, so that a cut
// between the two leaves the records under test.dat, whole, and the next
// start finds the index's kept name taken by the same run.
bool keep_last_run(int dir_fd, const log_request& r, const struct stat& st, log_stream* s)
{
    char base[32];
    tm utc{};
    const time_t changed = st.st_mtime;
    if (gmtime_r(&changed, &utc) == nullptr || std::strftime(base, sizeof base, "test-%Y%m%dT%H%M%SZ", &utc) == 0) {
        errno = EOVERFLOW;
        return false;
    }
    const bool index_there = r.index != nullptr && exists_at(dir_fd, r.index);
    // After every run kept in the same second, so that their numbers tell
    // the order they were kept in, and --keep-runs never takes the newest
    // for an older one.
    auto name_of = [&](int n) { return std::string(base) + (n == 1 ? "" : "-" + std::to_string(n)) + ".dat"; };
    int n = 1;
    for (int taken = 1; taken <= 9999; ++taken)
        if (exists_at(dir_fd, name_of(taken)) || exists_at(dir_fd, name_of(taken) + TIMES))
            n = taken + 1;
    // Without an index to keep, a kept index alone under the last name is
    // this run's: a keep cut short, whose index went first.
    if (n > 1 && !index_there && !exists_at(dir_fd, name_of(n - 1)))
        n -= 1;
    if (n > 9999) {
        errno = EEXIST;
        return false;
    }
    const std::string kept = name_of(n);
    std::snprintf(s->kept, sizeof s->kept, "%s", kept.c_str());
    s->keep_failed = true;
    if (index_there && !rename_new(dir_fd, r.index, (kept + TIMES).c_str()))
        return false;
    step(open_step::index_kept);
    if (!rename_new(dir_fd, r.name, kept.c_str())) {
        // As it was, where it can be; else the next start finds the index
        // kept ahead of its log, and keeps the log beside it.
        const int error = errno;
        if (index_there) {
            const bool back = rename_new(dir_fd, (kept + TIMES).c_str(), r.index);
            (void)back;
        }
        errno = error;
        return false;
    }
    step(open_step::log_kept);
    s->keep_failed = false;
    return true;
}

// Removes the oldest kept runs beyond the newest r.keep_runs, each with
// its index, and names each on standard error. Only names that are kept
// runs' exactly.
void remove_old_runs(int dir_fd, const log_request& r, log_stream* s)
{
    if (r.keep_runs <= 0)
        return;  // 0: nothing kept now, and nothing removed either
    struct kept_run {
        std::int64_t when;
        int nth;
        std::string name;
    };
    std::vector<kept_run> runs;
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        say_failure(r.program, errno, "cannot list %s to remove the oldest kept runs; they stay",
                    std::strcmp(r.dir, ".") == 0 ? "the current directory" : r.dir);
        return;
    }
    while (const dirent* e = readdir(d)) {
        kept_run k{0, 0, e->d_name};
        if (kept_run_name(e->d_name, &k.when, &k.nth))
            runs.push_back(k);
    }
    closedir(d);
    std::sort(runs.begin(), runs.end(), [](const kept_run& a, const kept_run& b) {
        return a.when != b.when ? a.when < b.when : a.nth < b.nth;
    });
    // The run this start kept counts among them, and is never removed: a
    // kept name that sorts after it (a clock set back, a name from
    // elsewhere) does not push it out.
    std::size_t left = runs.size();
    const std::size_t keep = static_cast<std::size_t>(r.keep_runs);
    for (std::size_t i = 0; i < runs.size() && left > keep; ++i) {
        if (runs[i].name == s->kept)
            continue;
        --left;
        const std::string shown = joined(r.dir, runs[i].name);
        if (unlinkat(dir_fd, runs[i].name.c_str(), 0) != 0 && errno != ENOENT) {
            say_failure(r.program, errno, "cannot remove the kept run %s; it stays", shown.c_str());
            continue;
        }
        if (unlinkat(dir_fd, (runs[i].name + TIMES).c_str(), 0) != 0 && errno != ENOENT)
            say_failure(r.program, errno, "cannot remove %s%s; it stays", shown.c_str(), TIMES);
        std::fprintf(stderr, "%s: removed the oldest kept run, %s (--keep-runs %d)\n", r.program,
                     shown.c_str(), r.keep_runs);
        ++s->runs_removed;
    }
}

// What log_open made, to be removed again where it fails after: the
// directory, and the new log's or index's name there while it is still
// the file made. Set by log_open; a start that fails leaves no new file.
struct made_files {
    int dir = -1;
    const char* log = nullptr;
    const char* index = nullptr;
};
made_files made_now;

void unmake(int fd, const char* name)
{
    struct stat mine {}, there {};
    if (fd >= 0 && name != nullptr && fstat(fd, &mine) == 0 &&
        fstatat(made_now.dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
        unlinkat(made_now.dir, name, 0);
}

bool fail(log_stream* s, int fd, int error, int index_fd = -1)
{
    unmake(fd, made_now.log);
    unmake(index_fd, made_now.index);
    made_now = made_files{};
    if (fd >= 0)
        close(fd);
    if (index_fd >= 0)
        close(index_fd);
    s->fd = -1;
    s->index_fd = -1;
    errno = error;
    return false;
}
}  // namespace

bool kept_run_name(const char* name, std::int64_t* when, int* nth)
{
    // "test-20260102T030405Z.dat", "test-20260102T030405Z-2.dat"
    const char* p = name;
    if (std::strncmp(p, "test-", 5) != 0)
        return false;
    p += 5;
    std::int64_t t = 0;
    for (int i = 0; i < 15; ++i, ++p) {
        if (i == 8) {
            if (*p != 'T')
                return false;
            continue;
        }
        if (*p < '0' || *p > '9')
            return false;
        t = t * 10 + (*p - '0');
    }
    if (*p++ != 'Z')
        return false;
    int n = 1;
    if (*p == '-') {
        ++p;
        if (*p < '1' || *p > '9')
            return false;
        n = 0;
        for (int digits = 0; *p >= '0' && *p <= '9'; ++p, ++digits) {
            if (digits == 4)
                return false;
            n = n * 10 + (*p - '0');
        }
        if (n < 2)
            return false;
    }
    if (std::strcmp(p, ".dat") != 0)
        return false;
    *when = t;
    *nth = n;
    return true;
}

bool log_open(log_stream* s, const log_request& r)
{
    // Past a file size limit a write must fail and be reported, not kill us.
    signal(SIGXFSZ, SIG_IGN);
    s->holder_pid = 0;
    s->holder_name[0] = '\0';
    s->holder_user[0] = '\0';
    s->refused = open_refusal::none;
    s->other_user[0] = '\0';
    s->refused_link[0] = '\0';
    s->link_target[0] = '\0';
    s->kept[0] = '\0';
    s->keep_failed = false;
    s->dir_failed = false;
    s->runs_removed = 0;
    s->index_failed = false;
    s->fd = -1;
    s->index_fd = -1;
    s->dir_fd = -1;
    if (r.index_header != nullptr && std::strlen(r.index_header) > LOG_INDEX_HEADER_MAX)
        return fail(s, -1, EOVERFLOW);  // kept whole to start the index anew, or not at all
    owned_fd dir(open(r.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        s->dir_failed = true;
        return fail(s, -1, errno);
    }
    while (flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            find_holder(dir.fd, s);
            return fail(s, -1, EWOULDBLOCK);
        }
        break;  // a file system without locks: log all the same
    }
    step(open_step::locked);

    // The last run, kept. Not one that another logger, working through a
    // link from elsewhere, still writes.
    struct stat st {};
    const bool there = fstatat(dir.fd, r.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT)
        return fail(s, -1, errno);
    const bool kept = there && S_ISREG(st.st_mode) && st.st_size > 0 && r.keep_runs != 0;
    if (kept) {
        owned_fd last(openat(dir.fd, r.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (last.fd < 0)
            return fail(s, -1, errno);
        if (find_holder(last.fd, s))
            return fail(s, -1, EWOULDBLOCK);
        if (!keep_last_run(dir.fd, r, st, s))
            return fail(s, -1, errno);
    }

    // O_NONBLOCK so that a named pipe without a reader fails at once
    // (ENXIO) instead of hanging here. O_APPEND: a record always lands at
    // the end, also when someone empties the file under us (": > test.dat",
    // logrotate's copytruncate), rather than at the old offset after a hole
    // of NUL bytes.
    bool via = false, made = false;
    made_now = made_files{};
    const int fd = open_judged(dir.fd, r.dir, r.name, s, &via, &made);
    if (fd < 0)
        return fail(s, -1, errno);
    made_now.dir = dir.fd;
    made_now.log = made && !via ? r.name : nullptr;
    step(open_step::log_made);
    if (fstat(fd, &st) != 0 || (!made && !may_use(st, s)))
        return fail(s, fd, errno);
    // A device (test.dat a link to /dev/null, say) is shared by everyone and
    // never emptied: one logger's lock on it would shut out every other.
    // A regular file: for testdat follow, and a logger that reaches the
    // same file from another directory.
    const bool regular = S_ISREG(st.st_mode);
    while (regular) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            find_holder(fd, s);
            return fail(s, fd, EWOULDBLOCK);
        }
        break;
    }
    if (regular && !made && st.st_size > 0 && r.keep_runs != 0) {
        if (!via)
            return fail(s, fd, EAGAIN);  // filled by someone else since it was kept
        // A name of the user's choice, which a kept name would not be.
        s->refused = open_refusal::link_holds_run;
        std::snprintf(s->refused_link, sizeof s->refused_link, "%s", joined(r.dir, r.name).c_str());
        const ssize_t n = readlinkat(dir.fd, r.name, s->link_target, sizeof s->link_target - 1);
        s->link_target[n > 0 ? n : 0] = '\0';
        return fail(s, fd, EPERM);
    }
    // The index lives and dies with a regular log, under the same lock, and
    // is always a regular file.
    int index_fd = -1;
    bool index_made = false;
    if (regular && r.index != nullptr) {
        bool index_via = false;
        index_fd = open_judged(dir.fd, r.dir, r.index, s, &index_via, &index_made);
        made_now.index = index_made && !index_via ? r.index : nullptr;
        struct stat ist {};
        bool ok = index_fd >= 0 && fstat(index_fd, &ist) == 0;
        if (index_fd < 0 && errno == ENXIO)
            refuse(s, open_refusal::index_not_file, geteuid());  // a named pipe
        else if (ok && !S_ISREG(ist.st_mode))
            ok = refuse(s, open_refusal::index_not_file, ist.st_uid);
        else if (ok && ist.st_dev == st.st_dev && ist.st_ino == st.st_ino)
            ok = refuse(s, open_refusal::index_is_log, ist.st_uid);
        else if (ok && !index_made)
            ok = may_use(ist, s);
        if (!ok) {
            s->index_failed = true;
            return fail(s, fd, errno, index_fd);
        }
        step(open_step::index_made);
    }
    if (regular && !made && st.st_size > 0 && ftruncate(fd, 0) != 0)
        return fail(s, fd, errno, index_fd);
    if (index_fd >= 0) {
        const std::size_t n = r.index_header != nullptr ? std::strlen(r.index_header) : 0;
        if ((!index_made && ftruncate(index_fd, 0) != 0) || !write_all(index_fd, r.index_header, n)) {
            s->index_failed = true;
            return fail(s, fd, errno, index_fd);
        }
    }
    // The renames and the new names on the disk, before the first record.
    if ((kept || made) && fsync(dir.fd) != 0 && errno != EINVAL)
        return fail(s, fd, errno, index_fd);
    remove_old_runs(dir.fd, r, s);
    // From here on a reader that is slow holds the records back; none is lost.
    for (const int f : {fd, index_fd}) {
        const int flags = f >= 0 ? fcntl(f, F_GETFL) : 0;
        if (f >= 0 && (flags < 0 || fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0))
            return fail(s, fd, errno, index_fd);
    }
    // Only a regular file has a disk to reach.
    if (regular && !start_flushing(fd, index_fd))
        return fail(s, fd, errno, index_fd);
    made_now = made_files{};
    s->fd = fd;
    s->index_fd = index_fd;
    s->dir_fd = dir.release();
    std::snprintf(log_name, sizeof log_name, "%s", joined(r.dir, r.name).c_str());
    std::snprintf(index_name, sizeof index_name, "%s", r.index != nullptr ? joined(r.dir, r.index).c_str() : "");
    index_header_length = r.index_header != nullptr ? std::strlen(r.index_header) : 0;
    std::memcpy(index_header_text, r.index_header != nullptr ? r.index_header : "", index_header_length + 1);
    index_regular = index_fd >= 0;
    index_end_maker = r.index_end;
    last_entry_length = 0;
    run_failed = 0;
    tail.length = 0;
    tail.whole = true;
    s->regular = regular;
    s->flush_failed = false;
    s->records_on_disk = 0;
    s->opened_steady_ms = clock_now().steady_ms;
    return true;
}

void log_flush_at_exit(const char* program, bool ended_well)
{
    const int fd = flush_fd;
    if (fd < 0)
        return;
    const char* failed = log_name;
    if (!ended_well)
        run_failed = 1;  // a crash may have cut an entry: the index ends there
    if (sync_data(fd)) {
        // Only once the records are on the disk: an index that says where
        // its run ended must not get there before them.
        if (!write_index_end(flush_index_fd))
            run_failed = 1;  // the records stand; the index ends where they do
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
        run_failed = 1;
        errno = ENOENT;
        return false;
    }
    if (const int e = flush.error.load(std::memory_order_acquire); e != 0) {
        run_failed = 1;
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
    if (ok && paired && entry_length <= sizeof last_entry) {
        std::memcpy(last_entry, entry, entry_length);
        last_entry_length = static_cast<sig_atomic_t>(entry_length);
    }
    if (!ok)
        run_failed = 1;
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

bool log_end_run(log_stream* s)
{
    // The records on the disk first: an index that says where its run
    // ended must not get there before them. A flush that fails here is
    // told by log_close, as the flushing thread's are: one that works
    // after it would not bring back what the failed one lost.
    if (flush.error.load(std::memory_order_acquire) == 0 && !sync_data(s->fd)) {
        int expected = 0;
        flush.error.compare_exchange_strong(expected, errno, std::memory_order_acq_rel);
    }
    if (flush.error.load(std::memory_order_acquire) != 0)
        run_failed = 1;
    if (write_index_end(s->index_fd))
        return true;
    s->index_failed = true;
    return false;
}

bool log_close(log_stream* s)
{
    const int fd = s->fd;
    const int index_fd = s->index_fd;
    s->fd = -1;
    s->index_fd = -1;
    // The directory's lock goes with the process: held until the records
    // are on the disk, then let go whatever happens.
    struct dir_closer {
        int fd;
        ~dir_closer()
        {
            if (fd >= 0)
                close(fd);
        }
    } dir{s->dir_fd};
    s->dir_fd = -1;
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

namespace {

// The same version of a file: no byte of it written, and it not replaced,
// between the two looks.
bool same_version(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads fd from its start into out, and one byte more where there is one
// (into `more`): the number of bytes read, or -1 with errno set.
ssize_t read_whole(int fd, char* out, std::size_t size, char* more)
{
    std::size_t n = 0;
    while (n <= size) {
        char* at = n < size ? out + n : more;
        const ssize_t r = pread(fd, at, n < size ? size - n : 1, static_cast<off_t>(n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        n += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

bool read_text_file(const char* dir, const char* name, char* out, std::size_t size, std::size_t* length,
                    text_file* t)
{
    *t = text_file{};
    *length = 0;
    const bool absolute = name[0] == '/';
    const char* start_text = absolute ? "/" : dir;
    owned_fd start(open(start_text, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (start.fd < 0)
        return false;
    // O_NONBLOCK: a named pipe in its place is refused at once, not waited
    // on for a writer; O_NOCTTY: a terminal never becomes ours.
    bool made = false;
    owned_fd fd(open_judged(start.fd, start_text, name, t, &t->via_link, &made,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, false));
    if (fd.fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd.fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return refuse(t, open_refusal::not_regular, st.st_uid);
    if (!may_use(st, t))
        return false;
    // An editor that saves in place, or anyone else, may write it as it is
    // read: read until two looks around a read see the same version.
    for (int tries = 0; tries < 4; ++tries) {
        if (st.st_size > static_cast<off_t>(size)) {
            t->size = st.st_size;
            errno = EFBIG;
            return false;
        }
        char more = 0;
        const ssize_t n = read_whole(fd.fd, out, size, &more);
        if (n < 0)
            return false;
        step(open_step::text_read);
        struct stat after {};
        if (fstat(fd.fd, &after) != 0)
            return false;
        if (n == after.st_size && same_version(st, after) && static_cast<std::size_t>(n) <= size) {
            *length = static_cast<std::size_t>(n);
            return true;
        }
        st = after;
    }
    t->changed = true;
    errno = EAGAIN;
    return false;
}

void host_name(char* out, std::size_t size)
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        std::snprintf(name, sizeof name, "%s", "unknown");
    copy_cut(out, size, name);
}
