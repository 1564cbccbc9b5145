// testdat plot: the log read, what is kept of it in stretches that double
// as the run grows, and that drawn through gnuplot.
#include "plot.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "../shared/message.h"
#include "session.h"
#include "text.h"
#include "times.h"

namespace {

// Full: every two stretches become one, twice as long.
void halve(plot_series* s)
{
    // Done in place: stretch b is made of 2b and 2b + 1, neither of them below b, so going upwards
    // nothing is overwritten before it is read. Stretch 5, for example, comes from 10 and 11.
    for (int b = 0; b < PLOT_BUCKETS / 2; ++b) {
        const int x = 2 * b, y = x + 1;
        s->first[b] = s->first[x];
        s->first_ms[b] = s->first_ms[x];
        s->last_ms[b] = s->last_ms[y];
        for (int k = 0; k < s->channels; ++k) {
            const bool ax = s->any[x][k], ay = s->any[y][k];
            // low and high mean something only where `any` is set; elsewhere they may be left from
            // an older stretch, so they are compared only when both halves have a reading.
            s->low[b][k] = ax && ay ? std::min(s->low[x][k], s->low[y][k]) : ax ? s->low[x][k] : s->low[y][k];
            s->high[b][k] = ax && ay ? std::max(s->high[x][k], s->high[y][k]) : ax ? s->high[x][k] : s->high[y][k];
            s->any[b][k] = ax || ay;
            s->sum[b][k] = s->sum[x][k] + s->sum[y][k];
            s->count[b][k] = s->count[x][k] + s->count[y][k];
            // The earlier half wins, so that the place kept stays the first such record of the
            // joined stretch.
            const int neg = s->negative[x][k] ? x : y;
            s->negative_at[b][k] = s->negative_at[neg][k];
            s->negative_ms[b][k] = s->negative_ms[neg][k];
            s->negative[b][k] = s->negative[x][k] || s->negative[y][k];
        }
    }
    // Called only when all stretches are full. The upper half keeps its old values, which plot_add
    // clears or overwrites as it opens each stretch again.
    s->buckets = PLOT_BUCKETS / 2;
    s->bucket_size *= 2;
}

// What the read of the log draws by, and what it keeps to draw.
struct plot_reading {
    plot_series* series = nullptr;
    const read_session* session = nullptr;  // indexed: against time
    std::int64_t untimed = 0;  // records in the range without a time
};

// Called by session_read with the plot_reading as ctx. In an indexed log a record without an entry
// has no place on the time axis, so it is counted for the note at the end and not drawn.
bool add_point(const testdat_record& r, const index_entry* e, void* ctx)
{
    plot_reading& p = *static_cast<plot_reading*>(ctx);
    if (e != nullptr || !p.session->indexed)  // without an index, no record has an entry
        plot_add(p.series, r, e);
    else
        ++p.untimed;
    return true;
}

}  // namespace

void plot_add(plot_series* s, const testdat_record& r, const index_entry* e)
{
    s->channels = r.channels;
    if (e != nullptr) {
        s->timed = true;
        // Measured by the steady clock, so that a wall clock set forward or back does not pass for
        // a hold-up. The first record has none before it, hence the test on records.
        const std::int64_t held_ms = e->steady_ms - s->steady_ms;
        if (s->records > 0 && held_ms > s->gap_least_ms) {
            // Full: only the longer ones stay, as many as there are.
            while (s->gaps == PLOT_GAPS) {
                // One doubling may drop nothing, so the loop repeats until there is room. kept
                // never passes g, which lets the list be packed in place.
                s->gap_least_ms *= 2;
                int kept = 0;
                for (int g = 0; g < s->gaps; ++g)
                    if (s->gap[g].ms > s->gap_least_ms)
                        s->gap[kept++] = s->gap[g];
                s->gaps = kept;
            }
            // Tested again, as the limit may just have risen above this one. end_ms() still gives
            // the record before, because last_ms is written further down.
            if (held_ms > s->gap_least_ms)
                s->gap[s->gaps++] = {s->end_ms(), e->unix_ms, held_ms};
        }
        s->steady_ms = e->steady_ms;
    }
    // Has to come before b is worked out, or b would be PLOT_BUCKETS, one past the arrays. After
    // 2000 records of size 1, halving leaves 1000 stretches of 2, and the next record opens
    // stretch 2000 / 2 = 1000.
    if (s->records == s->bucket_size * PLOT_BUCKETS)
        halve(s);
    const std::int64_t ms = e != nullptr ? e->unix_ms : 0;
    const int b = static_cast<int>(s->records / s->bucket_size);
    // True for the first record of a stretch. The clearing is needed since halve leaves old values
    // there; low and high need none, as `any` guards them.
    if (b == s->buckets) {
        s->first[b] = r.number;
        s->first_ms[b] = ms;
        std::fill_n(s->any[b], CHANNEL_SLOTS, false);
        std::fill_n(s->sum[b], CHANNEL_SLOTS, 0);
        std::fill_n(s->count[b], CHANNEL_SLOTS, 0);
        std::fill_n(s->negative[b], CHANNEL_SLOTS, false);
        s->buckets = b + 1;
    }
    for (int k = 0; k < r.channels; ++k) {
        if (r.no_reading[k]) {
            ++s->no_reading[k];
        } else if (r.negative_full[k]) {
            ++s->negative_full[k];
            // Only the first in the stretch sets the place.
            if (!s->negative[b][k]) {
                s->negative_at[b][k] = r.number;
                s->negative_ms[b][k] = ms;
            }
            s->negative[b][k] = true;
        } else {
            // Summed as whole hundredths, so that the mean gathers no rounding error over a long
            // run.
            s->sum[b][k] += r.hundredths[k];
            ++s->count[b][k];
            const double v = static_cast<double>(r.hundredths[k]) / 100.0;
            s->low[b][k] = s->any[b][k] ? std::min(s->low[b][k], v) : v;
            s->high[b][k] = s->any[b][k] ? std::max(s->high[b][k], v) : v;
            s->any[b][k] = true;
        }
    }
    // Overwritten by each record, so the last one's time stays, which end_ms() relies on.
    if (e != nullptr)
        s->last_ms[b] = e->unix_ms;
    // Counted last: until here `records` is this record's own position, from 0.
    ++s->records;
}

int testdat_plot(const char* file, const char* output, bool partial, int width, int height,
                 const record_range& range)
{
    const std::string_view out = output;
    // The ending chooses the format, and a wrong one is refused before the log is read. That is a
    // wrong call, so 2; failures later on give 1.
    const bool svg = out.ends_with(".svg");
    if (!svg && !out.ends_with(".png")) {
        say_failure(TESTDAT_PROGRAM, "%s: the picture's name must end in .png or .svg", shown(output).c_str());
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
    plot_reading reading{series.get(), &s};
    if (const int failed = session_read(&s, add_point, &reading))
        return failed;
    // Nothing may go on to the script without a record: with no stretch, end_ms() would read
    // before the start of its array.
    if (series->records == 0 && range_given(range))
        return range_say_none(file, s.within, s.done);
    if (series->records == 0) {
        say_failure(TESTDAT_PROGRAM, "%s has no time for any record of %s: nothing to draw against time; move it "
                    "away to draw against the records' numbers", s.index.name, shown(file).c_str());
        return 1;
    }

    // Removed last, once the notes are said: what it says of its removal
    // comes after them.
    gnuplot_dir dir;
    std::string data;
    // Fills `data` as well, so it has to finish before draw is given both.
    const std::string script = plot_script(*series, file, s.info.logger != nullptr ? s.info.logger->program : nullptr,
                                           width, height, svg, &data, s.index.description);
    if (!dir.draw(output, script, data))
        return 1;
    // Said only once the picture is in place, since the notes speak of records as drawn.
    session_say_notes(s, series->records, "the %lld whole records before it are drawn",
                      "the %lld records it held at the start are drawn");
    if (reading.untimed > 0)
        say_note(TESTDAT_PROGRAM, "%s: the %lld record%s without a time %s not drawn", shown(file).c_str(),
                 static_cast<long long>(reading.untimed), reading.untimed == 1 ? "" : "s",
                 reading.untimed == 1 ? "is" : "are");
    return 0;
}
