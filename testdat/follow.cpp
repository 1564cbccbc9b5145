// testdat follow.
#include "follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "../shared/locks_linux.h"
#include "../shared/message.h"
#include "../shared/owned_fd.h"
#include "../shared/write_all.h"
#include "../programs/program.h"
#include "csv.h"
#include "session.h"
#include "reader.h"
#include "times.h"

namespace {

// Who holds the lock on a file: a logger does when `held`, the process
// `pid` (0 when /proc/locks cannot say).
struct lock_holder {
    bool held = false;
    long pid = 0;

    // The same run as `other`, as far as can be told.
    bool same_as(const lock_holder& other) const { return held && other.held && pid != 0 && pid == other.pid; }
};

// What a file that follow refuses is, in words.
const char* file_kind(mode_t mode)
{
    return S_ISFIFO(mode)   ? "a named pipe (FIFO)"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "a special file";
}

enum class outcome { going_on, ended, failed };

// A record read whose row waits to be written: for its entry, when the
// time index gives the records' times.
struct pending_row {
    const logger_config* logger = nullptr;
    std::int64_t number = 0;
    std::uint32_t crc = 0;
    bool shown = false;       // not left out by --new or --from
    std::string row;          // its row without the time
    std::size_t time_at = 0;  // where the time goes in it
    std::string stamp;        // when follow saw it: none when it was in the file at the start
};

// What follow knows of the file it follows, and what it has yet to write.
struct follower {
    const char* file = nullptr;
    char name[512] = {};  // printable, for messages
    follow_options options;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t lock_dev = 0;  // the device in its /proc/locks lines
    off_t start_size = 0;  // a record that ends within it was there at the start
    off_t base = 0;        // the file offset of in[0]
    char in[1 << 16];
    std::size_t have = 0;
    testdat_lines lines;
    bool lf = false;        // LF line ends: a pipe's reader may split at LF alone
    bool pipe_out = false;  // standard output is a pipe or a socket
    lock_holder holder;         // the logger whose run is followed
    bool told_renamed = false;  // said that following goes on after a rename
    bool told_emptied = false;  // ... after the file was emptied
    bool elsewhere = false;     // the name no longer leads to the file followed
    char out[1 << 17];
    std::size_t used = 0;
    int status = 0;
    // The time index, while it gives the records' times; the rows that
    // wait to be written, in the log's order.
    testdat_index index;
    bool indexed = false;
    std::deque<pending_row> pending;
    // The log was emptied under its logger, which starts the index anew
    // with the entry of the log's next record: read from its first line
    // until that entry is there.
    bool index_anew = false;
    bool described = false;  // --json: the run's description written
    // --runs: which run this is, and the channels of the first record, of
    // this run or one before, which the CSV's header names (0: none yet).
    int run = 0;
    int channels = 0;
};

// --runs: the row with its run in front, "2,..." or {"run":2,...}; a
// --values line has none.
std::string with_run(const follower& f, const char* row, std::size_t length, std::size_t* time_at)
{
    if (!f.options.runs || f.options.values >= 0)
        return {row, length};
    const std::string run = std::to_string(f.run);
    const std::string front = f.options.rows == follow_rows::json ? "{\"run\":" + run + "," : run + ",";
    const std::size_t skip = f.options.rows == follow_rows::json ? 1 : 0;
    *time_at += front.size() - skip;
    return front + std::string(row + skip, length - skip);
}

bool flush_rows(follower& f)
{
    // A closed pipe ends us here by SIGPIPE, as it ends any filter.
    if (!write_all(STDOUT_FILENO, f.out, f.used)) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot write the rows");
        f.status = 1;
        return false;
    }
    f.used = 0;
    return true;
}

// One line on standard error saying why following ended.
outcome ended(follower& f, const char* why)
{
    std::string told = why;
    if (f.options.runs && told.ends_with(": following ends"))
        told.resize(told.size() - std::strlen(": following ends"));
    say_note(TESTDAT_PROGRAM, "%s: %s%s", f.name, told.c_str(), f.options.runs ? "; on to the next run" : "");
    return outcome::ended;
}

outcome failed(follower& f, const char* what)
{
    say_failure(TESTDAT_PROGRAM, errno, "%s: %s", f.name, what);
    f.status = 1;
    return outcome::failed;
}

// The index is wrong: the rows before the fault, then what is wrong.
outcome index_fault(follower& f)
{
    f.status = 1;
    if (flush_rows(f))
        testdat_index_say_fault(f.index);
    return outcome::failed;
}

// Says once on standard error why following goes on where a user might
// have thought it would end.
void say_once(const follower& f, bool* said, const char* what)
{
    if (*said)
        return;
    *said = true;
    say_note(TESTDAT_PROGRAM, "%s: %s", f.name, what);
}

// Who holds the lock on the file `ino` on the device of the file followed.
outcome lock_state(follower& f, ino_t ino, lock_holder* holder)
{
    *holder = lock_holder{};
    if (find_flock_holder(f.lock_dev, ino, true, &holder->held, &holder->pid))
        return outcome::going_on;
    // The reason comes before the hint, not last as say_failure puts it.
    say_failure(TESTDAT_PROGRAM,
                "cannot read /proc/locks, which tells whether a logger is writing %s: %s; follow needs /proc "
                "mounted",
                f.name, std::strerror(errno));
    f.status = 1;
    return outcome::failed;
}

// The CSV line just added, its CR LF made LF where f.lf says.
void line_end(follower& f)
{
    if (f.lf) {
        f.out[f.used - 2] = '\n';
        --f.used;
    }
}

// The row of `r` without its time (`row` has room for TESTDAT_LINE_MAX):
// as CSV or JSON, the time to go at *time_at; with --values, one channel's
// reading alone a line, as a live chart (ttyplot) reads numbers, and none
// for a marker, which is no reading, rather than a spike of 9999.99.
std::size_t make_row(const follower& f, char* row, const testdat_record& r, std::size_t* time_at)
{
    *time_at = r.number_length;
    const int k = f.options.values;
    if (k >= 0) {
        if (r.no_reading[k] || r.negative_full[k])
            return 0;
        // In hundredths, exactly; without --offset, the record's own text.
        const std::size_t n = format_hundredths(row, r.hundredths[k] + f.options.offset);
        row[n] = '\n';
        return n + 1;
    }
    if (f.options.rows == follow_rows::json)
        return json_row(row, r, time_at);
    return csv_row(row, r);
}

// Records the row of `r` to write once its time is known.
void add_pending(follower& f, const testdat_record& r, bool shown, const std::string& stamp)
{
    pending_row p{r.logger, r.number, f.indexed ? testdat_record_crc(r) : 0, shown, {}, 0, stamp};
    if (shown) {
        char row[TESTDAT_LINE_MAX];
        const std::size_t length = make_row(f, row, r, &p.time_at);
        p.row = with_run(f, row, length, &p.time_at);
    }
    f.pending.push_back(std::move(p));
}

// --json: the run's description as one object before its first row,
// {"description":{"rig":"oven 2",...,"channels":{"ch3":{"name":...,"unit":...,"gain":0.125,"offset":-20}}}},
// with only what the index's header gives; "" for a run without one.
std::string description_json(const run_description& d)
{
    if (!d.any)
        return "";
    std::string j;
    const auto member = [&](std::string& to, const char* key, const std::string& value) {
        if (!value.empty())
            to += std::string(to.empty() ? "" : ",") + "\"" + key + "\":" + value;
    };
    const std::pair<const char*, const std::string*> texts[] = {
        {"rig", &d.rig},         {"operator", &d.operator_name}, {"note", &d.note},   {"program", &d.program},
        {"version", &d.version}, {"board", &d.board},            {"host", &d.host},   {"start", &d.start},
        {"rig_file", &d.rig_file}};
    for (const auto& [key, text] : texts)
        member(j, key, text->empty() ? "" : json_string(*text));
    std::string channels;
    for (int k = 0; k < DESCRIBED_CHANNELS; ++k) {
        std::string c;
        member(c, "name", d.name[k].empty() ? "" : json_string(d.name[k]));
        member(c, "unit", d.unit[k].empty() ? "" : json_string(d.unit[k]));
        for (const auto& [key, value] : {std::pair{"gain", d.gain[k]}, std::pair{"offset", d.offset[k]}}) {
            char number[32];
            member(c, key, d.calibrated[k] ? std::string(number, std::to_chars(number, number + 32, value).ptr) : "");
        }
        member(channels, ("ch" + std::to_string(k)).c_str(), c.empty() ? "" : "{" + c + "}");
    }
    member(j, "channels", channels.empty() ? "" : "{" + channels + "}");
    return "{\"description\":{" + j + "}}\n";
}

// The first pending row: out, and no longer pending. Its time is that of
// its entry `e`, or without one, the time follow saw it (none: empty); a
// --values line has none.
bool write_pending(follower& f, const index_entry* e)
{
    const pending_row& p = f.pending.front();
    if (p.shown && f.options.rows == follow_rows::json && f.options.values < 0 && !f.described) {
        f.described = true;
        std::string d = description_json(f.index.description);
        std::size_t unused = 0;
        if (!d.empty())
            d = with_run(f, d.data(), d.size(), &unused);
        if (sizeof f.out - f.used < d.size() && !flush_rows(f))
            return false;
        std::memcpy(f.out + f.used, d.data(), d.size());
        f.used += d.size();
    }
    if (p.shown) {
        if (sizeof f.out - f.used < 2 * TESTDAT_LINE_MAX + TIME_TEXT_MAX && !flush_rows(f))
            return false;
        char entry_time[TIME_TEXT_MAX];
        const char* stamp = e != nullptr ? entry_time : p.stamp.data();
        const std::size_t stamp_length =
            e != nullptr ? time_text(entry_time, e->unix_ms, f.options.time) : p.stamp.size();
        char* out = f.out + f.used;
        if (f.options.values >= 0) {
            std::memcpy(out, p.row.data(), p.row.size());
            f.used += p.row.size();
        } else if (f.options.rows == follow_rows::csv) {
            f.used += csv_with_time(out, p.row.data(), p.row.size(), p.time_at, stamp, stamp_length);
            line_end(f);
        } else {
            // A string, a number of seconds, or null for no time.
            char member[64];
            const char* quote = f.options.time == time_form::iso ? "\"" : "";
            const int n = stamp_length == 0 ? std::snprintf(member, sizeof member, "\"time\":null")
                                            : std::snprintf(member, sizeof member, "\"time\":%s%.*s%s", quote,
                                                            static_cast<int>(stamp_length), stamp, quote);
            f.used += csv_with_time(out, p.row.data(), p.row.size(), p.time_at, member, static_cast<std::size_t>(n));
        }
    }
    f.pending.pop_front();
    return true;
}

// Writes the pending rows out: without an index, all of them; with one,
// those whose entries it has. The logger writes a record's entry before
// its next record: once a later record is in, an entry that is not is not
// coming, and neither are those after it; nor are any at the end of the
// run (`run_over`). Those rows get the time follow saw them, as without an
// index.
outcome write_timed(follower& f, bool run_over)
{
    while (!f.pending.empty()) {
        const pending_row& p = f.pending.front();
        if (f.indexed && f.index_anew && !testdat_index_rewind(&f.index))
            return index_fault(f);
        index_entry e;
        const index_step step = f.indexed ? testdat_index_next(&f.index, *p.logger, p.number, p.crc, &e)
                                          : index_step::none_yet;
        // The entry of the last row read may yet come. Until the logger has
        // started the index anew, the index holds the old entries, or none.
        const bool may_come = f.indexed && !run_over && f.pending.size() == 1;
        if (f.index_anew && step == index_step::entry)
            f.index_anew = false;
        else if (f.index_anew && may_come)
            break;
        if (step == index_step::fault)
            return index_fault(f);
        if (step != index_step::entry && may_come)
            break;
        if (step != index_step::entry && f.indexed) {
            f.indexed = false;
            say_note(TESTDAT_PROGRAM,
                     "%s has no entry for record %lld: the times from there on are those at which follow saw "
                     "the records",
                     f.index.name, static_cast<long long>(p.number));
        }
        if (!write_pending(f, step == index_step::entry ? &e : nullptr))
            return outcome::failed;
    }
    return flush_rows(f) ? outcome::going_on : outcome::failed;
}

// A bad record: the rows before it, then what is wrong with it.
outcome bad(follower& f, const testdat_error& e)
{
    if (write_timed(f, true) == outcome::going_on)
        f.status = testdat_bad_input(f.file, e, false);
    return outcome::failed;
}

// The rows read before the log was emptied take their entries from the
// index as it is now. An entry that has not come is not coming: the
// logger starts its index anew with the next record. Such rows get the
// time follow saw their records, and a note says so.
bool settle_pending(follower& f)
{
    std::int64_t first_lost = 0;
    std::int64_t lost = 0;
    while (!f.pending.empty()) {
        const pending_row& p = f.pending.front();
        index_entry e;
        const bool timed = lost == 0 && f.indexed &&
                           testdat_index_next(&f.index, *p.logger, p.number, p.crc, &e) == index_step::entry;
        if (!timed && lost++ == 0)
            first_lost = p.number;
        if (!write_pending(f, timed ? &e : nullptr))
            return false;
    }
    if (lost == 1)
        say_note(TESTDAT_PROGRAM,
                 "%s was emptied before the entry of record %lld came to %s: its time is the one at which "
                 "follow saw the record",
                 f.name, static_cast<long long>(first_lost), f.index.name);
    else if (lost > 1)
        say_note(TESTDAT_PROGRAM,
                 "%s was emptied before the entries of records %lld to %lld came to %s: their times are those "
                 "at which follow saw the records",
                 f.name, static_cast<long long>(first_lost), static_cast<long long>(first_lost + lost - 1),
                 f.index.name);
    return true;
}

// The run's first record tells the channels: the one --values asks for is
// there, a CSV of several runs keeps its header's, and the CSV's header is
// written (numbers alone, or objects that name their members, have none).
// False after saying why.
bool first_record(follower& f, const testdat_record& r)
{
    if (f.options.values >= r.channels) {
        say_failure(TESTDAT_PROGRAM, "%s: --values ch%d: the file's records have ch0 to ch%d", f.name, f.options.values,
                    r.channels - 1);
        f.status = 2;
        return false;
    }
    const bool csv = f.options.rows == follow_rows::csv && f.options.values < 0;
    if (csv && f.channels != 0 && f.channels != r.channels) {
        say_failure(TESTDAT_PROGRAM, "%s: run %d has %d channels, and the CSV's header %d: follow the "
                    "runs of one logger, or use --json", f.name, f.run, r.channels, f.channels);
        f.status = 1;
        return false;
    }
    if (csv && f.channels == 0 && !f.options.no_header) {
        if (f.options.runs) {
            std::memcpy(f.out + f.used, "run,", 4);
            f.used += 4;
        }
        f.used += csv_header(f.out + f.used, r.channels, true);
        line_end(f);
    }
    f.channels = r.channels;
    return true;
}

// Reads what the file has gained, and writes a row for each whole record;
// a record without its line end yet is kept for the next time.
outcome read_new(follower& f)
{
    struct stat st {};
    if (fstat(f.fd, &st) != 0)
        return failed(f, "cannot read it");
    if (st.st_size < f.base + static_cast<off_t>(f.have)) {
        // Emptied. By a new run, which holds the lock now, or under the same
        // logger, which goes on at the new start (logrotate's copytruncate):
        // what it wrote since the last read is gone.
        lock_holder holder;
        if (const outcome o = lock_state(f, f.ino, &holder); o != outcome::going_on)
            return o;
        if (!holder.same_as(f.holder))
            return ended(f, holder.held && holder.pid == 0
                                ? "it was emptied, by a logger this follow cannot tell from a new run: "
                                  "following ends"
                                : "it was emptied by another run of its logger: following ends");
        if (lseek(f.fd, 0, SEEK_SET) != 0)
            return failed(f, "cannot read it");
        f.base = 0;
        f.have = 0;
        f.lines.expected = 0;  // records go on from a later number
        f.start_size = 0;      // and none of them was there at the start
        say_once(f, &f.told_emptied,
                 "it was emptied, and its logger goes on writing it: following goes on from its "
                 "new start");
        if (!settle_pending(f))
            return outcome::failed;
        f.index_anew = f.indexed;
    }
    for (;;) {
        const ssize_t n = read(f.fd, f.in + f.have, sizeof f.in - f.have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(f, "cannot read it");
        if (n == 0)
            return write_timed(f, false);
        f.have += static_cast<std::size_t>(n);
        timespec now{};
        if (clock_gettime(CLOCK_REALTIME, &now) != 0)
            return failed(f, "cannot read the clock");
        char stamp[TIME_TEXT_MAX];
        const std::int64_t now_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        const std::string seen(stamp, time_text(stamp, now_ms, f.options.time));
        std::size_t at = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(f.in + at, '\n', f.have - at));
            if (nl == nullptr)
                break;
            const std::size_t end = static_cast<std::size_t>(nl - f.in);
            testdat_record r;
            testdat_error e;
            if (!testdat_check_line(&f.lines, f.in + at, end - at, &r, &e))
                return bad(f, e);
            const bool existing = f.base + static_cast<off_t>(end) < f.start_size;
            at = end + 1;
            if (f.lines.line_no == 1 && !first_record(f, r))
                return outcome::failed;
            const bool shown = !(r.number < f.options.from || (existing && f.options.only_new));
            if (shown || f.indexed)  // with an index, every record to match its entry
                add_pending(f, r, shown, existing ? std::string() : seen);
        }
        std::memmove(f.in, f.in + at, f.have - at);
        f.have -= at;
        f.base += static_cast<off_t>(at);
        if (f.have > TESTDAT_LINE_MAX) {
            testdat_error e;
            e.line = f.lines.line_no + 1;
            std::snprintf(e.text, sizeof e.text, "a line far longer than any record");
            return bad(f, e);
        }
        if (const outcome o = write_timed(f, false); o != outcome::going_on)
            return o;
    }
}

// The end of a run: what is left in the file, and a record it cut short.
outcome run_over(follower& f, const char* why)
{
    if (const outcome o = read_new(f); o != outcome::going_on)
        return o;
    if (f.have > 0) {
        testdat_error e;
        e.line = f.lines.line_no + 1;
        e.cut_short = true;
        std::snprintf(e.text, sizeof e.text,
                      "record %lld is cut short at the end of the file: the run that wrote it ended "
                      "in the middle of it",
                      static_cast<long long>(e.line));
        return bad(f, e);
    }
    return write_timed(f, true) == outcome::going_on ? ended(f, why) : outcome::failed;
}

// Whether the file followed is still the run's: a file renamed, or whose
// name leads to another file that no logger holds (logrotate's create),
// goes on as long as its logger writes it; another logger's file at the
// name is another run.
outcome same_file(follower& f)
{
    struct stat own {};
    if (fstat(f.fd, &own) != 0)
        return failed(f, "cannot read it");
    if (own.st_nlink == 0)
        return run_over(f, "it was removed: following ends");
    struct stat st {};
    f.elsewhere = true;
    if (stat(f.file, &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return failed(f, "cannot look at it");
        say_once(f, &f.told_renamed, "it was renamed, and its logger goes on writing it: so does follow");
        return outcome::going_on;
    }
    f.elsewhere = st.st_dev != f.dev || st.st_ino != f.ino;
    if (!f.elsewhere)
        return outcome::going_on;
    lock_holder other;
    if (st.st_dev == f.dev && lock_state(f, st.st_ino, &other) != outcome::going_on)
        return outcome::failed;
    if (other.held)
        return run_over(f, "another run of a logger started in its place: following ends");
    say_once(f, &f.told_renamed,
             "it was replaced by another file, and its logger goes on writing the old one: so does "
             "follow");
    return outcome::going_on;
}

// Why `name` cannot be watched, and which limit to raise when one is why:
// the reason comes before the hint, not last as say_failure puts it.
void say_cannot_watch(const char* name)
{
    const char* limit = errno == ENOSPC   ? "; raise fs.inotify.max_user_watches (sysctl)"
                        : errno == EMFILE ? "; raise fs.inotify.max_user_instances (sysctl)"
                                          : "";
    say_failure(TESTDAT_PROGRAM, "cannot watch %s for changes: %s%s", name, std::strerror(errno), limit);
}

int watch(int inotify, const char* path, std::uint32_t events)
{
    const int wd = inotify_add_watch(inotify, path, events);
    if (wd < 0)
        say_cannot_watch(shown(path, NAME_SHOWN).c_str());
    return wd;
}

// Waits up to `ms` for what `inotify` watches to change: poll's count, or
// -1 with errno set. A reader that closed our standard output's pipe ends
// us meanwhile too: the write end of a pipe without a reader reports POLLERR.
int wait_for_change(int inotify, bool pipe_out, int ms)
{
    pollfd p[2] = {{inotify, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const int ready = poll(p, pipe_out ? 2 : 1, ms);
    if (ready > 0 && (p[1].revents & (POLLERR | POLLHUP)) != 0)
        raise(SIGPIPE);  // neither ignored nor blocked: it ends us
    return ready;
}

outcome follow(follower& f, int inotify)
{
    outcome o = lock_state(f, f.ino, &f.holder);
    if (o != outcome::going_on)
        return o;
    if (!f.holder.held)
        return run_over(f, "no logger is writing it: its run has ended, and the records in it are written");
    int recheck_ms = -1;
    for (;;) {
        o = read_new(f);
        if (o == outcome::going_on)
            o = same_file(f);
        lock_holder holder;
        if (o == outcome::going_on)
            o = lock_state(f, f.ino, &holder);
        if (o != outcome::going_on)
            return o;
        if (!holder.held || holder.pid != f.holder.pid)
            return run_over(f, "the logger's run has ended (its lock on the file is released)");
        // A run that starts at the name in a file of its own changes
        // nothing that is watched: looked at once a second meanwhile.
        constexpr int ELSEWHERE_MS = 1000;
        const int timeout =
            f.elsewhere && (recheck_ms < 0 || recheck_ms > ELSEWHERE_MS) ? ELSEWHERE_MS : recheck_ms;
        const int ready = wait_for_change(inotify, f.pipe_out, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return failed(f, "cannot wait for changes to it");
        // The kernel tells of a close before it drops the closer's lock:
        // after a close the lock is looked at again a few times, 1 ms, 2,
        // 4, ... apart, and then no more until the next change.
        bool closed = false;
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = read(inotify, events, sizeof events);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0)
                return failed(f, "cannot read the changes to it");
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
                closed = closed || (ev->mask & (IN_CLOSE_WRITE | IN_Q_OVERFLOW)) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        if (closed)
            recheck_ms = 1;
        else if (ready == 0 && recheck_ms > 0)
            recheck_ms = recheck_ms >= 512 ? -1 : recheck_ms * 2;
    }
}

// Follows the run of FILE, opened as `fd` (closed here): checks the file it
// is, opens and watches its index, and follows it; the exit status.
int follow_run(follower& f, int fd)
{
    // Both only read: a failed close loses nothing, and the status stands.
    const owned_fd own(fd);
    const owned_fd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    f.fd = fd;
    if (inotify.fd < 0) {
        say_cannot_watch(f.name);
        return 1;
    }
    const char* file = f.file;
    const int flags = fcntl(f.fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || fstat(f.fd, &st) != 0) {
        failed(f, "cannot read it");
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        say_failure(TESTDAT_PROGRAM, "%s is %s, not a regular file: follow reads a logger's test.dat as it grows",
                    f.name, file_kind(st.st_mode));
        return 1;
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.lock_dev = lock_device(f.fd, st.st_dev);
    f.start_size = st.st_size;
    // The records' times from the time index, when there is one: opened and
    // watched before the log is read, so that no entry it gains is missed.
    if (f.options.values < 0) {
        const index_open o = testdat_index_open(&f.index, file);
        if (o == index_open::failed)
            return testdat_index_say_fault(f.index);
        f.indexed = o == index_open::opened;
        if (f.indexed && watch(inotify.fd, testdat_index_path(file).c_str(), IN_MODIFY) < 0)
            return 1;
    }
    // Watched once open: the file is read after this, so no change is
    // missed, and a replacement in between is seen as one.
    const std::string dir = directory_of(file);  // where a replacement would appear
    if (watch(inotify.fd, file, IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0 ||
        watch(inotify.fd, dir.c_str(),
              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
        return 1;
    follow(f, inotify.fd);
    return f.status;
}

// --runs: the next run at FILE, opened: the first file there (waited for
// when there is none), then one a logger holds that is not the run
// before's. -1 once a fault is said.
int next_run(const char* file, const char* name, const follower* before, bool pipe_out)
{
    const owned_fd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.fd < 0)
        say_cannot_watch(name);
    if (inotify.fd < 0 ||
        watch(inotify.fd, directory_of(file).c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE) < 0)
        return -1;
    bool told = false;
    for (;;) {
        owned_fd fd(open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.fd < 0 && errno != ENOENT) {
            say_failure(TESTDAT_PROGRAM, errno, "cannot read %s", name);
            return -1;
        }
        bool held = false;
        long pid = 0;
        if (fd.fd >= 0 && before != nullptr && fstat(fd.fd, &st) == 0 &&
            !find_flock_holder(lock_device(fd.fd, st.st_dev), st.st_ino, true, &held, &pid)) {
            say_failure(TESTDAT_PROGRAM, errno, "cannot read /proc/locks, which tells whether a logger is writing %s",
                        name);
            return -1;
        }
        // The same file is another run's once its logger has emptied it
        // (--keep-runs 0): it takes the lock first, so until the size has
        // changed the records are still the run before's.
        const bool same_file = before != nullptr && st.st_dev == before->dev && st.st_ino == before->ino;
        if (fd.fd >= 0 && (before == nullptr ||
                           (held && (!same_file || (pid != before->holder.pid &&
                                                    st.st_size != before->base + static_cast<off_t>(before->have))))))
            return fd.release();
        if (fd.fd < 0 && before == nullptr && !told)
            say_note(TESTDAT_PROGRAM, "%s is not there yet: waiting for a logger's run", name);
        told = true;
        fd.reset(-1);
        // A logger that takes its lock changes nothing that is watched:
        // looked at once a second meanwhile.
        if (wait_for_change(inotify.fd, pipe_out, 1000) < 0 && errno != EINTR) {
            say_failure(TESTDAT_PROGRAM, errno, "cannot wait for %s", name);
            return -1;
        }
        alignas(inotify_event) char events[4096];
        while (read(inotify.fd, events, sizeof events) > 0) {
        }
    }
}

}  // namespace

int testdat_follow(const char* file, const follow_options& options)
{
    char name[512];
    printable(name, sizeof name, file);
    // CR LF, as csv writes, into a file; LF into a pipe, a socket or a
    // terminal, whose reader may well split at LF (mosquitto_pub -l) and
    // would keep the CR.
    struct stat out {};
    const bool out_known = fstat(STDOUT_FILENO, &out) == 0;
    bool lf = options.rows == follow_rows::json || !out_known || !S_ISREG(out.st_mode);
    // A file gone on with (>> run.csv) keeps the line end it has, which
    // may have come through a pipe: one line end in one file.
    if (!lf && out.st_size > 0) {
        const owned_fd again(open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC));
        char end[2] = {};
        if (again.fd >= 0 && pread(again.fd, end, 2, out.st_size - 2) == 2 && end[1] == '\n' && end[0] != '\r')
            lf = true;
    }
    const bool pipe_out = out_known && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode));
    // A closed standard output ends follow as it ends any filter, whatever
    // was inherited.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (signal(SIGPIPE, SIG_DFL) == SIG_ERR || sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr) != 0) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot let SIGPIPE end it");
        return 1;
    }
    if (std::strcmp(file, "-") == 0) {
        say_failure(TESTDAT_PROGRAM, "follow needs the file's name, to see it change, not standard input");
        return 2;
    }
    std::unique_ptr<follower> before;
    for (int run = 1;; ++run) {
        auto f = std::make_unique<follower>();  // large: not on the stack
        f->file = file;
        std::memcpy(f->name, name, sizeof name);
        f->options = options;
        f->lf = lf;
        f->pipe_out = pipe_out;
        f->run = run;
        f->channels = before != nullptr ? before->channels : 0;
        if (run > 1) {  // --new and --from are of the first run
            f->options.only_new = false;
            f->options.from = 0;
        }
        // Opened without waiting: a named pipe without a writer (or a
        // terminal line without a carrier) would block here before it
        // could be refused.
        const int fd = options.runs ? next_run(file, name, before.get(), pipe_out)
                                    : open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && !options.runs)
            say_failure(TESTDAT_PROGRAM, errno, "cannot read %s", name);
        if (fd < 0)
            return 1;
        const int status = follow_run(*f, fd);
        if (!options.runs || status != 0 || f->status != 0)
            return status;
        before = std::move(f);
    }
}
