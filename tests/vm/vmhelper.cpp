// What the guest's checks need beyond busybox, linked static like the
// programs:
//   vmhelper as UID GID CMD...   runs CMD as that user and group, no others
//   vmhelper noports CMD...      runs CMD with ioperm and iopl answering ENOSYS
//                                (a seccomp filter, kept across exec and setuid)
//   vmhelper setcap FILE         gives FILE the file capability cap_sys_rawio+ep
//   vmhelper attach PID          tries to attach to PID with ptrace: prints
//                                "attached" (exit 0) or "refused: REASON" (exit 1)
//   vmhelper lines FILE N SECS   prints the steady time (seconds) at which each
//                                of FILE's first N lines appeared; exit 1 if not
//                                all did within SECS
//   vmhelper keyat FILE N PID KEYS [stop]
//                                the keyboard of the run PID, whose standard
//                                input is the named pipe KEYS: once FILE has N
//                                whole lines, stops PID with SIGSTOP if told,
//                                then gives it a key; prints the lines FILE
//                                then has; exit 1 if PID ended first or 60 s
//                                went by (the key given all the same)
//   vmhelper count FILE...       every 100 ms, "records T N1 N2 ...": seconds
//                                since it started and each file's whole lines
//                                so far, until it is killed
//   vmhelper synctime FILE N     appends a record-sized line to FILE and forces
//                                it to the disk, N times: "fdatasync MEDIAN MAX"
//                                in milliseconds
//   vmhelper checklog FILE       checks an octalog test.dat of the simulated
//                                board and its time index FILE.times:
//                                "records K cut-last C cut-frames F skipped S
//                                index I", or "bad: WHY" and exit 1
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../../board/chanscan.h"
#include "../../board/sim_board.h"
#include "../../programs/record.h"

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "vmhelper: %s: %s\n", what, std::strerror(errno));
    return 2;
}

int run(char** argv)
{
    execv(argv[0], argv);
    return fail(argv[0]);
}

int as_user(char** argv)
{
    const auto uid = static_cast<uid_t>(std::atol(argv[0]));
    const auto gid = static_cast<gid_t>(std::atol(argv[1]));
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return fail("cannot become the user");
    return run(argv + 2);
}

int without_ports(char** argv)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // As root, so without no_new_privs: a setuid binary started under the
    // filter still gets its privileges.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
        return fail("cannot install the seccomp filter");
    return run(argv);
}

int set_rawio(const char* file)
{
    vfs_cap_data cap{};
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = 1u << CAP_SYS_RAWIO;
    if (setxattr(file, "security.capability", &cap, XATTR_CAPS_SZ_2, 0) != 0)
        return fail(file);
    return 0;
}

int attach(pid_t pid)
{
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) {
        std::printf("refused: %s\n", std::strerror(errno));
        return 1;
    }
    waitpid(pid, nullptr, __WALL);
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    std::printf("attached\n");
    return 0;
}

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long count_lines(const char* file)
{
    FILE* f = std::fopen(file, "r");
    if (f == nullptr)
        return 0;
    long n = 0;
    for (int c; (c = std::fgetc(f)) != EOF;)
        n += c == '\n';
    std::fclose(f);
    return n;
}

int line_times(const char* file, long want, double seconds)
{
    const double end = now() + seconds;
    long seen = 0;
    while (seen < want && now() < end) {
        const long n = count_lines(file);
        for (; seen < n && seen < want; ++seen)
            std::printf("%.3f\n", now());
        std::fflush(stdout);
        usleep(10000);
    }
    return seen == want ? 0 : 1;
}

// The whole lines that a file has so far, read on from where the last look
// ended; a file that got shorter (emptied at a logger's start) is counted anew.
struct line_count {
    const char* file;
    int fd = -1;
    off_t read_to = 0;
    long lines = 0;

    bool update()
    {
        if (fd < 0) {
            fd = open(file, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno == ENOENT;  // not made yet
        }
        struct stat st {};
        if (fstat(fd, &st) != 0)
            return false;
        if (st.st_size < read_to) {
            read_to = 0;
            lines = 0;
        }
        char buf[65536];
        ssize_t got;
        while ((got = pread(fd, buf, sizeof buf, read_to)) > 0) {
            lines += std::count(buf, buf + got, '\n');
            read_to += got;
        }
        return got == 0;
    }
};

// Whether every thread of pid is stopped (state T); false too once it is gone.
bool all_stopped(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* list = opendir(tasks.c_str());
    if (list == nullptr)
        return false;
    bool stopped = true;
    int seen = 0;
    while (const dirent* task = readdir(list)) {
        if (task->d_name[0] == '.')
            continue;
        ++seen;
        std::ifstream stat(tasks + "/" + task->d_name + "/stat");
        std::string line;
        // The state follows the command's closing parenthesis.
        const std::size_t close = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
        stopped = stopped && close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
    }
    closedir(list);
    return stopped && seen > 0;
}

// A run bounded by its records, whatever the machine's speed: run as a
// real-time process on the guest's one processor, this wakes at every write
// to FILE's directory before the writer runs on, so it sees the Nth line
// the moment it is written, and the program is stopped or given its key
// right there. The program cannot start before the watch is set: its
// shell blocks opening KEYS for reading until this opens it for writing.
constexpr double KEY_WAIT_S = 60;

int key_at(const char* file, long want, pid_t pid, const char* keys, bool stop)
{
    const std::string run = "the run " + std::to_string(pid);
    sched_param rt{};
    rt.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0)
        return fail("cannot run real-time to see each line as it comes (run as root)");
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return fail(("cannot follow " + run + " (pidfd_open)").c_str());
    std::string dir = file;
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0)
        return fail("cannot watch for the lines (inotify_init1)");
    if (inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0)
        return fail(dir.c_str());
    const double deadline = now() + KEY_WAIT_S;
    // Until fd has something to read, the run ends (1) or seconds pass (0).
    const auto wait_for = [&](int fd, double seconds) {
        pollfd p[2] = {{pidfd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int ms = seconds > 0 ? static_cast<int>(seconds * 1000) + 1 : 0;
        const int n = poll(p, fd < 0 ? 1 : 2, ms);
        return n < 0 ? -1 : (p[0].revents & POLLIN) != 0 ? 1 : 0;
    };
    // Its keyboard, once its shell waits in the open of the other end.
    int key = -1;
    while ((key = open(keys, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO)
            return fail(keys);
        const int ended = wait_for(-1, 0.01);
        if (ended != 0 || now() > deadline) {
            std::fprintf(stderr, "vmhelper: nothing opened %s to read: %s %s\n", keys, run.c_str(),
                         ended != 0 ? "ended before it did" : "is stuck before it");
            return 1;
        }
    }
    // A key also after a failure, so that the run ends; and closed after it,
    // which a logger reads as a key typed, not as a keyboard that went away.
    const auto give_key = [&]() -> int {
        if (write(key, "q", 1) != 1 || close(key) != 0)
            return fail(keys);
        return 0;
    };
    line_count seen{file};
    for (;;) {
        if (!seen.update())
            return fail(file);
        if (seen.lines >= want)
            break;
        const int ended = wait_for(watch, deadline - now());
        if (ended < 0)
            return fail("cannot wait for the lines (poll)");
        if (ended > 0) {
            if (!seen.update())
                return fail(file);
            std::fprintf(stderr, "vmhelper: %s ended with only %ld of %ld lines in %s\n", run.c_str(), seen.lines,
                         want, file);
            return 1;
        }
        if (now() >= deadline) {
            std::fprintf(stderr, "vmhelper: only %ld of %ld lines in %s after %.0f s; %s got its key\n",
                         seen.lines, want, file, KEY_WAIT_S, run.c_str());
            give_key();
            return 1;
        }
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        if (errno != EAGAIN)
            return fail("cannot read the watch's events");
    }
    if (stop) {
        if (kill(pid, SIGSTOP) != 0)
            return fail(("cannot stop " + run).c_str());
        // Asleep meanwhile, so that the run gets to its stop.
        while (!all_stopped(pid)) {
            if (wait_for(-1, 0.001) != 0 || now() > deadline) {
                std::fprintf(stderr, "vmhelper: %s did not stop on SIGSTOP\n", run.c_str());
                give_key();
                return 1;
            }
        }
        if (!seen.update())
            return fail(file);
    }
    if (give_key() != 0)
        return 2;
    std::printf("%ld\n", seen.lines);
    return 0;
}

// Whole lines of the files, every 100 ms. Read without touching their access
// times: an atime update would be disk work that the loggers did not do.
int count_records(int n, char** files)
{
    std::vector<int> fds(static_cast<std::size_t>(n), -1);
    std::vector<long> lines(static_cast<std::size_t>(n), 0);
    std::vector<off_t> read_to(static_cast<std::size_t>(n), 0);
    const double start = now();
    char buf[65536];
    for (;;) {
        std::printf("records %.3f", now() - start);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0)
                fds[i] = open(files[i], O_RDONLY | O_NOATIME | O_CLOEXEC);
            struct stat st {};
            if (fds[i] >= 0 && fstat(fds[i], &st) == 0 && st.st_size < read_to[i]) {
                lines[i] = 0;  // emptied: a logger's start
                read_to[i] = 0;
            }
            for (ssize_t got; fds[i] >= 0 && (got = pread(fds[i], buf, sizeof buf, read_to[i])) > 0;) {
                for (ssize_t j = 0; j < got; ++j)
                    lines[i] += buf[j] == '\n';
                read_to[i] += got;
            }
            std::printf(" %ld", lines[i]);
        }
        std::printf("\n");
        std::fflush(stdout);
        usleep(100000);
    }
}

int sync_time(const char* file, int times)
{
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(file);
    // As long as an octalog record, so that the disk does the same work.
    const char line[] = "     1   0.00  438.75 1481.75 1027.75 1170.00 -1458.12 -1646.88 -3945.12 \r\n";
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) {
        if (write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1))
            return fail(file);
        const double t = now();
        if (fdatasync(fd) != 0)
            return fail(file);
        ms.push_back((now() - t) * 1000.0);
    }
    close(fd);
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("fdatasync %.0f %.0f\n", sorted[sorted.size() / 2], sorted.back());
    return 0;
}

// The record that octalog writes as record `count` for frame n of the
// simulated board, of which the first `kept` channels arrived (the rest no
// reading, as a frame cut short has them), through the logger's own
// conversion and formatting.
std::string octalog_record(std::int32_t count, std::uint64_t n, int kept)
{
    std::int16_t words[OCTALOG.channel_count];
    for (int k = 0; k < OCTALOG.channel_count; ++k)
        words[k] = k < kept ? sim_signal(k, n) : NO_READING;
    float readings[OCTALOG.channel_count];
    convert(words, readings, OCTALOG.channel_count, OCTALOG.divisor);
    char record[1024];
    const std::size_t len =
        format_record(record, sizeof record, OCTALOG.counter_width, count, readings, OCTALOG.channel_count);
    return std::string(record, len);
}

// How far past the last frame a record's frame may be: the frames a logger
// could drop in a run (far more than it ever does).
constexpr std::uint64_t FRAME_WINDOW = 4000;

// The first frame from `from` on, and how many of its channels arrived,
// whose record `count` is `text` (or, with `prefix`, begins with `text`).
// kept 0 (no channel arrived) is no frame and leaves *frame alone.
bool find_frame(const std::string& text, std::int32_t count, std::uint64_t from, bool prefix,
                std::uint64_t* frame, int* kept)
{
    const bool marked = text.find("9999.99") != std::string::npos;
    for (std::uint64_t n = from; n < from + FRAME_WINDOW; ++n) {
        for (int k = OCTALOG.channel_count; k >= 0; --k) {
            // A record without the marker is a complete frame; one cut short
            // at the end may not show the marker yet.
            if (k < OCTALOG.channel_count && !marked && !prefix)
                break;
            const std::string want = octalog_record(count, n, k);
            const bool same = prefix ? want.size() > text.size() && want.compare(0, text.size(), text) == 0
                                     : want == text;
            if (same) {
                *kept = k;
                if (k > 0)
                    *frame = n;
                return true;
            }
        }
    }
    return false;
}

// The time index beside a log whose whole records have the CRCs `crcs`:
// its header, then whole entries of those records in order, with steady
// times that never go back, and at its end at most a last one cut short or
// NUL bytes to the end (a cut entry is no entry; ext4 may keep a new size
// of the file without the bytes written last, when another file's flush
// commits it); and no more than INDEX_SLACK entries more or fewer than the
// log has records (the power may go between a record and its entry, or
// between their flushes). Prints "bad: WHY" and returns -1, else the
// number of entries.
constexpr long INDEX_SLACK = 16;

long check_index(const std::string& file, const std::vector<std::uint32_t>& crcs)
{
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        std::printf("bad: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
        return -1;
    }
    char* line = nullptr;
    std::size_t room = 0;
    long entries = 0;
    std::int64_t steady = 0;
    bool header = true;
    bool failed = false;
    bool ended = false;  // by the index's last line: nothing may follow it
    for (ssize_t got; !failed && (got = getline(&line, &room, f)) > 0;) {
        const auto n = static_cast<std::size_t>(got);
        index_entry e;
        const std::size_t i = static_cast<std::size_t>(entries);
        bool any = false;
        std::int32_t after = 0;
        if (ended) {
            std::printf("bad: %s: lines after its last line\n", file.c_str());
            failed = true;
            break;
        }
        if (!header && line[n - 1] == '\n' && parse_index_end(line, n - 1, &any, &after)) {
            // Where the run ended as it should: after the last entry's record.
            ended = true;
            failed = any != (entries > 0) || (any && after != entries);
            if (failed)
                std::printf("bad: %s: its last line is not after entry %ld\n", file.c_str(), entries);
            continue;
        }
        if (std::memchr(line, '\0', n) != nullptr) {
            // Only NUL bytes from here to the end: entries the power cut took.
            bool all = std::count(line, line + n, '\0') == static_cast<long>(n);
            for (int c; all && (c = std::fgetc(f)) != EOF;)
                all = c == '\0';
            failed = !all;
            if (failed)
                std::printf("bad: NUL bytes in %s after entry %ld, and more entries\n", file.c_str(), entries);
            break;
        } else if (line[n - 1] != '\n') {
            // The last line only: an entry cut short, which is no entry.
            failed = !std::feof(f);
            if (failed)
                std::printf("bad: %s: an entry cut short before others\n", file.c_str());
        } else if (header) {
            failed = parse_index_header(line, n - 1) != &OCTALOG;
            if (failed)
                std::printf("bad: %s does not start with octalog's header\n", file.c_str());
            header = false;
        } else if (!parse_index_entry(line, n - 1, &e) || e.record != entries + 1 || e.steady_ms < steady ||
                   (i < crcs.size() && e.crc != crcs[i])) {
            std::printf("bad: %s: entry %ld is not record %ld's: [%.*s]\n", file.c_str(), entries + 1,
                        entries + 1, static_cast<int>(n - 1), line);
            failed = true;
        } else {
            steady = e.steady_ms;
            ++entries;
        }
    }
    failed = failed || std::ferror(f) != 0;
    std::free(line);
    std::fclose(f);
    if (failed)
        return -1;
    // The header goes to the disk with the first records, or not at all.
    const long records = static_cast<long>(crcs.size());
    if (entries > records + INDEX_SLACK || records > entries + INDEX_SLACK) {
        std::printf("bad: %s has %ld entries for %ld records\n", file.c_str(), entries, records);
        return -1;
    }
    return entries;
}

int check_log(const char* file)
{
    FILE* f = std::fopen(file, "rb");
    if (f == nullptr) {
        std::printf("bad: cannot open %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    // Record by record: a long run at full speed writes gigabytes.
    char* line = nullptr;
    std::size_t room = 0;
    std::int32_t count = 1;
    std::uint64_t next = 0;  // the next frame a record may hold
    long cut_frames = 0;
    std::uint64_t skipped = 0;
    std::uint64_t offset = 0;
    bool first = true;
    int cut_last = 0;
    int status = 0;
    std::vector<std::uint32_t> crcs;  // of the whole records
    for (ssize_t got; status == 0 && (got = getline(&line, &room, f)) > 0; ++count) {
        std::string text(line, static_cast<std::size_t>(got));
        if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
            // Only NUL bytes from here to the end: the records the power cut
            // took, ext4 having kept the file's new size without the bytes
            // written last, as for the index; what stands before them is a
            // record cut short.
            bool all = text.find_first_not_of('\0', nul) == std::string::npos;
            for (int c; all && (c = std::fgetc(f)) != EOF;)
                all = c == '\0';
            if (!all) {
                std::printf("bad: a NUL byte at offset %llu, and more records after it\n",
                            static_cast<unsigned long long>(offset + nul));
                status = 1;
                break;
            }
            text.resize(nul);
            if (text.empty())
                break;
        }
        offset += static_cast<std::uint64_t>(got);
        const bool whole = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
        std::uint64_t frame = next;
        int kept = 0;
        if (!whole) {
            // Only the last line may lack its line end: a record cut short.
            if (!find_frame(text, count, next, true, &frame, &kept) || !std::feof(f)) {
                std::printf("bad: after record %d, %zu bytes that begin no record %d of the board: [%s]\n",
                            count - 1, text.size(), count, text.c_str());
                status = 1;
            }
            cut_last = 1;
            break;
        }
        const std::string shown = text.substr(0, text.size() - 2);
        char counter[16];
        std::snprintf(counter, sizeof counter, "%*d", OCTALOG.counter_width, count);
        if (text.compare(0, std::strlen(counter), counter) != 0) {
            std::printf("bad: record %d is numbered wrong: [%s]\n", count, shown.c_str());
            status = 1;
        } else if (!find_frame(text, count, next, false, &frame, &kept)) {
            std::printf("bad: record %d is no later frame of the board: [%s]\n", count, shown.c_str());
            status = 1;
        }
        crcs.push_back(record_crc(text.data(), text.size()));
        if (kept < OCTALOG.channel_count)
            ++cut_frames;
        if (kept > 0) {
            if (!first)
                skipped += frame - next;
            first = false;
            next = frame + 1;
        }
    }
    const bool read_error = std::ferror(f) != 0;
    std::free(line);
    std::fclose(f);
    if (status != 0)
        return status;
    if (read_error) {
        std::printf("bad: cannot read %s\n", file);
        return 1;
    }
    const long entries = check_index(std::string(file) + ".times", crcs);
    if (entries < 0)
        return 1;
    std::printf("records %d cut-last %d cut-frames %ld skipped %llu index %ld\n", count - 1, cut_last,
                cut_frames, static_cast<unsigned long long>(skipped), entries);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* verb = argc > 1 ? argv[1] : "";
    if (std::strcmp(verb, "as") == 0 && argc > 4)
        return as_user(argv + 2);
    if (std::strcmp(verb, "noports") == 0 && argc > 2)
        return without_ports(argv + 2);
    if (std::strcmp(verb, "setcap") == 0 && argc == 3)
        return set_rawio(argv[2]);
    if (std::strcmp(verb, "attach") == 0 && argc == 3)
        return attach(static_cast<pid_t>(std::atol(argv[2])));
    if (std::strcmp(verb, "lines") == 0 && argc == 5)
        return line_times(argv[2], std::atol(argv[3]), std::atof(argv[4]));
    if (std::strcmp(verb, "keyat") == 0 && (argc == 6 || (argc == 7 && std::strcmp(argv[6], "stop") == 0)) &&
        std::atol(argv[3]) > 0 && std::atol(argv[4]) > 0)
        return key_at(argv[2], std::atol(argv[3]), static_cast<pid_t>(std::atol(argv[4])), argv[5], argc == 7);
    if (std::strcmp(verb, "count") == 0 && argc > 2)
        return count_records(argc - 2, argv + 2);
    if (std::strcmp(verb, "synctime") == 0 && argc == 4 && std::atoi(argv[3]) > 0)
        return sync_time(argv[2], std::atoi(argv[3]));
    if (std::strcmp(verb, "checklog") == 0 && argc == 3)
        return check_log(argv[2]);
    std::fprintf(stderr, "usage: vmhelper as|noports|setcap|attach|lines|keyat|count|synctime|checklog ...\n");
    return 2;
}
