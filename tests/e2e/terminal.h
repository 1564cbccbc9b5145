// A real pseudo-terminal with a terminal emulator on its master side: the
// programs under test run in it as they would in a user's terminal, under a
// job-control shell, and the screen is read back cell by cell.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct VTerm;
struct VTermScreen;

class terminal {
public:
    terminal(int rows = 25, int cols = 80);
    ~terminal();
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // Runs `script` with an interactive bash
    // in directory `dir`.
    void start(const std::string& dir, const std::string& script);

    // Feeds the emulator with what arrives until `ready` holds or the time
    // is up; returns whether it held.
    bool wait_until(const std::function<bool()>& ready, int timeout_ms);
    void pump(int ms);
    // Waits for the shell to end; false on timeout.
    bool wait_exit(int timeout_ms);

    void send(const std::string& keys);
    void hang_up();  // closes the master side: the terminal goes away
    // Stops or restarts the terminal's output, as Ctrl-S and Ctrl-Q do when
    // flow control is on: the program's writes to it cannot go through.
    void stop_output(bool stop);
    void resize(int rows, int cols);

    std::string row(int y) const;  // 1-based, full width
    int rows() const { return rows_; }
    std::string screen_text() const;
    int cursor_x() const;          // 1-based
    int cursor_y() const;

    const std::string& title() const { return title_; }
    const std::string& raw_output() const { return raw_; }
    pid_t shell_pid() const { return pid_; }
    // The process group that has the terminal: the running program.
    pid_t foreground_group() const;
    // The terminal's settings take a single key without Enter (ICANON off).
    bool key_mode() const;
    int shell_status() const { return status_; }  // from waitpid

    static int on_termprop(int prop, void* val, void* user);

private:
    void feed(const char* p, std::size_t n);

    int rows_;
    int cols_;
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string title_;
    std::string raw_;
};

// A fresh directory under $TMPDIR (or /tmp); the caller removes it.
std::string make_temp_dir();
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The logs of the runs a logger kept in `dir` (test-....dat), by name.
std::vector<std::string> kept_runs(const std::string& dir);
// Reads `path` until it exists (the shell writes it when a step is done).
bool wait_for_file(terminal& t, const std::string& path, int timeout_ms);

#ifdef BIN_DIR
// The program under test, from the build's bin directory.
inline std::string program(const std::string& name)
{
    return std::string(BIN_DIR) + "/" + name;
}
#endif

// Runs `command` between two snapshots of the terminal settings, then, as
// the shell would, reads the key that the program left unread, without
// waiting for one: `read -t 0` asks select, which on a terminal first takes
// in whatever was typed before it, so a key is either there or was never
// sent. Asked in key mode, as `read -n 1` reads: in line mode a key alone
// is an unfinished line, which select does not count.
inline std::string shell_steps(const std::string& command)
{
    return "stty -g > before.stty\n" + command +
           "\necho $? > rc\n"
           "stty -g > after.stty\n"
           "key=\n"
           "stty -icanon\n"
           "if read -t 0; then IFS= read -r -s -n 1 -t 1 key; fi\n"
           "stty \"$(cat after.stty)\"\n"
           "printf %s \"$key\" > key\n"
           ": > done\n";
}
