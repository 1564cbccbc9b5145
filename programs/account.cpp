#include "account.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../board/safe_text.h"

namespace {

constexpr std::int64_t MS_PER_DAY = 86400000;

// "14:05:01.250", the local time of day of unix_ms; "?" before 1970.
void add_time_of_day(safe_text* t, std::int64_t unix_ms, std::int64_t offset_ms)
{
    if (unix_ms < 0) {
        t->add('?');
        return;
    }
    std::int64_t ms = (unix_ms + offset_ms) % MS_PER_DAY;
    if (ms < 0)
        ms += MS_PER_DAY;
    t->add(ms / 3600000, 2);
    t->add(':');
    t->add(ms / 60000 % 60, 2);
    t->add(':');
    t->add(ms / 1000 % 60, 2);
    t->add('.');
    t->add(ms % 1000, 3);
}

void add_hold_ups(safe_text* t, const run_account& a, const hold_ups& held)
{
    t->add(a.program);
    t->add(": the program did not run for ");
    t->add_tenths_of(held.total_ms);
    t->add(" s in all, in ");
    t->add(held.count);
    t->add(" hold-up");
    t->add_plural(held.count);
    t->add(" (stopped, frozen, short of CPU time, or waiting for the disk or the terminal), the "
           "longest ");
    t->add_tenths_of(held.longest_ms);
    t->add(" s until ");
    add_time_of_day(t, held.longest_ended_unix_ms, a.utc_offset_ms);
    // A board whose timing is not known may have sent any number of frames
    // meanwhile: all that can be said.
    if (!a.timing.known)
        t->add("; frames the board sent meanwhile, if any, went unread");
}

// The board's frames in no record: those the reader dropped, and, on a
// board that starts a frame every period whatever is read, those that
// began and went by unread. The frames are told apart by time: the last
// record's frame is the one the board had begun when it ended, and of
// those begun since, the last is left out, as the frame still going on.
void count_frames_not_kept(const run_account& a, std::int64_t now_steady_ms, std::int64_t* unread,
                           std::int64_t* dropped)
{
    *unread = 0;
    *dropped = a.dropped;
    if (!a.timing.known || a.timing.period_us == 0)
        return;  // a board that waits for its reader loses nothing else
    const auto frame_at = [&](std::int64_t steady_ms) {
        const std::int64_t since = steady_ms > a.opened_steady_ms ? steady_ms - a.opened_steady_ms : 0;
        return since * 1000 / a.timing.period_us;
    };
    const std::int64_t last = a.records > 0 ? frame_at(a.last_steady_ms) : -1;
    const std::int64_t now = frame_at(now_steady_ms);
    std::int64_t missing = last + 1 - a.records;  // up to the last record
    if (missing < 0)
        missing = 0;
    if (now - last - 1 > 0)
        missing += now - last - 1;  // begun since
    if (*dropped > missing)
        *dropped = missing;
    *unread = missing - *dropped;
}

void add_frames_not_kept(safe_text* t, const run_account& a, std::int64_t unread, std::int64_t dropped)
{
    const std::int64_t all = unread + dropped;
    if (all == 0)
        return;
    if (t->length > 0)
        t->add('\n');
    t->add(a.program);
    t->add(": ");
    t->add(all);
    t->add(" of the board's frames ");
    t->add_plural(all, "were", "was");
    t->add(a.logs ? " not logged: " : " not shown: ");
    if (unread > 0 && dropped > 0) {
        t->add(unread);
        t->add(" went unread while the program did not run, ");
        t->add(dropped);
        t->add(dropped == 1 ? " was" : " were");
    } else {
        t->add(all == 1 ? "it " : "they ");
        if (unread > 0)
            t->add("went unread while the program did not run");
        else
            t->add(all == 1 ? "was" : "were");
    }
    if (dropped > 0)
        t->add(" dropped to find where the next frame starts");
}

// "PROGRAM: cannot wait between reads of the board: REASON; ...", on a line
// of its own.
void add_wait_failure(safe_text* t, const run_account& a)
{
    if (a.wait_failure == nullptr)
        return;
    if (t->length > 0)
        t->add('\n');
    t->add(a.program);
    t->add(": cannot wait between reads of the board: ");
    t->add(a.wait_failure);
    t->add("; it read the board without a pause since, as with --busy-poll, keeping a processor "
           "busy");
}

// "PROGRAM: N frames were WHY; their missing channels read 9999.99: records
// a (time), b (time) and M more", on a line of its own.
void add_records(safe_text* t, const run_account& a, const cut_frames& frames, const char* why)
{
    if (frames.count == 0)
        return;
    if (t->length > 0)
        t->add('\n');
    const bool one = frames.count == 1;
    t->add(a.program);
    t->add(": ");
    t->add(frames.count);
    t->add(one ? " frame was " : " frames were ");
    t->add(why);
    t->add(one ? "; its" : "; their");
    t->add(" missing channels read 9999.99: record");
    t->add_plural(frames.count);
    const std::int64_t named = frames.count < CUT_FRAMES_NAMED ? frames.count : CUT_FRAMES_NAMED;
    for (std::int64_t i = 0; i < named; ++i) {
        t->add(i > 0 ? ", " : " ");
        t->add(static_cast<std::int64_t>(frames.first[i]));
        t->add(" (");
        add_time_of_day(t, frames.at_unix_ms[i], a.utc_offset_ms);
        t->add(')');
    }
    if (frames.count > named) {
        t->add(" and ");
        t->add(frames.count - named);
        t->add(" more");
    }
}

// "PROGRAM: N records in DIR/test.dat, times in test.dat.times; the last
// run is kept as test-20270103T191205Z.dat", on a line of its own; "times
// and description in" where the run has one.
void add_files(safe_text* t, const run_account& a)
{
    if (a.log_path == nullptr)
        return;
    if (t->length > 0)
        t->add('\n');
    t->add(a.program);
    t->add(": ");
    t->add(a.records);
    t->add(" record");
    t->add_plural(a.records);
    t->add(" in ");
    t->add(a.log_path);
    if (a.index_name != nullptr) {
        t->add(a.described_by != nullptr ? ", times and description in " : ", times in ");
        t->add(a.index_name);
    } else if (a.described_by != nullptr) {
        t->add("; the description in ");
        t->add(a.described_by);
        t->add(" went nowhere, as a device or a named pipe gets no index");
    }
    if (a.kept != nullptr) {
        t->add("; the last run is kept as ");
        t->add(a.kept);
    }
    if (a.runs_removed > 0) {
        t->add("; ");
        t->add(static_cast<std::int64_t>(a.runs_removed));
        t->add(a.runs_removed == 1 ? " older kept run was" : " older kept runs were");
        t->add(" removed (--keep-runs ");
        t->add(static_cast<std::int64_t>(a.keep_runs));
        t->add(')');
    }
}

// The account as a signal handler may find it: whole. The main path fills
// the one not in use, then makes it the one in use.
run_account published[2];
volatile std::sig_atomic_t published_current = 0;
volatile std::sig_atomic_t published_any = 0;

}  // namespace

void note_cut_frame(cut_frames* cut, std::int32_t record, std::int64_t unix_ms)
{
    if (cut->count < CUT_FRAMES_NAMED) {
        cut->first[cut->count] = record;
        cut->at_unix_ms[cut->count] = unix_ms;
    }
    ++cut->count;
}

void account_reader(run_account* a, const frame_reader& reader)
{
    a->dropped = reader.dropped_frames;
    if (reader.wait_error != 0 && a->wait_failure == nullptr) {
        // Made here, on the main path, for the note that a signal handler may say.
        static char reason[128];
        std::snprintf(reason, sizeof reason, "%s", std::strerror(reader.wait_error));
        a->wait_failure = reason;
    }
}

void account_record(run_account* a, frame_end end, std::int32_t record, const clock_reading& ended)
{
    ++a->records;
    a->last_steady_ms = ended.steady_ms;
    if (end == frame_end::held_up)
        note_cut_frame(&a->cut, record, ended.unix_ms);
    else if (end == frame_end::deadline)
        note_cut_frame(&a->timed_out, record, ended.unix_ms);
    // A time of day to tell: the offset of now, which summer time may
    // have changed since.
    if (const std::int64_t held = clock_hold_ups().count; end != frame_end::complete || held != a->holds_told) {
        a->utc_offset_ms = utc_offset_ms(ended.unix_ms);
        a->holds_told = held;
    }
}

std::int64_t utc_offset_ms(std::int64_t unix_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return 0;
    return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

void run_note(char* out, std::size_t size, const run_account& a, const hold_ups& held,
              std::int64_t now_steady_ms)
{
    safe_text t(out, size);
    if (held.count > 0)
        add_hold_ups(&t, a, held);
    std::int64_t unread = 0;
    std::int64_t dropped = 0;
    count_frames_not_kept(a, now_steady_ms, &unread, &dropped);
    add_frames_not_kept(&t, a, unread, dropped);
    add_wait_failure(&t, a);
    add_records(&t, a, a.cut, "cut short because the program did not run for a while");
    add_records(&t, a, a.timed_out, "ended by the deadline before every byte came");
    add_files(&t, a);
}

void account_publish(const run_account& a)
{
    const int next = 1 - published_current;
    published[next] = a;
    std::atomic_signal_fence(std::memory_order_release);  // whole before it counts
    published_current = next;
    published_any = 1;
    console_farewell(account_note);
}

void account_note(char* out, std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    if (!published_any)
        return;
    const int i = published_current;
    std::atomic_signal_fence(std::memory_order_acquire);
    run_note(out, size, published[i], clock_hold_ups_at_end(), clock_now().steady_ms);
}
