#include "logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../board/chanscan.h"
#include "../shared/message.h"
#include "../board/platform.h"
#include "account.h"
#include "describe.h"
#include "program.h"

namespace {

constexpr const char* LOG_NAME = "test.dat";
constexpr const char* INDEX_NAME = "test.dat.times";
static_assert(std::string_view(INDEX_NAME).substr(0, std::string_view(LOG_NAME).size()) == LOG_NAME &&
              std::string_view(INDEX_NAME).substr(std::string_view(LOG_NAME).size()) == TIME_INDEX_SUFFIX);
// The screen the panel is laid out for, and what a smaller one shows.
constexpr int PANEL_COLS = 80;
constexpr int PANEL_ROWS = 25;
constexpr const char* SIZE_NOTE = "The panel needs an 80x25 terminal";
constexpr const char* SIZE_NOTE_SHORT = "Needs 80x25";
static_assert(CHANNEL_SLOTS <= 8, "RECORD_CAPACITY has room for eight readings");

// Why the log could not be opened, and what to do, on one line. `file_name`
// is the log's or the index's, as messages name it; `place` the run's
// directory, as the user knows it.
void report_open_failure(const char* program, const char* file_name, const char* place, int error,
                         const log_stream& fp)
{
    if (error == EWOULDBLOCK) {
        // The holder's name is whatever that process chose: it reaches the
        // terminal only as plain characters.
        char name[sizeof fp.holder_name];
        char user[sizeof fp.holder_user];
        printable(name, sizeof name, fp.holder_name[0] != '\0' ? fp.holder_name : "?");
        printable(user, sizeof user, fp.holder_user);
        char holder[128] = "";
        if (fp.holder_pid > 0 && user[0] != '\0')
            std::snprintf(holder, sizeof holder, " (%s, process %ld, user %s)", name, fp.holder_pid,
                          user);
        else if (fp.holder_pid > 0)
            std::snprintf(holder, sizeof holder, " (%s, process %ld)", name, fp.holder_pid);
        std::fprintf(stderr,
                     "%s: %s is in use by another logger%s; end that run, or start this one in "
                     "another directory\n",
                     program, file_name, holder);
        return;
    }
    if (fp.dir_failed) {
        say_failure(program, error, "cannot open %s, where %s goes", place, LOG_NAME);
        return;
    }
    if (fp.keep_failed) {
        char why[256];
        std::snprintf(why, sizeof why, "%s", std::strerror(error));
        std::fprintf(stderr,
                     "%s: cannot keep the last run's %s as %s in %s: %s; nothing was started: "
                     "start with --keep-runs 0 to empty it instead, or log elsewhere with -C\n",
                     program, file_name, fp.kept, place, why);
        return;
    }
    if (error != EPERM || fp.refused == open_refusal::none) {
        if (error == ENXIO)
            std::fprintf(stderr,
                         "%s: %s is a named pipe that no program is reading; start its reader "
                         "first, or remove it\n",
                         program, file_name);
        else
            say_failure(program, error, "cannot create %s in %s", file_name, place);
        return;
    }
    // Names another user chose reach the terminal only as plain characters.
    char user[sizeof fp.other_user];
    printable(user, sizeof user, fp.other_user);
    char target[sizeof fp.link_target];
    printable(target, sizeof target, fp.link_target);
    switch (fp.refused) {
    case open_refusal::file_as_root:
        std::fprintf(stderr,
                     "%s: %s belongs to user %s; run as root, %s writes into no other user's file, "
                     "so that nobody can set one there for it; run it as %s, or remove %s\n",
                     program, file_name, user, program, user, file_name);
        return;
    case open_refusal::more_names:
        std::fprintf(stderr,
                     "%s: %s has another name (a hard link), so it may be anybody's file; a run "
                     "writes into no such file: remove %s, then start again\n",
                     program, file_name, file_name);
        return;
    case open_refusal::not_own_pipe:
        std::fprintf(stderr,
                     "%s: %s is a named pipe or socket of user %s; a run writes into no other "
                     "user's: remove it, or make it yourself\n",
                     program, file_name, user);
        return;
    case open_refusal::index_is_log:
        std::fprintf(stderr,
                     "%s: %s is the log itself, by a link; the records' times need a file of their "
                     "own: remove the link, then start again\n",
                     program, file_name);
        return;
    case open_refusal::index_not_file:
        std::fprintf(stderr,
                     "%s: %s is not a regular file, and the records' times go only into one: "
                     "remove it, then start again\n",
                     program, file_name);
        return;
    case open_refusal::link_holds_run:
        std::fprintf(stderr,
                     "%s: %s is a link to %s, which holds a run's records; a start keeps the "
                     "last run only under %s's own name, and empties none: move that file away, "
                     "or start with --keep-runs 0 to empty it\n",
                     program, file_name, target, file_name);
        return;
    default:
        break;
    }
    char link[sizeof fp.refused_link];
    printable(link, sizeof link, fp.refused_link);
    const char* why = fp.refused == open_refusal::link_as_root
                          ? "run as root, it follows only root's own links"
                      : fp.refused == open_refusal::link_shared_dir
                          ? "it is not followed in a directory that others can write"
                          : "it is not followed, as that user does not own the directory";
    if (std::strcmp(link, file_name) == 0)
        std::fprintf(stderr,
                     "%s: %s is a link to %s made by user %s; %s, so that nobody can make a run "
                     "overwrite a file; remove the link, or make it yourself\n",
                     program, file_name, target, user, why);
    else
        std::fprintf(stderr,
                     "%s: %s leads through %s, a link to %s made by user %s; %s, so that nobody "
                     "can make a run overwrite a file; remove the link, or make it yourself\n",
                     program, file_name, link, target, user, why);
}

// The records could not be forced to the disk: those written since the
// last flush may be gone (a failed flush can drop them from memory too).
void report_flush_failure(const char* program, const char* file_name, int error,
                          const log_stream& fp)
{
    std::fprintf(stderr,
                 "%s: cannot save %s on the disk: %s; records from %lld on may be lost, those "
                 "before it are kept\n",
                 program, file_name, std::strerror(error),
                 static_cast<long long>(fp.records_on_disk + 1));
}

}  // namespace

void show_counter(std::int32_t count)
{
    gotoxy(60, 1);
    console_printf("read times:%d", count);
}

namespace {

// "   Ch0    " to "   Ch7    ": the heading row for any channel count is a prefix.
struct heading_row {
    char text[10 * CHANNEL_SLOTS + 1];
    heading_row()
    {
        for (int k = 0; k < CHANNEL_SLOTS; ++k)
            std::snprintf(text + 10 * k, 11, "   Ch%d    ", k);
    }
};
const heading_row HEADINGS;

}  // namespace

void show_channels(const float* fdata, int channel_count)
{
    gotoxy(3, 10);
    console_printf("%.*s", 10 * channel_count, HEADINGS.text);
    gotoxy(1, 11);
    char row[CHANNEL_SLOTS * 50];
    std::size_t len = 0;
    for (std::int16_t k = 0; k < channel_count; ++k)
        len += format_field(row + len, fdata[k], 9);
    console_printf("%.*s", static_cast<int>(len), row);
}

void show_size_note(int cols)
{
    // Short enough for any terminal; cut to the width rather than wrapped.
    const char* note = cols > static_cast<int>(std::strlen(SIZE_NOTE)) ? SIZE_NOTE : SIZE_NOTE_SHORT;
    gotoxy(1, 1);
    console_printf("%.*s", cols - 1, note);
}

int log_frame(const logger_config& config, std::int16_t port, std::int32_t* count,
              std::int16_t* data, float* fdata, log_stream* fp, frame_reader* reader,
              run_account* account)
{
    // A screen too small for the panel would scramble it: show why instead,
    // and the whole panel again once the screen is big enough.
    int cols = PANEL_COLS;
    int rows = PANEL_ROWS;
    screen_size(&cols, &rows);
    const bool panel = cols >= PANEL_COLS && rows >= PANEL_ROWS;
    if (screen_resized())
        clrscr();
    if (panel)
        show_counter(*count);
    else
        show_size_note(cols);
    *count = next_count(*count);
    console_flush();  // the screen is up to date while we wait on the board
    frame_end end = frame_end::complete;
    chanscan(data, port, config.channel_count, config.deadline_seconds, &end, reader);
    const clock_reading frame_ended = clock_now();
    if (account != nullptr) {
        account_reader(account, *reader);
        account_publish(*account);
    }
    if (board_fault().error != 0)
        return BOARD_FAILED;
    convert(data, fdata, config.channel_count, config.divisor);
    if (panel)
        show_channels(fdata, config.channel_count);
    if (!screen_is_terminal())
        console_printf("\n");  // a file or a pipe gets one line per frame

    char record[RECORD_CAPACITY];
    const std::size_t length = format_record(record, sizeof record, config.counter_width, *count,
                                             fdata, config.channel_count);
    if (length == 0)
        return EOVERFLOW;
    // Each record goes to the file as soon as it is complete: whatever ends
    // the run, every finished frame is in the log.
    // The frame's time as it ended, for the index: the record and its
    // entry follow at once, and neither waits on the disk.
    const index_entry entry{*count, frame_ended.unix_ms, frame_ended.steady_ms - fp->opened_steady_ms,
                            record_crc(record, length)};
    char entry_text[INDEX_ENTRY_CAPACITY];
    const std::size_t entry_length = format_index_entry(entry_text, sizeof entry_text, entry);
    // Counted before it is written: a signal that ends the run meanwhile
    // waits until the record and its entry are (log_append).
    run_account before;
    if (account != nullptr) {
        before = *account;
        account_record(account, end, *count, frame_ended);
        account_publish(*account);
    }
    if (!log_append(fp, record, length, entry_text, entry_length)) {
        const int error = errno;
        if (account != nullptr) {
            *account = before;
            account_publish(*account);
        }
        return error;
    }
    return 0;
}

namespace {

// What --help says: what the program does, where its log goes, how a run ends.
void describe(const logger_config& config, char* out, std::size_t size)
{
    const char* note = board_note();
    std::snprintf(out, size,
                  "Logs %d channel%s of %s\n"
                  "to test.dat in the current directory, one record per frame, and shows the\n"
                  "readings on the screen. A test.dat that holds records is kept first, with\n"
                  "its times, as test-YYYYMMDDTHHMMSSZ.dat after its last change (UTC).\n"
                  "  -C DIR          log in DIR instead of the current directory\n"
                  "  --keep-runs N   leave the newest N kept runs and remove older ones;\n"
                  "                  0 keeps none: test.dat is emptied instead\n"
                  "  --describe FILE describe the run by FILE instead of rig.conf in its\n"
                  "                  directory: the rig, the operator, a note, and the\n"
                  "                  channels' names, units and calibrations (unilog(1)),\n"
                  "                  kept in test.dat.times; a bad line stops the start\n"
                  "%s"
                  "A key ends a run after the frame in progress; Ctrl-C or kill -TERM end it\n"
                  "at once. With no keyboard (nohup, cron, a service, standard input\n"
                  "/dev/null or an input that ends before it gives a byte) only a signal\n"
                  "ends it.\n",
                  config.channel_count, config.channel_count == 1 ? "" : "s",
                  note != nullptr ? "the simulated board (no hardware needed)"
                                  : "the measuring board at I/O port 0x164",
                  BUSY_POLL_HELP);
}

}  // namespace

int run_logger(const logger_config& config, int argc, char** argv)
{
    // Messages and the title say the name it was built as; the index's
    // header the logger's, whose records testdat knows.
    char name[32];
    own_name(name, sizeof name, config.program);
    char help[2048];
    describe(config, help, sizeof help);
    run_options options;
    const int taken = take_arguments(argc, argv, {name, help, true}, &options);
    if (taken >= 0)
        return taken;

    const std::int16_t port = BOARD_PORT;
    std::int32_t count = 0;
    // As messages name the files: with the directory where it is not the
    // current one.
    const bool here = std::strcmp(options.dir, ".") == 0;
    char dir_shown[256];
    printable(dir_shown, sizeof dir_shown, options.dir);
    for (std::size_t n = std::strlen(dir_shown); n > 1 && dir_shown[n - 1] == '/'; --n)
        dir_shown[n - 1] = '\0';
    // "test.dat" here, "DIR/test.dat" elsewhere, "/test.dat" in the root.
    const char* prefix = here ? "" : dir_shown;
    const char* slash = here || std::strcmp(dir_shown, "/") == 0 ? "" : "/";
    char file_name[512];
    char index_name[512];
    std::snprintf(file_name, sizeof file_name, "%s%s%s", prefix, slash, LOG_NAME);
    std::snprintf(index_name, sizeof index_name, "%s%s%s", prefix, slash, INDEX_NAME);
    const char* place = here ? "the current directory" : dir_shown;
    log_stream fp;
    std::int16_t data[CHANNEL_SLOTS];
    float fdata[CHANNEL_SLOTS];
    frame_reader reader;  // what the frames so far tell of the board
    reader.busy_poll = options.busy_poll;

    // Before the log is touched: a start that cannot reach the board must
    // leave an existing test.dat as it was.
    if (!open_board(name, static_cast<std::uint16_t>(port), config.channel_count) || !confine_run(name))
        return 1;
    const clock_reading opened = clock_now();  // the board's first frame, at the latest

    // The run's description, read and checked before any file is kept or
    // emptied: a start that cannot carry it leaves every file as it was.
    static run_description description;
    static char rig_file[4096 + 16];
    static char rig_shown[512];
    if (!take_description(name, config, options, &description, rig_file, sizeof rig_file, rig_shown,
                          sizeof rig_shown))
        return 1;
    // Its first line, then the description's fields, which the index keeps
    // whenever it starts anew.
    static_assert(INDEX_HEADER_CAPACITY <= LOG_INDEX_HEADER_MAX);
    static char index_header[INDEX_HEADER_CAPACITY];
    const std::size_t header_length = format_index_header(index_header, sizeof index_header, config.program);
    if (description.given) {
        char board[96];
        describe_board(board, sizeof board, board_note(), board_variant(), static_cast<std::uint16_t>(port));
        char host[256];
        host_name(host, sizeof host);
        const run_origin origin{name, program_version(), board, host, opened.unix_ms, rig_file};
        if (format_description(index_header + header_length, sizeof index_header - header_length, origin,
                               description, config.channel_count) == 0) {
            say_failure(name, "the description in %s does not fit the index's header; nothing was started, "
                              "test.dat is as it was", rig_shown);
            return 1;
        }
    }
    log_request request;
    request.program = name;
    request.dir = options.dir;
    request.name = LOG_NAME;
    request.index = INDEX_NAME;
    request.index_header = index_header;
    request.index_end = format_index_end;
    request.keep_runs = options.keep_runs;
    if (!log_open(&fp, request)) {
        const int error = errno;
        console_printf("Open file:%s error\a\n", fp.index_failed ? INDEX_NAME : LOG_NAME);
        console_flush();
        report_open_failure(name, fp.index_failed ? index_name : file_name, place, error, fp);
        return 1;
    }
    // Where the records went, for the line that ends the run.
    static char log_path[4096 + 16];
    char* dir_path = realpath(options.dir, nullptr);
    char where[4096];
    printable(where, sizeof where, dir_path != nullptr ? dir_path : options.dir);
    std::free(dir_path);
    std::snprintf(log_path, sizeof log_path, "%s%s%s", where, std::strcmp(where, "/") == 0 ? "" : "/",
                  LOG_NAME);
    static char kept[sizeof fp.kept];
    std::snprintf(kept, sizeof kept, "%s", fp.kept);
    // The run began when the board was opened: its index counts the
    // steady seconds from there, as the end note does, however long
    // keeping the last run took on a busy disk.
    fp.opened_steady_ms = opened.steady_ms;

    int write_error = 0;
    // What the run tells at its end, however it ends.
    run_account account;
    account.program = name;
    account.logs = true;
    account.timing = board_frame_timing();
    account.opened_steady_ms = opened.steady_ms;
    account.utc_offset_ms = utc_offset_ms(opened.unix_ms);
    account.log_path = log_path;
    account.index_name = fp.index_fd >= 0 ? INDEX_NAME : nullptr;
    account.described_by = description.given ? rig_shown : nullptr;
    account.kept = kept[0] != '\0' ? kept : nullptr;
    account.runs_removed = fp.runs_removed;
    account.keep_runs = options.keep_runs;
    account_publish(account);
    {
        char title[256];
        console_session console(name, title_note(title, sizeof title, board_note(), description),
                                screen_output::drops);
        clrscr();
        while (write_error == 0 && !kbhit())
            write_error = log_frame(config, port, &count, data, fdata, &fp, &reader, &account);
        if (write_error != 0) {
            account.log_path = nullptr;  // the failure's message says what is kept
            account_publish(account);
        }
    }  // the terminal is restored, and the note said, before any message

    if (write_error == BOARD_FAILED) {
        const port_fault fault = board_fault();
        const bool closed = log_close(&fp) || !fp.flush_failed;
        std::fprintf(stderr,
                     "%s: cannot read the board's port 0x%X: %s; the run ends, and the records "
                     "before record %d %s\n",
                     name, fault.port, std::strerror(fault.error), count,
                     closed ? "are kept" : "may not all be on the disk");
        return 1;
    }
    // Where the log or its index failed, the message names the one that did.
    const char* failed_name = fp.index_failed ? index_name : file_name;
    if (write_error == ENOENT) {
        std::fprintf(stderr,
                     "%s: %s was removed while logging: the %s written to it went with it, "
                     "and nothing from record %d on was kept\n",
                     name, failed_name, fp.index_failed ? "records' times" : "records",
                     count);
        log_close(&fp);
        return 1;
    }
    if (write_error != 0 && fp.flush_failed) {
        report_flush_failure(name, failed_name, write_error, fp);
        log_close(&fp);
        return 1;
    }
    if (write_error != 0) {
        // What is on the disk is what the last flush that worked covered: the
        // last one, at the close, may fail as well on a disk gone bad.
        const bool index = fp.index_failed;
        const bool saved = log_close(&fp) || !fp.flush_failed;
        const char* what = index ? "the time of record" : "record";
        if (saved)
            std::fprintf(stderr, "%s: cannot write %s %d to %s: %s; the records before it are kept\n",
                         name, what, count, failed_name, std::strerror(write_error));
        else
            std::fprintf(stderr,
                         "%s: cannot write %s %d to %s: %s; records from %lld on may be lost, "
                         "those before it are kept\n",
                         name, what, count, failed_name, std::strerror(write_error),
                         static_cast<long long>(fp.records_on_disk + 1));
        return 1;
    }
    // A run that ended as it should says so at the end of its index.
    if (!log_end_run(&fp)) {
        const int error = errno;
        log_close(&fp);
        say_failure(name, error, "cannot write the last line of %s; its records and their times are kept",
                    index_name);
        return 1;
    }
    if (!log_close(&fp)) {
        const int error = errno;
        const char* failed = fp.index_failed ? index_name : file_name;
        if (fp.flush_failed)
            report_flush_failure(name, failed, error, fp);
        else
            say_failure(name, error, "cannot close %s", failed);
        return 1;
    }
    return 0;
}
