// testdat plot: a test.dat drawn through gnuplot, one panel per channel.
// What is kept of the log to draw (plot.cpp), the axes and where the
// panels go (plot_axes.cpp), the script and its data (plot_script.cpp),
// and gnuplot run in a directory of its own (gnuplot.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../programs/record.h"
#include "range.h"
#include "reader.h"
#include "times.h"

// Draws FILE into OUTPUT (.png or .svg) of width x height pixels, against
// the time of day where the log has its time index, else against the
// records' numbers; only the records in `range`; --partial accepts a last
// record cut short. gnuplot's messages reach standard error only when it
// fails, and the temporary files go on every way out, the ending signals
// included. Returns the exit status.
int testdat_plot(const char* file, const char* output, bool partial, int width, int height,
                 const record_range& range = {});

// What a plot of a long run keeps of it: at most PLOT_BUCKETS stretches of
// records per channel, each with its lowest and highest reading, so that a
// spike survives the thinning, and the sum of its readings for their mean,
// so that the signal's shape does too. Marker readings are left out of
// these, and counted; where a stretch had one at negative full scale is
// kept, as a saturated input is drawn apart from a missing reading.
constexpr int PLOT_BUCKETS = 2000;
// The hold-ups kept, the longest of them.
constexpr int PLOT_GAPS = 1000;

// A hold-up: from the time of the record before to the one after, and how
// long it was by the steady clock.
struct plot_hold_up {
    std::int64_t from_ms, to_ms, ms;
};

struct plot_series {
    int channels = 0;
    std::int64_t records = 0;
    std::int64_t bucket_size = 1;  // records per stretch, a power of two
    int buckets = 0;
    std::int64_t first[PLOT_BUCKETS] = {};  // the first record of each stretch
    double low[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    double high[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    bool any[PLOT_BUCKETS][CHANNEL_SLOTS] = {};  // a real reading in it
    std::int64_t sum[PLOT_BUCKETS][CHANNEL_SLOTS] = {};    // of its real readings, in hundredths
    std::int64_t count[PLOT_BUCKETS][CHANNEL_SLOTS] = {};  // of its real readings
    bool negative[PLOT_BUCKETS][CHANNEL_SLOTS] = {};       // a reading at negative full scale in it
    std::int64_t negative_at[PLOT_BUCKETS][CHANNEL_SLOTS] = {};  // the first such record
    std::int64_t no_reading[CHANNEL_SLOTS] = {};
    std::int64_t negative_full[CHANNEL_SLOTS] = {};
    // Against time: the wall-clock time (ms since 1970) of each stretch's
    // first and last record and of its first at negative full scale, and
    // the hold-ups (more than GAP_MS by the steady clock between two
    // records).
    bool timed = false;
    std::int64_t first_ms[PLOT_BUCKETS] = {};
    std::int64_t last_ms[PLOT_BUCKETS] = {};
    std::int64_t negative_ms[PLOT_BUCKETS][CHANNEL_SLOTS] = {};
    std::int64_t steady_ms = 0;  // the last record's
    int gaps = 0;
    std::int64_t gap_least_ms = GAP_MS;  // kept are those longer, doubled when the list fills
    plot_hold_up gap[PLOT_GAPS] = {};

    // The last record, of the run and of stretch b: the first one may carry
    // any number (a log emptied under a running logger goes on from where
    // it was).
    std::int64_t last_record() const { return first[0] + records - 1; }
    std::int64_t last_of(int b) const { return std::min(first[b] + bucket_size - 1, last_record()); }
    std::int64_t end_ms() const { return last_ms[buckets - 1]; }  // the last record's time
};

// Adds one record to the series, with its entry of the time index when
// the series is drawn against time (each record then has one).
void plot_add(plot_series* s, const testdat_record& r, const index_entry* e = nullptr);

// A labelled tick: its label, and where it is on its axis as gnuplot reads a number.
struct axis_tick {
    std::string label, at;
};

// A channel's panel: its readings over the whole run, in hundredths, and its
// range, with the readings labelled.
struct channel_view {
    bool any = false;
    std::int64_t low = 0, high = 0;
    std::int64_t from = 0, to = 0;
    std::vector<axis_tick> ticks;
};

// Where the panels go, in pixels from the left and from the top.
struct panel_layout {
    double left, right;    // of the panels
    double top, bottom;    // title above, x axis below
    double header, panel;  // each panel's heading line, and the panel
};

// Each channel's view of `s`, and the layout of a picture width x height
// pixels with a panel for each, that leaves room for the labels.
panel_layout scale_views(const plot_series& s, int width, int height, channel_view* views);

// The x axis: its range, its labelled ticks, its name; where the first
// record is. Against time, the local time of day at round times; else the
// records' numbers; as many as the panels' width has room for.
struct x_axis {
    std::string from, to, label, first;
    std::vector<axis_tick> ticks;
};
x_axis x_axis_of(const plot_series& s, const panel_layout& l);

// The title: the log's name, and against time its first and last record's time.
std::string plot_title(const plot_series& s, const char* file);

// The script that draws `series` of FILE, by `logger` (or nullptr), width x height pixels as an SVG
// or a PNG, in the names below; and in *data the data it reads. The run's
// description `d` names the rig in the title and each channel's panel.
std::string plot_script(const plot_series& series, const char* file, const char* logger, int width, int height,
                        bool svg, std::string* data, const run_description& d);

// The names a script gives gnuplot's data and picture, in its directory.
constexpr const char* GNUPLOT_DATA = "data";
constexpr const char* GNUPLOT_PICTURE = "picture";

// gnuplot's directory of our own beside the picture: made by draw, and
// removed with all in it when this goes or at an ending signal. One at a
// time: the signal handler knows one.
class gnuplot_dir {
public:
    gnuplot_dir() = default;
    gnuplot_dir(const gnuplot_dir&) = delete;
    gnuplot_dir& operator=(const gnuplot_dir&) = delete;
    ~gnuplot_dir();

    // Runs gnuplot without a shell on `script` over `data`; only a whole
    // picture, and only the file made here, takes the name `output`.
    // gnuplot's messages reach standard error only when it fails. False
    // after saying why.
    bool draw(const char* output, const std::string& script, const std::string& data);

private:
    std::string path;
    int fds[3] = {-1, -1, -1};  // data, script and picture
};
