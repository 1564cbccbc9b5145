// testdat csv: a test.dat as CSV, record,ch0,... with RFC 4180 line ends.
#pragma once

#include <cstddef>

#include "reader.h"

// What a marker reading becomes in the CSV.
enum class csv_markers { as_written, empty };

// The CSV header and one row, RFC 4180 line ends; return the length
// (`out` has room for TESTDAT_LINE_MAX).
std::size_t csv_header(char* out, int channels);
std::size_t csv_row(char* out, const testdat_record& r, csv_markers markers = csv_markers::as_written);

// Writes FILE ("-": standard input) as CSV to standard output, once all of
// it has been read and checked; --partial takes the whole records before
// a last one cut short. Returns the exit status.
int testdat_csv(const char* file, bool partial, csv_markers markers);
