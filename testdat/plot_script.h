// The gnuplot script that draws testdat plot's picture, and the data it
// reads: a panel per channel, stacked over a shared x axis.
#pragma once

#include <string>

#include "plot_axes.h"
#include "plot_model.h"

// The data of `series` for the script, three blocks per channel; what each
// channel's blocks hold to draw goes to its view.
std::string plot_data(const plot_series& series, channel_view* views);

// The picture the script draws.
struct plot_page {
    const char* file;    // the log, its title
    const char* logger;  // the log's logger, or nullptr
    const char* data;    // the names gnuplot reads the data from and writes the picture to
    const char* picture;
    int width, height;   // pixels
    bool svg;            // else a PNG
};

// The script, over views that plot_data has filled in, laid out by `l`.
std::string plot_script(const plot_series& series, const channel_view* views, const panel_layout& l,
                        const plot_page& page);
