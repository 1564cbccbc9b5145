#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
        return terminal::on_termprop(prop, val, user);
    };
    return c;
}();

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

terminal::terminal(int rows, int cols) : rows_(rows), cols_(cols)
{
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_reset(screen_, 1);
}

terminal::~terminal()
{
    if (pid_ > 0 && status_ == -1) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        close(master_);
    vterm_free(vt_);
}

int terminal::on_termprop(int prop, void* val, void* user)
{
    auto* self = static_cast<terminal*>(user);
    auto* v = static_cast<VTermValue*>(val);
    if (prop == VTERM_PROP_TITLE && v->string != nullptr)
        self->title_ = v->string;
    return 1;
}

void terminal::start(const std::string& dir, const std::string& script)
{
    // Everything the child needs is made before the fork: other threads may
    // hold the allocator's lock while we fork.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TERM=", 5) != 0 && std::strncmp(*e, "HISTFILE=", 9) != 0)
            env.emplace_back(*e);
    env.emplace_back("TERM=xterm");
    env.emplace_back("HISTFILE=/dev/null");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // An interactive shell, as a user has: job control gives the program its
    // own process group and the terminal, so Ctrl-C and Ctrl-Z reach it
    // alone, and the shell goes on after a job that Ctrl-C ended.
    std::string a0 = "bash", a1 = "--norc", a2 = "--noprofile", a3 = "-i", a4 = "-c", a5 = script;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};

    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(cols_);
    // One fork at a time, and the master closed on exec before the next: a
    // terminal of another thread must not keep this one open.
    static std::mutex forking;
    std::lock_guard<std::mutex> lock(forking);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0)
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
        // The user's shell starts with every signal at its default and none
        // blocked, whatever the test runner was given: a background job of a
        // script, for one, ignores SIGINT and SIGQUIT, and the programs keep
        // a signal that was ignored at their start ignored.
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) == 0)
            execve("/bin/bash", argv, envp.data());
        _exit(127);
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

pid_t terminal::foreground_group() const
{
    return master_ >= 0 ? tcgetpgrp(master_) : -1;
}

bool terminal::key_mode() const
{
    termios t{};  // the master's settings are those of the terminal it drives
    return master_ >= 0 && tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0;
}

void terminal::feed(const char* p, std::size_t n)
{
    raw_.append(p, n);
    vterm_input_write(vt_, p, n);
}

bool terminal::wait_until(const std::function<bool()>& ready, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        if (ready())
            return true;
        const long long left = end - now_ms();
        if (left <= 0)
            return false;
        if (master_ < 0) {
            usleep(10000);
            continue;
        }
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left < 20 ? left : 20)) > 0) {
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                feed(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                usleep(10000);  // EIO: nobody has the terminal open now
        }
    }
}

void terminal::pump(int ms)
{
    wait_until([] { return false; }, ms);
}

bool terminal::wait_exit(int timeout_ms)
{
    return wait_until(
        [this] {
            if (status_ != -1)
                return true;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = st;
                return false;  // one more round for what is still in the pty
            }
            return false;
        },
        timeout_ms) || status_ != -1;
}

void terminal::send(const std::string& keys)
{
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("cannot type into the terminal");
}

void terminal::hang_up()
{
    close(master_);
    master_ = -1;
}

void terminal::stop_output(bool stop)
{
    const char* name = ptsname(master_);
    const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0)
        throw std::runtime_error(std::string("cannot open the terminal's slave side: ") +
                                 std::strerror(errno));
    const int rc = tcflow(slave, stop ? TCOOFF : TCOON);
    const int error = errno;
    close(slave);
    if (rc != 0)
        throw std::runtime_error(std::string("tcflow: ") + std::strerror(error));
}

void terminal::resize(int rows, int cols)
{
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_, TIOCSWINSZ, &ws);
}

std::string terminal::row(int y) const
{
    std::string s;
    for (int x = 0; x < cols_; ++x) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{y - 1, x}, &cell);
        const uint32_t c = cell.chars[0];
        s += c == 0 ? ' ' : (c < 128 ? static_cast<char>(c) : '?');
    }
    return s;
}

std::string terminal::screen_text() const
{
    std::string s;
    for (int y = 1; y <= rows_; ++y)
        s += row(y) + "|\n";
    return s;
}

int terminal::cursor_x() const
{
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col + 1;
}

int terminal::cursor_y() const
{
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row + 1;
}

std::string make_temp_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base ? base : "/tmp") + "/e2e.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return templ;
}

std::string read_file(const std::string& path)
{
    // At most 16 MiB: a device such as /dev/full never ends.
    std::ifstream in(path, std::ios::binary);
    std::string s(16u << 20, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

bool file_exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> kept_runs(const std::string& dir)
{
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("test-", 0) == 0 && e.path().extension() == ".dat")
            kept.push_back(e.path().filename().string());
    std::sort(kept.begin(), kept.end());
    return kept;
}

bool wait_for_file(terminal& t, const std::string& path, int timeout_ms)
{
    return t.wait_until([&] { return file_exists(path); }, timeout_ms);
}
