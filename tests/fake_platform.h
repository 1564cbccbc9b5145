// A scripted machine for the logic above the platform layer: ports that
// answer from a script, a virtual clock, an 80x25 screen model, a keyboard
// that reports a key after a set number of polls, and logs kept in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../board/platform.h"
#include "../board/sim_board.h"

namespace fake {

constexpr int COLS = 80;
constexpr int ROWS = 25;

// The platform calls the frame reader makes.
enum class call { status, data, clock, wait };

// One wait the program asked for: how long, at what time (clock_us), and
// the data reads made before it.
struct wait_asked {
    std::uint32_t us;
    std::uint64_t at_us;
    int data_reads;
};

// What the platform counts as a hold-up, as the Linux clock does.
constexpr std::uint64_t HOLD_UP_US = 200000;
// How long the scripted board pauses between frames.
constexpr std::uint64_t FRAME_PAUSE_US = 30000;

struct machine {
    // Board: each status read takes the next scripted byte, then `idle_status`;
    // each data read the next scripted byte, then 0xFF.
    std::deque<std::uint8_t> status;
    std::deque<std::uint8_t> data;
    std::uint8_t idle_status = 0xFF;
    // When set, the board answers from here instead (a model, say).
    std::function<std::uint8_t(std::uint16_t)> board;
    std::map<std::uint16_t, int> port_reads;
    port_fault fault;  // what board_fault says
    // Once the program has opened the board: after each frame's bytes (two a
    // channel) the scripted board offers nothing for FRAME_PAUSE_US, as a
    // board pauses between frames.
    int frame_bytes = 0;
    int frame_reads = 0;
    std::uint64_t paused_until = 0;
    bool board_opens = true;
    std::vector<std::uint16_t> opened;

    // Clock: microseconds since midnight; every gettime advances it by
    // `clock_step_us`.
    std::uint64_t clock_us = 0;
    std::uint64_t clock_step_us = 1000;
    // clock_now: the wall clock is the day's midnight, UTC, plus clock_us
    // and wall_shift_ms (a clock set forward or back); the steady clock is
    // clock_us alone.
    std::int64_t midnight_unix_ms = 1798156800000;  // 2026-12-25
    std::int64_t wall_shift_ms = 0;
    int clock_reads = 0;
    // Hold-ups: the time the program did not run since the last clock
    // reading (see hold), what the platform reported of them, and how the
    // board paces its frames, as board_frame_timing tells it.
    std::uint64_t held_us = 0;
    bool held_at_clock = false;
    hold_ups holds;
    board_timing timing;

    // Called before every status read, data read, clock reading and wait:
    // a test holds the program up at an exact point of the frame reader.
    std::function<void(call)> on_call;

    // Waits: each one asked is kept, and moves the clock on by its length,
    // time in which the program does not run (a hold-up when, with what it
    // was held before, it is longer than HOLD_UP_US). From the
    // (wait_fails_at + 1)-th on, with wait_error, a wait fails with that
    // errno instead.
    std::vector<wait_asked> waits;
    int wait_fails_at = -1;
    int wait_error = 0;

    // Keyboard: kbhit reports a key from its (keys_after + 1)-th call on.
    int keys_after = 0;
    int kbhit_calls = 0;
    // What console_farewell was given, and what it made as the run's
    // console session ended (see farewell_now).
    farewell_maker make_farewell = nullptr;
    std::string farewell;
    // Its last line where it says where the records went, kept apart.
    std::string files_line;
    // What log_open was asked, and tells of the last run.
    std::string log_dir;
    int keep_runs = -2;
    std::string kept;
    int runs_removed = 0;
    // How the index's last line is made, and the last entry written.
    std::size_t (*index_end)(char*, std::size_t, const char*, std::size_t) = nullptr;
    std::string last_entry;

    // Screen.
    char screen[ROWS][COLS];
    int cur_x = 1;
    int cur_y = 1;
    std::string printed;  // everything printed, control-free
    int flushes = 0;
    int sessions = 0;
    screen_output session_mode = screen_output::waits;
    // The size screen_size reports (the model stays 80x25), and whether
    // screen_resized has news.
    int screen_cols = COLS;
    int screen_rows = ROWS;
    bool resized = false;
    bool terminal = true;  // what screen_is_terminal says

    // Log files by name; a failure scripted as errno, 0 for none. With
    // `device`, the log is one (a named pipe, /dev/null): no index.
    std::map<std::string, std::string> files;
    bool device = false;
    int open_error = 0;
    long holder_pid = 0;        // with open_error EWOULDBLOCK: who holds the file
    std::string holder_name;
    std::string holder_user;
    int append_error_at = -1;  // the record number (0-based) whose write fails
    int append_error = 0;
    int removed_at = -1;       // the record number (0-based) before which the file is removed
    // The record (0-based) before which a flush is found to have failed with
    // flush_error, the records up to flushed_upto on the disk; with
    // flush_error and a negative flush_error_at, the flush at close fails.
    int flush_error_at = -1;
    int flush_error = 0;
    int flushed_upto = 0;
    int close_error = 0;
    int appends = 0;
    bool closed = false;
    // Called after each record and its entry are written: where a signal
    // held off while they were written ends the run.
    std::function<void()> after_append;

    // Files that read_text_file reads, by name ("DIR/NAME", "NAME" in the
    // current directory, or the absolute name); every name asked for; a
    // failure scripted as errno with what it tells (text_failure). And the
    // machine's name.
    std::map<std::string, std::string> text_files;
    std::vector<std::string> texts_asked;
    int text_error = 0;
    text_file text_failure;
    std::string host = "labpc";
    // The terminal's title that the console session was given ("" without).
    std::string title;

    machine();
    std::string row(int y) const;  // row y (1-based), 80 characters
};

// The one machine that the platform functions act on; reset by every test.
machine& m();
void reset();

// The program does not run for `us` from now: the clock moves on by that
// much, and the next clock reading reports a hold-up when the time held
// since the reading before is more than HOLD_UP_US.
void hold(std::uint64_t us);

// What the run would say on standard error if it ended now, by a signal:
// the farewell made at this moment ("" without one).
std::string farewell_now();

// The board sends these channel words (sign and magnitude, low byte first),
// every byte ready when asked.
void board_sends(std::initializer_list<int> words);

// The board is the simulated board `b` with `channel_count` channels (and
// the rest of `profile`), started at time 0 and read on the virtual clock,
// 10 us a reading.
void board_simulates(sim_board& b, int channel_count, sim_profile profile = {});

// Wall-clock helper: microseconds since midnight for h:m:s.
constexpr std::uint64_t at(int h, int min, int s)
{
    return ((static_cast<std::uint64_t>(h) * 60 + min) * 60 + s) * 1000000u;
}

}  // namespace fake
