// Opening a run's files, on a real file system, with a scripted other
// party acting at each step of the protocol (open_step_hook): a second
// logger started there, and a swapper that exchanges two links there.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "../../board/linux_internal.h"
#include "../../board/platform.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Every name in `dir` with what it holds, or where it links to.
std::map<std::string, std::string> listing(const std::string& dir)
{
    std::map<std::string, std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        names[name] = e.is_symlink() ? "-> " + std::filesystem::read_symlink(e.path()).string() : slurp(e.path());
    }
    return names;
}

class LogOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/logfile.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        rig = dir + "/rig";
        ASSERT_EQ(mkdir(rig.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        open_step_hook = nullptr;
        act = nullptr;
        std::filesystem::remove_all(dir);
    }

    log_request request(int keep_runs = -1) const
    {
        log_request r;
        r.program = "logfile_test";
        r.dir = rig.c_str();
        r.index = "test.dat.times";
        r.index_header = "# octalog times: header\n";
        r.keep_runs = keep_runs;
        return r;
    }

    static void on_step(open_step at)
    {
        if (act)
            act(at);
    }

    std::string dir, rig;
    static std::function<void(open_step)> act;
};
std::function<void(open_step)> LogOpen::act;

// A second logger, started at each step of keep-then-create, finds the lock
// held, by this process, and leaves every file as it finds it.
TEST_F(LogOpen, ASecondLoggerAtEveryStepTouchesNothing)
{
    const open_step steps[] = {open_step::locked, open_step::index_kept, open_step::log_kept,
                               open_step::log_made, open_step::index_made};
    for (const open_step step : steps) {
        std::filesystem::remove_all(rig);
        ASSERT_EQ(mkdir(rig.c_str(), 0755), 0);
        put(rig + "/test.dat", "     1   0.50 \r\n");
        put(rig + "/test.dat.times", "# octalog times: the last run's\n");
        bool tried = false;
        act = [&](open_step at) {
            if (at != step)
                return;
            tried = true;
            const auto before = listing(rig);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                log_stream other;
                const bool opened = log_open(&other, request());
                const int error = errno;
                std::_Exit(!opened && error == EWOULDBLOCK && other.holder_pid == getppid() ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << static_cast<int>(step) << ": the second logger was not refused, by this one";
            EXPECT_EQ(listing(rig), before) << static_cast<int>(step) << ": the second logger touched a file";
        };
        open_step_hook = on_step;
        log_stream s;
        ASSERT_TRUE(log_open(&s, request())) << std::strerror(errno);
        open_step_hook = nullptr;
        EXPECT_TRUE(tried) << static_cast<int>(step) << ": the step was never reached";
        EXPECT_TRUE(log_close(&s));
        EXPECT_EQ(slurp(rig + "/" + s.kept), "     1   0.50 \r\n");
        EXPECT_EQ(slurp(rig + "/" + s.kept + ".times"), "# octalog times: the last run's\n");
        EXPECT_EQ(slurp(rig + "/test.dat"), "");
        EXPECT_EQ(slurp(rig + "/test.dat.times"), "# octalog times: header\n");
    }
}

// Another user exchanges test.dat, the link the run's user made, with a
// link of their own to the user's thesis (renameat2 RENAME_EXCHANGE), at
// each step of following it: what the run opens is what it judged, and the
// thesis is never written.
TEST_F(LogOpen, ALinkSwappedAtEveryStepIsNeverFollowedUnjudged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make another user's link";
    const std::string own_target = dir + "/run42.dat", thesis = dir + "/thesis";
    const struct {
        open_step at;
        bool refused;  // the swapped-in link is the one judged
    } cases[] = {
        {open_step::locked, true},        // before test.dat is looked at
        {open_step::link_met, false},     // A's link opened, not yet read
        {open_step::link_judged, false},  // A's link read and judged, not yet followed
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(rig);
        std::filesystem::remove(own_target);
        ASSERT_EQ(mkdir(rig.c_str(), 01777), 0);
        ASSERT_EQ(chmod(rig.c_str(), 01777), 0);
        put(thesis, "the thesis\n");
        // Root's own link, and the other user's planted beside it.
        ASSERT_EQ(symlink(own_target.c_str(), (rig + "/test.dat").c_str()), 0);
        ASSERT_EQ(symlink(thesis.c_str(), (rig + "/other").c_str()), 0);
        ASSERT_EQ(lchown((rig + "/other").c_str(), 65534, 65534), 0);
        int swaps = 0;
        act = [&](open_step at) {
            if (at != c.at || swaps > 0)
                return;
            ++swaps;
            ASSERT_EQ(renameat2(AT_FDCWD, (rig + "/test.dat").c_str(), AT_FDCWD, (rig + "/other").c_str(),
                                RENAME_EXCHANGE),
                      0)
                << std::strerror(errno);
        };
        open_step_hook = on_step;
        log_stream s;
        const bool opened = log_open(&s, request());
        const int error = errno;
        open_step_hook = nullptr;
        EXPECT_EQ(swaps, 1) << static_cast<int>(c.at);
        if (c.refused) {
            EXPECT_FALSE(opened) << static_cast<int>(c.at);
            EXPECT_EQ(error, EPERM);
            EXPECT_EQ(s.refused, open_refusal::link_as_root);
        } else {
            ASSERT_TRUE(opened) << static_cast<int>(c.at) << ": " << std::strerror(error);
            ASSERT_TRUE(log_append(&s, "     1   0.50 \r\n", 16, "1 entry\n", 8));
            EXPECT_TRUE(log_close(&s));
            EXPECT_EQ(slurp(own_target), "     1   0.50 \r\n") << static_cast<int>(c.at);
        }
        EXPECT_EQ(slurp(thesis), "the thesis\n") << static_cast<int>(c.at) << ": the thesis was written";
    }
}

// The names of kept runs, and only they, are removed by --keep-runs: the
// oldest first, by their time and then their number.
TEST_F(LogOpen, KeepRunsRemovesOnlyTheOldestKeptRuns)
{
    const char* names[] = {"test-20250101T000000Z.dat",   "test-20250101T000000Z.dat.times",
                           "test-20250101T000000Z-2.dat", "test-20250101T000000Z-10.dat",
                           "test-20260101T000000Z.dat",   "test-2026010T000000Z.dat",
                           "test-20250101T000000Z-01.dat", "test-20250101T000000Z.dat.bak",
                           "notes.txt"};
    for (const char* n : names)
        put(rig + "/" + n, "x");
    put(rig + "/test.dat", "     1   0.50 \r\n");
    testing::internal::CaptureStderr();
    log_stream s;
    ASSERT_TRUE(log_open(&s, request(2))) << std::strerror(errno);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log_close(&s));
    EXPECT_EQ(s.runs_removed, 3) << err;
    // Left: the newest two kept runs (the new one, and 2026's), and every
    // name that is no kept run's exactly.
    for (const char* gone : {"test-20250101T000000Z.dat", "test-20250101T000000Z.dat.times",
                             "test-20250101T000000Z-2.dat", "test-20250101T000000Z-10.dat"})
        EXPECT_FALSE(std::filesystem::exists(rig + "/" + gone)) << gone;
    for (const char* kept : {"test-20260101T000000Z.dat", "test-2026010T000000Z.dat",
                             "test-20250101T000000Z-01.dat", "test-20250101T000000Z.dat.bak", "notes.txt"})
        EXPECT_TRUE(std::filesystem::exists(rig + "/" + kept)) << kept;
    EXPECT_TRUE(std::filesystem::exists(rig + "/" + s.kept));
    EXPECT_EQ(err.find("logfile_test: removed the oldest kept run, " + rig + "/test-20250101T000000Z.dat (--keep-runs 2)\n"),
              0u)
        << err;
    EXPECT_NE(err.find("test-20250101T000000Z-2.dat"), std::string::npos);
    EXPECT_LT(err.find("-2.dat"), err.find("-10.dat")) << "the oldest first: " << err;
}

// The run a start keeps is never the one its --keep-runs removes: not for
// a name of the same second kept before it, nor for one that sorts after
// it (a clock set back, a name copied from elsewhere).
TEST_F(LogOpen, KeepRunsNeverRemovesTheRunJustKept)
{
    const struct {
        const char* what;
        std::vector<const char*> there;  // kept runs there before the start
        int keep_runs;
        std::vector<const char*> left;   // of those, what must be left
    } cases[] = {
        {"a later kept run of the same second", {"test-20270103T120000Z-2.dat", "test-20270103T120000Z-3.dat"}, 2,
         {"test-20270103T120000Z-3.dat"}},
        {"a kept name from the future", {"test-20990101T000000Z.dat"}, 1, {}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(rig);
        ASSERT_EQ(mkdir(rig.c_str(), 0755), 0);
        for (const char* n : c.there)
            put(rig + "/" + n, "x");
        put(rig + "/test.dat", "     1   0.50 \r\n");
        // Its last change in that same second, where the case has one.
        const timespec t[2] = {{1798977600, 500000000}, {1798977600, 500000000}};  // 2027-01-03T12:00:00.5Z
        ASSERT_EQ(utimensat(AT_FDCWD, (rig + "/test.dat").c_str(), t, 0), 0);
        testing::internal::CaptureStderr();
        log_stream s;
        ASSERT_TRUE(log_open(&s, request(c.keep_runs))) << std::strerror(errno);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log_close(&s));
        EXPECT_EQ(slurp(rig + "/" + s.kept), "     1   0.50 \r\n") << c.what << ": " << err;
        for (const char* n : c.left)
            EXPECT_TRUE(std::filesystem::exists(rig + "/" + n)) << c.what << ": " << n;
        if (std::string(c.what).find("same second") != std::string::npos) {
            EXPECT_STREQ(s.kept, "test-20270103T120000Z-4.dat") << "after the runs kept before it";
        }
    }
}

// Two ways into one file: a logger that reaches a running log through a
// link from another directory is told it is in use; an index that is the
// log itself is refused.
TEST_F(LogOpen, OneFileIsNeverTwoLogsNorItsOwnIndex)
{
    const std::string other = dir + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(symlink((rig + "/test.dat").c_str(), (other + "/test.dat").c_str()), 0);
    log_stream first;
    ASSERT_TRUE(log_open(&first, request())) << std::strerror(errno);
    ASSERT_TRUE(log_append(&first, "     1   0.50 \r\n", 16, "1 entry\n", 8));
    log_request through = request();
    through.dir = other.c_str();
    log_stream second;
    EXPECT_FALSE(log_open(&second, through));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(second.holder_pid, getpid());
    EXPECT_TRUE(log_close(&first));
    EXPECT_EQ(slurp(rig + "/test.dat"), "     1   0.50 \r\n");

    std::filesystem::remove_all(other);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(symlink("test.dat", (other + "/test.dat.times").c_str()), 0);
    through.dir = other.c_str();
    EXPECT_FALSE(log_open(&second, through));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(second.refused, open_refusal::index_is_log);
    EXPECT_FALSE(std::filesystem::exists(other + "/test.dat")) << "a refused start made test.dat";
}

// A keep that a power cut stopped between the index and the log: the next
// start keeps the log beside the index already kept, under one name.
TEST_F(LogOpen, AKeepCutShortIsCarriedOnByTheNextStart)
{
    put(rig + "/test.dat", "     1   0.50 \r\n");
    struct stat st {};
    ASSERT_EQ(stat((rig + "/test.dat").c_str(), &st), 0);
    char name[64];
    tm utc{};
    gmtime_r(&st.st_mtime, &utc);
    std::strftime(name, sizeof name, "test-%Y%m%dT%H%M%SZ.dat", &utc);
    put(rig + "/" + name + ".times", "# octalog times: the last run's\n");
    log_stream s;
    ASSERT_TRUE(log_open(&s, request())) << std::strerror(errno);
    EXPECT_TRUE(log_close(&s));
    EXPECT_STREQ(s.kept, name);
    EXPECT_EQ(slurp(rig + "/" + name), "     1   0.50 \r\n");
    EXPECT_EQ(slurp(rig + "/" + name + ".times"), "# octalog times: the last run's\n");
}

// An index emptied under the run, or emptied with its log, starts anew
// with its whole header, a run's description of some forty fields too; a
// header longer than log_open keeps is refused before a file is touched.
TEST_F(LogOpen, AnIndexStartedAnewKeepsItsWholeHeader)
{
    std::string header = "# octalog times: header\n";
    while (header.size() < 9000)
        header += "# note: " + std::string(150, 'n') + "\n";
    log_request r = request();
    r.index_header = header.c_str();
    const std::string record = "     1   0.50 \r\n";
    log_stream s;
    ASSERT_TRUE(log_open(&s, r)) << std::strerror(errno);
    ASSERT_TRUE(log_append(&s, record.data(), record.size(), "1 entry\n", 8));
    ASSERT_EQ(truncate((rig + "/test.dat.times").c_str(), 0), 0);  // the index alone
    ASSERT_TRUE(log_append(&s, record.data(), record.size(), "2 entry\n", 8));
    EXPECT_EQ(slurp(rig + "/test.dat.times"), header + "1 entry\n2 entry\n");
    ASSERT_EQ(truncate((rig + "/test.dat").c_str(), 0), 0);  // the log: the index starts anew with it
    ASSERT_TRUE(log_append(&s, record.data(), record.size(), "3 entry\n", 8));
    EXPECT_EQ(slurp(rig + "/test.dat.times"), header + "3 entry\n");
    EXPECT_TRUE(log_close(&s));

    std::filesystem::remove_all(rig);
    ASSERT_EQ(mkdir(rig.c_str(), 0755), 0);
    put(rig + "/test.dat", record);
    const std::string too_long(LOG_INDEX_HEADER_MAX + 1, '#');
    r.index_header = too_long.c_str();
    log_stream refused;
    EXPECT_FALSE(log_open(&refused, r));
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(listing(rig), (std::map<std::string, std::string>{{"test.dat", record}}));
}

// A small file from outside, read as the log is opened, by the same link
// rule, and whole: one version of it, or none.
class TextRead : public LogOpen {
protected:
    bool read(const std::string& name, std::string* text, text_file* t, std::size_t size = 64) const
    {
        char out[64];
        std::size_t n = 0;
        const bool ok = read_text_file(rig.c_str(), name.c_str(), out, std::min(size, sizeof out), &n, t);
        text->assign(out, n);
        return ok;
    }
};

TEST_F(TextRead, OnlyARegularFileWholeThatNobodyElseCanHaveSetThere)
{
    const std::string text = "rig = oven 2\n";
    const struct {
        const char* what;
        bool needs_root;  // to play another user
        std::function<void(const std::string& rig, const std::string& dir)> scene;
        const char* name;
        int error;  // 0: read
        open_refusal refused = open_refusal::none;
        bool via_link = false;
    } cases[] = {
        {"a file", false, [&](auto& r, auto&) { put(r + "/rig.conf", text); }, "rig.conf", 0},
        {"none", false, [](auto&, auto&) {}, "rig.conf", ENOENT},
        {"a link of one's own to nothing", false,
         [](auto& r, auto& d) { ASSERT_EQ(symlink((d + "/gone.conf").c_str(), (r + "/rig.conf").c_str()), 0); },
         "rig.conf", ENOENT, open_refusal::none, true},
        {"a link of one's own to one's own file", false,
         [&](auto& r, auto& d) {
             put(d + "/oven.conf", text);
             ASSERT_EQ(symlink((d + "/oven.conf").c_str(), (r + "/rig.conf").c_str()), 0);
         },
         "rig.conf", 0},
        {"an absolute name, whatever the directory", false, [&](auto&, auto& d) { put(d + "/oven.conf", text); },
         "", 0},
        {"a named pipe, never waited on", false,
         [](auto& r, auto&) { ASSERT_EQ(mkfifo((r + "/rig.conf").c_str(), 0644), 0); }, "rig.conf", EPERM,
         open_refusal::not_regular},
        {"a link to a device", false,
         [](auto& r, auto&) { ASSERT_EQ(symlink("/dev/zero", (r + "/rig.conf").c_str()), 0); }, "rig.conf", EPERM,
         open_refusal::not_regular},
        {"a directory", false, [](auto& r, auto&) { ASSERT_EQ(mkdir((r + "/rig.conf").c_str(), 0755), 0); },
         "rig.conf", EPERM, open_refusal::not_regular},
        {"a hard link: another name, anybody's file", false,
         [&](auto& r, auto& d) {
             put(d + "/secret", text);
             ASSERT_EQ(link((d + "/secret").c_str(), (r + "/rig.conf").c_str()), 0);
         },
         "rig.conf", EPERM, open_refusal::more_names},
        {"huge (a sparse file of a gigabyte)", false,
         [](auto& r, auto&) { ASSERT_EQ(truncate((put(r + "/rig.conf", ""), r + "/rig.conf").c_str(), 1 << 30), 0); },
         "rig.conf", EFBIG},
        {"root, another user's file", true,
         [&](auto& r, auto&) {
             put(r + "/rig.conf", text);
             ASSERT_EQ(chown((r + "/rig.conf").c_str(), 65534, 65534), 0);
         },
         "rig.conf", EPERM, open_refusal::file_as_root},
        {"root, another user's link to root's own file", true,
         [&](auto& r, auto& d) {
             put(d + "/oven.conf", text);
             ASSERT_EQ(symlink((d + "/oven.conf").c_str(), (r + "/rig.conf").c_str()), 0);
             ASSERT_EQ(lchown((r + "/rig.conf").c_str(), 65534, 65534), 0);
         },
         "rig.conf", EPERM, open_refusal::link_as_root},
    };
    for (const auto& c : cases) {
        if (c.needs_root && geteuid() != 0)
            continue;
        std::filesystem::remove_all(rig);
        std::filesystem::remove(dir + "/oven.conf");
        std::filesystem::remove(dir + "/secret");
        ASSERT_EQ(mkdir(rig.c_str(), 0755), 0);
        c.scene(rig, dir);
        const std::string name = c.name[0] != '\0' ? c.name : dir + "/oven.conf";
        std::string got;
        text_file t;
        const bool ok = read(name, &got, &t);
        const int error = errno;
        EXPECT_EQ(ok, c.error == 0) << c.what;
        if (ok) {
            EXPECT_EQ(got, text) << c.what;
        } else {
            EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
            EXPECT_EQ(t.refused, c.refused) << c.what;
            if (error == ENOENT) {
                EXPECT_EQ(t.via_link, c.via_link) << c.what;
            }
        }
        if (c.error == EFBIG) {
            EXPECT_EQ(t.size, 1 << 30) << c.what;
        }
        if (c.refused == open_refusal::file_as_root || c.refused == open_refusal::link_as_root) {
            EXPECT_STREQ(t.other_user, "nobody") << c.what;
        }
    }
}

// Exactly as much as there is room for is read; a byte more, and it is
// too big, also where it grows past the room as it is read.
TEST_F(TextRead, AsMuchAsThereIsRoomForAndNotAByteMore)
{
    put(rig + "/rig.conf", std::string(16, 'x'));
    std::string got;
    text_file t;
    EXPECT_TRUE(read("rig.conf", &got, &t, 16));
    EXPECT_EQ(got, std::string(16, 'x'));
    EXPECT_FALSE(read("rig.conf", &got, &t, 15));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(t.size, 16);
    put(rig + "/rig.conf", std::string(10, 'x'));
    act = [&](open_step at) {
        if (at == open_step::text_read)
            std::ofstream(rig + "/rig.conf", std::ios::app) << std::string(10, 'y');
    };
    open_step_hook = on_step;
    EXPECT_FALSE(read("rig.conf", &got, &t, 16));
    EXPECT_EQ(errno, EFBIG) << "grown past the room as it was read";
}

// A file written as it is read is read again, until one version of it is
// read whole; one that never stops changing is not taken at all.
TEST_F(TextRead, AFileChangedWhileItIsReadIsReadAgainWhole)
{
    const struct {
        const char* what;
        int changes;  // how many reads find it changed
        bool ok;
    } cases[] = {
        {"changed once", 1, true},
        {"changed three times", 3, true},
        {"changed at every read", 1000, false},
    };
    for (const auto& c : cases) {
        put(rig + "/rig.conf", "rig = a\n");
        int changed = 0;
        act = [&](open_step at) {
            if (at != open_step::text_read || changed == c.changes)
                return;
            ++changed;
            // Rewritten in place, as an editor that saves in place does; a
            // different length each time.
            put(rig + "/rig.conf", "rig = " + std::string(static_cast<std::size_t>(changed), 'b') + "\n");
        };
        open_step_hook = on_step;
        std::string got;
        text_file t;
        const bool ok = read("rig.conf", &got, &t);
        open_step_hook = nullptr;
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(got, "rig = " + std::string(static_cast<std::size_t>(c.changes), 'b') + "\n") << c.what;
        } else {
            EXPECT_EQ(errno, EAGAIN) << c.what;
            EXPECT_TRUE(t.changed) << c.what;
        }
    }
}

TEST(KeptRunName, OnlyTheExactForm)
{
    const struct {
        const char* name;
        bool kept;
        std::int64_t when;
        int nth;
    } cases[] = {
        {"test-20260102T030405Z.dat", true, 20260102030405, 1},
        {"test-20260102T030405Z-2.dat", true, 20260102030405, 2},
        {"test-20260102T030405Z-9999.dat", true, 20260102030405, 9999},
        {"test-20260102T030405Z-1.dat", false, 0, 0},
        {"test-20260102T030405Z-02.dat", false, 0, 0},
        {"test-20260102T030405Z-10000.dat", false, 0, 0},
        {"test-20260102T030405Z.dat.times", false, 0, 0},
        {"test-20260102T030405.dat", false, 0, 0},
        {"test-2026010aT030405Z.dat", false, 0, 0},
        {"test.dat", false, 0, 0},
        {"Test-20260102T030405Z.dat", false, 0, 0},
    };
    for (const auto& c : cases) {
        std::int64_t when = 0;
        int nth = 0;
        EXPECT_EQ(kept_run_name(c.name, &when, &nth), c.kept) << c.name;
        if (c.kept) {
            EXPECT_EQ(when, c.when) << c.name;
            EXPECT_EQ(nth, c.nth) << c.name;
        }
    }
}

}  // namespace
