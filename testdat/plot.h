// testdat plot: a test.dat drawn through gnuplot, one panel per channel.
#pragma once

// Draws FILE into OUTPUT (.png or .svg) of width x height pixels; --partial
// accepts a last record cut short. gnuplot's messages reach standard error
// only when it fails, and the temporary files go on every way out, the
// ending signals included. Returns the exit status.
int testdat_plot(const char* file, const char* output, bool partial, int width, int height);
