// The gnuplot script that draws testdat plot's picture, and the data it
// reads: a panel per channel, stacked over a shared x axis.
#pragma once

#include <string>

#include "plot_model.h"
#include "times.h"

// The script that draws `series` of FILE, by `logger` (or nullptr), width x height pixels as an SVG
// or a PNG, in the names of gnuplot.h; and in *data the data it reads.
// The run's description `d` names the rig in the title and each channel's
// panel.
std::string plot_script(const plot_series& series, const char* file, const char* logger, int width, int height,
                        bool svg, std::string* data, const run_description& d);
