// testdat plot: a test.dat drawn through gnuplot.
#pragma once

// Draws FILE into OUTPUT (.png or .svg) of width x height pixels; --partial
// accepts a last record cut short. Returns the exit status.
int testdat_plot(const char* file, const char* output, bool partial, int width, int height);
