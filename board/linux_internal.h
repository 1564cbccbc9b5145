// What the Linux sources of the platform layer tell each other: the
// terminal's signal handlers reach the screen and the log through these.
// Not for the programs; everything marked async-signal-safe may be called
// from a signal handler.
#pragma once

#include "platform.h"

// --- Screen (console_linux.cpp) ------------------------------------------------

// Gives the screen a descriptor of its own and the way it meets a slow
// reader; pushes the window title when there is a note for it.
void screen_begin(const char* program, const char* note, screen_output mode);

// Writes out what the program has printed; the main path only.
void screen_flush();

// The last bytes of a run: a line end when the cursor is mid-line, and the
// window title popped. Never waits more than a moment. Async-signal-safe.
void screen_farewell();

// The terminal's size may have changed. Async-signal-safe.
void screen_note_resize();
// The screen must be drawn anew (screen_resized says so once): the program
// is back in the terminal's foreground, where the shell wrote meanwhile.
// Async-signal-safe.
void screen_note_redraw();

// --- Log file (logfile_linux.cpp) ---------------------------------------------

// The steps of log_open that a test acts between, by open_step_hook
// (nullptr, the default, does nothing).
enum class open_step {
    locked,       // the directory's lock is held
    index_kept,   // the last run's index renamed to its kept name
    log_kept,     // and the log
    log_made,     // the new log opened or made
    index_made,   // the new index
    link_met,     // a link opened (O_PATH), not yet read or judged
    link_judged,  // a link read and judged, not yet followed
    text_read,    // a file from outside read (read_text_file), not yet looked at again
};
extern void (*open_step_hook)(open_step at);

// Forces the open log's records to the disk as a run ends by a signal; may
// wait on the disk. `ended_well`: by a signal that ends a run (not a crash,
// which may have cut an entry), so the index gets its last line. Where the
// flush fails, says so on standard error as any run whose flush failed
// does, and from which record on records may be lost. Async-signal-safe.
void log_flush_at_exit(const char* program, bool ended_well);

// True while a record and its entry are being written: `sig`, which would
// end the run, is noted instead, and the run ends by it once both are
// written. Async-signal-safe.
bool log_hold_off(int sig);

// --- Terminal (terminal_linux.cpp) ---------------------------------------------

// Puts the terminal's settings back, then ends the process by `sig` with its
// default action, so that the parent sees the usual status.
[[noreturn]] void die_of_signal(int sig);
