// testdat plot: a test.dat drawn through gnuplot, as a PNG or an SVG.
#include "testdat_plot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testdat.h"

namespace {

plot_series series;

bool add_point(const testdat_record& r, void*)
{
    plot_add(&series, r);
    return true;
}

// A text as a single-quoted gnuplot string: quotes doubled, and no control
// character that could end the command. Nothing in a file name can change
// what gnuplot does.
std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (const char c : text) {
        if (c == '\'')
            q += "''";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            q += '?';
        else
            q += c;
    }
    return q + "'";
}

bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The thinned series as whitespace columns: record, then one column per
// channel; NaN where a stretch had no real reading, so the trace has a gap.
std::string plot_data()
{
    std::string d;
    char cell[48];
    for (int b = 0; b < series.buckets; ++b) {
        const std::int64_t first = series.first[b];
        const std::int64_t last = first + series.bucket_size - 1;
        // One point for a single record; the stretch's low and high otherwise.
        for (int edge = 0; edge < (series.bucket_size == 1 ? 1 : 2); ++edge) {
            std::snprintf(cell, sizeof cell, "%lld", static_cast<long long>(edge == 0 ? first : last));
            d += cell;
            for (int k = 0; k < series.channels; ++k) {
                if (!series.any[b][k])
                    std::snprintf(cell, sizeof cell, " NaN");
                else
                    std::snprintf(cell, sizeof cell, " %.2f", edge == 0 ? series.low[b][k] : series.high[b][k]);
                d += cell;
            }
            d += '\n';
        }
    }
    return d;
}

std::string plot_script(const std::string& title, const std::string& data, const std::string& output,
                        int width, int height, bool svg)
{
    char line[256];
    std::string s;
    std::snprintf(line, sizeof line, "set terminal %s size %d,%d noenhanced\n",
                  svg ? "svg" : "pngcairo", width, height);
    s += line;
    s += "set output " + quoted(output) + "\n";
    s += "set title " + quoted(title) + " noenhanced\n";
    s += "set xlabel 'record'\nset ylabel 'reading'\nset key outside right top noenhanced\n";
    s += "set grid\n";  // NaN: undefined, so the trace has a gap there
    s += "plot";
    for (int k = 0; k < series.channels; ++k) {
        std::snprintf(line, sizeof line, "%s %s using 1:(column(%d)) with lines lw 1.5 title 'Ch%d (%lld x 9999.99, %lld x -9999.99)'",
                      k == 0 ? "" : ",", k == 0 ? quoted(data).c_str() : "''", k + 2, k,
                      static_cast<long long>(series.no_reading[k]),
                      static_cast<long long>(series.negative_full[k]));
        s += line;
    }
    s += "\n";
    return s;
}

// A temporary file that is removed again unless kept.
struct temp_file {
    std::string path;
    int fd = -1;
    explicit temp_file(std::string templ) : path(std::move(templ))
    {
        fd = mkstemp(path.data());
        if (fd < 0)
            path.clear();
    }
    ~temp_file()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
};

std::string temp_dir()
{
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Runs gnuplot on the script, without a shell; its status, or -1.
int run_gnuplot(const std::string& script)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execlp("gnuplot", "gnuplot", script.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "%s: cannot run gnuplot: %s; install it (Debian: apt-get install gnuplot-nox)\n",
                     TESTDAT_PROGRAM, std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int testdat_plot(const char* file, const char* output, bool partial, int width, int height)
{
    const std::string out_name = output;
    const bool svg = ends_with(out_name, ".svg");
    if (!svg && !ends_with(out_name, ".png")) {
        std::fprintf(stderr, "%s: %s: the picture's name must end in .png or .svg\n", TESTDAT_PROGRAM, output);
        return 2;
    }
    const int fd = testdat_open(file);
    if (fd < 0)
        return 1;
    testdat_error e;
    const bool whole = read_testdat(fd, add_point, nullptr, &e);
    close(fd);
    if (!whole && !(e.cut_short && partial && series.records > 0))
        return testdat_bad_input(file, e, !partial);

    temp_file data(temp_dir() + "/testdat-data.XXXXXX");
    temp_file script(temp_dir() + "/testdat-plot.XXXXXX");
    // The picture is made beside its final name and renamed into place only
    // when gnuplot succeeded: no half-written picture under that name.
    const std::size_t slash = out_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : out_name.substr(0, slash);
    temp_file picture(dir + "/.testdat-picture.XXXXXX");
    if (data.fd < 0 || script.fd < 0 || picture.fd < 0) {
        std::fprintf(stderr, "%s: cannot make a temporary file%s: %s\n", TESTDAT_PROGRAM,
                     picture.fd < 0 ? (" in " + dir).c_str() : "", std::strerror(errno));
        return 1;
    }
    if (!write_all(data.fd, plot_data()) ||
        !write_all(script.fd, plot_script(file, data.path, picture.path, width, height, svg))) {
        std::fprintf(stderr, "%s: cannot write a temporary file: %s\n", TESTDAT_PROGRAM, std::strerror(errno));
        return 1;
    }
    const int status = run_gnuplot(script.path);
    struct stat st {};
    if (status != 0 || fstat(picture.fd, &st) != 0 || st.st_size == 0) {
        std::fprintf(stderr, "%s: gnuplot could not draw %s (status %d)\n", TESTDAT_PROGRAM, output, status);
        return 1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(picture.fd, 0666 & ~mask);  // as a picture made directly would be
    if (rename(picture.path.c_str(), output) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", TESTDAT_PROGRAM, output, std::strerror(errno));
        return 1;
    }
    picture.path.clear();  // it is the picture now
    if (!whole)
        std::fprintf(stderr, "%s: %s:%lld: cut short at the end; the %lld whole records before it are drawn\n",
                     TESTDAT_PROGRAM, file, static_cast<long long>(e.line), static_cast<long long>(series.records));
    return 0;
}

