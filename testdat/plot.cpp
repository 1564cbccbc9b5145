// testdat plot: the log read, and what is kept of it drawn through gnuplot.
#include "plot.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "../shared/message.h"
#include "gnuplot.h"
#include "plot_script.h"
#include "plot_text.h"
#include "reader.h"
#include "times.h"

namespace {

// What the read of the log draws by, and what it keeps to draw.
struct plot_reading {
    plot_series* series = nullptr;
    const record_range* range = nullptr;
    testdat_index* index = nullptr;  // none: against the records' numbers
    bool index_failed = false;
    std::int64_t untimed = 0;  // records in the range without a time
};

bool add_point(const testdat_record& r, void* ctx)
{
    plot_reading& p = *static_cast<plot_reading*>(ctx);
    if (p.index == nullptr) {
        if (range_holds(*p.range, r, nullptr))
            plot_add(p.series, r);
        return true;
    }
    index_entry e;
    bool timed = false;
    if (!testdat_index_time(p.index, r, &e, &timed)) {
        p.index_failed = true;
        return false;
    }
    if (!range_holds(*p.range, r, timed ? &e : nullptr))
        return true;
    if (timed)
        plot_add(p.series, r, &e);
    else
        ++p.untimed;
    return true;
}

}  // namespace

int testdat_plot(const char* file, const char* output, bool partial, int width, int height,
                 const record_range& range)
{
    const std::string out_name = output;
    const std::string ending = out_name.substr(out_name.size() < 4 ? 0 : out_name.size() - 4);
    const bool svg = ending == ".svg";
    if (!svg && ending != ".png") {
        say_failure(TESTDAT_PROGRAM, "%s: the picture's name must end in .png or .svg", shown(out_name).c_str());
        return 2;
    }
    const int fd = testdat_open(file);
    if (fd < 0)
        return 1;
    // Against time where the log has its index.
    testdat_index index;
    const index_open opened = testdat_index_open(&index, file);
    int failed = opened == index_open::failed ? testdat_index_say_fault(index) : 0;
    if (failed == 0 && opened == index_open::missing && range_by_time(range))
        failed = range_say_no_index(file, range);
    record_range within;
    if (failed == 0 && !range_settle(file, partial, range, &within))
        failed = 1;
    if (failed != 0) {
        if (fd != STDIN_FILENO)
            close(fd);
        return failed;
    }
    const auto series = std::make_unique<plot_series>();  // large: not on the stack
    plot_reading reading;
    reading.series = series.get();
    reading.range = &within;
    reading.index = opened == index_open::opened ? &index : nullptr;
    testdat_error e;
    testdat_info info;
    const bool whole = read_testdat(fd, add_point, &reading, &e, &info);
    if (fd != STDIN_FILENO)
        close(fd);
    if (reading.index_failed)
        return testdat_index_say_fault(index);
    if (!whole && !(e.cut_short && partial && info.records > 0))
        return testdat_bad_input(file, e, !partial);
    if (reading.index != nullptr && !testdat_index_end(&index, info.grew, partial))
        return testdat_index_say_fault(index);
    if (series->records == 0 && range_given(range))
        return range_say_none(file, within, "drawn");
    if (series->records == 0) {
        say_failure(TESTDAT_PROGRAM, "%s has no time for any record of %s: nothing to draw against time; move it "
                    "away to draw against the records' numbers", index.name, shown(file).c_str());
        return 1;
    }

    // Removed last, once the notes are said: what it says of its removal
    // comes after them.
    gnuplot_dir dir;
    std::string data;
    const std::string script = plot_script(*series, file, info.logger != nullptr ? info.logger->program : nullptr,
                                           width, height, svg, &data);
    if (!dir.draw(output, script, data))
        return 1;
    if (!whole)
        say_note(TESTDAT_PROGRAM, "%s:%lld: cut short at the end; the %lld whole records before it are drawn",
                 shown(file).c_str(), static_cast<long long>(e.line), static_cast<long long>(series->records));
    if (info.grew)
        say_note(TESTDAT_PROGRAM, "%s grew while it was read (a logger still running?): the %lld records it held at "
                 "the start are drawn", shown(file).c_str(), static_cast<long long>(series->records));
    testdat_index_say_notes(index);
    if (reading.untimed > 0)
        say_note(TESTDAT_PROGRAM, "%s: the %lld record%s without a time %s not drawn", shown(file).c_str(),
                 static_cast<long long>(reading.untimed), reading.untimed == 1 ? "" : "s",
                 reading.untimed == 1 ? "is" : "are");
    return 0;
}
