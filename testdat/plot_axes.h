// The axes of testdat plot's picture and where its panels go: the readings
// labelled on each channel's panel, the records or the times of day along
// the bottom, and the panels' places, in pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plot_model.h"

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
