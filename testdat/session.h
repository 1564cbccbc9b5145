// One read of a log, for every verb that reads one whole: it opens the log
// and, where it is wanted, its time index, settles --from and --to, reads
// each record once and hands it with its entry to the verb, and says a
// fault once. csv, summary and plot are what they do with the records.
#pragma once

#include <cstdint>

#include "range.h"
#include "reader.h"
#include "times.h"

// How much a verb needs the index: not at all, where there is one, or
// always (`option` names what needs it, and `if_present` lets it go
// without one). A range given by time needs it whatever the verb.
enum class index_use { none, where_there, needed };

struct read_session {
    // What the verb asks.
    const char* file = nullptr;
    bool partial = false;
    record_range range;
    index_use index_wanted = index_use::none;
    const char* option = nullptr;
    bool if_present = false;
    const char* done = "written";  // for "nothing is written" when no record is in the range
    // What the read found.
    record_range within;  // the range, its times of day placed
    testdat_index index;
    bool indexed = false;
    testdat_info info;
    testdat_error error;
    bool whole = true;       // false: cut short at the end, and --partial took the records before
    bool index_refused = false;  // the read failed on the index; not said when if_present could do without
    std::int64_t taken = 0;  // records within the range
};

// Each record within the range, with its entry (nullptr: none); false
// stops the read, which then goes on as if the log ended there.
using record_sink = bool (*)(const testdat_record& r, const index_entry* e, void* ctx);

// Reads s->file for `each`: 0, or the exit status once the fault is said
// on standard error (but for an index that if_present lets the verb do
// without: then index_refused, and the fault is the index's to say).
int session_read(read_session* s, record_sink each, void* ctx);

// Says on standard error what is wrong with the log FILE, and where (also
// for follow, which reads it on its own); returns 1.
int testdat_bad_input(const char* file, const testdat_error& e, bool partial_allowed);

// The notes of a read that went well, on standard error: the last record
// cut short, the file grown while it was read (`cut` and `grew` each a
// phrase with the count of `records`, as "the %lld whole records before
// it are written"), and what the index left out.
void session_say_notes(const read_session& s, std::int64_t records, const char* cut, const char* grew);

// testdat summary (summary.cpp), the read's figures on standard output:
// on one screen for a person, or as CSV for a program, the logger and the
// records, the times and gaps where there is an index, each channel's
// figures. FILE "-" is standard input, which has no index; --partial
// takes the whole records before a last one cut short. Returns the exit
// status.
int testdat_summary(const char* file, bool partial, bool csv);
