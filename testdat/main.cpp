// testdat: reads a logger's test.dat back, as CSV or as a picture.
//   testdat csv [--partial] [--markers=empty] [--time[=iso|unix][,if-present]] [--from X] [--to X] FILE|-
//   testdat summary [--partial] [--csv] FILE|-
//   testdat plot [--partial] [--size WxH] [--from X] [--to X] FILE OUT.png|OUT.svg
//   testdat follow [--new] [--from N] [--time=iso|unix | --values chN] FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../programs/program.h"
#include "csv.h"
#include "follow.h"
#include "plot.h"
#include "reader.h"
#include "summary.h"
#include "range.h"
#include "times.h"

namespace {

#ifndef CHANNEL_BOARD_VERSION
#define CHANNEL_BOARD_VERSION "unknown"
#endif

constexpr const char* USAGE =
    "usage: %s csv [--partial] [--markers=empty] [--time[=iso|unix][,if-present]] [--from X] [--to X] FILE|-\n"
    "       %s summary [--partial] [--csv] FILE|-\n"
    "       %s plot [--partial] [--size WIDTHxHEIGHT] [--from X] [--to X] FILE OUT.png|OUT.svg\n"
    "       %s follow [--new] [--from N] [--time=iso|unix | --values chN] FILE\n";

int usage()
{
    std::fprintf(stderr, USAGE, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM);
    return 2;
}

// csv's --time, --time=iso, --time=unix, each with ",if-present", and
// --time=if-present alone (iso).
bool csv_time_option(const std::string& a, csv_time* time)
{
    if (a.rfind("--time", 0) != 0)
        return false;
    std::string value = a.size() > 6 && a[6] == '=' ? a.substr(7) : a.size() == 6 ? "iso" : "";
    constexpr std::string_view IF_PRESENT = "if-present";
    time->if_present = false;
    if (value == IF_PRESENT) {
        value = "iso";
        time->if_present = true;
    } else if (value.size() > IF_PRESENT.size() && value.ends_with(IF_PRESENT) &&
               value[value.size() - IF_PRESENT.size() - 1] == ',') {
        value.resize(value.size() - IF_PRESENT.size() - 1);
        time->if_present = true;
    }
    if (value != "iso" && value != "unix")
        return false;
    time->column = true;
    time->how = value == "unix" ? follow_time::unix_seconds : follow_time::iso;
    return true;
}

// Asked for: on standard output, and a success.
int help()
{
    std::printf(USAGE, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM);
    std::printf("Reads a logger's test.dat back: csv writes it as CSV (record,ch0,...) on\n"
                "standard output (FILE - reads standard input), summary sums a run up on\n"
                "one screen (--csv: as CSV), plot draws it through gnuplot, follow writes\n"
                "each record as a CSV row as soon as its logger has written it\n"
                "(record,time,ch0,...) until the run ends. --partial accepts a last record\n"
                "cut short; --markers=empty leaves the cells of 9999.99 and -9999.99 empty;\n"
                "csv --time adds each record's time from the log's time index (FILE.times),\n"
                "if-present: empty without one. csv and plot --from X and --to X take the\n"
                "records from X to X, each a record number, a time of day HH:MM[:SS] or a\n"
                "date and time 2026-12-25T14:05:00. See testdat(1).\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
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
    csv_time time;
    bool summary_csv = false;
    int width = 1200;
    int height = 700;
    follow_options follow;
    record_range range;
    const char* names[2] = {nullptr, nullptr};
    int named = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (verb == "follow" && a == "--new") {
            follow.only_new = true;
        } else if (verb == "follow" && a == "--from" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            const long long n = std::strtoll(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || n < 1 || n > INT32_MAX)
                return usage();
            follow.from = n;
        } else if (verb == "follow" && a == "--values" && i + 1 < argc) {
            const std::string c = argv[++i];
            if (c.size() != 3 || c.compare(0, 2, "ch") != 0 || c[2] < '0' || c[2] > '7')
                return usage();
            follow.values = c[2] - '0';
        } else if (verb == "follow" && (a == "--time=iso" || a == "--time=unix")) {
            follow.time = a == "--time=unix" ? follow_time::unix_seconds : follow_time::iso;
        } else if ((verb == "csv" || verb == "plot") && (a == "--from" || a == "--to") && i + 1 < argc) {
            if (!parse_record_bound(argv[++i], a == "--from" ? &range.from : &range.to)) {
                char given[64];
                printable(given, sizeof given, argv[i]);
                std::fprintf(stderr,
                             "%s: %s takes a record number (1200), a time of day (14:05 or 14:05:30) or a "
                             "date and time (2026-12-25T14:05:00, with Z or +01:00 for other than local "
                             "time): not '%s'\n",
                             TESTDAT_PROGRAM, a.c_str(), given);
                return 2;
            }
        } else if (verb == "csv" && csv_time_option(a, &time)) {
        } else if (verb == "summary" && a == "--csv") {
            summary_csv = true;
        } else if (a == "--partial" && verb != "follow") {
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
        return testdat_csv(names[0], partial, markers, time, range);
    if (verb == "summary" && named == 1)
        return testdat_summary(names[0], partial, summary_csv);
    if (verb == "follow" && named == 1)
        return testdat_follow(names[0], follow);
    if (verb == "plot" && named == 2)
        return testdat_plot(names[0], names[1], partial, width, height, range);
    return usage();
}
