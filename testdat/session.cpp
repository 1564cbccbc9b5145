// The one read of a log, and what it says of the log.
#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../programs/program.h"
#include "../shared/message.h"
#include "text.h"

namespace {

// Opens FILE to read ("-": standard input); -1 after saying why.
int open_log(const char* file)
{
    if (std::strcmp(file, "-") == 0)
        return STDIN_FILENO;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;  // before the name is made
        say_failure(TESTDAT_PROGRAM, error, "cannot read %s", shown(file, NAME_SHOWN).c_str());
    }
    return fd;
}

// Passed through read_testdat's untyped pointer to take. read_testdat returns true whenever its
// callback stops it, so index_failed is what tells an index fault from a verb that had enough.
struct session_read_state {
    read_session* s = nullptr;
    record_sink each = nullptr;
    void* ctx = nullptr;
    bool index_failed = false;
};

bool take(const testdat_record& r, void* ctx)
{
    session_read_state& t = *static_cast<session_read_state*>(ctx);
    read_session& s = *t.s;
    index_entry e;
    bool timed = false;
    // The index is asked before the range is tested, so it also sees the records the range leaves
    // out, and a range by time has the entry to judge by.
    if (s.indexed && !testdat_index_time(&s.index, r, &e, &timed)) {
        t.index_failed = true;
        return false;
    }
    if (!range_holds(s.within, r, timed ? &e : nullptr))
        return true;
    // Counted before the verb is called, so the record at which it stops the read is in the count
    // too.
    ++s.taken;
    return t.each(r, timed ? &e : nullptr, t.ctx);
}

void close_log(int fd)
{
    if (fd != STDIN_FILENO)
        (void)close(fd);  // only read
}

// Opens the index as the verb and the range want it: 0, or the exit
// status once the fault is said.
int open_index(read_session* s)
{
    // A range by time overrides what the verb asked: neither shortcut below is taken, and a
    // missing index ends the run instead of leaving the records without times.
    const bool by_time = range_by_time(s->range) != nullptr;
    if (!by_time && s->index_wanted == index_use::needed)
        return testdat_index_wanted(&s->index, s->file, s->if_present, s->option, &s->indexed) ? 0 : 1;
    if (!by_time && s->index_wanted == index_use::none)
        return 0;
    const index_open opened = testdat_index_open(&s->index, s->file);
    s->indexed = opened == index_open::opened;
    if (opened == index_open::failed)
        return testdat_index_say_fault(s->index);
    if (opened == index_open::missing && by_time)
        return range_say_no_index(s->file, s->range);
    return 0;
}

// Returns 1 without a message when the verb can do without the index and the range does not need
// it; otherwise the fault is said here. index_refused is set either way.
int refuse_index(read_session* s)
{
    s->index_refused = true;
    return s->if_present && range_by_time(s->range) == nullptr ? 1 : testdat_index_say_fault(s->index);
}

// The read, once the log is open as fd (closed here).
int read_open(read_session* s, int fd, record_sink each, void* ctx)
{
    // Only the copy gets its times of day placed, before the first record, as take tests against
    // it; s->range stays as given.
    s->within = s->range;
    if (range_by_clock(s->range)) {
        index_entry first;
        index_entry last;
        if (!testdat_index_bounds(s->index, &first, &last)) {
            say_failure(TESTDAT_PROGRAM, "%s has no time for any record of %s: a time of day cannot be placed; give "
                        "a record number", s->index.name, s->index.log_name);
            close_log(fd);
            return 1;
        }
        range_place_clocks(&s->within, first, last);
    }
    session_read_state t{s, each, ctx};
    s->whole = read_testdat(fd, take, &t, &s->error, &s->info);
    close_log(fd);
    // Looked at first: after an index fault s->whole is true, and the read would pass for a good
    // one.
    if (t.index_failed)
        return refuse_index(s);
    // --partial: a record cut short at the end is left out, and only that.
    if (!s->whole && !(s->error.cut_short && s->partial && s->info.records > 0))
        return testdat_bad_input(s->file, s->error, !s->partial);
    if (s->indexed && !testdat_index_end(&s->index, s->info.grew, s->partial))
        return refuse_index(s);
    if (s->taken == 0 && range_given(s->range))
        return range_say_none(s->file, s->within, s->done);
    return 0;
}

}  // namespace

int session_read(read_session* s, record_sink each, void* ctx)
{
    const int fd = open_log(s->file);
    if (fd < 0)
        return 1;
    const int failed = open_index(s);
    // From here read_open closes fd on every path; only a failed index leaves that to this
    // function.
    if (failed == 0)
        return read_open(s, fd, each, ctx);
    close_log(fd);
    return failed;
}

int testdat_bad_input(const char* file, const testdat_error& e, bool partial_allowed)
{
    char where[48] = "";
    if (e.line > 0)
        std::snprintf(where, sizeof where, ":%lld", static_cast<long long>(e.line));
    char partial[96] = "";
    if (e.cut_short && partial_allowed)
        std::snprintf(partial, sizeof partial, "; --partial takes the %lld whole records before it",
                      static_cast<long long>(e.line - 1));
    say_failure(TESTDAT_PROGRAM, "%s%s: %s%s", shown(file, NAME_SHOWN).c_str(), where, e.text, partial);
    return 1;
}

void session_say_notes(const read_session& s, std::int64_t records, const char* cut, const char* grew)
{
    const std::string name = shown(s.file, NAME_SHOWN);
    char what[256];
    if (!s.whole) {
        // The caller's phrase is itself the format, so it must hold exactly one %lld and no other
        // conversion; the same goes for grew.
        std::snprintf(what, sizeof what, cut, static_cast<long long>(records));
        say_note(TESTDAT_PROGRAM, "%s:%lld: cut short at the end; %s", name.c_str(),
                 static_cast<long long>(s.error.line), what);
    }
    if (s.info.grew) {
        std::snprintf(what, sizeof what, grew, static_cast<long long>(records));
        say_note(TESTDAT_PROGRAM, "%s grew while it was read (a logger still running?): %s", name.c_str(), what);
    }
    testdat_index_say_notes(s.index);
}
