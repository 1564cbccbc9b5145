// testdat summary: a run on one screen, for a person, or as CSV for a
// program: its logger and records, its times from the time index where
// there is one, its gaps in time, and each channel's figures.
#pragma once

#include <cstdint>

// Two records whose steady times are further apart than this have a gap
// between them: the board sends four frames a second, so records come a
// quarter of a second apart; a board that falls silent gives a record at
// each deadline, seconds apart.
constexpr std::int64_t GAP_MS = 1000;

// Writes the summary of FILE ("-": standard input, which has no index) on
// standard output, once all of it has been read and checked; --partial
// takes the whole records before a last one cut short. Returns the exit
// status.
int testdat_summary(const char* file, bool partial, bool csv);
