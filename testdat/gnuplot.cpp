// gnuplot in a directory of its own, which no way out leaves behind.
#include "plot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../shared/message.h"
#include "../shared/write_all.h"
#include "text.h"

extern char** environ;

namespace {

// gnuplot starts in a directory that only we can change, made beside the
// picture so that the picture is renamed into place within one file
// system, and it is handed only these names in it: nothing it opens goes
// through a directory that others can write in (a shared TMPDIR, a shared
// output directory), where a file could be swapped before gnuplot reads or
// writes it. The names are ours, so none is one that gnuplot would run.
enum { TEMP_DATA, TEMP_SCRIPT, TEMP_PICTURE, TEMP_FILES };
constexpr const char* TEMP_NAMES[TEMP_FILES] = {GNUPLOT_DATA, "script", GNUPLOT_PICTURE};

// What the signal handler needs, and so global: the directory's path (kept
// by its gnuplot_dir, complete before it is set here, for as long as the
// directory exists) and descriptor, and gnuplot's process while it runs.
// Each is set with the ending signals held, so that the handler never sees
// a file or a gnuplot half registered.
const char* volatile temp_dir_live = nullptr;
volatile sig_atomic_t temp_dir_fd = -1;
volatile sig_atomic_t drawing = 0;

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : ENDING_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

// The ending signals held back for a scope. sigprocmask fails only for a
// wrong `how`.
struct signals_held {
    sigset_t before;
    signals_held()
    {
        const sigset_t set = ending_signals();
        sigprocmask(SIG_BLOCK, &set, &before);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &before, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// Whether the directory's name still leads to it: another program may have
// moved it away, and what is at the name then is not ours to remove. Safe
// in the signal handler.
bool temp_dir_named()
{
    if (temp_dir_fd < 0)
        return true;  // made, but not opened: nothing else to go by
    struct stat own {}, named {};
    return fstat(temp_dir_fd, &own) == 0 && lstat(temp_dir_live, &named) == 0 && own.st_dev == named.st_dev &&
           own.st_ino == named.st_ino;
}

// gnuplot goes first, so that it cannot create its picture again after the
// unlink; then the signal ends the program as it would have. A file not
// (or no longer) there fails to unlink, which is all right.
extern "C" void on_ending_signal(int sig)
{
    const pid_t child = drawing;
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (const char* dir = temp_dir_live) {
        for (const char* name : TEMP_NAMES)
            unlinkat(temp_dir_fd, name, 0);
        if (temp_dir_named())
            rmdir(dir);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// The handler for each ending signal, but one ignored when we started
// (nohup, a background job), which stays so; and SIGCHLD as by default, for
// gnuplot to be waited for.
bool catch_ending_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sa.sa_mask = ending_signals();
    for (const int sig : ENDING_SIGNALS) {
        struct sigaction before {};
        if (sigaction(sig, nullptr, &before) != 0 ||
            (before.sa_handler != SIG_IGN && sigaction(sig, &sa, nullptr) != 0))
            return false;
    }
    return signal(SIGCHLD, SIG_DFL) != SIG_ERR;
}

// The line of gnuplot's messages that says what went wrong: the last one
// with text, without the name of the script, which is gone by then.
std::string summary(const std::string& said)
{
    std::string line;
    for (std::size_t at = 0, nl = 0; at < said.size(); at = nl + 1) {
        nl = std::min(said.find('\n', at), said.size());
        if (said.find_first_not_of(" \t\r^", at) < nl)
            line = said.substr(at, nl - at);
    }
    const std::size_t at = line.find("\" line ");
    if (!line.empty() && line[0] == '"' && at != std::string::npos && line.find(": ", at) != std::string::npos)
        line.erase(0, line.find(": ", at) + 2);
    line = shown(line);
    return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

// Runs gnuplot without a shell in the directory `dir` on the script there,
// the last line of what it says (summary) in *said; gnuplot is registered
// for the signal handler from its first moment until it has been waited
// for. False after saying why it did not draw `output` (shown).
bool run_gnuplot(int dir, const char* output, std::string* said)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot draw %s: cannot make a pipe for gnuplot's messages", output);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Each step is taken only if all before it went well.
    int error = 0;
    const auto ok = [&](int e) { return (error = e) == 0; };
    const bool ready = ok(posix_spawn_file_actions_init(&actions)) &&
                       ok(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) &&
                       ok(posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO)) &&
                       ok(posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO)) &&
                       ok(posix_spawn_file_actions_addfchdir_np(&actions, dir)) &&
                       ok(posix_spawnattr_init(&attributes));
    pid_t pid = -1;
    if (ready) {
        const signals_held held;
        const sigset_t defaults = ending_signals();
        // Without the user's ~/.gnuplot: the same picture for everyone.
        char* argv[] = {const_cast<char*>("gnuplot"), const_cast<char*>("--default-settings"),
                        const_cast<char*>(TEMP_NAMES[TEMP_SCRIPT]), nullptr};  // not written to
        if (ok(posix_spawnattr_setsigmask(&attributes, &held.before)) &&
            ok(posix_spawnattr_setsigdefault(&attributes, &defaults)) &&
            ok(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) &&
            ok(posix_spawnp(&pid, "gnuplot", &actions, &attributes, argv, environ)))
            drawing = pid;
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (error != 0) {
        close(pipe_fds[0]);
        say_failure(TESTDAT_PROGRAM, "cannot draw %s: cannot run gnuplot: %s%s", output, std::strerror(error),
                    error == ENOENT ? "; install it (Debian: apt-get install gnuplot-nox)" : "");
        return false;
    }
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(buf, static_cast<std::size_t>(n));
        if (all.size() > 64 * 1024)
            all.erase(0, all.size() - 16 * 1024);
    }
    close(pipe_fds[0]);
    *said = summary(all);
    // Waited for without reaping first: until it is reaped, its number
    // cannot go to another process that the handler would kill.
    siginfo_t info {};
    int waited = 0;
    while ((waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    int status = 0;
    if (waited == 0) {
        const signals_held held;
        waited = waitpid(pid, &status, 0) == pid ? 0 : -1;
        drawing = 0;
    }
    if (waited != 0)
        say_failure(TESTDAT_PROGRAM, errno, "cannot draw %s: cannot wait for gnuplot", output);
    else if (WIFSIGNALED(status))
        say_failure(TESTDAT_PROGRAM, "cannot draw %s: gnuplot was ended by signal %d (%s)", output, WTERMSIG(status),
                    strsignal(WTERMSIG(status)));
    else if (WEXITSTATUS(status) == 0)
        return true;
    else if (said->empty())
        say_failure(TESTDAT_PROGRAM, "cannot draw %s: gnuplot ended with status %d and said nothing", output,
                    WEXITSTATUS(status));
    else
        say_failure(TESTDAT_PROGRAM, "cannot draw %s: gnuplot says: %s", output, said->c_str());
    return false;
}

// Makes the directory in `where`, its name in *path, and opens it. What is
// opened is the directory made only if no one else could have put another
// in its place meanwhile: one of ours that others cannot write in (its mode
// set again, as a default ACL of `where` may have let others in). False
// with errno set, EPERM when it is not such a one.
bool make_temp_dir(std::string* path, const std::string& where)
{
    const signals_held held;
    *path = where + "/.testdat-plot.XXXXXX";
    if (mkdtemp(path->data()) == nullptr)
        return false;
    temp_dir_live = path->c_str();
    const int fd = open(temp_dir_live, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    temp_dir_fd = fd;
    (void)fchmod(fd, 0700);  // what comes of it is checked below
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

}  // namespace

gnuplot_dir::~gnuplot_dir()
{
    const signals_held held;
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
    if (temp_dir_live == nullptr)
        return;
    for (const char* name : TEMP_NAMES)
        if (temp_dir_fd >= 0 && unlinkat(temp_dir_fd, name, 0) != 0 && errno != ENOENT)
            say_failure(TESTDAT_PROGRAM, errno, "cannot remove the temporary file %s/%s", shown(path).c_str(), name);
    if (!temp_dir_named())
        say_failure(TESTDAT_PROGRAM, "the temporary directory %s was moved away by another program: it is left, "
                    "emptied, where it went", shown(path).c_str());
    else if (rmdir(temp_dir_live) != 0)
        say_failure(TESTDAT_PROGRAM, errno, "cannot remove the temporary directory %s", shown(path).c_str());
    if (temp_dir_fd >= 0)
        close(temp_dir_fd);
    temp_dir_fd = -1;
    temp_dir_live = nullptr;
}

bool gnuplot_dir::draw(const char* output, const std::string& script, const std::string& data)
{
    if (!catch_ending_signals()) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot set up the removal of temporary files");
        return false;
    }
    // The picture is made beside its final name and renamed into place only
    // when gnuplot succeeded: no half-written picture under that name.
    const std::string name = shown(output);
    const std::string where = directory_of(output);
    if (!make_temp_dir(&path, where)) {
        if (errno == EPERM)
            say_failure(TESTDAT_PROGRAM, "cannot make a directory of its own in %s for the picture: others could "
                        "change it (a file system without permissions?); draw into another directory",
                        shown(where).c_str());
        else
            say_failure(TESTDAT_PROGRAM, errno, "cannot make a directory in %s for the picture", shown(where).c_str());
        return false;
    }
    for (const int which : {TEMP_DATA, TEMP_SCRIPT, TEMP_PICTURE}) {
        const signals_held held;
        fds[which] = openat(temp_dir_fd, TEMP_NAMES[which], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        if (fds[which] < 0) {
            say_failure(TESTDAT_PROGRAM, errno, "cannot make a temporary file in %s", shown(path).c_str());
            return false;
        }
    }
    if (!write_all(fds[TEMP_DATA], data.data(), data.size()) ||
        !write_all(fds[TEMP_SCRIPT], script.data(), script.size())) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot write a temporary file in %s", shown(path).c_str());
        return false;
    }
    std::string said;
    if (!run_gnuplot(temp_dir_fd, name.c_str(), &said))
        return false;
    struct stat drawn {};
    if (fstat(fds[TEMP_PICTURE], &drawn) != 0 || drawn.st_size == 0) {
        say_failure(TESTDAT_PROGRAM, "cannot draw %s: gnuplot wrote nothing%s%s", name.c_str(),
                    said.empty() ? "" : " and says: ", said.c_str());
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fds[TEMP_PICTURE], 0666 & ~mask) != 0) {  // as a picture made directly would be
        say_failure(TESTDAT_PROGRAM, errno, "cannot set the permissions of %s/%s", shown(path).c_str(),
                    GNUPLOT_PICTURE);
        return false;
    }
    // Only the file made here takes the name: never a link or another file
    // in its place.
    struct stat named {};
    if (fstatat(temp_dir_fd, GNUPLOT_PICTURE, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != drawn.st_dev ||
        named.st_ino != drawn.st_ino) {
        say_failure(TESTDAT_PROGRAM, "cannot write %s: the picture gnuplot drew in %s is no longer there",
                    name.c_str(), shown(path).c_str());
        return false;
    }
    if (renameat(temp_dir_fd, GNUPLOT_PICTURE, AT_FDCWD, output) != 0) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot write %s", name.c_str());
        return false;
    }
    return true;
}
