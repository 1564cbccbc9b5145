// The axes of testdat plot's picture and where its panels go: the readings
// labelled on each channel's panel, the records or the times of day along
// the bottom, and the panels' places, in pixels.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "plot_model.h"

// A labelled tick: its label, and where it is on its axis, as gnuplot
// reads a number.
struct axis_tick {
    std::string label;
    std::string at;
};

// A channel's panel: its readings and its range, and what its blocks of the
// data hold to draw (plot_data says).
struct channel_view {
    bool any = false;
    std::int64_t low = 0;   // hundredths, over the whole run
    std::int64_t high = 0;
    std::int64_t from = 0;  // the panel's range, hundredths
    std::int64_t to = 0;
    std::vector<axis_tick> ticks;  // the labelled readings
    bool has_lines = false;
    bool has_points = false;
    bool has_marks = false;  // negative full scale somewhere
};

// Where the panels go, in pixels from the left and from the top.
struct panel_layout {
    double left, right;    // of the panels
    double top, bottom;    // title above, x axis below
    double header, panel;  // each panel's heading line, and the panel
};

// Each channel's view of series `s`, and the layout of a picture width x
// height pixels with a panel for each, wide enough for the readings' labels.
panel_layout scale_views(const plot_series& s, int width, int height, channel_view* views);

// The x axis: its range, its labelled ticks (only their marks on the panels
// above the last), its name; where the first record is.
struct x_axis {
    std::string from, to, label, first;
    std::vector<axis_tick> ticks;
};

// Against time, the local time of day at round times; else the records'
// numbers; as many ticks as the panels' width has room for.
x_axis x_axis_of(const plot_series& s, const panel_layout& l);

// A reading in hundredths, with as many decimals as the step needs.
std::string reading_label(std::int64_t h, std::int64_t step);

// A wall-clock time (ms since 1970) in local time, by strftime's `how`,
// and the local time it is in *local.
std::string local_text(std::int64_t ms, const char* how, tm* local = nullptr);
bool same_day(const tm& a, const tm& b);
