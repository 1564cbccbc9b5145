// What a run tells at its end of what it could not read: the time the
// program did not run, the board's frames that are in no record, and the
// records with channels missing. Kept by the main path as the run goes and
// told however the run ends, by a signal too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../board/chanscan.h"
#include "../board/platform.h"

// Records with channels missing: how many, and the numbers and times of
// the first few.
constexpr int CUT_FRAMES_NAMED = 5;
struct cut_frames {
    std::int64_t count = 0;
    std::int32_t first[CUT_FRAMES_NAMED] = {};
    std::int64_t at_unix_ms[CUT_FRAMES_NAMED] = {};  // when each frame ended
};

// Counts record `record`, whose frame ended at `unix_ms`.
void note_cut_frame(cut_frames* cut, std::int32_t record, std::int64_t unix_ms);

// What a run has to tell at its end, as far as the main path knows it.
struct run_account {
    const char* program = "";  // as in messages
    bool logs = false;         // the frames are logged (else shown)
    board_timing timing;
    std::int64_t opened_steady_ms = 0;  // when the board was opened (clock_now)
    std::int64_t records = 0;           // frames logged or shown
    std::int64_t last_steady_ms = 0;    // when the frame of the last of them ended
    std::int64_t dropped = 0;  // of the board's frames, read and dropped (frame_reader)
    // Why the frame reader could not wait between polls (account_wait_failed;
    // nullptr: it could), so that it polled flat out.
    const char* wait_failure = nullptr;
    cut_frames cut;            // records of frames that a hold-up cut short
    cut_frames timed_out;      // records of frames that their deadline ended, channels missing
    std::int64_t utc_offset_ms = 0;  // for the local times told (utc_offset_ms), kept up to date
    std::int64_t holds_told = 0;     // the hold-ups as of that offset
    // Where the records went, for the line that ends a logger's run (none
    // without log_path): the log's full name, the index's name beside it
    // (nullptr: none), the name the last run was kept under, and the older
    // kept runs removed at the start by keep_runs.
    const char* log_path = nullptr;
    const char* index_name = nullptr;
    // The file the run's description came from (nullptr: none), which
    // went into the index, or nowhere where there is none.
    const char* described_by = nullptr;
    const char* kept = nullptr;
    int runs_removed = 0;
    int keep_runs = -1;
};

// Counts into `a` one more record, number `record`, of a frame that ended
// as `end` at `ended`: a cut one, or one its deadline ended, is named.
// Keeps the local time's offset up to date where a time is to be told.
void account_record(run_account* a, frame_end end, std::int32_t record, const clock_reading& ended);

// What `reader` found, into `a`: its frames dropped, and why it could not
// wait between polls, if it could not (frame_reader::wait_error).
void account_reader(run_account* a, const frame_reader& reader);

// Local time less UTC at the wall-clock time unix_ms, in milliseconds.
// Not async-signal-safe: for the main path to keep run_account's.
std::int64_t utc_offset_ms(std::int64_t unix_ms);

// What the run tells at its end, a line each ("" for nothing): the
// hold-ups that `held` counts; the board's frames neither logged nor shown
// (where the board's timing says how many it sent), how many of them went
// unread while the program did not run and how many were dropped to find
// where a frame starts; a wait between polls that failed; the records of frames cut short by a hold-up; and
// those of frames that their deadline ended; and, for a logger, how many
// records are where, where its description went, and where the last run
// was kept. The steady clock reads
// `now_steady_ms`. Async-signal-safe. At most `size` bytes with the NUL.
void run_note(char* out, std::size_t size, const run_account& a, const hold_ups& held,
              std::int64_t now_steady_ms);

// Makes `a` the account that the run tells at its end (account_note); the
// main path calls it whenever the account changes.
void account_publish(const run_account& a);

// The note (run_note) of the account last published, the hold-ups so far
// and the one going on now, if any: the farewell of every run, whichever
// way it ends. Async-signal-safe.
void account_note(char* out, std::size_t size);
