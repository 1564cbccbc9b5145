// The machine as the programs see it: port input, the time-of-day clock,
// the text console, the keyboard and the log file. Each source that
// implements this header is one way of running: the Linux console with the
// real board or with the simulated one, or the scripted fake of the tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Time-of-day record, fields in the order the clock service fills them.
struct time {
    std::uint8_t ti_min;   // 0-59
    std::uint8_t ti_hour;  // 0-23
    std::uint8_t ti_hund;  // hundredths of a second, 0-99
    std::uint8_t ti_sec;   // 0-59
};

// --- Board access ----------------------------------------------------------

// Acquires access to the board's ports (base and base+2) and then drops the
// privileges that made it possible. Called before anything else happens;
// channel_count is what one frame holds (the simulated board needs it).
// On failure prints one line on standard error naming the ports, the reason
// and the remedy, and returns false; the caller then exits with status 1.
bool open_board(const char* program, std::uint16_t base_port, int channel_count);

// Limits the process, every thread of it, to the system calls that a run
// makes from here to its end; anything else (starting a program, tracing
// one, making itself dumpable, a socket) fails with EPERM. Called once the
// board is open. On failure prints one line on standard error and returns
// false; the caller then exits with status 1.
bool confine_run(const char* program);

// One real read of the register at `port`; never cached or merged. A read
// that fails gives 0xFF, and board_fault says so from then on.
std::uint8_t read_port_byte(std::uint16_t port);

// The first read of the board's ports that failed, if any: which port and
// errno (0: none). What was read since is not the board's.
struct port_fault {
    std::uint16_t port = 0;
    int error = 0;
};
port_fault board_fault();

// What the terminal's title should say about the board ("simulated board"),
// or nullptr to leave the title alone.
const char* board_note();

// What the program's name carries after the name of the program itself,
// for the board it was built for: "" for the real one, "-sim" for the
// simulated one, "-sim-fast" and so on for the others.
const char* board_variant();

// How the board paces its frames, where that is known (the simulated
// boards): it starts one every period_us whatever was read, dropping what
// nobody read; or, with period_us 0, it offers the next as soon as the last
// is read and drops none. Not known for the real board.
struct board_timing {
    bool known = false;
    std::uint32_t period_us = 0;
};
board_timing board_frame_timing();

// --- Clock -----------------------------------------------------------------

// Local time of day. Cheap enough to be polled in a busy loop.
void gettime(struct time* t);

// True when the program did not run for more than a fifth of a second
// between the last two gettime readings: stopped and continued (Ctrl-Z,
// then fg), frozen, throttled by a CPU quota, its machine paused. Known by
// the length of the gap alone, whatever told of it. The board may have
// moved on meanwhile. Costs no clock reading. The first reading of a run
// follows no gap.
bool clock_held_up();

// The hold-ups that gettime has seen so far: how many, how long the
// program did not run in them, in all, and the longest, with the wall-clock
// time (clock_now) at which it ended.
struct hold_ups {
    std::int64_t count = 0;
    std::int64_t total_ms = 0;
    std::int64_t longest_ms = 0;
    std::int64_t longest_ended_unix_ms = 0;
};
hold_ups clock_hold_ups();

// The same, and the hold-up going on now, if any: the clock has not been
// read for more than a fifth of a second (the program was stopped or
// frozen, or waited for the disk or the terminal, until just now). For what
// a run says as it ends, whichever way it ends. Async-signal-safe.
hold_ups clock_hold_ups_at_end();

// The time now as the system clock says it, in milliseconds since 1970 UTC
// (it steps when the clock is set), and by the steady clock, which counts
// on through stops and suspends and never goes back.
struct clock_reading {
    std::int64_t unix_ms = 0;
    std::int64_t steady_ms = 0;
};
clock_reading clock_now();

// --- Waiting ---------------------------------------------------------------

// The most a wait may end later than asked, the system's scheduling aside:
// the timer slack that delay_us sets for it.
constexpr std::uint32_t DELAY_SLACK_US = 50;

// Lets the processor go for `us` microseconds (a few milliseconds at most),
// for the frame reader between two polls that found no byte; a signal may
// end it sooner. False with errno set when the program cannot wait so (a
// system call failed): the caller then polls without waiting.
bool delay_us(std::uint32_t us);

// --- Console ---------------------------------------------------------------

// How the screen meets a terminal or pipe that cannot take its output at once
// (a stalled remote session, a pipe nobody reads, output stopped).
enum class screen_output {
    // The output is the program's product: wait for room. When its reader is
    // gone (a closed pipe), the program ends as by SIGPIPE.
    waits,
    // The output is a view that is redrawn in full every frame: what cannot
    // be written at once is dropped, and the program never waits on it.
    drops,
};

// Switches the terminal so that a single key is seen without Enter and not
// echoed (Ctrl-C still ends the program; Ctrl-S and Ctrl-Q are keys like any
// other) and restores it exactly as it was on every way out: destruction,
// exit, every signal that ends the process, and while stopped by Ctrl-Z.
// Key mode follows the job: it is in force whenever the program has the
// terminal's foreground, and no setting is touched from the background.
// With a note (the caller's board_note()), the terminal's title reads
// "PROGRAM - NOTE" for the session; nullptr leaves the title alone.
class console_session {
public:
    console_session(const char* program, const char* note, screen_output mode);
    ~console_session();
    console_session(const console_session&) = delete;
    console_session& operator=(const console_session&) = delete;
};

// Clears the screen and puts the cursor at column 1, row 1.
void clrscr();

// Moves the cursor to column x, row y (1-based); a position outside the
// screen leaves the cursor where it is.
void gotoxy(int x, int y);

// Formatted output at the cursor. It may be held back until console_flush,
// which the programs call before they wait on the board; at the end of a run
// what is held back is written out.
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_flush();

// The screen's size; 80x25 when standard output is not a terminal.
void screen_size(int* cols, int* rows);

// True when standard output is a terminal, where text is placed on the
// screen; otherwise it is a stream of lines (a file, a pipe, a journal).
bool screen_is_terminal();

// True once after each change of the screen's size, and after the program
// comes back to the terminal's foreground, where the shell may have written
// meanwhile: the caller draws the whole screen anew.
bool screen_resized();

// Nonzero when a key is waiting; never blocks. A key stays for the shell,
// but on a terminal one that the shell would act on once the run is over
// (a control character other than Enter, DEL, an escape sequence whole) is
// taken: the caller ends the run on a key. With no keyboard at all (standard input the null device, or not open for
// reading, as under nohup, cron or a service manager) it is always 0: only
// a signal ends such a run. On a pipe or a file, waiting input or its end
// counts as a key.
int kbhit();

// What goes to standard error at the end of the run, once the terminal is
// put back, whichever way the run ends: its end, exit, or a signal. `make`
// writes it into out (at most size bytes with the NUL; "" for nothing)
// when the run ends; it may then run in a signal handler, so it must be
// async-signal-safe. A line end is added where the text has none. Called
// from the main path; nullptr for nothing.
using farewell_maker = void (*)(char* out, std::size_t size);
void console_farewell(farewell_maker make);

// --- Log file --------------------------------------------------------------

enum class open_refusal {
    none,
    link_as_root,       // another user's link, and the program runs as root
    link_shared_dir,    // another user's link, in a directory others can write
    link_not_dir_owner, // another user's link, who does not own the directory
    file_as_root,       // another user's file, and the program runs as root
    link_holds_run,     // the log, reached through a link, holds records to keep
    more_names,         // a regular file with another name (a hard link)
    not_own_pipe,       // another user's named pipe or socket
    index_not_file,     // the index is not a regular file
    index_is_log,       // the index is the log itself, by a link
    not_regular,        // a file to read is not a regular file (a named pipe, a device)
};

// Why a file was refused (EPERM), so that nobody else can turn a run
// against a file: why, who made the link or owns the file, the link as it
// was met on the way (the file's own name for the first) and what it holds
// (cut to fit).
struct file_refusal {
    open_refusal refused = open_refusal::none;
    char other_user[32] = {};
    char refused_link[256] = {};
    char link_target[256] = {};
};

// The longest time index header that log_open takes.
constexpr std::size_t LOG_INDEX_HEADER_MAX = 16384;

// What a run asks of its files.
struct log_request {
    const char* program = "";  // for the lines that name a removed run
    const char* dir = ".";     // the directory of the run's files
    const char* name = "test.dat";
    const char* index = nullptr;  // the time index's name in dir; nullptr: none
    // Its first line and its fields, LF ended, at most LOG_INDEX_HEADER_MAX
    // bytes.
    const char* index_header = nullptr;
    // The index's last line for a run that ends as it should, made from
    // the last entry written (length 0: none) into out; its length, 0 for
    // none. Async-signal-safe: it may be made as a signal ends the run.
    // nullptr: the index gets no last line.
    std::size_t (*index_end)(char* out, std::size_t size, const char* last_entry,
                             std::size_t length) = nullptr;
    // Kept runs to leave in dir, the newest; older ones are removed. -1:
    // every one; 0: the log is emptied instead of kept, and no kept run is
    // removed.
    int keep_runs = -1;
};

// The open log; where log_open refused the file (EPERM), file_refusal
// says why.
struct log_stream : file_refusal {
    int fd = -1;
    bool regular = false;  // a regular file, not a device or a named pipe
    // When log_open failed because another program holds the directory or
    // the file: that program's process id, name and user, where they can
    // be found (else 0, ""). The name is as the process set it, control
    // bytes and all.
    long holder_pid = 0;
    char holder_name[32] = {};
    char holder_user[32] = {};
    // What log_open did with the last run: the name, in the directory, it
    // is kept under ("" for none), and how many older kept runs it removed;
    // where it failed as it kept it, keep_failed, and kept the name meant.
    char kept[64] = {};
    bool keep_failed = false;
    bool dir_failed = false;  // the directory itself could not be opened
    int runs_removed = 0;
    // When log_append or log_close failed because the records could not be
    // forced to the disk: how many of the run's records are known to be there.
    bool flush_failed = false;
    std::int64_t records_on_disk = 0;
    // The time index kept beside a regular log (-1: none), and whether the
    // last failure was the index's rather than the log's.
    int index_fd = -1;
    bool index_failed = false;
    int dir_fd = -1;                    // the directory, locked for the run
    std::int64_t opened_steady_ms = 0;  // clock_now().steady_ms at log_open
};

// The name a run is kept under: "test-YYYYMMDDTHHMMSSZ.dat" after the
// last change of its log, in UTC, and "-N" before ".dat" for the Nth of
// the same second. True when `name` is one, exactly; `when` and `nth`
// (1 for none) then sort it.
bool kept_run_name(const char* name, std::int64_t* when, int* nth);

// Opens the run's files in r.dir, under an exclusive lock on the directory
// held until log_close, so that one logger at a time works there; a second
// finds it held and touches nothing. A log that holds records is kept,
// with its index, under a kept-run name, and the new run's files are made
// anew; then the kept runs beyond r.keep_runs are removed, each named on
// standard error. A log reached through links is opened only where every
// link on the way passes the link rule (see logfile_linux.cpp). The time
// index is made beside a regular log and starts with r.index_header; a
// device or a named pipe gets none and keeps nothing. On failure returns
// false with errno set, index_failed where the index was the cause, and
// leaves the files as they were: EWOULDBLOCK when another process holds
// the lock, ENXIO when the file is a named pipe that nobody reads, EPERM
// when log_stream::refused says why the file is not opened, EOVERFLOW
// (before anything is touched) when the index's header is too long.
bool log_open(log_stream* s, const log_request& r);

// Writes one whole record at the end of the file before returning, wherever
// the end is now: a file emptied meanwhile goes on with this record; then
// its entry (`entry`, which may be empty) at the end of the index. The
// index stays the log's: after a log emptied just before this record it
// starts anew, its header and this entry; an index emptied gets its header
// and the entries since the log's last emptying back, where they fit in
// 16 KiB. A signal that would end the run meanwhile ends it once both are
// written. Both are forced to the disk at least once a second meanwhile,
// never waited for here. On failure the file that failed is cut back to
// its last whole line (the log too, by the record, where its entry failed)
// and false is returned with errno set, and index_failed where that was the
// index; ENOENT when a file was removed (its last name unlinked) while
// logging, seen within a quarter of a second, and nothing is written then;
// flush_failed when forcing the records to the disk failed.
bool log_append(log_stream* s, const char* text, std::size_t length, const char* entry = nullptr,
                std::size_t entry_length = 0);

// The run ends as it should (a key): the index gets its last line
// (log_request::index_end). A run that a signal ends gets it as well,
// unless a write or a flush failed before. False with errno set, and
// index_failed, when it cannot be written.
bool log_end_run(log_stream* s);

// Forces the records and the index to the disk and closes both; false with
// errno set (flush_failed and index_failed where they were the cause) when
// that fails.
bool log_close(log_stream* s);

// --- The run's description ---------------------------------------------------

// What read_text_file found where it failed: a refusal (file_refusal);
// `via_link`, the name led through a link (where there was nothing at its
// end, a link left dangling); the file's size where it was too big; and
// whether it kept changing while it was read.
struct text_file : file_refusal {
    bool via_link = false;
    std::int64_t size = 0;
    bool changed = false;
};

// Reads a small text file from outside (a rig's description, which may lie
// in a shared directory) whole into out, at most `size` bytes: `name` from
// the directory `dir`, or from the root where it starts with '/'. Reached
// as log_open reaches the log, by the same link rule, and taken only where
// it is a regular file with no other name (a hard link) and, run as root,
// root's own: what a start reads, nobody else can have set there for it.
// Read again where it changed while it was read (its size or its times
// moved meanwhile), so that what is read is one version of it, whole.
// Returns false with errno set: ENOENT where there is none (t->via_link: a
// link to nothing), EPERM where t->refused says why it is not read, EFBIG
// where it holds more than `size` bytes (t->size), EAGAIN where it kept
// changing (t->changed), else the errno of the call that failed.
bool read_text_file(const char* dir, const char* name, char* out, std::size_t size, std::size_t* length,
                    text_file* t);

// The machine's name, as the system has it, cut to size-1 characters.
void host_name(char* out, std::size_t size);
