// testdat csv.
#include "csv.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../shared/message.h"
#include "../shared/write_all.h"
#include "../programs/program.h"
#include "session.h"
#include "text.h"
#include "times.h"

std::size_t csv_header(char* out, int channels, bool time)
{
    std::size_t n = static_cast<std::size_t>(std::snprintf(out, 16, time ? "record,time" : "record"));
    for (int k = 0; k < channels; ++k)
        n += static_cast<std::size_t>(std::snprintf(out + n, 16, ",ch%d", k));
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' ')))
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string csv_named_header(const run_description& d, int channels, bool time)
{
    std::string header = time ? "record,time" : "record";
    for (int k = 0; k < channels; ++k)
        header += "," + csv_field(described_channel(d, k));
    return header + "\r\n";
}

std::size_t calibrated_text(char* out, const run_description& d, int k, const char* text, std::size_t length)
{
    double reading = 0;
    const char* from = text;
    while (from < text + length && *from == ' ')
        ++from;
    if (k >= DESCRIBED_CHANNELS || !d.calibrated[k] || std::from_chars(from, text + length, reading).ec != std::errc()) {
        std::memcpy(out, text, length);
        return length;
    }
    const double value = reading * d.gain[k] + d.offset[k];
    return static_cast<std::size_t>(std::to_chars(out, out + 32, value).ptr - out);
}

std::size_t csv_row(char* out, const testdat_record& r, csv_markers markers, const char* stamp,
                    std::size_t stamp_length)
{
    // Built from its end, each reading's text copied as the eight bytes
    // that end with it: a text is four to eight long and has its field of
    // at least seven and the counter before it in the line, so the copy
    // has one size, and what it puts left of the text is written over by
    // what comes there. Half of testdat's time went to copies of varying
    // length.
    char row[16 + TESTDAT_LINE_MAX];
    std::size_t at = sizeof row;
    row[--at] = '\n';
    row[--at] = '\r';
    const bool keep_markers = markers == csv_markers::as_written;
    const bool keep_negative = markers == csv_markers::empty_no_reading;
    for (int k = r.channels - 1; k >= 0; --k) {
        if (keep_markers || !(r.no_reading[k] || (r.negative_full[k] && !keep_negative))) {
            const std::size_t n = r.length[k];
            std::memcpy(row + at - 8, r.text[k] + n - 8, 8);
            at -= n;
        }
        row[--at] = ',';
    }
    // In front, the number and the time after it, each copied whole (the
    // time as all TIME_TEXT_MAX bytes), what is past it written over.
    // The number as eight bytes or two pieces of eight: in the line, at
    // least nine bytes follow it (a reading's field and the CR).
    std::size_t used = r.number_length;
    std::memcpy(out, r.number_text, 8);
    if (used > 8)
        std::memcpy(out + used - 8, r.number_text + used - 8, 8);
    if (stamp != nullptr) {
        out[used++] = ',';
        std::memcpy(out + used, stamp, TIME_TEXT_MAX);
        used += stamp_length;
    }
    // Then the rest in sixteen-byte pieces, the last one ending at the
    // row's end: a copy of a length known only now would be a call, once
    // per row.
    const std::size_t rest = sizeof row - at;
    if (rest < 16) {
        std::memcpy(out + used, row + at, rest);
        return used + rest;
    }
    for (std::size_t i = 0; i + 16 < rest; i += 16)
        std::memcpy(out + used + i, row + at + i, 16);
    std::memcpy(out + used + rest - 16, row + sizeof row - 16, 16);
    return used + rest;
}

std::size_t json_row(char* out, const testdat_record& r, std::size_t* time_at)
{
    std::size_t n = 0;
    const auto put = [&](const char* text, std::size_t length) {
        std::memcpy(out + n, text, length);
        n += length;
    };
    put("{\"record\":", 10);
    put(r.number_text, r.number_length);
    *time_at = n;
    bool negative_full = false;
    for (int k = 0; k < r.channels; ++k) {
        n += static_cast<std::size_t>(std::snprintf(out + n, 16, ",\"ch%d\":", k));
        if (r.no_reading[k] || r.negative_full[k])
            put("null", 4);
        else
            put(r.text[k], r.length[k]);
        negative_full = negative_full || r.negative_full[k];
    }
    if (negative_full) {
        put(",\"negative_full_scale\":[", 24);
        const char* comma = "";
        for (int k = 0; k < r.channels; ++k) {
            if (r.negative_full[k])
                n += static_cast<std::size_t>(std::snprintf(out + n, 16, "%s\"ch%d\"", comma, k));
            comma = r.negative_full[k] ? "," : comma;
        }
        out[n++] = ']';
    }
    put("}\n", 2);
    return n;
}

std::size_t csv_with_time(char* out, const char* row, std::size_t length, std::size_t number_length,
                          const char* stamp, std::size_t stamp_length)
{
    std::memcpy(out, row, number_length);
    std::size_t used = number_length;
    out[used++] = ',';
    std::memcpy(out + used, stamp, stamp_length);
    used += stamp_length;
    std::memcpy(out + used, row + number_length, length - number_length);
    return used + length - number_length;
}

namespace {

// Bad input anywhere leaves no CSV behind, the input is read once (a pipe
// works), and memory stays the same whatever the size: into a regular
// file the CSV goes straight, and is cut back to where it started when the
// input turns out bad; into anything else it goes to an unnamed temporary
// file first, copied out once all of the input was read without fault.
struct csv_out {
    int fd = -1;
    bool own_fd = false;  // the temporary file
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
    std::size_t written = 0;  // where in its file the buffer's first byte goes
    int error = 0;  // errno of a failed write
    csv_markers markers = csv_markers::as_written;
    bool header = false;
    const csv_time* time = nullptr;
    const run_description* description = nullptr;  // the index's, once it is read
    time_text_cache stamps;
    csv_out() : data(std::make_unique_for_overwrite<char[]>(BUFFER)) {}
    csv_out(const csv_out&) = delete;
    csv_out& operator=(const csv_out&) = delete;
    ~csv_out()
    {
        if (own_fd)
            (void)close(fd);  // unnamed: nothing is left of it
    }
    static constexpr std::size_t BUFFER = std::size_t{1} << 17;
};

constexpr std::size_t PAGE = 4096;

// Along the way, only whole pages of the file: the kernel then fills
// each page in one write.
bool flush_pages(csv_out& out)
{
    const std::size_t whole = (out.written + out.used) / PAGE * PAGE - out.written;
    if (out.error == 0 && !write_all(out.fd, out.data.get(), whole))
        out.error = errno;
    std::memmove(out.data.get(), out.data.get() + whole, out.used - whole);
    out.used -= whole;
    out.written += whole;
    return out.error == 0;
}

bool flush_out(csv_out& out)
{
    if (out.error == 0 && !write_all(out.fd, out.data.get(), out.used))
        out.error = errno;
    out.used = 0;
    return out.error == 0;
}

bool write_row(const testdat_record& r, const index_entry* e, void* ctx)
{
    csv_out& out = *static_cast<csv_out*>(ctx);
    if (csv_out::BUFFER - out.used < 2 * TESTDAT_LINE_MAX && !flush_pages(out))
        return false;
    if (!out.header && out.time->names) {
        const std::string header = csv_named_header(*out.description, r.channels, out.time->column);
        if (header.size() > csv_out::BUFFER - out.used && !flush_out(out))
            return false;
        std::memcpy(out.data.get() + out.used, header.data(), header.size());
        out.used += header.size();
        out.header = true;
    }
    if (!out.header) {
        out.used += csv_header(out.data.get() + out.used, r.channels, out.time->column);
        out.header = true;
    }
    char stamp[TIME_TEXT_MAX];
    const std::size_t stamp_length =
        out.time->column && e != nullptr ? time_text(stamp, e->unix_ms, out.time->how, &out.stamps) : 0;
    if (!out.time->calibrated) {
        out.used += csv_row(out.data.get() + out.used, r, out.markers, out.time->column ? stamp : nullptr, stamp_length);
        return true;
    }
    // Calibrated: each reading in turn, markers as the row writes them.
    char* at = out.data.get() + out.used;
    std::size_t n = 0;
    std::memcpy(at, r.number_text, r.number_length);
    n += r.number_length;
    if (out.time->column) {
        at[n++] = ',';
        std::memcpy(at + n, stamp, stamp_length);
        n += stamp_length;
    }
    const bool keep_markers = out.markers == csv_markers::as_written;
    const bool keep_negative = out.markers == csv_markers::empty_no_reading;
    for (int k = 0; k < r.channels; ++k) {
        at[n++] = ',';
        if (r.no_reading[k] || r.negative_full[k]) {
            if (keep_markers || (r.negative_full[k] && keep_negative)) {
                std::memcpy(at + n, r.text[k], r.length[k]);
                n += r.length[k];
            }
        } else {
            n += calibrated_text(at + n, *out.description, k, r.text[k], r.length[k]);
        }
    }
    at[n++] = '\r';
    at[n++] = '\n';
    out.used += n;
    return true;
}

// Where temporary files go: TMPDIR, or /tmp.
std::string temp_dir()
{
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// A temporary file that has no name: nothing is left behind, whatever ends
// the program.
int unnamed_temp_file(const std::string& dir)
{
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string path = dir + "/testdat-csv.XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

// The temporary file's content to standard output.
int copy_out(int from)
{
    if (lseek(from, 0, SEEK_SET) != 0)
        return errno;
    // In the kernel where it can, else through a buffer.
    for (;;) {
        const ssize_t n = sendfile(STDOUT_FILENO, from, nullptr, 1 << 30);
        if (n > 0)
            continue;
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        break;
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (!write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n)))
            return errno;
    }
}

void say_write_failure(const csv_out& out)
{
    if (!out.own_fd)
        say_failure(TESTDAT_PROGRAM, out.error, "cannot write the CSV");
    else
        say_failure(TESTDAT_PROGRAM, "cannot write the CSV to a temporary file in %s: %s; set TMPDIR to a directory "
                    "with room", shown(temp_dir(), NAME_SHOWN).c_str(), std::strerror(out.error));
}

// What was written of the CSV goes again: standard output back to where
// it started, or the temporary file emptied.
bool cut_back(csv_out* out, off_t start)
{
    const off_t to = out->own_fd ? 0 : start;
    const int flags = fcntl(out->fd, F_GETFL);
    if (ftruncate(out->fd, to) == 0 && flags >= 0 && ((flags & O_APPEND) != 0 || lseek(out->fd, to, SEEK_SET) == to))
        return true;
    say_failure(TESTDAT_PROGRAM, errno, "cannot cut the CSV written so far back off %s",
                out->own_fd ? "its temporary file" : "standard output");
    return false;
}

// Where the CSV goes: standard output, a regular file positioned at its
// end (*start: that end), or a temporary file. 0, or the exit status once
// the fault is said.
int open_out(csv_out* out, const char* file, off_t* start)
{
    struct stat st {};
    const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
        ((flags & O_APPEND) != 0 || at == st.st_size)) {
        struct stat log {};
        if (std::strcmp(file, "-") != 0 && stat(file, &log) == 0 && log.st_dev == st.st_dev && log.st_ino == st.st_ino) {
            say_failure(TESTDAT_PROGRAM, "standard output is %s itself: the CSV would be written into the log it is "
                        "read from; write it to another file", shown(file, NAME_SHOWN).c_str());
            return 1;
        }
        out->fd = STDOUT_FILENO;
        *start = st.st_size;
        return 0;
    }
    const std::string dir = temp_dir();
    out->fd = unnamed_temp_file(dir);
    if (out->fd >= 0) {
        out->own_fd = true;
        return 0;
    }
    const int error = errno;  // before the name is made
    say_failure(TESTDAT_PROGRAM, "cannot make a temporary file in %s for the CSV: %s; set TMPDIR to a directory "
                "with room", shown(dir, NAME_SHOWN).c_str(), std::strerror(error));
    return 1;
}

// --names or --calibrated on a run whose index tells no name or no
// calibration: said, as the CSV is then as without the option.
void say_undescribed(const read_session& s, const csv_time& time)
{
    const run_description& d = s.index.description;
    bool named = false;
    bool calibrated = false;
    for (int k = 0; k < DESCRIBED_CHANNELS; ++k) {
        named = named || !d.name[k].empty() || !d.unit[k].empty();
        calibrated = calibrated || d.calibrated[k];
    }
    char name[512];
    printable(name, sizeof name, testdat_index_path(s.file).c_str());
    const bool stdin_log = std::strcmp(s.file, "-") == 0;
    if (stdin_log)
        std::snprintf(name, sizeof name, "standard input");
    const char* where = s.indexed ? "" : stdin_log ? " has no index and" : " (there is no such file)";
    if (time.names && !named)
        say_note(TESTDAT_PROGRAM, "%s%s names no channel: the header says ch0, ch1, ...", name, where);
    if (time.calibrated && !calibrated)
        say_note(TESTDAT_PROGRAM, "%s%s gives no channel a calibration: the readings are written as they are",
                 name, where);
}

}  // namespace

int testdat_csv(const char* file, bool partial, csv_markers markers, const csv_time& time,
                const record_range& range)
{
    csv_out out;
    out.markers = markers;
    out.time = &time;
    off_t start = 0;
    if (const int failed = open_out(&out, file, &start))
        return failed;
    // With if-present, an index that is not the log's is done without, as
    // a missing one is: the CSV is made again with its time column empty.
    std::string refused;
    for (bool with_index = time.column;; with_index = false) {
        read_session s;
        s.file = file;
        s.partial = partial;
        s.range = range;
        s.index_wanted = with_index                          ? index_use::needed
                         : time.names || time.calibrated ? index_use::where_there
                                                         : index_use::none;
        out.description = &s.index.description;
        s.option = "--time";
        s.if_present = time.if_present;
        out.used = 0;
        out.written = out.own_fd ? 0 : static_cast<std::size_t>(start);
        out.header = false;
        int failed = session_read(&s, write_row, &out);
        if (failed == 0 && out.error == 0)
            flush_out(out);
        if (failed == 0 && out.error != 0) {
            say_write_failure(out);
            failed = 1;
        }
        if (failed != 0 && !cut_back(&out, start))
            return 1;
        if (failed != 0 && s.index_refused && with_index && s.if_present) {
            refused = s.index.fault;
            continue;
        }
        if (failed != 0)
            return failed;
        if (out.own_fd) {
            const int error = copy_out(out.fd);
            if (error != 0) {
                say_failure(TESTDAT_PROGRAM, error, "cannot write the CSV");
                return 1;
            }
        }
        session_say_notes(s, s.info.records, "the %lld whole records before it are written",
                          "the %lld records it held at the start are written");
        if (!refused.empty())
            say_note(TESTDAT_PROGRAM, "%s: the times are left out", refused.c_str());
        say_undescribed(s, time);
        return 0;
    }
}
