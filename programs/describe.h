// The run's description: a rig's file of "key = value" lines, read at the
// start and checked line by line, and written into the time index's
// header as its fields (record.h), so that every run carries what it
// measured, however the file is edited later.
//
//   # oven rig, hall B
//   rig = oven 2
//   operator = A. Smith
//   note = new thermocouple on channel 3
//   channel 3 name = oven temperature
//   channel 3 unit = degC
//   channel 3 gain = 0.125
//   channel 3 offset = -20
//
// A line is blank, a comment (its first character other than a blank is
// '#'), or KEY = VALUE: blanks (spaces, tabs) around either are no part of
// it, and the first '=' ends the key, so that a value may hold '=' and
// '#'. The keys are the index's own: rig (the rig's name, which every
// description gives), operator and note (optional), and per channel of the
// logger, from 0, its name, unit, gain and offset (all optional; a gain
// or an offset needs the unit that it gives the reading in). Each at most
// once. A value is at most INDEX_VALUE_MAX bytes of printable UTF-8; a
// gain or an offset a decimal number, finite, a gain not 0. The file
// holds printable text only: a control character, a byte that is not
// UTF-8, a character that is invisible or turns text around (U+202E,
// say) is a bad line, in a comment too. A CR before the LF, as some
// editors end lines, is a line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../board/chanscan.h"
#include "program.h"
#include "record.h"

// The file a run looks for in its directory, and the most it reads.
constexpr const char* RIG_FILE = "rig.conf";
constexpr std::size_t RIG_FILE_MAX = 65536;
// Bad lines told one by one; of more, how many.
constexpr int DESCRIPTION_FAULTS_TOLD = 20;

// What a description says: the rig's items, then per channel its name,
// unit, gain and offset (as CHANNEL_FIELDS orders them), each as the file
// writes it ("" where it says nothing).
constexpr int RIG_NAME = 0;
constexpr int RIG_OPERATOR = 1;
constexpr int RIG_NOTE = 2;
constexpr int CHANNEL_NAME = 0;
constexpr int CHANNEL_UNIT = 1;
constexpr int CHANNEL_GAIN = 2;
constexpr int CHANNEL_OFFSET = 3;
constexpr int RIG_ITEMS = 3 + CHANNEL_FIELD_COUNT * CHANNEL_SLOTS;
constexpr int channel_item(int channel, int what)
{
    return 3 + CHANNEL_FIELD_COUNT * channel + what;
}

struct run_description {
    bool given = false;  // a file was read; else the run has none
    char value[RIG_ITEMS][INDEX_VALUE_MAX + 1] = {};
    int line[RIG_ITEMS] = {};  // where the file gives each (0: not at all)
};

// Checks the text of a rig file, `length` bytes, named `file_name` in the
// messages, for `config`'s logger, into *d. Each bad line is told on `err`
// as "FILE:LINE: what is wrong" (the first DESCRIPTION_FAULTS_TOLD, then
// how many more), a fault of the whole file as "FILE: what is wrong".
// A calibrated channel gets both its gain and its offset (1 and 0 where
// the file gives only the other). Returns the number of faults: 0 for a
// description the run may carry.
int check_description(const char* text, std::size_t length, const char* file_name,
                      const logger_config& config, run_description* d, std::FILE* err);

// Where the run is, for the fields that say what made it.
struct run_origin {
    const char* program = "";   // as built: "octalog-sim"
    const char* version = "";
    const char* board = "";     // "real board at I/O port 0x164", ...
    const char* host = "";
    std::int64_t start_unix_ms = 0;
    const char* rig_file = "";  // the description's file, in full
};

// The board as the "board" field says it: the real one at its port, or
// the simulated one by its note and variant ("simulated board (-sim)").
void describe_board(char* out, std::size_t size, const char* note, const char* variant, std::uint16_t port);

// The index header's fields of the run (record.h's order): what made it,
// then what `d` says, for `channel_count` channels; each text from the
// machine made printable first, the file's name cut in front to fit.
// Returns the length; 0 if `size` is short.
std::size_t format_description(char* out, std::size_t size, const run_origin& origin, const run_description& d,
                               int channel_count);

// What the terminal's title says after the program's name: the board's
// note and the rig ("simulated board, rig oven 2"; "rig oven 2" for the
// real board), or the note alone without a description (nullptr for
// none). The rig's name in plain ASCII characters, each other byte '?': a
// terminal that takes 8-bit controls would read some bytes of UTF-8 as
// the end of the title, and the rest as commands.
const char* title_note(char* out, std::size_t size, const char* note, const run_description& d);

// Reads and checks the run's description: from `options.describe`, else
// from RIG_FILE in the run's directory, where there is one. On a fault
// says on standard error what is wrong, and that nothing was started, and
// returns false; the run must then not start. *d is the description
// (d->given false where there is none); `rig_file` gets the file's full
// name for the index, `shown` its name as messages say it.
bool take_description(const char* program, const logger_config& config, const run_options& options,
                      run_description* d, char* rig_file, std::size_t rig_file_size, char* shown,
                      std::size_t shown_size);
