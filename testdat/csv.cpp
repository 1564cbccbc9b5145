// testdat csv.
#include "csv.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../shared/message.h"
#include "../shared/write_all.h"
#include "../programs/program.h"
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

std::size_t csv_row(char* out, const testdat_record& r, csv_markers markers)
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
    at -= r.number_length;
    for (std::size_t i = 0; i < r.number_length; ++i)
        row[at + i] = r.number_text[i];
    // Out in sixteen-byte pieces, the last one ending at the row's end: a
    // copy of a length known only now would be a call, once per row.
    const std::size_t total = sizeof row - at;
    if (total < 16) {
        std::memcpy(out, row + at, total);
        return total;
    }
    for (std::size_t i = 0; i + 16 < total; i += 16)
        std::memcpy(out + i, row + at + i, 16);
    std::memcpy(out + total - 16, row + sizeof row - 16, 16);
    return total;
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

std::size_t csv_timed_row(char* out, const testdat_record& r, csv_markers markers, const char* stamp,
                          std::size_t stamp_length)
{
    char row[TESTDAT_LINE_MAX];
    const std::size_t n = csv_row(row, r, markers);
    return csv_with_time(out, row, n, r.number_length, stamp, stamp_length);
}

namespace {

// The CSV is made in unlinked temporary files while the input is read,
// and copied to standard output only once all of it was read without
// fault: bad input anywhere leaves no CSV behind, the input is read once
// (a pipe works), and memory stays the same whatever the size. A large
// file is read in parts side by side, each into a file of its own.
struct csv_out {
    int fd = -1;
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
    int error = 0;  // errno of a failed write
    csv_markers markers = csv_markers::as_written;
    bool header = false;  // written, or not this part's to write
    const csv_time* time = nullptr;
    testdat_index* index = nullptr;  // where the times come from (read in one part)
    bool index_failed = false;
    const record_range* range = nullptr;
    std::int64_t rows = 0;  // records written
    ~csv_out()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool flush_out(csv_out& out)
{
    if (out.error == 0 && !write_all(out.fd, out.data.get(), out.used))
        out.error = errno;
    out.used = 0;
    return out.error == 0;
}

bool write_row(const testdat_record& r, void* ctx)
{
    csv_out& out = *static_cast<csv_out*>(ctx);
    if (out.size - out.used < 2 * TESTDAT_LINE_MAX && !flush_out(out))
        return false;
    if (!out.header) {
        out.used += csv_header(out.data.get() + out.used, r.channels, out.time->column);
        out.header = true;
    }
    index_entry e;
    bool timed = false;
    if (out.index != nullptr && !testdat_index_time(out.index, r, &e, &timed)) {
        out.index_failed = true;
        return false;
    }
    if (!range_holds(*out.range, r, timed ? &e : nullptr))
        return true;
    ++out.rows;
    if (!out.time->column) {
        out.used += csv_row(out.data.get() + out.used, r, out.markers);
        return true;
    }
    char stamp[40];
    std::size_t stamp_length = 0;
    if (timed)
        stamp_length = testdat_entry_time(stamp, e, out.time->how);
    out.used += csv_timed_row(out.data.get() + out.used, r, out.markers, stamp, stamp_length);
    return true;
}

// How many parts to read a file in: one per processor this may run on, up
// to a few, each of at least PART_MIN bytes; one for anything but a
// regular file.
int parts_for(int fd)
{
    constexpr off_t PART_MIN = 8 << 20;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 1;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    const off_t by_size = st.st_size / PART_MIN;
    int parts = processors < TESTDAT_PARTS_MAX ? processors : TESTDAT_PARTS_MAX;
    if (by_size < parts)
        parts = static_cast<int>(by_size);
    return parts < 1 ? 1 : parts;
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
    // In the kernel where it can (any standard output but some devices),
    // else through a buffer.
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

}  // namespace

int testdat_csv(const char* file, bool partial, csv_markers markers, const csv_time& time,
                const record_range& range)
{
    const int fd = testdat_open(file);
    if (fd < 0)
        return 1;
    testdat_index index;
    bool indexed = false;
    int failed = 0;
    if (range_by_time(range)) {
        const index_open opened = testdat_index_open(&index, file);
        indexed = opened == index_open::opened;
        failed = opened == index_open::failed    ? testdat_index_say_fault(index)
                 : opened == index_open::missing ? range_say_no_index(file, range)
                                                 : 0;
    } else if (time.column && !testdat_index_wanted(&index, file, time.if_present, "--time", &indexed)) {
        failed = 1;
    }
    record_range within;
    if (failed == 0 && !range_settle(file, partial, range, &within))
        failed = 1;
    if (failed != 0) {
        if (fd != STDIN_FILENO)
            close(fd);
        return failed;
    }
    // The index is read in the log's order: in one part.
    const int parts = time.column || indexed ? 1 : parts_for(fd);
    const std::string dir = testdat_temp_dir();
    std::unique_ptr<csv_out> out[TESTDAT_PARTS_MAX];
    void* ctx[TESTDAT_PARTS_MAX] = {};
    // The parts' buffers share 128 KiB: fewer, larger writes to the
    // temporary files cost the system less, and memory stays small.
    const std::size_t buffer = (std::size_t{1} << 17) / static_cast<std::size_t>(parts);
    for (int j = 0; j < parts; ++j) {
        out[j] = std::make_unique<csv_out>();
        out[j]->data = std::make_unique_for_overwrite<char[]>(buffer);
        out[j]->size = buffer;
        out[j]->fd = unnamed_temp_file(dir);
        if (out[j]->fd < 0) {
            char name[512];
            printable(name, sizeof name, dir.c_str());
            std::fprintf(stderr, "%s: cannot make a temporary file in %s for the CSV: %s; set TMPDIR to a directory with room\n",
                         TESTDAT_PROGRAM, name, std::strerror(errno));
            return 1;
        }
        out[j]->markers = markers;
        out[j]->header = j > 0;
        out[j]->time = &time;
        out[j]->index = indexed ? &index : nullptr;
        out[j]->range = &within;
        ctx[j] = out[j].get();
    }
    testdat_error e;
    testdat_info info;
    const bool whole = read_testdat_parts(fd, parts, write_row, ctx, &e, &info);
    if (fd != STDIN_FILENO)
        close(fd);
    for (int j = 0; j < parts; ++j) {
        csv_out& o = *out[j];
        if (o.error == 0)
            flush_out(o);
        if (o.error != 0) {
            char name[512];
            printable(name, sizeof name, dir.c_str());
            std::fprintf(stderr, "%s: cannot write the CSV to a temporary file in %s: %s; set TMPDIR to a directory with room\n",
                         TESTDAT_PROGRAM, name, std::strerror(o.error));
            return 1;
        }
    }
    if (out[0]->index_failed)
        return testdat_index_say_fault(index);
    // --partial: a record cut short at the end is left out, and only that.
    if (!whole && !(e.cut_short && partial && info.records > 0))
        return testdat_bad_input(file, e, !partial);
    if (indexed && !testdat_index_end(&index, info.grew, partial))
        return testdat_index_say_fault(index);
    std::int64_t rows = 0;
    for (int j = 0; j < parts; ++j)
        rows += out[j]->rows;
    if (rows == 0 && range_given(range))
        return range_say_none(file, within, "written");
    for (int j = 0; j < parts; ++j) {
        const int error = copy_out(out[j]->fd);
        if (error != 0) {
            say_failure(TESTDAT_PROGRAM, error, "cannot write the CSV");
            return 1;
        }
    }
    char name[512];
    printable(name, sizeof name, file);
    if (!whole)
        std::fprintf(stderr, "%s: %s:%lld: cut short at the end; the %lld whole records before it are written\n",
                     TESTDAT_PROGRAM, name, static_cast<long long>(e.line), static_cast<long long>(info.records));
    if (info.grew)
        std::fprintf(stderr, "%s: %s grew while it was read (a logger still running?): the %lld records it held at the start are written\n",
                     TESTDAT_PROGRAM, name, static_cast<long long>(info.records));
    testdat_index_say_notes(index);
    return 0;
}
