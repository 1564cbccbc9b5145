// testdat: reads a logger's test.dat back, as CSV or as a picture.
//   testdat csv [--partial] [--markers=empty] FILE|-
//   testdat plot [--partial] [--size WxH] FILE OUT.png|OUT.svg
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program.h"
#include "testdat.h"
#include "testdat_plot.h"

namespace {

#ifndef CHANNEL_BOARD_VERSION
#define CHANNEL_BOARD_VERSION "unknown"
#endif

constexpr const char* USAGE = "usage: %s csv [--partial] [--markers=empty] FILE|-\n"
                              "       %s plot [--partial] [--size WIDTHxHEIGHT] FILE OUT.png|OUT.svg\n";

int usage()
{
    std::fprintf(stderr, USAGE, TESTDAT_PROGRAM, TESTDAT_PROGRAM);
    return 2;
}

// Asked for: on standard output, and a success.
int help()
{
    std::printf(USAGE, TESTDAT_PROGRAM, TESTDAT_PROGRAM);
    std::printf("Reads a logger's test.dat back: csv writes it as CSV (record,ch0,...) on\n"
                "standard output (FILE - reads standard input), plot draws it through\n"
                "gnuplot. --partial accepts a last record cut short; --markers=empty leaves\n"
                "the cells of 9999.99 and -9999.99 empty. See testdat(1).\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The CSV is made in an unlinked temporary file while the input is read,
// and copied to standard output only once all of it was read without
// fault: bad input anywhere leaves no CSV behind, the input is read once
// (a pipe works), and memory stays the same whatever the size.
struct csv_out {
    int fd = -1;
    char data[1 << 18];
    std::size_t used = 0;
    int error = 0;  // errno of a failed write
    csv_markers markers = csv_markers::as_written;
    bool header = false;
};
csv_out out;

bool flush_out()
{
    std::size_t done = 0;
    while (done < out.used && out.error == 0) {
        const ssize_t w = write(out.fd, out.data + done, out.used - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            out.error = w < 0 ? errno : ENOSPC;
        else
            done += static_cast<std::size_t>(w);
    }
    out.used = 0;
    return out.error == 0;
}

bool write_row(const testdat_record& r, void*)
{
    if (sizeof out.data - out.used < 2 * TESTDAT_LINE_MAX && !flush_out())
        return false;
    if (!out.header) {
        out.used += csv_header(out.data + out.used, r.channels);
        out.header = true;
    }
    out.used += csv_row(out.data + out.used, r, out.markers);
    return true;
}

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
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(STDOUT_FILENO, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
        }
    }
}

int csv(const char* file, bool partial, csv_markers markers)
{
    const std::string dir = temp_dir();
    out.fd = unnamed_temp_file(dir);
    if (out.fd < 0) {
        char name[512];
        printable(name, sizeof name, dir.c_str());
        std::fprintf(stderr, "%s: cannot make a temporary file in %s for the CSV: %s; set TMPDIR to a directory with room\n",
                     TESTDAT_PROGRAM, name, std::strerror(errno));
        return 1;
    }
    out.markers = markers;
    const int fd = testdat_open(file);
    if (fd < 0)
        return 1;
    testdat_error e;
    testdat_info info;
    const bool whole = read_testdat(fd, write_row, nullptr, &e, &info);
    if (fd != STDIN_FILENO)
        close(fd);
    if (out.error == 0)
        flush_out();
    if (out.error != 0) {
        char name[512];
        printable(name, sizeof name, dir.c_str());
        std::fprintf(stderr, "%s: cannot write the CSV to a temporary file in %s: %s; set TMPDIR to a directory with room\n",
                     TESTDAT_PROGRAM, name, std::strerror(out.error));
        return 1;
    }
    // --partial: a record cut short at the end is left out, and only that.
    if (!whole && !(e.cut_short && partial && info.records > 0))
        return testdat_bad_input(file, e, !partial);
    const int error = copy_out(out.fd);
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot write the CSV: %s\n", TESTDAT_PROGRAM, std::strerror(error));
        return 1;
    }
    char name[512];
    printable(name, sizeof name, file);
    if (!whole)
        std::fprintf(stderr, "%s: %s:%lld: cut short at the end; the %lld whole records before it are written\n",
                     TESTDAT_PROGRAM, name, static_cast<long long>(e.line), static_cast<long long>(info.records));
    if (info.grew)
        std::fprintf(stderr, "%s: %s grew while it was read (a logger still running?): the %lld records it held at the start are written\n",
                     TESTDAT_PROGRAM, name, static_cast<long long>(info.records));
    return 0;
}

// Descriptors 0 to 2 open, so that no file this program opens becomes its
// standard error by chance.
void standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd < 0)
                _exit(127);  // not even /dev/null: nothing sensible is left
            if (null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    standard_descriptors();
    if (argc < 2)
        return usage();
    const std::string verb = argv[1];
    if (argc == 2 && (verb == "-h" || verb == "--help"))
        return help();
    if (argc == 2 && verb == "--version") {
        std::printf("%s (channel-board) %s\n", TESTDAT_PROGRAM, CHANNEL_BOARD_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    bool partial = false;
    csv_markers markers = csv_markers::as_written;
    int width = 1200;
    int height = 700;
    const char* names[2] = {nullptr, nullptr};
    int named = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--partial") {
            partial = true;
        } else if ((a == "--markers=empty" || a == "--markers=as-written") && verb == "csv") {
            markers = a == "--markers=empty" ? csv_markers::empty : csv_markers::as_written;
        } else if (a == "--size" && i + 1 < argc && verb == "plot") {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 100 || height < 100 ||
                width > 10000 || height > 10000)
                return usage();
        } else if (named < 2 && !(a.size() > 1 && a[0] == '-')) {
            names[named++] = argv[i];
        } else {
            return usage();
        }
    }
    if (verb == "csv" && named == 1)
        return csv(names[0], partial, markers);
    if (verb == "plot" && named == 2)
        return testdat_plot(names[0], names[1], partial, width, height);
    return usage();
}
