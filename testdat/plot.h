// testdat plot: a test.dat drawn through gnuplot, one panel per channel.
// What it keeps of the log to draw, plot_series, is in plot_model.h.
#pragma once

#include "plot_model.h"
#include "range.h"

// Draws FILE into OUTPUT (.png or .svg) of width x height pixels, against
// the time of day where the log has its time index, else against the
// records' numbers; only the records in `range`; --partial accepts a last
// record cut short. gnuplot's messages reach standard error only when it
// fails, and the temporary files go on every way out, the ending signals
// included. Returns the exit status.
int testdat_plot(const char* file, const char* output, bool partial, int width, int height,
                 const record_range& range = {});
