/*
 * Plays the machine under the program in tests: ports, clock, screen, keyboard, log and text
 * files. Nearly all state sits in one object that m() returns. A test sets its fields, runs the
 * program's code, then reads back what the platform functions recorded there. Time is simulated:
 * waits, clock readings and hold() move clock_us, and port pauses and log times are derived from
 * it. reset() replaces the object, so a reference taken from m() earlier must not be used
 * afterwards.
 */
#include "fake_platform.h"

#include <cctype>

#include "../board/sim_board.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace fake {

machine::machine()
{
    std::memset(screen, ' ', sizeof screen);
}

std::string machine::row(int y) const
{
    // Rows count from 1, and a row has no terminating zero, so the length is given.
    return std::string(screen[y - 1], COLS);
}

namespace {
machine* current = new machine;  // lives for the whole test run
// Set by log_open; log_append and log_end_run find their files by these names. They live outside
// the machine, so reset() leaves them alone.
std::string open_name;
std::string index_name;

void scroll(machine& f)
{
    // Source and destination overlap, which memmove allows; leaving out one row's bytes keeps the
    // read inside the array.
    std::memmove(f.screen[0], f.screen[1], sizeof f.screen - COLS);
    std::memset(f.screen[ROWS - 1], ' ', COLS);
}

void next_line(machine& f)
{
    f.cur_x = 1;
    if (f.cur_y == ROWS)
        scroll(f);
    else
        ++f.cur_y;
}

// Text-mode console: the last column moves on to the next row at once.
void put(machine& f, char c)
{
    // Keeps all output, newlines included, even after it has scrolled off the screen.
    f.printed += c;
    if (c == '\n') {
        next_line(f);
        return;
    }
    f.screen[f.cur_y - 1][f.cur_x - 1] = c;
    // A newline printed right after a full row therefore leaves an empty row, as the cursor has
    // already moved on.
    if (++f.cur_x > COLS)
        next_line(f);
}
}  // namespace

machine& m()
{
    return *current;
}

void board_sends(std::initializer_list<int> words)
{
    for (int w : words) {
        const std::uint16_t wire = encode_word(static_cast<std::int16_t>(w));
        // Low byte first: a wire word of 0x1234 is queued as 0x34, then 0x12.
        current->data.push_back(static_cast<std::uint8_t>(wire & 0xFF));
        current->data.push_back(static_cast<std::uint8_t>(wire >> 8));
    }
    // What the status port answers whenever its own queue is empty and no frame pause is running.
    current->idle_status = 0xFE;
}

void board_simulates(sim_board& b, int channel_count, sim_profile p)
{
    p.channel_count = channel_count;
    sim_init(&b, p, 0);
    current->timing = {true, static_cast<std::uint32_t>(p.frame_period_us)};
    // Each clock reading moves time on, so a loop that polls the clock without waiting still sees
    // the simulated board advance.
    current->clock_step_us = 10;
    // The board is held by reference and must outlive its use by this machine. Once this is set,
    // port reads bypass the byte queues.
    current->board = [&b](std::uint16_t port) { return sim_read(&b, port, current->clock_us); };
}

void reset()
{
    delete current;
    current = new machine;
    // The fake machine's time zone, an hour east of UTC, so that a local
    // time is told apart from the UTC one.
    setenv("TZ", "CET-1", 1);
    // Makes the C library take up the new TZ. POSIX offsets count westward, hence the minus for a
    // zone east of UTC.
    tzset();
}

void hold(std::uint64_t us)
{
    current->clock_us += us;
    current->held_us += us;
}

std::string farewell_now()
{
    if (current->make_farewell == nullptr)
        return "";
    char text[4096];
    current->make_farewell(text, sizeof text);
    // A logger's last line, which says where the records went, apart.
    std::string note = text;
    // With "Done\nlog: 12 records in x", line is 5, colon 8, and digits runs from 10 to 12. The
    // last line goes to files_line and "Done" is returned.
    const std::size_t line = note.rfind('\n') == std::string::npos ? 0 : note.rfind('\n') + 1;
    const std::size_t colon = note.find(": ", line);
    std::size_t digits = colon == std::string::npos ? note.size() : colon + 2;
    while (digits < note.size() && std::isdigit(static_cast<unsigned char>(note[digits])))
        ++digits;
    // Twelve characters are just the length of " records in ", the longer of the two endings
    // looked for.
    const std::string after = note.substr(digits, 12);
    if (colon != std::string::npos && digits > colon + 2 &&
        (after.rfind(" records in ", 0) == 0 || after.rfind(" record in ", 0) == 0)) {
        current->files_line = note.substr(line);
        // Also drops the newline before the line; if it was the only line, the note becomes empty.
        note.erase(line > 0 ? line - 1 : 0);
    }
    return note;
}

}  // namespace fake

using fake::m;

bool open_board(const char*, std::uint16_t base_port, int channel_count)
{
    m().opened.push_back(base_port);
    // Two bytes per channel; read_port_byte uses this to tell where a frame ends.
    m().frame_bytes = 2 * channel_count;
    return m().board_opens;
}

bool confine_run(const char*)
{
    return true;  // the tests' process is not limited
}

std::uint8_t read_port_byte(std::uint16_t port)
{
    auto& f = m();
    // Called before anything is looked up, so a test's hook can still change what this read
    // returns.
    if (f.on_call)
        f.on_call(port == 0x166 ? fake::call::data : fake::call::status);
    ++f.port_reads[port];
    if (f.board)
        return f.board(port);
    // During the pause after a frame, status bytes stay queued and are not consumed.
    if (port == 0x164 && f.clock_us < f.paused_until)
        return 0xFF;
    std::deque<std::uint8_t>* q = nullptr;
    std::uint8_t idle = 0xFF;
    if (port == 0x164) {
        q = &f.status;
        idle = f.idle_status;
    } else if (port == 0x166) {
        q = &f.data;
        // With 2 channels, every fourth data read starts a pause. Reads of an empty queue count
        // too, and the zero check guards the modulo.
        if (f.frame_bytes > 0 && ++f.frame_reads % f.frame_bytes == 0)
            f.paused_until = f.clock_us + fake::FRAME_PAUSE_US;
    }
    if (q == nullptr || q->empty())
        return idle;
    const std::uint8_t v = q->front();
    q->pop_front();
    return v;
}

port_fault board_fault()
{
    return m().fault;
}

const char* board_note()
{
    return "fake board";
}

const char* board_variant()
{
    return "";
}

board_timing board_frame_timing()
{
    return m().timing;
}

void gettime(struct time* t)
{
    auto& f = m();
    if (f.on_call)
        f.on_call(fake::call::clock);
    ++f.clock_reads;
    // Judged afresh from the time held since the previous reading, so a short interval clears the
    // flag again.
    f.held_at_clock = f.held_us > fake::HOLD_UP_US;
    if (f.held_at_clock) {
        const auto ms = static_cast<std::int64_t>(f.held_us / 1000);
        ++f.holds.count;
        f.holds.total_ms += ms;
        // Of equally long hold-ups, the first keeps its end time.
        if (ms > f.holds.longest_ms) {
            f.holds.longest_ms = ms;
            f.holds.longest_ended_unix_ms = clock_now().unix_ms;
        }
    }
    f.held_us = 0;
    const std::uint64_t day = 24ull * 3600 * 1000000;
    // Wraps at midnight. A clock_us of 3,723,450,000 gives 1:02:03 and 45 hundredths.
    const std::uint64_t us = f.clock_us % day;
    const std::uint64_t s = us / 1000000;
    t->ti_hour = static_cast<std::uint8_t>(s / 3600);
    t->ti_min = static_cast<std::uint8_t>(s / 60 % 60);
    t->ti_sec = static_cast<std::uint8_t>(s % 60);
    t->ti_hund = static_cast<std::uint8_t>(us % 1000000 / 10000);
    // Stepped after the time is filled in, and not added to held_us, so reading the clock never
    // adds to a hold-up.
    f.clock_us += f.clock_step_us;
}

bool delay_us(std::uint32_t us)
{
    auto& f = m();
    if (f.on_call)
        f.on_call(fake::call::wait);
    // Only successful waits are recorded, so with wait_fails_at at 2 two waits succeed, then the
    // third and later ones fail while these settings stand.
    if (f.wait_error != 0 && f.wait_fails_at >= 0 && static_cast<int>(f.waits.size()) >= f.wait_fails_at) {
        errno = f.wait_error;
        return false;
    }
    int data_reads = 0;
    if (const auto it = f.port_reads.find(0x166); it != f.port_reads.end())
        data_reads = it->second;
    // Stores the clock as it was before the wait, with the data reads made so far, so tests can
    // check the order of reads and waits.
    f.waits.push_back({us, f.clock_us, data_reads});
    f.clock_us += us;
    f.held_us += us;
    return true;
}

bool clock_held_up()
{
    return m().held_at_clock;
}

hold_ups clock_hold_ups()
{
    return m().holds;
}

hold_ups clock_hold_ups_at_end()
{
    // As on Linux: what the clock readings told, and the time held since
    // the last one when it is a hold-up.
    auto& f = m();
    // Works on a copy and leaves held_us as it is, so asking twice does not count the pending
    // hold-up twice.
    hold_ups h = f.holds;
    if (f.held_us > fake::HOLD_UP_US) {
        const auto ms = static_cast<std::int64_t>(f.held_us / 1000);
        ++h.count;
        h.total_ms += ms;
        if (ms > h.longest_ms) {
            h.longest_ms = ms;
            h.longest_ended_unix_ms = clock_now().unix_ms;
        }
    }
    return h;
}

clock_reading clock_now()
{
    auto& f = m();
    clock_reading r;
    r.steady_ms = static_cast<std::int64_t>(f.clock_us / 1000);
    // wall_shift_ms moves only the wall time, so a test can set the system clock back or forward
    // while steady time runs on.
    r.unix_ms = f.midnight_unix_ms + r.steady_ms + f.wall_shift_ms;
    return r;
}

console_session::console_session(const char* program, const char* note, screen_output mode)
{
    ++m().sessions;
    m().session_mode = mode;
    m().title = note != nullptr ? std::string(program) + " - " + note : "";
}

console_session::~console_session()
{
    m().farewell = fake::farewell_now();  // as the run ends, the terminal given back
}

void clrscr()
{
    auto& f = m();
    std::memset(f.screen, ' ', sizeof f.screen);
    f.cur_x = 1;
    f.cur_y = 1;
}

void gotoxy(int x, int y)
{
    // A position off the screen leaves the cursor where it was, which keeps put() inside the
    // array.
    if (x < 1 || y < 1 || x > fake::COLS || y > fake::ROWS)
        return;
    m().cur_x = x;
    m().cur_y = y;
}

int console_printf(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the full length even when it cuts the text, so the loop also stops at the
    // buffer's end; a negative result prints nothing.
    for (int i = 0; i < n && i < static_cast<int>(sizeof text) - 1; ++i)
        fake::put(m(), text[i]);
    return n;
}

void console_flush()
{
    ++m().flushes;
}

void screen_size(int* cols, int* rows)
{
    *cols = m().screen_cols;
    *rows = m().screen_rows;
}

bool screen_is_terminal()
{
    return m().terminal;
}

void console_farewell(farewell_maker make)
{
    m().make_farewell = make;
}

bool screen_resized()
{
    // Reading clears the flag, so one resize is reported once.
    const bool r = m().resized;
    m().resized = false;
    return r;
}

int kbhit()
{
    auto& f = m();
    // With keys_after at 3, the first three calls report no key and the fourth and later ones do.
    return f.kbhit_calls++ >= f.keys_after;
}

bool log_open(log_stream* s, const log_request& r)
{
    const char* name = r.name;
    const char* index = r.index;
    const char* index_header = r.index_header;
    auto& f = m();
    // A failed open fills in only the holder's details and errno; the stored files stay untouched.
    if (f.open_error != 0) {
        s->holder_pid = f.holder_pid;
        std::snprintf(s->holder_name, sizeof s->holder_name, "%s", f.holder_name.c_str());
        std::snprintf(s->holder_user, sizeof s->holder_user, "%s", f.holder_user.c_str());
        errno = f.open_error;
        return false;
    }
    f.files[name].clear();
    // A device gets no index: index_fd becomes -1, which makes log_append and log_end_run skip it.
    if (f.device)
        index = nullptr;
    fake::open_name = name;
    fake::index_name = index != nullptr ? index : "";
    if (index != nullptr)
        f.files[index] = index_header != nullptr ? index_header : "";
    std::snprintf(s->kept, sizeof s->kept, "%s", f.kept.c_str());
    s->runs_removed = f.runs_removed;
    f.log_dir = r.dir;
    f.index_end = r.index_end;
    f.last_entry.clear();
    f.keep_runs = r.keep_runs;
    s->fd = 3;
    s->index_fd = index != nullptr ? 4 : -1;
    s->regular = !f.device;
    s->opened_steady_ms = clock_now().steady_ms;
    return true;
}

bool log_append(log_stream* s, const char* text, std::size_t length, const char* entry,
                std::size_t entry_length)
{
    auto& f = m();
    // From this append on, each one fails for a regular file. Failed attempts are counted too, so
    // the positions in these checks count calls, not stored records.
    if (s->regular && f.removed_at >= 0 && f.appends >= f.removed_at) {
        ++f.appends;
        errno = ENOENT;
        return false;
    }
    if (f.flush_error != 0 && f.appends == f.flush_error_at) {
        ++f.appends;
        s->flush_failed = true;
        s->records_on_disk = f.flushed_upto;
        errno = f.flush_error;
        return false;
    }
    // Counting from 0: at 2, the third append fails and later ones go through again.
    if (f.appends++ == f.append_error_at) {
        errno = f.append_error;
        return false;
    }
    f.files[fake::open_name].append(text, length);
    if (s->index_fd >= 0 && entry != nullptr) {
        f.files[fake::index_name].append(entry, entry_length);
        // Kept for log_end_run, which hands the latest entry to index_end to build the closing
        // line.
        f.last_entry.assign(entry, entry_length);
    }
    if (f.after_append)
        f.after_append();
    return true;
}

bool log_end_run(log_stream* s)
{
    auto& f = m();
    if (s->index_fd < 0 || f.index_end == nullptr)
        return true;
    char line[96];
    // index_end must return no more than the buffer's size, since that many bytes are appended
    // from it.
    const std::size_t n = f.index_end(line, sizeof line, f.last_entry.data(), f.last_entry.size());
    f.files[fake::index_name].append(line, n);
    return true;
}

bool log_close(log_stream* s)
{
    auto& f = m();
    s->fd = -1;
    f.closed = true;
    // A negative flush_error_at puts the flush failure here instead of at an append. The stream
    // already counts as closed by then.
    if (f.flush_error != 0 && f.flush_error_at < 0) {
        s->flush_failed = true;
        s->records_on_disk = f.flushed_upto;
        errno = f.flush_error;
        return false;
    }
    if (f.close_error != 0) {
        errno = f.close_error;
        return false;
    }
    return true;
}

bool read_text_file(const char* dir, const char* name, char* out, std::size_t size, std::size_t* length,
                    text_file* t)
{
    auto& f = m();
    *t = text_file{};
    *length = 0;
    const std::string d = dir;
    // "logs" and "a.txt" give "logs/a.txt"; an absolute name, or the directory ".", uses the name
    // alone.
    const std::string key = name[0] == '/' || d == "." ? name : d + (d.back() == '/' ? "" : "/") + name;
    f.texts_asked.push_back(key);
    if (f.text_error != 0) {
        *t = f.text_failure;
        errno = f.text_error;
        return false;
    }
    const auto found = f.text_files.find(key);
    if (found == f.text_files.end()) {
        errno = ENOENT;
        return false;
    }
    // A text that exactly fills the buffer is accepted, as no terminating zero is added. A larger
    // one copies nothing and reports its size.
    if (found->second.size() > size) {
        t->size = static_cast<std::int64_t>(found->second.size());
        errno = EFBIG;
        return false;
    }
    std::memcpy(out, found->second.data(), found->second.size());
    *length = found->second.size();
    return true;
}

void host_name(char* out, std::size_t size)
{
    std::snprintf(out, size, "%s", m().host.c_str());
}
