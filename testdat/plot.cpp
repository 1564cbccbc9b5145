// testdat plot: the log read, and what is kept of it drawn through gnuplot.
#include "plot.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "../shared/message.h"
#include "gnuplot.h"
#include "plot_script.h"
#include "text.h"
#include "reader.h"
#include "session.h"
#include "times.h"

namespace {

// What the read of the log draws by, and what it keeps to draw.
struct plot_reading {
    plot_series* series = nullptr;
    const read_session* session = nullptr;  // indexed: against time
    std::int64_t untimed = 0;  // records in the range without a time
};

bool add_point(const testdat_record& r, const index_entry* e, void* ctx)
{
    plot_reading& p = *static_cast<plot_reading*>(ctx);
    if (!p.session->indexed)
        plot_add(p.series, r);
    else if (e != nullptr)
        plot_add(p.series, r, e);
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
    // Against time where the log has its index.
    read_session s;
    s.file = file;
    s.partial = partial;
    s.range = range;
    s.index_wanted = index_use::where_there;
    s.done = "drawn";
    const auto series = std::make_unique<plot_series>();  // large: not on the stack
    plot_reading reading;
    reading.series = series.get();
    reading.session = &s;
    if (const int failed = session_read(&s, add_point, &reading))
        return failed;
    if (series->records == 0 && range_given(range))
        return range_say_none(file, s.within, "drawn");
    if (series->records == 0) {
        say_failure(TESTDAT_PROGRAM, "%s has no time for any record of %s: nothing to draw against time; move it "
                    "away to draw against the records' numbers", s.index.name, shown(file).c_str());
        return 1;
    }

    // Removed last, once the notes are said: what it says of its removal
    // comes after them.
    gnuplot_dir dir;
    std::string data;
    const std::string script = plot_script(*series, file, s.info.logger != nullptr ? s.info.logger->program : nullptr,
                                           width, height, svg, &data);
    if (!dir.draw(output, script, data))
        return 1;
    session_say_notes(s, series->records, "the %lld whole records before it are drawn",
                      "the %lld records it held at the start are drawn");
    if (reading.untimed > 0)
        say_note(TESTDAT_PROGRAM, "%s: the %lld record%s without a time %s not drawn", shown(file).c_str(),
                 static_cast<long long>(reading.untimed), reading.untimed == 1 ? "" : "s",
                 reading.untimed == 1 ? "is" : "are");
    return 0;
}
