// testdat: reads a logger's test.dat back; its command line, as USAGE says.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../programs/program.h"
#include "../shared/message.h"
#include "csv.h"
#include "follow.h"
#include "plot.h"
#include "range.h"
#include "reader.h"
#include "session.h"
#include "text.h"

namespace {

// A printf format with five %s, one for each command's line. usage() and help() both pass the
// program's name five times, so a line added here needs one more argument in each of them.
constexpr const char* USAGE =
    "usage: %s csv [--partial] [--markers=empty|empty-no-reading] [--time[=iso|unix][,if-present]] [--names] [--calibrated] [--from X] [--to X] FILE|-\n"
    "       %s summary [--partial] [--csv] FILE|-\n"
    "       %s describe FILE\n"
    "       %s plot [--partial] [--size WIDTHxHEIGHT] [--from X] [--to X] FILE OUT.png|OUT.svg\n"
    "       %s follow [--new] [--runs] [--from N] [--no-header] [--time=iso|unix] [--json | --values chN [--offset X]] FILE\n";

// The picture's size in pixels, each way.
constexpr int PICTURE_MIN = 100;
// The complaint about a wrong --size spells both limits out as text, while help() prints them from
// these constants; a change here has to be made in that text too.
constexpr int PICTURE_MAX = 10000;
// --offset's largest size: beyond any reading.
constexpr double OFFSET_MAX = 100000.0;

// Returns the exit status 2 for a wrong call, so that a caller can end with `return usage();`.
int usage()
{
    std::fprintf(stderr, USAGE, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM);
    return 2;
}

// A wrong call: one line naming the argument (`arg`, and `value` when it
// came apart from it, not after '=') and what it takes, then the usage.
int wrong(const std::string& arg, const char* value, const char* takes)
{
    // For `--from 0` the value was the next argument, so both are shown as "--from 0"; `--from=0`
    // already holds its value and is shown as it is. Without a value only the option is shown.
    const bool apart = value != nullptr && arg.find('=') == std::string::npos;
    say_failure(TESTDAT_PROGRAM, "%s: %s", shown(apart ? arg + " " + value : arg, 255).c_str(), takes);
    return usage();
}

// The value of option `name` in `a`: after its '=', or the next argument
// (then i moves on). False when `a` is not that option; *value nullptr
// when it has none.
bool option_value(const std::string& a, std::string_view name, int argc, char** argv, int* i,
                  const char** value)
{
    // The next argument is taken whatever it looks like, so that `--offset -5` works. As the last
    // argument, the option has none left to take and *value becomes nullptr.
    if (a == name) {
        *value = *i + 1 < argc ? argv[++*i] : nullptr;
        return true;
    }
    // The '=' right after the name keeps a longer option that begins alike from matching. The
    // value points into argv, not into `a`, so it stays valid after `a` is gone; `--from=` gives
    // an empty string, not nullptr.
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        *value = argv[*i] + name.size() + 1;
        return true;
    }
    return false;
}

// csv's --time, --time=iso, --time=unix, each with ",if-present", and
// --time=if-present alone (iso).
bool csv_time_option(const std::string& a, csv_time* time)
{
    // For "--time=unix,if-present" the value is "unix,if-present": if_present becomes true, the
    // ending is cut off, and "unix" is left to choose the form. An argument that is neither --time
    // nor begins with "--time=" gives an empty value, which no form matches.
    std::string value = a == "--time" ? "iso" : a.rfind("--time=", 0) == 0 ? a.substr(7) : "";
    time->if_present = value == "if-present" || value.ends_with(",if-present");
    if (value == "if-present")
        value = "iso";
    else if (time->if_present)
        value.resize(value.size() - std::strlen(",if-present"));
    // `column` is also the verdict on the option: any other word leaves it false, and the caller
    // then refuses the argument. The names and calibrated fields are not touched, so --names may
    // come before or after --time.
    time->column = value == "iso" || value == "unix";
    time->how = value == "unix" ? time_form::unix_seconds : time_form::iso;
    return time->column;
}

// Asked for: on standard output, and a success.
int help()
{
    std::printf(USAGE, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM, TESTDAT_PROGRAM);
    std::printf(
        "Reads a logger's test.dat back: csv writes it as CSV (record,ch0,...) on standard\n"
        "output (FILE - reads standard input), summary sums a run up on one screen, plot\n"
        "draws it through gnuplot, follow writes each record as soon as its logger has\n"
        "written it (record,time,ch0,...) until the run ends, describe says what the\n"
        "run's index tells of it (rig, operator, channels' names, units, calibration).\n"
        "  --partial         csv, summary, plot: accept a last record cut short\n"
        "  --markers=empty   csv: empty cells for 9999.99 (no reading) and -9999.99 alike\n"
        "  --markers=empty-no-reading  csv: empty cells for 9999.99 only, -9999.99 kept\n"
        "  --time[=iso|unix] csv: a time column from FILE.times; follow: the time's form\n"
        "  --time=...,if-present  csv: the time column empty where FILE.times is missing\n"
        "  --names           csv: the header names the channels with their units\n"
        "  --calibrated      csv: calibrated channels' readings in their unit\n"
        "  --from X, --to X  csv, plot: from/to X: a record number, HH:MM[:SS], 2026-12-25T14:05\n"
        "  --size WxH        plot: the picture's size in pixels, each from %d to %d\n"
        "  --csv             summary: as CSV\n"
        "  --new             follow: only the records that come after it started\n"
        "  --runs            follow: wait for FILE, and go on with each next run at it\n"
        "  --from N          follow: no record numbered below N\n"
        "  --no-header       follow: no CSV header, to go on with a CSV (>> run.csv)\n"
        "  --json            follow: one JSON object a line, markers null, LF line ends\n"
        "  --values chN      follow: only channel N's readings, one a line, for ttyplot\n"
        "  --offset X        follow --values: X added to each reading (ttyplot draws from 0)\n"
        "follow's CSV has CR LF line ends into a file, LF into a pipe. See testdat(1).\n",
        PICTURE_MIN, PICTURE_MAX);
    // printf may only have filled the buffer, so a failed write, such as to a full disk, can first
    // show here; it makes the status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Descriptors 0 to 2 open, so that no file this program opens becomes its
// standard error by chance.
void standard_descriptors()
{
    // open takes the lowest free number, and the loop goes upwards with all below fd already open,
    // so it normally returns fd itself. Where it does not, dup2 puts /dev/null at fd and the spare
    // descriptor is closed.
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD changes nothing; -1 with EBADF is how a closed descriptor shows.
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

// The whole command line is taken in first, and a wrong argument returns at once; a command runs
// only after the loop and the checks on options that depend on each other.
int main(int argc, char** argv)
{
    // Comes before any message is written or file opened, as both could otherwise meet a closed
    // standard descriptor.
    standard_descriptors();
    if (argc < 2) {
        say_failure(TESTDAT_PROGRAM, "needs a command: csv, summary, plot, follow or describe");
        return usage();
    }
    const std::string verb = argv[1];
    // Only as the sole argument: with anything after it, --help is taken for a command's name and
    // refused below.
    if (argc == 2 && (verb == "-h" || verb == "--help"))
        return help();
    if (argc == 2 && (verb == "-V" || verb == "--version"))
        return say_version(TESTDAT_PROGRAM);
    bool partial = false;
    csv_markers markers = csv_markers::as_written;
    csv_time time;
    bool summary_csv = false;
    int width = 1200;
    int height = 700;
    follow_options follow;
    record_range range;
    // FILE, and for plot the picture as well; both point into argv.
    const char* names[2] = {nullptr, nullptr};
    int named = 0;
    // Checked before the options, since which of them are allowed depends on the command, and a
    // refused option's message names it.
    if (verb != "csv" && verb != "summary" && verb != "plot" && verb != "follow" && verb != "describe")
        return wrong(verb, nullptr, "no such command: csv, summary, plot, follow or describe");
    // Kept apart from the offset itself, because 0 is a valid --offset too, and --values may still
    // follow it on the line.
    bool offset_given = false;
    // option_value moves i on when it takes the next argument, so one pass may use up two. The
    // tests go from the exact options to anything with a leading '-', and last to file names.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = nullptr;
        if (verb == "follow" && a == "--new") {
            follow.only_new = true;
        } else if (verb == "follow" && a == "--runs") {
            follow.runs = true;
        } else if (verb == "follow" && a == "--no-header") {
            follow.no_header = true;
        } else if (verb == "follow" && a == "--json") {
            follow.rows = follow_rows::json;
        } else if (verb == "follow" && option_value(a, "--from", argc, argv, &i, &value)) {
            char* end = nullptr;
            // strtoll sets errno when the number overflows but does not clear it on success, so an
            // old error would look like a new one.
            errno = 0;
            const long long n = value == nullptr ? 0 : std::strtoll(value, &end, 10);
            // The nullptr test comes first, as `end` is set only where there was a value to read.
            // end == value means no digits at all, and *end catches what follows them, as in
            // "12x".
            if (value == nullptr || errno != 0 || end == value || *end != '\0' || n < 1 || n > INT32_MAX)
                return wrong(a, value, "a record number, from 1 to 2147483647");
            follow.from = n;
        } else if (verb == "follow" && option_value(a, "--values", argc, argv, &i, &value)) {
            const std::string c = value == nullptr ? "" : value;
            // Exactly three characters, so "ch7" passes while "ch8" and "ch10" do not; a missing
            // value fails by its length.
            if (c.size() != 3 || c.compare(0, 2, "ch") != 0 || c[2] < '0' || c[2] > '7')
                return wrong(a, value, "a channel, ch0 to ch7");
            follow.values = c[2] - '0';
        } else if (verb == "follow" && option_value(a, "--offset", argc, argv, &i, &value)) {
            char* end = nullptr;
            errno = 0;
            const double x = value == nullptr ? 0 : std::strtod(value, &end);
            // Written as negated comparisons so that "nan", which strtod accepts, is refused: it
            // compares false with everything. Infinity fails them as well.
            if (value == nullptr || errno != 0 || end == value || *end != '\0' || !(x >= -OFFSET_MAX) ||
                !(x <= OFFSET_MAX))
                return wrong(a, value, "a number from -100000 to 100000 to add to each reading, such as 4096");
            // Held in hundredths, as the readings are: 4096 becomes 409600. Rounded rather than
            // cut off, since 0.29 * 100 comes out just below 29 in a double.
            follow.offset = std::llround(x * 100);
            offset_given = true;
        } else if (verb == "follow" && a.rfind("--time", 0) == 0) {
            // The branch takes anything that begins with --time, so that a bare --time or a
            // misspelt form gets this message and not the one for an unknown option.
            if (a != "--time=iso" && a != "--time=unix")
                return wrong(a, nullptr, "--time=iso or --time=unix");
            follow.time = a == "--time=unix" ? time_form::unix_seconds : time_form::iso;
        } else if ((verb == "csv" || verb == "plot") && (option_value(a, "--from", argc, argv, &i, &value) ||
                                                          option_value(a, "--to", argc, argv, &i, &value))) {
            // Either option may have matched, in either form; the beginning of the argument tells
            // which bound is meant.
            const bool from = a.rfind("--from", 0) == 0;
            if (value == nullptr)
                return wrong(a, nullptr, "needs a value");
            if (!parse_record_bound(value, from ? &range.from : &range.to)) {
                say_failure(TESTDAT_PROGRAM,
                            "%s takes a record number (1200), a time of day (14:05 or 14:05:30) or a date and "
                            "time (2026-12-25T14:05:00, with Z or +01:00 for other than local time): not '%s'",
                            from ? "--from" : "--to", shown(value, 63).c_str());
                return 2;  // the line says all there is
            }
        } else if (verb == "csv" && a.rfind("--time", 0) == 0) {
            // csv's --time has its value only after '=', so in `--time FILE` the FILE is left to
            // be taken as the name.
            if (!csv_time_option(a, &time))
                return wrong(a, nullptr, "--time, --time=iso or --time=unix, each with ,if-present or not");
        } else if (verb == "csv" && (a == "--names" || a == "--calibrated")) {
            (a == "--names" ? time.names : time.calibrated) = true;
        } else if (verb == "summary" && a == "--csv") {
            summary_csv = true;
        } else if (a == "--partial" && verb != "follow" && verb != "describe") {
            partial = true;
        } else if (verb == "csv" && option_value(a, "--markers", argc, argv, &i, &value)) {
            // A missing value matches none of the words and is refused with the rest. as-written
            // names the default, and so also undoes an earlier --markers on the line.
            const std::string m = value == nullptr ? "" : value;
            if (m == "empty")
                markers = csv_markers::empty;
            else if (m == "empty-no-reading")
                markers = csv_markers::empty_no_reading;
            else if (m == "as-written")
                markers = csv_markers::as_written;
            else
                return wrong(a, value, "--markers=empty, --markers=empty-no-reading or --markers=as-written");
        } else if (verb == "plot" && option_value(a, "--size", argc, argv, &i, &value)) {
            int used = 0;
            // %n is not counted in sscanf's result, hence 2. It gives the length read: "800x600"
            // sets used to 7, where the string ends, while "800x600px" stops at the 'p' and is
            // refused.
            if (value == nullptr || std::sscanf(value, "%dx%d%n", &width, &height, &used) != 2 ||
                value[used] != '\0' || width < PICTURE_MIN || height < PICTURE_MIN || width > PICTURE_MAX ||
                height > PICTURE_MAX)
                return wrong(a, value, "WIDTHxHEIGHT, each from 100 to 10000");
        } else if (a.size() > 1 && a[0] == '-') {
            // Also reached by another command's option, such as --names with summary. A lone "-"
            // is too short for this test and goes on as a file name, for standard input.
            return wrong(a, nullptr, ("no such option of testdat " + verb).c_str());
        } else if (named < (verb == "plot" ? 2 : 1)) {
            // The limit keeps `named` within names[2]; one name too many is refused below.
            names[named++] = argv[i];
        } else {
            return wrong(a, nullptr, verb == "plot" ? "one FILE and one picture only" : "one FILE only");
        }
    }
    // These two checks wait for the end of the loop, so that the options may come in any order.
    if (follow.rows == follow_rows::json && follow.values >= 0)
        return wrong("--json", nullptr, "not with --values, which writes numbers alone");
    if (offset_given && follow.values < 0)
        return wrong("--offset", nullptr, "only with --values chN");
    if (verb == "csv" && named == 1)
        return testdat_csv(names[0], partial, markers, time, range);
    if (verb == "describe" && named == 1)
        return testdat_describe(names[0]);
    if (verb == "summary" && named == 1)
        return testdat_summary(names[0], partial, summary_csv);
    if (verb == "follow" && named == 1)
        return testdat_follow(names[0], follow);
    if (verb == "plot" && named == 2)
        return testdat_plot(names[0], names[1], partial, width, height, range);
    // Reached with no name or just one, as a third was refused in the loop.
    if (verb == "plot")
        return wrong(verb, nullptr, "needs FILE and the picture to draw, OUT.png or OUT.svg");
    return wrong(verb, nullptr, verb == "follow" ? "needs FILE" : "needs FILE, or - for standard input");
}
