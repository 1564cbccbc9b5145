// testdat csv: a test.dat as CSV, record,ch0,... with RFC 4180 line ends.
#pragma once

#include <cstddef>
#include <string>

#include "range.h"
#include "reader.h"
#include "times.h"
#include "text.h"

// What a marker reading becomes in the CSV: kept, both empty, or only
// 9999.99 (no reading) empty and -9999.99 kept.
enum class csv_markers { as_written, empty, empty_no_reading };

// csv --time: a time column after the record's number, from the log's
// time index; if_present: empty cells when there is no index.
struct csv_time {
    bool column = false;
    time_form how = time_form::iso;
    bool if_present = false;
    // --names: the header names each channel by the index's description;
    // --calibrated: a calibrated channel's readings in its unit.
    bool names = false;
    bool calibrated = false;
};

// Text as one CSV field, quoted as RFC 4180 wants where it holds a comma,
// a quote or a space at an end.
std::string csv_field(const std::string& text);

// The header with the channels' names and units.
std::string csv_named_header(const run_description& d, int channels, bool time);

// Channel k's reading (a number as the log writes it) times gain plus
// offset, as the shortest text that reads back as the same double.
std::size_t calibrated_text(char* out, const run_description& d, int k, const char* text, std::size_t length);

// The CSV header and one row, RFC 4180 line ends; return the length
// (`out` has room for TESTDAT_LINE_MAX, and TIME_TEXT_MAX more with a
// time). With `stamp`, a time_text of stamp_length in a buffer of
// TIME_TEXT_MAX, the row has it in a time column after the record's number.
// r as parse_record leaves it, its texts in its line.
std::size_t csv_header(char* out, int channels, bool time = false);
std::size_t csv_row(char* out, const testdat_record& r, csv_markers markers = csv_markers::as_written,
                    const char* stamp = nullptr, std::size_t stamp_length = 0);
// One record as a JSON object and LF: {"record":57,"ch0":-12.38,...}, a
// marker reading null, and those at negative full scale named as well in
// "negative_full_scale":["ch3"]; *time_at: where a time member goes, after
// the record's number (for csv_with_time).
std::size_t json_row(char* out, const testdat_record& r, std::size_t* time_at);
// A row with `stamp` in the time column after the record's number; of
// r, or of a row made before whose number is `number_length` long.
std::size_t csv_with_time(char* out, const char* row, std::size_t length, std::size_t number_length,
                          const char* stamp, std::size_t stamp_length);

// Writes FILE ("-": standard input) as CSV to standard output, once all of
// it has been read and checked, the records in `range` only; --partial
// takes the whole records before a last one cut short. Returns the exit
// status.
int testdat_csv(const char* file, bool partial, csv_markers markers, const csv_time& time = {},
                const record_range& range = {});
