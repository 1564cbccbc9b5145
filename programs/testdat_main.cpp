// testdat: reads a logger's test.dat back, as CSV or as a picture.
//   testdat csv [--partial] FILE
//   testdat plot [--partial] [--size WxH] FILE OUT.png|OUT.svg
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testdat.h"
#include "testdat_plot.h"

namespace {

#ifndef CHANNEL_BOARD_VERSION
#define CHANNEL_BOARD_VERSION "unknown"
#endif

constexpr const char* USAGE = "usage: %s csv [--partial] FILE\n"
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
                "standard output, plot draws it through gnuplot. --partial accepts a last\n"
                "record cut short. See testdat(1).\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Standard output, written in large pieces.
struct out_buffer {
    char data[1 << 20];
    std::size_t used = 0;
    bool failed = false;
};
out_buffer out;

void out_flush()
{
    std::size_t done = 0;
    while (done < out.used && !out.failed) {
        const ssize_t w = write(STDOUT_FILENO, out.data + done, out.used - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            std::fprintf(stderr, "%s: cannot write the CSV: %s\n", TESTDAT_PROGRAM, std::strerror(errno));
            out.failed = true;
        } else {
            done += static_cast<std::size_t>(w);
        }
    }
    out.used = 0;
}

bool write_row(const testdat_record& r, void*)
{
    if (r.number == 1)
        out.used += csv_header(out.data + out.used, r.channels);
    if (sizeof out.data - out.used < TESTDAT_LINE_MAX)
        out_flush();
    out.used += csv_row(out.data + out.used, r);
    return !out.failed;
}

bool no_op(const testdat_record&, void*)
{
    return true;
}

// Checks the whole file first and writes only then, so that a bad record
// anywhere leaves no CSV behind; two passes, and constant memory.
int csv(const char* file, bool partial)
{
    const int fd = testdat_open(file);
    if (fd < 0)
        return 1;
    testdat_error e;
    if (!read_testdat(fd, no_op, nullptr, &e)) {
        // --partial: a record cut short at the end is left out, and only that.
        if (!(e.cut_short && partial) || e.line == 1) {
            close(fd);
            return testdat_bad_input(file, e, !partial);
        }
        std::fprintf(stderr, "%s: %s:%lld: cut short at the end; the %lld whole records before it are written\n",
                     TESTDAT_PROGRAM, file, static_cast<long long>(e.line), static_cast<long long>(e.line - 1));
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: cannot read %s twice: %s\n", TESTDAT_PROGRAM, file, std::strerror(errno));
        close(fd);
        return 1;
    }
    read_testdat(fd, write_row, nullptr, &e);  // the same records, now written
    close(fd);
    out_flush();
    return out.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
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
    int width = 1200;
    int height = 700;
    const char* names[2] = {nullptr, nullptr};
    int named = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--partial") {
            partial = true;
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
        return csv(names[0], partial);
    if (verb == "plot" && named == 2)
        return testdat_plot(names[0], names[1], partial, width, height);
    return usage();
}
