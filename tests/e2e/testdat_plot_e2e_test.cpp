// testdat plot as a user runs it: the real binary and the real gnuplot, the
// pictures they make, what they say, and the files they leave; and what
// must not happen whatever the names and signals.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../board/chanscan.h"
#include "../../board/sim_board.h"
#include "../../programs/record.h"
#include "temp_dir_test.h"
#include "terminal.h"

namespace {

// What sets a logger's records apart: channels, divisor, counter width.
struct log_kind {
    int channels;
    double divisor;
    int counter_width;
};
constexpr log_kind UNILOG_LOG{1, 100.0, 14};
constexpr log_kind QUADLOG_LOG{4, 8.0, 14};
constexpr log_kind OCTALOG_LOG{8, 8.0, 6};

constexpr std::int16_t NEGATIVE_FULL = -32767;

// A log as the logger writes it: the counter right-aligned, then each
// channel word as its reading ("%7.2f ", the markers for the two extreme
// words), then CR LF.
std::string make_log(const log_kind& kind, long records, const std::function<std::int16_t(int, long)>& word,
                     long first = 1)
{
    std::string log;
    char field[64];
    for (long n = first; n < first + records; ++n) {
        std::snprintf(field, sizeof field, "%*ld", kind.counter_width, n);
        log += field;
        for (int k = 0; k < kind.channels; ++k) {
            const std::int16_t w = word(k, n);
            const double reading = w == NO_READING ? 9999.99 : w == NEGATIVE_FULL ? -9999.99 : w / kind.divisor;
            std::snprintf(field, sizeof field, "%7.2f ", reading);
            log += field;
        }
        log += "\r\n";
    }
    return log;
}

std::int16_t board(int k, long n)
{
    return sim_signal(k, static_cast<std::uint64_t>(n));
}

// The width and height in a PNG's IHDR chunk, or -1, -1.
std::pair<long, long> png_size(const std::string& png)
{
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
        return {-1, -1};
    const auto be32 = [&](std::size_t at) {
        long v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The gnuplot that PATH finds now, by its full name.
std::string real_gnuplot()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, colon - at) + "/gnuplot";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return "";
}

// Waits for `ready` to hold, for at most 30 s: long enough on a loaded
// machine, short enough that a hang fails the test instead of stalling it.
bool wait_until(const std::function<bool()>& ready)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TestdatPlotE2E : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        tmp = path("tmp");
        tmpdir = tmp;
        fake = path("fake");
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(fake.c_str(), 0700), 0);
        gnuplot = real_gnuplot();
        ASSERT_NE(gnuplot, "") << "gnuplot is needed: apt-get install gnuplot-nox";
    }
    void write_script(const std::string& name, const std::string& text) const
    {
        write(name, text);
        ASSERT_EQ(chmod(path(name).c_str(), 0755), 0);
    }

    // A gnuplot earlier on PATH: the real one, with what it says on its
    // standard error kept in gnuplot.err.
    void wrap_gnuplot()
    {
        write_script("fake/gnuplot", "#!/bin/sh\nexec '" + gnuplot + "' \"$@\" 2>>'" + path("gnuplot.err") + "'\n");
    }

    // Starts testdat in the directory, with TMPDIR and PATH as set here.
    pid_t start(const std::vector<std::string>& args)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            const int out_fd = open(path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(dir.c_str()) != 0 || out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
                _exit(126);
            setenv("TMPDIR", tmpdir.c_str(), 1);
            setenv("PATH", (fake + ":" + std::getenv("PATH")).c_str(), 1);
            std::vector<std::string> all{program("testdat")};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    int finish(pid_t pid)
    {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        out = read_file(path("out.txt"));
        err = read_file(path("err.txt"));
        return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }

    int testdat(const std::vector<std::string>& args) { return finish(start(args)); }

    // testdat's temporary files, wherever they may be.
    std::vector<std::string> temporaries(const std::string& where) const
    {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(where)) {
            const std::string name = e.path().filename();
            if (name.rfind("testdat-", 0) == 0 || name.rfind(".testdat-", 0) == 0)
                found.push_back(e.path());
        }
        return found;
    }
    std::size_t leftovers() const { return temporaries(tmp).size() + temporaries(dir).size(); }

    std::string tmp, fake, gnuplot, out, err;
    std::string tmpdir;  // TMPDIR for testdat
};

// --- The pictures -----------------------------------------------------------

struct picture_case {
    const char* name;
    log_kind kind;
    long records;
    std::int16_t (*word)(int, long);
    const char* size;                    // --size, or nullptr for the default 1200x700
    std::vector<std::string> expected;   // texts the SVG must hold
    std::vector<std::string> unexpected; // and must not
};

std::int16_t silent(int, long)
{
    return NO_READING;
}

// Markers in the middle: a stretch without readings, a few at negative
// full scale, a channel with every other reading missing, and both.
std::int16_t gaps(int k, long n)
{
    if (k == 2 && n >= 100 && n < 150)
        return NO_READING;
    if (k == 5 && (n == 10 || n == 20 || n == 30))
        return NEGATIVE_FULL;
    if (k == 3 && n % 2 == 0)
        return NO_READING;
    if (k == 7 && n > 490)
        return NO_READING;
    if (k == 7 && n < 3)
        return NEGATIVE_FULL;
    return board(k, n);
}

const picture_case PICTURES[] = {
    {"OctalogRun", OCTALOG_LOG, 300, board, nullptr,
     {">ch0<", ">ch7<", ">octalog, 300 records<", ">record<", ">50<", ">300<"},
     {"without a reading", "negative full scale", "no reading at all", "e+0"}},
    {"SilentBoard", OCTALOG_LOG, 200, silent, nullptr,
     {">ch7<", ">200 without a reading<", ">no reading at all<"},
     {"negative full scale"}},
    {"SingleRecord", OCTALOG_LOG, 1, board, "900x600", {">ch0<", ">ch7<", ">octalog, 1 record<"}, {"e+0"}},
    {"UnilogRun", UNILOG_LOG, 2000, board, nullptr, {">ch0<", ">unilog, 2000 records<", ">2000<"}, {">ch1<"}},
    {"MarkersInTheMiddle", OCTALOG_LOG, 500, gaps, "1600x900",
     {">50 without a reading<", ">3 at negative full scale<", ">250 without a reading<",
      ">10 without a reading, 2 at negative full scale<"},
     {"no reading at all"}},
    {"QuadlogRun", QUADLOG_LOG, 400, board, "800x500", {">ch3<", ">quadlog, 400 records<"}, {">ch4<"}},
    {"LongRunThinned", OCTALOG_LOG, 50000, board, nullptr,
     {">50k<", "reading of each 32 records; the line: their mean<"}, {"e+0", ">50000<"}},
    {"TinyPicture", OCTALOG_LOG, 300, gaps, "100x100", {">ch7<"}, {}},
};

void PrintTo(const picture_case& c, std::ostream* os)
{
    *os << c.name;
}

class Pictures : public TestdatPlotE2E, public ::testing::WithParamInterface<picture_case> {};

TEST_P(Pictures, PngAndSvgOfTheAskedSizeAndNothingOnStandardError)
{
    const picture_case& c = GetParam();
    wrap_gnuplot();
    write("test.dat", make_log(c.kind, c.records, c.word));
    std::vector<std::string> size;
    long width = 1200;
    long height = 700;
    if (c.size != nullptr) {
        size = {"--size", c.size};
        ASSERT_EQ(std::sscanf(c.size, "%ldx%ld", &width, &height), 2);
    }
    for (const char* picture : {"run.png", "run.svg"}) {
        std::vector<std::string> args{"plot"};
        args.insert(args.end(), size.begin(), size.end());
        args.insert(args.end(), {"test.dat", picture});
        ASSERT_EQ(testdat(args), 0) << err;
        EXPECT_EQ(err, "") << picture;
        EXPECT_EQ(out, "") << picture;
        EXPECT_EQ(read_file(path("gnuplot.err")), "") << picture << ": gnuplot's own messages";
        EXPECT_EQ(leftovers(), 0u) << picture;
    }
    EXPECT_EQ(png_size(read_file(path("run.png"))), std::make_pair(width, height));
    const std::string svg = read_file(path("run.svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find(" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\""),
              std::string::npos)
        << svg.substr(0, 300);
    EXPECT_NE(svg.find(">test.dat<"), std::string::npos) << "the file's name is the title";
    for (const std::string& text : c.expected)
        EXPECT_NE(svg.find(text), std::string::npos) << text;
    for (const std::string& text : c.unexpected)
        EXPECT_EQ(svg.find(text), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(TestdatPlotE2E, Pictures, ::testing::ValuesIn(PICTURES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TestdatPlotE2E, OnePanelPerChannelEachNamedAndEmptyOnesSayWhy)
{
    write("test.dat", make_log(OCTALOG_LOG, 100, [](int k, long n) {
              return k == 4 ? NO_READING : board(k, n);
          }));
    ASSERT_EQ(testdat({"plot", "test.dat", "run.svg"}), 0) << err;
    const std::string svg = read_file(path("run.svg"));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(count(svg, ">ch" + std::to_string(k) + "<"), 1u) << k;
    EXPECT_EQ(count(svg, ">no reading at all<"), 1u);
    EXPECT_EQ(count(svg, ">100 without a reading<"), 1u);
    EXPECT_EQ(count(svg, ">record<"), 1u) << "one record axis, under the last panel";
}

TEST_F(TestdatPlotE2E, RecordNumbersWrittenOut)
{
    write("test.dat", make_log(UNILOG_LOG, 1'000'000, [](int, long n) {
              return static_cast<std::int16_t>(n % 1000);
          }));
    ASSERT_EQ(testdat({"plot", "test.dat", "run.svg"}), 0) << err;
    const std::string svg = read_file(path("run.svg"));
    EXPECT_NE(svg.find(">0.5M<"), std::string::npos);
    EXPECT_NE(svg.find(">1M<"), std::string::npos);
    EXPECT_NE(svg.find(">1<"), std::string::npos);
    EXPECT_EQ(svg.find("e+0"), std::string::npos);
}

// A log emptied under a running logger goes on from where it was.
TEST_F(TestdatPlotE2E, ALogThatStartsAtALaterRecord)
{
    write("test.dat", make_log(OCTALOG_LOG, 400, board, 99001));
    ASSERT_EQ(testdat({"plot", "test.dat", "run.svg"}), 0) << err;
    std::string svg = read_file(path("run.svg"));
    EXPECT_NE(svg.find(">99001<"), std::string::npos);
    EXPECT_NE(svg.find(">99050<"), std::string::npos);
    EXPECT_NE(svg.find(">99400<"), std::string::npos);
    EXPECT_NE(svg.find(">octalog, 400 records<"), std::string::npos);

    write("test.dat", make_log(OCTALOG_LOG, 1, board, 99001));
    ASSERT_EQ(testdat({"plot", "test.dat", "run.svg"}), 0) << err;
    svg = read_file(path("run.svg"));
    EXPECT_NE(svg.find(">99001<"), std::string::npos);
    EXPECT_NE(svg.find(">octalog, 1 record<"), std::string::npos);
}

TEST_F(TestdatPlotE2E, CutShortAtTheEndDrawsTheWholeRecordsWithPartial)
{
    write("test.dat", make_log(OCTALOG_LOG, 20, board) + "    21   1.00");
    EXPECT_EQ(testdat({"plot", "test.dat", "run.png"}), 1);
    EXPECT_NE(err.find("test.dat:21: "), std::string::npos) << err;
    EXPECT_FALSE(file_exists(path("run.png")));
    EXPECT_EQ(leftovers(), 0u);

    ASSERT_EQ(testdat({"plot", "--partial", "test.dat", "run.png"}), 0) << err;
    EXPECT_EQ(err, "testdat: test.dat:21: cut short at the end; the 20 whole records before it are drawn\n");
    EXPECT_EQ(png_size(read_file(path("run.png"))), std::make_pair(1200L, 700L));
}

TEST_F(TestdatPlotE2E, PictureNameMustEndInPngOrSvg)
{
    write("test.dat", make_log(OCTALOG_LOG, 3, board));
    EXPECT_EQ(testdat({"plot", "test.dat", "run.gif"}), 2);
    EXPECT_EQ(err, "testdat: run.gif: the picture's name must end in .png or .svg\n");
}

// --- What is drawn ----------------------------------------------------------

// A picture's drawing read back from gnuplot's SVG: where each tick of the
// axes sits beside its label, each panel's border, and the lines and points
// of each plot, which gnuplot names by the data block and the column it
// drew, with the colour it drew them in.
struct drawn_svg {
    struct tick {
        std::size_t at;  // where in the SVG, to tell panels apart
        double pixel;
        double value;  // a time of day in seconds since midnight
        std::string label;
    };
    struct border {
        std::size_t at;
        double top, bottom;  // pixels
    };
    struct plot {
        std::size_t at;
        int index;
        int column;
        std::vector<std::vector<std::pair<double, double>>> runs;  // lines; a point is a run of one
        std::string colour;  // "r,g,b" of its first line or point
    };
    std::vector<tick> y_ticks, x_ticks;
    std::vector<border> borders;
    std::vector<plot> plots;
};

drawn_svg read_drawing(const std::string& svg)
{
    drawn_svg d;
    static const std::regex tick_re(
        "d='M([0-9.]+),([0-9.]+) L[0-9.]+,[0-9.]+  '/>\\t<g transform=\"translate\\([0-9.]+,[0-9.]+\\)\"[^>]*"
        "text-anchor=\"(end|middle)\">\\s*<text>([-0-9.]+|[0-9][0-9]:[0-9][0-9]:[0-9][0-9])</text>");
    for (auto m = std::sregex_iterator(svg.begin(), svg.end(), tick_re); m != std::sregex_iterator(); ++m) {
        const auto& g = *m;
        const std::string label = g[4];
        // A time of day as its seconds since midnight.
        const double value = label.size() == 8 && label[2] == ':'
                                 ? std::stod(label.substr(0, 2)) * 3600 + std::stod(label.substr(3, 2)) * 60 +
                                       std::stod(label.substr(6, 2))
                                 : std::stod(label);
        if (g[3] == "end")
            d.y_ticks.push_back({static_cast<std::size_t>(g.position()), std::stod(g[2]), value, label});
        else
            d.x_ticks.push_back({static_cast<std::size_t>(g.position()), std::stod(g[1]), value, label});
    }
    static const std::regex border_re(
        "d='M([0-9.]+),([0-9.]+) L\\1,([0-9.]+) L([0-9.]+),\\3 L\\4,\\2 L\\1,\\2 Z  '");
    for (auto m = std::sregex_iterator(svg.begin(), svg.end(), border_re); m != std::sregex_iterator(); ++m)
        d.borders.push_back({static_cast<std::size_t>(m->position()), std::stod((*m)[2]), std::stod((*m)[3])});
    static const std::regex colour_re("(?:stroke|color)='rgb\\( *([0-9]+), *([0-9]+), *([0-9]+)\\)'");
    static const std::regex plot_re("<g id=\"gnuplot_plot_[^\"]*\" ><title>'data' index ([0-9]+) using 1:([0-9])</title>");
    static const std::regex step_re("([ML])([0-9.]+),([0-9.]+)|translate\\(([0-9.]+),([0-9.]+)\\) scale");
    for (auto m = std::sregex_iterator(svg.begin(), svg.end(), plot_re); m != std::sregex_iterator(); ++m) {
        const std::size_t at = static_cast<std::size_t>(m->position());
        const std::size_t end = svg.find("\n\t</g>", at);
        const std::string body = svg.substr(at, end - at);
        drawn_svg::plot p{at, std::stoi((*m)[1]), std::stoi((*m)[2]), {}, ""};
        if (std::smatch c; std::regex_search(body, c, colour_re))
            p.colour = c[1].str() + "," + c[2].str() + "," + c[3].str();
        for (auto s = std::sregex_iterator(body.begin(), body.end(), step_re); s != std::sregex_iterator(); ++s) {
            const auto& g = *s;
            if (g[1].matched) {
                if (g[1] == "M")
                    p.runs.emplace_back();
                p.runs.back().emplace_back(std::stod(g[2]), std::stod(g[3]));
            } else {
                p.runs.push_back({{std::stod(g[4]), std::stod(g[5])}});
            }
        }
        d.plots.push_back(p);
    }
    return d;
}

// The straight line through (value, pixel) pairs, by least squares.
struct scale {
    double slope = 0, offset = 0;
    double operator()(double v) const { return slope * v + offset; }
};
scale fit(const std::vector<drawn_svg::tick>& ticks)
{
    double n = 0, sv = 0, sp = 0, svv = 0, svp = 0;
    for (const auto& t : ticks) {
        n += 1;
        sv += t.value;
        sp += t.pixel;
        svv += t.value * t.value;
        svp += t.value * t.pixel;
    }
    scale s;
    s.slope = (n * svp - sv * sp) / (n * svv - sv * sv);
    s.offset = (sp - s.slope * sv) / n;
    return s;
}

using run_of_points = std::vector<std::pair<double, double>>;  // (record, reading)

// Readings as they must be drawn: for each channel the runs of records
// between markers, thinned as the plot thins a long run (the lowest, the
// highest and the mean reading of each stretch of `size` records, at its
// first and its last record); and the marks of negative full scale, one at
// the first such record of each stretch that has one.
struct expected_drawing {
    std::vector<run_of_points> low, high, mean;
    std::vector<double> negative_full;  // records
};
expected_drawing expected(const log_kind& kind, int k, long records, std::int16_t (*word)(int, long), long size)
{
    expected_drawing e;
    bool in_run = false;
    for (long first = 1; first <= records; first += size) {
        const long last = std::min(first + size - 1, records);
        double lo = 0, hi = 0, sum = 0;
        long count = 0;
        bool any = false, negative = false;
        for (long n = first; n <= last; ++n) {
            const std::int16_t w = word(k, n);
            if (w == NEGATIVE_FULL && !negative) {
                e.negative_full.push_back(static_cast<double>(n));
                negative = true;
            }
            if (w == NO_READING || w == NEGATIVE_FULL)
                continue;
            const double v = w / kind.divisor;
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            sum += v;
            ++count;
            any = true;
        }
        if (!any) {
            in_run = false;
            continue;
        }
        if (!in_run) {
            e.low.emplace_back();
            e.high.emplace_back();
            e.mean.emplace_back();
            in_run = true;
        }
        for (long n = first; n <= last; n += std::max(last - first, 1L)) {
            e.low.back().emplace_back(static_cast<double>(n), lo);
            e.high.back().emplace_back(static_cast<double>(n), hi);
            e.mean.back().emplace_back(static_cast<double>(n), sum / static_cast<double>(count));
        }
    }
    return e;
}

// Channel 0 a saw, 1 a square, 2 with a stretch without readings and one
// at negative full scale in it, 3 with only every third reading (each
// alone, drawn as a point), the others each at its own level with a spike
// and readings at negative full scale, two of them close together.
std::int16_t shapes(int k, long n)
{
    switch (k) {
    case 0: return static_cast<std::int16_t>(n % 50 * 10 - 250);
    case 1: return static_cast<std::int16_t>(n / 25 % 2 == 0 ? 400 : -400);
    case 2:
        return n == 75 ? NEGATIVE_FULL : n >= 60 && n < 90 ? NO_READING : static_cast<std::int16_t>(n * 3 - 300);
    case 3: return n % 3 == 0 ? static_cast<std::int16_t>(n) : NO_READING;
    default:
        return n == 77                                        ? std::int16_t{2000}
               : n == 140 || n % 1000 == 333 || n % 1000 == 334 ? NEGATIVE_FULL
                                                                : static_cast<std::int16_t>(n % 7 * 8 + k * 40);
    }
}

struct drawing_case {
    const char* name;
    log_kind kind;
    long records;
    long stretch;      // records per stretch in the picture
    const char* size;  // --size
};

void PrintTo(const drawing_case& c, std::ostream* os)
{
    *os << c.name;
}

class Drawing : public TestdatPlotE2E, public ::testing::WithParamInterface<drawing_case> {};

// Every line and point is where the panel's own axes put its channel's
// readings, in order, broken at every marker: a reading of another channel,
// a marker drawn as a value, a lost or shifted record shows here; so does a
// band's edge or its mean taken from the wrong stretch. Negative full scale
// is a mark of its own on the panel's bottom edge, in a colour of no trace.
// Each panel's value axis has at least three labels to read a value by.
TEST_P(Drawing, EachChannelsReadingsWhereItsAxesPutThem)
{
    const drawing_case& c = GetParam();
    write("test.dat", make_log(c.kind, c.records, shapes));
    ASSERT_EQ(testdat({"plot", "--size", c.size, "test.dat", "run.svg"}), 0) << err;
    const drawn_svg d = read_drawing(read_file(path("run.svg")));
    ASSERT_GE(d.x_ticks.size(), 2u) << "no labelled record axis found";
    const scale x = fit(d.x_ticks);

    for (int k = 0; k < c.kind.channels; ++k) {
        SCOPED_TRACE("ch" + std::to_string(k));
        // Three data blocks per channel: lines, lone points, marks.
        std::vector<const drawn_svg::plot*> mine;
        for (const auto& p : d.plots)
            if (p.index / 3 == k)
                mine.push_back(&p);
        ASSERT_FALSE(mine.empty());
        // This panel's value ticks: those after the plots of the panel before.
        const std::size_t from = k == 0 ? 0 : [&] {
            std::size_t at = 0;
            for (const auto& p : d.plots)
                if (p.index / 3 == k - 1)
                    at = p.at;
            return at;
        }();
        std::vector<drawn_svg::tick> ticks;
        for (const auto& t : d.y_ticks)
            if (t.at > from && t.at < mine.front()->at)
                ticks.push_back(t);
        EXPECT_GE(ticks.size(), 3u) << "too few labels on the value axis to read a value by";
        ASSERT_GE(ticks.size(), 2u) << "no value axis found";
        const scale y = fit(ticks);
        // The panel's border: the last drawn before its plots.
        const drawn_svg::border* border = nullptr;
        for (const auto& b : d.borders)
            if (b.at > from && b.at < mine.front()->at)
                border = &b;
        ASSERT_NE(border, nullptr) << "no border found";

        const expected_drawing e = expected(c.kind, k, c.records, shapes, c.stretch);
        std::vector<run_of_points> lines_low, lines_high, lines_mean, points, marks;
        for (std::size_t i = 0; i < e.low.size(); ++i) {
            if (e.low[i].size() == 1)
                points.push_back(e.low[i]);
            else {
                lines_low.push_back(e.low[i]);
                lines_high.push_back(e.high[i]);
                lines_mean.push_back(e.mean[i]);
            }
        }
        for (const double record : e.negative_full)  // each on the bottom edge
            marks.push_back({{record, (border->bottom - y.offset) / y.slope}});
        const auto drawn = [&](int index, int column) -> const drawn_svg::plot* {
            for (const auto* p : mine)
                if (p->index == index && p->column == column)
                    return p;
            return nullptr;
        };
        const auto check = [&](const std::vector<run_of_points>& want, int index, int column) {
            const drawn_svg::plot* got = drawn(index, column);
            if (want.empty()) {
                EXPECT_TRUE(got == nullptr || got->runs.empty()) << "index " << index << " using 1:" << column;
                return;
            }
            ASSERT_NE(got, nullptr) << "index " << index << " using 1:" << column << " not drawn";
            ASSERT_EQ(got->runs.size(), want.size()) << "index " << index << " using 1:" << column;
            for (std::size_t r = 0; r < want.size(); ++r) {
                ASSERT_EQ(got->runs[r].size(), want[r].size()) << "run " << r;
                for (std::size_t i = 0; i < want[r].size(); ++i) {
                    const auto [record, reading] = want[r][i];
                    EXPECT_NEAR(got->runs[r][i].first, x(record), 0.6) << "record " << record;
                    EXPECT_NEAR(got->runs[r][i].second, y(reading), 0.6) << "record " << record << ", " << reading;
                }
            }
        };
        check(lines_low, 3 * k, 2);
        if (c.stretch > 1) {
            check(lines_high, 3 * k, 3);
            check(lines_mean, 3 * k, 4);
        }
        check(points, 3 * k + 1, 2);
        check(marks, 3 * k + 2, 2);
        if (const drawn_svg::plot* m = drawn(3 * k + 2, 2); m != nullptr && !marks.empty()) {
            for (const auto* p : mine) {
                if (p != m) {
                    EXPECT_NE(p->colour, m->colour) << "a mark in the colour of the trace, index " << p->index;
                }
            }
        }
    }
}

const drawing_case DRAWINGS[] = {
    {"EveryRecord", OCTALOG_LOG, 200, 1, "1000x900"},
    // Wide, so that a stretch is pixels wide: a mark must be at its record.
    {"ThinnedToStretchesOf4", OCTALOG_LOG, 5000, 4, "4000x900"},
    {"Unilog", UNILOG_LOG, 300, 1, "1000x900"},
    {"LowPanels", OCTALOG_LOG, 200, 1, "1000x500"},
};

INSTANTIATE_TEST_SUITE_P(TestdatPlotE2E, Drawing, ::testing::ValuesIn(DRAWINGS),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Against time --------------------------------------------------------------

constexpr std::int64_t RUN_START_MS = 1798207500000;  // 2026-12-25T14:05:00Z, 15:05 in CET

// A run with hold-ups: record n's frame ends 250 ms after the one before,
// and `hold_ms` later after each record in `held_after`.
struct timed_run {
    std::vector<long> held_after;
    std::int64_t hold_ms;
    std::int64_t steady_ms(long n) const
    {
        std::int64_t ms = 250 * n;
        for (const long h : held_after)
            ms += n > h ? hold_ms : 0;
        return ms;
    }
    // Local time in CET, in seconds since midnight.
    double clock(long n) const
    {
        return static_cast<double>((RUN_START_MS + steady_ms(n)) % 86400000) / 1000.0 + 3600;
    }
};

// The time index of `log`, as its logger writes it beside the log.
std::string index_of(const std::string& log, const logger_config& logger, const timed_run& run)
{
    char out[200];
    std::string index(out, format_index_header(out, sizeof out, logger.program));
    long n = 1;
    for (std::size_t at = 0; at < log.size(); ++n) {
        const std::size_t nl = log.find('\n', at);
        index_entry e;
        e.record = static_cast<std::int32_t>(n);
        e.steady_ms = run.steady_ms(n);
        e.unix_ms = RUN_START_MS + e.steady_ms;
        e.crc = record_crc(log.data() + at, nl + 1 - at);
        index.append(out, format_index_entry(out, sizeof out, e));
        at = nl + 1;
    }
    return index;
}

// The zone of the programs the test starts, for the time of the test.
class zone_for_children {
public:
    explicit zone_for_children(const char* tz) { setenv("TZ", tz, 1); }
    ~zone_for_children() { unsetenv("TZ"); }
};

// The run's description names the rig in the title and each channel's
// panel; a quote or a command in a name is drawn as text, never run.
TEST_F(TestdatPlotE2E, TheRigInTheTitleAndEachChannelsNameAndUnitOnItsPanel)
{
    const zone_for_children utc("UTC0");
    wrap_gnuplot();
    const std::string log = make_log(OCTALOG_LOG, 100, board);
    write("test.dat", log);
    std::string index = index_of(log, OCTALOG, timed_run{{}, 0});
    const std::size_t first = index.find('\n') + 1;
    index.insert(first, "# rig: oven 'east' `touch ran`\n# channel 0 name: oven temperature\n"
                        "# channel 0 unit: degC\n# channel 5 unit: V\n");
    write("test.dat.times", index);
    ASSERT_EQ(testdat({"plot", "test.dat", "run.svg"}), 0) << err;
    EXPECT_EQ(read_file(path("gnuplot.err")), "");
    const std::string svg = read_file(path("run.svg"));
    EXPECT_EQ(count(svg, ">oven 'east' `touch ran`: test.dat, 2026-12-25 14:05:00 to 14:05:25<"), 1u);
    EXPECT_EQ(count(svg, ">ch0: oven temperature [degC]<"), 1u);
    EXPECT_EQ(count(svg, ">ch5: ch5 [V]<"), 1u);
    EXPECT_EQ(count(svg, ">ch1<"), 1u);
    EXPECT_FALSE(std::filesystem::exists(path("ran")));
}

// Each channel at its own level, ch7 at negative full scale at record 150.
std::int16_t levels(int k, long n)
{
    return k == 7 && n == 150 ? NEGATIVE_FULL : static_cast<std::int16_t>(k * 160 + n % 40 * 4);
}

struct timed_case {
    const char* name;
    long records;
    long stretch;  // records per stretch in the picture
    const char* size;
    std::vector<long> held_after;  // a hold-up of 5 s after each
    std::vector<std::string> range;  // --from, --to
    long first, last;               // the records drawn
    bool indexed;                   // else against record numbers
    std::vector<std::string> texts;  // the SVG holds
};

void PrintTo(const timed_case& c, std::ostream* os)
{
    *os << c.name;
}

class AgainstTime : public TestdatPlotE2E, public ::testing::WithParamInterface<timed_case> {};

// Every line and point where the time index puts its record on the axis of
// labelled times of day; a hold-up breaks every panel's trace, within a
// thinned stretch too, where the stretch is drawn on both sides of it; a
// mark of negative full scale sits at its record's time. --from and --to
// draw only their records.
TEST_P(AgainstTime, EachRecordAtItsTimeAndHoldUpsAsBreaks)
{
    const timed_case& c = GetParam();
    const zone_for_children cet("CET-1");
    const timed_run run{c.held_after, 5000};
    const std::string log = make_log(OCTALOG_LOG, c.records, levels);
    write("test.dat", log);
    if (c.indexed)
        write("test.dat.times", index_of(log, OCTALOG, run));
    std::vector<std::string> args{"plot", "--size", c.size};
    args.insert(args.end(), c.range.begin(), c.range.end());
    args.insert(args.end(), {"test.dat", "run.svg"});
    ASSERT_EQ(testdat(args), 0) << err;
    EXPECT_EQ(err, "");
    const std::string svg = read_file(path("run.svg"));
    for (const std::string& text : c.texts)
        EXPECT_NE(svg.find(text), std::string::npos) << text;
    const drawn_svg d = read_drawing(svg);
    ASSERT_GE(d.x_ticks.size(), 2u) << "no labelled x axis found";
    for (const auto& t : d.x_ticks)
        EXPECT_EQ(t.label.find(':') != std::string::npos, c.indexed) << t.label;
    const scale x = fit(d.x_ticks);
    const auto x_of = [&](long n) { return x(c.indexed ? run.clock(n) : static_cast<double>(n)); };
    const auto held = [&](long n) {  // a hold-up between n and n + 1
        return c.indexed && std::find(c.held_after.begin(), c.held_after.end(), n) != c.held_after.end();
    };

    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE("ch" + std::to_string(k));
        // The runs of the trace: each stretch at its first and last record,
        // cut where a hold-up or a stretch without a reading is.
        std::vector<std::vector<long>> want{{}};
        const auto cut = [&] {
            if (!want.back().empty())
                want.emplace_back();
        };
        for (long f = c.first; f <= c.last; f += c.stretch) {
            const long l = std::min(f + c.stretch - 1, c.last);
            bool any = false;
            for (long n = f; n <= l; ++n)
                any = any || levels(k, n) != NEGATIVE_FULL;
            if (!any || held(f - 1))
                cut();
            if (!any)
                continue;
            long from = f;
            for (long n = f; n < l; ++n) {
                if (held(n)) {
                    want.back().push_back(from);
                    if (n != from)
                        want.back().push_back(n);
                    cut();
                    from = n + 1;
                }
            }
            want.back().push_back(from);
            if (l != from)
                want.back().push_back(l);
        }
        if (want.back().empty())
            want.pop_back();
        const drawn_svg::plot* lines = nullptr;
        const drawn_svg::plot* marks = nullptr;
        for (const auto& p : d.plots) {
            if (p.index == 3 * k && p.column == 2)
                lines = &p;
            if (p.index == 3 * k + 2 && p.column == 2)
                marks = &p;
        }
        ASSERT_NE(lines, nullptr);
        ASSERT_EQ(lines->runs.size(), want.size());
        for (std::size_t r = 0; r < want.size(); ++r) {
            ASSERT_EQ(lines->runs[r].size(), want[r].size()) << "run " << r;
            for (std::size_t i = 0; i < want[r].size(); ++i)
                EXPECT_NEAR(lines->runs[r][i].first, x_of(want[r][i]), 0.6) << "record " << want[r][i];
        }
        if (k == 7 && c.first <= 150 && c.last >= 150) {
            ASSERT_NE(marks, nullptr);
            ASSERT_EQ(marks->runs.size(), 1u);
            EXPECT_NEAR(marks->runs[0][0].first, x_of(150), 0.6);
        }
    }
}

const timed_case TIMED[] = {
    {"EveryRecord", 200, 1, "1000x900", {100}, {}, 1, 200, true,
     {">test.dat, 2026-12-25 15:05:00 to 15:05:55<", ">local time, 2026-12-25 (UTC+01:00)<",
      ">octalog, 200 records<"}},
    // A hold-up inside a stretch, one between two, a mark inside one.
    {"ThinnedToStretchesOf4", 5000, 4, "4000x900", {1000, 2502}, {}, 1, 5000, true,
     {">test.dat, 2026-12-25 15:05:00 to 15:26:00<", "reading of each 4 records"}},
    {"FromToByTime", 200, 1, "1000x900", {100}, {"--from", "15:05:10", "--to", "15:05:20"}, 40, 80, true,
     {">test.dat, 2026-12-25 15:05:10 to 15:05:20<", ">octalog, 41 records<"}},
    {"FromToAcrossAHoldUp", 200, 1, "1000x900", {100},
     {"--from", "2026-12-25T14:05:20Z", "--to", "2026-12-25T15:05:40"}, 80, 140, true,
     {">octalog, 61 records<"}},
    {"FromToByRecord", 200, 1, "1000x900", {100}, {"--from", "51", "--to", "150"}, 51, 150, true,
     {">octalog, 100 records<"}},
    {"FromToByRecordWithoutAnIndex", 200, 1, "1000x900", {}, {"--from", "51", "--to", "150"}, 51, 150, false,
     {">octalog, 100 records<", ">record<", ">test.dat<"}},
};

INSTANTIATE_TEST_SUITE_P(TestdatPlotE2E, AgainstTime, ::testing::ValuesIn(TIMED),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TestdatPlotE2E, FromToRefusesBadValuesAndTimesWithoutAnIndex)
{
    const zone_for_children cet("CET-1");
    const std::string log = make_log(OCTALOG_LOG, 20, board);
    write("test.dat", log);
    const struct {
        std::vector<std::string> args;
        bool indexed;
        int status;
        std::string err;
    } cases[] = {
        {{"--from", "ten"}, true, 2,
         "testdat: --from takes a record number (1200), a time of day (14:05 or 14:05:30) or a date and time "
         "(2026-12-25T14:05:00, with Z or +01:00 for other than local time): not 'ten'\n"},
        {{"--to", "15:05"}, false, 1,
         "testdat: cannot read test.dat.times, the time index of test.dat: No such file or directory; --to "
         "15:05 is a time, found by the index (a logger writes it beside its log); give a record number "
         "instead\n"},
        {{"--from", "16:00"}, true, 1, "testdat: no record of test.dat is within --from 16:00: nothing is drawn\n"},
        {{"--from", "21"}, true, 1, "testdat: no record of test.dat is within --from 21: nothing is drawn\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path("test.dat.times"));
        if (c.indexed)
            write("test.dat.times", index_of(log, OCTALOG, timed_run{{}, 0}));
        std::vector<std::string> args{"plot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"test.dat", "run.svg"});
        EXPECT_EQ(testdat(args), c.status) << c.args[1];
        EXPECT_EQ(err, c.err) << c.args[1];
        EXPECT_FALSE(file_exists(path("run.svg")));
        EXPECT_EQ(leftovers(), 0u);
    }
}

// The index is checked as csv and summary check it: a power cut's short
// index draws the records it has, another run's draws nothing.
TEST_F(TestdatPlotE2E, AShortIndexDrawsItsRecordsAndAnotherRunsIsRefused)
{
    const std::string log = make_log(OCTALOG_LOG, 20, board);
    write("test.dat", log);
    const std::string index = index_of(log, OCTALOG, timed_run{{}, 0});
    write("test.dat.times", index.substr(0, index.rfind('\n', index.size() - 2) + 1));
    ASSERT_EQ(testdat({"plot", "test.dat", "run.svg"}), 0) << err;
    EXPECT_EQ(err, "testdat: test.dat.times ends 1 record before test.dat (a run cut off?): the last record has "
                   "no time\ntestdat: test.dat: the 1 record without a time is not drawn\n");
    EXPECT_NE(read_file(path("run.svg")).find(">octalog, 19 records<"), std::string::npos);

    std::filesystem::remove(path("run.svg"));
    write("test.dat.times", index_of(make_log(OCTALOG_LOG, 20, levels), OCTALOG, timed_run{{}, 0}));
    EXPECT_EQ(testdat({"plot", "test.dat", "run.svg"}), 1);
    EXPECT_EQ(err, "testdat: test.dat and test.dat.times disagree at record 1: the record or its entry was changed, or they are two runs'\n");
    EXPECT_FALSE(file_exists(path("run.svg")));
    EXPECT_EQ(leftovers(), 0u);
}

// --- What gnuplot is handed -------------------------------------------------

TEST_F(TestdatPlotE2E, FileNameIsOnlyATitle)
{
    // Unquoted, in double quotes or with macros, this would run commands.
    const std::string name = "a' . system('touch OWNED') . '`touch OWNED` @GPVAL_PWD.dat";
    write(name, make_log(OCTALOG_LOG, 10, board));
    ASSERT_EQ(testdat({"plot", name, "run.svg"}), 0) << err;
    EXPECT_FALSE(file_exists(path("OWNED")));
    EXPECT_NE(read_file(path("run.svg")).find(">" + name + "<"),
              std::string::npos);
}

// gnuplot runs `set output '|...'` and a data file '<...' as shell
// commands. First the proof that these names would run `id` if handed to
// gnuplot as they are; then testdat, which must not run them.
TEST_F(TestdatPlotE2E, DirectoryNamesThatGnuplotWouldRunAreNotRun)
{
    const std::string pipe_dir = "|id>OWNED #";
    const std::string read_dir = "<id>OWNED #";
    const struct {
        const char* name;
        std::string script;
    } controls[] = {
        {"output", "set terminal svg\nset output '" + pipe_dir + "/x.svg'\nplot x\n"},
        {"data", "set terminal svg\nset output 'x.svg'\nplot '" + read_dir + "/x' using 1:2\n"},
    };
    for (const auto& c : controls) {
        const std::string where = path(std::string("control-") + c.name);
        ASSERT_EQ(mkdir(where.c_str(), 0700), 0);
        write(std::string("control-") + c.name + "/plot.gp", c.script);
        const std::string control = "cd '" + where + "' && '" + gnuplot + "' plot.gp 2>/dev/null";
        ASSERT_NE(std::system(control.c_str()), -1);
        // gnuplot need not wait for the shell it started to finish.
        const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!file_exists(where + "/OWNED") && std::chrono::steady_clock::now() < given_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(file_exists(where + "/OWNED")) << "as " << c.name << ", the name is run";
    }

    ASSERT_EQ(mkdir(path(pipe_dir).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path(read_dir).c_str(), 0700), 0);
    write("test.dat", make_log(OCTALOG_LOG, 50, board));
    tmpdir = read_dir;  // relative: as the directory's own name
    wrap_gnuplot();
    ASSERT_EQ(testdat({"plot", "test.dat", pipe_dir + "/run.png"}), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(path("gnuplot.err")), "");
    EXPECT_FALSE(file_exists(path("OWNED"))) << "gnuplot ran a command";
    EXPECT_EQ(png_size(read_file(path(pipe_dir + "/run.png"))), std::make_pair(1200L, 700L));
    EXPECT_EQ(temporaries(path(read_dir)).size() + temporaries(path(pipe_dir)).size(), 0u);

    tmpdir = pipe_dir;
    ASSERT_EQ(testdat({"plot", "test.dat", read_dir + "/run.svg"}), 0) << err;
    EXPECT_FALSE(file_exists(path("OWNED"))) << "gnuplot ran a command";
    EXPECT_TRUE(file_exists(path(read_dir + "/run.svg")));
}

TEST_F(TestdatPlotE2E, LongTemporaryDirectoryIsNotCutShort)
{
    tmpdir = tmp + "/" + std::string(150, 'a') + "/" + std::string(150, 'b');
    ASSERT_GE(tmpdir.size(), 300u);
    std::filesystem::create_directories(tmpdir);
    wrap_gnuplot();
    write("test.dat", make_log(OCTALOG_LOG, 300, gaps));
    ASSERT_EQ(testdat({"plot", "test.dat", "run.png"}), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(path("gnuplot.err")), "");
    EXPECT_EQ(png_size(read_file(path("run.png"))), std::make_pair(1200L, 700L));
    EXPECT_EQ(temporaries(tmpdir).size(), 0u);
}

// What another user can do in a directory that others can write in and
// that is not sticky, at the worst moment: after testdat has made its files
// there and before gnuplot opens them (the gnuplot found first on PATH does
// it, then starts the real one). Each entry of testdat's there is renamed
// away and the attacker's own takes its name: a script that leaves a mark,
// a link to the victim's file where a picture goes, and, for a directory,
// a directory with all of these. Only the shared directory's own entries are
// touched: another user cannot enter a directory of testdat's.
struct shared_case {
    const char* name;
    bool tmpdir_shared;       // else the directory the picture goes to
    bool something_to_swap;   // testdat has an entry of its own there
    const char* said;         // on standard error, as a regular expression
};

const shared_case SHARED[] = {
    {"Tmpdir", true, false, ""},  // plot keeps nothing in TMPDIR
    {"OutputDirectory", false, true,
     "testdat: the temporary directory shared/\\.testdat-plot\\.\\w{6} was moved away by another program: it "
     "is left, emptied, where it went\n"},
};

void PrintTo(const shared_case& c, std::ostream* os)
{
    *os << c.name;
}

class SharedDirectory : public TestdatPlotE2E, public ::testing::WithParamInterface<shared_case> {};

TEST_P(SharedDirectory, SwappedNamesAreNeitherRunNorWrittenThrough)
{
    const shared_case& c = GetParam();
    const std::string shared = path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);  // anyone's, and not sticky
    const std::string victim = path("victim");
    const std::string mark = path("OWNED");
    write("victim", "the victim's own file");
    write_script("fake/gnuplot", "#!/bin/sh\n"
                                 "plant() { echo \"system('touch " + mark + "')\" > \"$1\"; }\n"
                                 "for f in '" + shared + "'/testdat-* '" + shared + "'/.testdat-*; do\n"
                                 "  [ -e \"$f\" ] || continue\n"
                                 "  mv \"$f\" \"$f-stolen\" || exit 99\n"
                                 "  echo \"$f\" >> '" + path("swapped") + "'\n"
                                 "  if [ -d \"$f-stolen\" ]; then\n"
                                 "    mkdir \"$f\" && plant \"$f/script\" && plant \"$f/data\" &&\n"
                                 "      ln -s '" + victim + "' \"$f/picture\" || exit 99\n"
                                 "  else case \"$f\" in\n"
                                 "    *picture*) ln -s '" + victim + "' \"$f\" || exit 99 ;;\n"
                                 "    *) plant \"$f\" || exit 99 ;;\n"
                                 "  esac fi\n"
                                 "done\n"
                                 "exec '" + gnuplot + "' \"$@\"\n");
    write("test.dat", make_log(OCTALOG_LOG, 50, board));
    if (c.tmpdir_shared)
        tmpdir = shared;
    const std::string picture = c.tmpdir_shared ? "run.png" : "shared/run.png";
    EXPECT_EQ(testdat({"plot", "test.dat", picture}), 0) << err;
    EXPECT_TRUE(std::regex_match(err, std::regex(c.said))) << err;
    EXPECT_FALSE(file_exists(mark)) << "gnuplot ran the attacker's script";
    EXPECT_TRUE(read_file(victim) == "the victim's own file") << "gnuplot wrote through the attacker's link";
    EXPECT_EQ(png_size(read_file(path(picture))), std::make_pair(1200L, 700L));
    EXPECT_EQ(read_file(path("swapped")) != "", c.something_to_swap) << read_file(path("swapped"));
    // What testdat made goes, even from its directory moved away.
    std::istringstream swapped(read_file(path("swapped")));
    for (std::string f; std::getline(swapped, f);) {
        if (std::filesystem::is_directory(f + "-stolen")) {
            EXPECT_TRUE(std::filesystem::is_empty(f + "-stolen")) << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TestdatPlotE2E, SharedDirectory, ::testing::ValuesIn(SHARED),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Failures and the files left -------------------------------------------

// A gnuplot that says where its descriptors go, complains and fails.
TEST_F(TestdatPlotE2E, FailingGnuplotGetsOneLineAndLeavesNothing)
{
    write_script("fake/gnuplot", "#!/bin/sh\n"
                                 "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > '" + path("fds.txt") + "'\n"
                                 "echo 'plot x' >&2\n"
                                 "echo '     ^' >&2\n"
                                 "echo \"\\\"$1\\\" line 7: something went wrong\" >&2\n"
                                 "exit 1\n");
    write("test.dat", make_log(OCTALOG_LOG, 30, board));
    write("run.png", "the picture before");
    EXPECT_EQ(testdat({"plot", "test.dat", "run.png"}), 1);
    EXPECT_EQ(err, "testdat: cannot draw run.png: gnuplot says: something went wrong\n");
    EXPECT_EQ(read_file(path("run.png")), "the picture before") << "replaced only by a whole picture";
    EXPECT_EQ(leftovers(), 0u);
    const std::string fds = read_file(path("fds.txt"));
    ASSERT_NE(fds, "");
    EXPECT_EQ(fds.find("testdat-"), std::string::npos) << "gnuplot inherited a temporary file:\n" << fds;
}

TEST_F(TestdatPlotE2E, GnuplotThatWritesNoPicture)
{
    write_script("fake/gnuplot", "#!/bin/sh\nexit 0\n");
    write("test.dat", make_log(OCTALOG_LOG, 30, board));
    EXPECT_EQ(testdat({"plot", "test.dat", "run.svg"}), 1);
    EXPECT_EQ(err, "testdat: cannot draw run.svg: gnuplot wrote nothing\n");
    EXPECT_FALSE(file_exists(path("run.svg")));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(TestdatPlotE2E, NoGnuplot)
{
    write("test.dat", make_log(OCTALOG_LOG, 30, board));
    const pid_t pid = fork();
    if (pid == 0) {
        const int err_fd = open(path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || err_fd < 0 || dup2(err_fd, 2) < 0)
            _exit(126);
        setenv("TMPDIR", tmp.c_str(), 1);
        setenv("PATH", fake.c_str(), 1);  // an empty directory, and nothing else
        const std::string prog = program("testdat");
        execl(prog.c_str(), prog.c_str(), "plot", "test.dat", "run.png", static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(finish(pid), 1);
    EXPECT_EQ(err, "testdat: cannot draw run.png: cannot run gnuplot: No such file or directory; install it (Debian: "
                   "apt-get install gnuplot-nox)\n");
    EXPECT_FALSE(file_exists(path("run.png")));
    EXPECT_EQ(leftovers(), 0u);
}

// A signal while gnuplot draws: gnuplot goes too, and so do the temporary
// files; the picture is not made. The fake gnuplot says it runs by writing
// its process number, then waits to be ended.
class Signals : public TestdatPlotE2E, public ::testing::WithParamInterface<int> {};

TEST_P(Signals, WhileGnuplotRunsRemovesEverything)
{
    const int sig = GetParam();
    write_script("fake/gnuplot", "#!/bin/sh\n"
                                 "echo $$ > '" + path("gnuplot.pid.new") + "'\n"
                                 "mv '" + path("gnuplot.pid.new") + "' '" + path("gnuplot.pid") + "'\n"
                                 "exec sleep 600\n");
    write("test.dat", make_log(OCTALOG_LOG, 30, board));
    const pid_t pid = start({"plot", "test.dat", "run.png"});
    ASSERT_TRUE(wait_until([&] { return file_exists(path("gnuplot.pid")); })) << read_file(path("err.txt"));
    const pid_t drawing = static_cast<pid_t>(std::stol(read_file(path("gnuplot.pid"))));
    // The temporary files exist while it runs, in a directory beside the
    // picture that gnuplot works in, and it has none of them open.
    EXPECT_EQ(temporaries(tmp).size(), 0u);
    const std::vector<std::string> own = temporaries(dir);
    ASSERT_EQ(own.size(), 1u);
    struct stat st {};
    ASSERT_EQ(lstat(own[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* name : {"script", "data", "picture"})
        EXPECT_TRUE(file_exists(own[0] + "/" + name)) << name;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(drawing) + "/cwd"), own[0]);
    ASSERT_TRUE(wait_until([&] {  // until the shell has become sleep
        return read_file("/proc/" + std::to_string(drawing) + "/comm") == "sleep\n";
    }));
    std::string fds;
    const std::string fd_dir = "/proc/" + std::to_string(drawing) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fd_dir))
        fds += std::filesystem::read_symlink(e.path()).string() + "\n";
    EXPECT_EQ(fds.find("testdat-"), std::string::npos) << "gnuplot inherited a temporary file:\n" << fds;

    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(finish(pid), 128 + sig) << "ended by the signal, as without the clean-up";
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_FALSE(file_exists(path("run.png")));
    EXPECT_EQ(kill(drawing, 0), -1) << "gnuplot still runs";
    EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(TestdatPlotE2E, Signals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) {
                             return std::string(p.param == SIGINT ? "INT" : p.param == SIGTERM ? "TERM" : "HUP");
                         });

}  // namespace
