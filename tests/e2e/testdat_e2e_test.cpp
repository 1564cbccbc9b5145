// testdat as a user runs it: the real binary, its output, its status, and
// the files it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../programs/record.h"
#include "temp_dir_test.h"
#include "terminal.h"

namespace {

// Fixture for the tests below. A test puts files into the temporary directory, runs the real
// binary there through the shell, and compares its exit status, out and err. Both strings describe
// the latest testdat() call alone, so check them before the next run.
class TestdatE2E : public TempDirTest {
protected:

    // Runs testdat with `args` in the directory, after `pipe` (a command
    // whose output is testdat's input) if there is one; the exit status.
    int testdat(const std::string& args, const std::string& pipe = "")
    {
        // In the shell a pipe binds tighter than &&, so with a pipe both commands run after the
        // cd, in the test's directory. The arguments are left unquoted on purpose: the shell
        // splits them, and a redirection such as "csv - < test.dat" can be part of them.
        const std::string cmd = "cd '" + dir + "' && " + (pipe.empty() ? "" : pipe + " | ") + "'" +
                                program("testdat") + "' " + args + " > out.txt 2> err.txt";
        // std::system gives a wait status, not an exit code, hence the macros below. For a
        // pipeline it is the status of the last command, which here is testdat.
        const int st = std::system(cmd.c_str());
        // read_file stops at 16 MiB, so out can be shorter than the file. A test with a larger
        // output has to read it with whole().
        out = read_file(path("out.txt"));
        err = read_file(path("err.txt"));
        // The result is -1 if the shell itself did not exit normally. A testdat that a signal
        // killed normally shows up as the shell's own exit status, 128 plus the signal number, so
        // it still differs from the expected 0, 1 or 2.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // A file of any size.
    std::string whole(const std::string& name) const
    {
        // Binary mode and stream buffer iterators keep each byte, blanks and CR LF included,
        // without the 16 MiB limit of read_file. A file that cannot be opened reads as an empty
        // string.
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The files of the directory but testdat's own output files.
    std::size_t files() const
    {
        // Each comparison adds 0 or 1. The two files that testdat() itself creates are left out,
        // so a test can tell whether the program made a file of its own.
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            n += e.path().filename() != "out.txt" && e.path().filename() != "err.txt";
        return n;
    }

    // Standard output and standard error of the latest run, each replaced as a whole by testdat().
    // Tests that build their own command line refresh err by hand and leave out as it was.
    std::string out, err;
};

// quadlog's records: a counter 14 wide, four readings of eighths.
const std::string LOG = "             1   0.00  438.75    1.00   -1.50 \r\n"
                        "             29999.99   -1.50    0.12    2.25 \r\n"
                        "             3-9999.99    2.25 -123.38    0.00 \r\n";
// What LOG becomes: the padding goes and the numbers keep their two decimals. In the log's second
// line the counter touches the first reading, "29999.99", so the two must be split by the
// counter's width: record 2, then 9999.99.
const std::string CSV = "record,ch0,ch1,ch2,ch3\r\n"
                        "1,0.00,438.75,1.00,-1.50\r\n"
                        "2,9999.99,-1.50,0.12,2.25\r\n"
                        "3,-9999.99,2.25,-123.38,0.00\r\n";

// Covers the plain conversion from a named file and from standard input, then the three ways to
// treat the markers. The markers are ordinary numbers in the log, 9999.99 for no reading and
// -9999.99 for negative full scale, and without an option they are copied as they stand.
TEST_F(TestdatE2E, CsvOfAWholeLog)
{
    write("test.dat", LOG);
    EXPECT_EQ(testdat("csv test.dat"), 0) << err;
    EXPECT_EQ(out, CSV);
    EXPECT_EQ(err, "");
    // Read once: a pipe works as well as a file.
    EXPECT_EQ(testdat("csv - < test.dat"), 0) << err;
    // The same bytes are expected from standard input as from the named file, so the two ways of
    // reading may not drift apart.
    EXPECT_EQ(out, CSV);
    // The markers emptied both, or only 9999.99, which keeps the two apart.
    const struct {
        // The shell sees this text, so a case can name the file or redirect it. The last case also
        // gives the option's value as a separate argument instead of after an equals sign.
        const char* args;
        const char* csv;
    } markers[] = {
        {"csv --markers=empty - < test.dat",
         "record,ch0,ch1,ch2,ch3\r\n1,0.00,438.75,1.00,-1.50\r\n2,,-1.50,0.12,2.25\r\n3,,2.25,-123.38,0.00\r\n"},
        {"csv --markers=empty-no-reading test.dat",
         "record,ch0,ch1,ch2,ch3\r\n1,0.00,438.75,1.00,-1.50\r\n2,,-1.50,0.12,2.25\r\n"
         "3,-9999.99,2.25,-123.38,0.00\r\n"},
        {"csv --markers as-written test.dat", CSV.c_str()},
    };
    for (const auto& m : markers) {
        EXPECT_EQ(testdat(m.args), 0) << m.args << ": " << err;
        // With "empty" both records 2 and 3 lose their ch0 value but keep the comma, so the other
        // columns stay in place. With "empty-no-reading" record 3 still says -9999.99.
        EXPECT_EQ(out, m.csv) << m.args;
    }
}

// Output that cannot be written is a failure, whatever the verb: a user's
// script must not take a CSV that never reached the disk for a good one.
TEST_F(TestdatE2E, AFullOutputFailsEveryVerb)
{
    // The input is a good log, so the exit status of 1 below can come from nothing but the output.
    write("test.dat", LOG);
    const struct {
        const char* args;
        // The exact text expected on standard error, or nullptr where the status alone is checked.
        // That case has no index beside its log, and if-present then writes a note about the times
        // as well.
        const char* says;
    } verbs[] = {
        {"csv test.dat", "testdat: cannot write the CSV: No space left on device\n"},
        {"csv --time=unix,if-present test.dat", nullptr},
        {"summary test.dat", "testdat: cannot write the summary: No space left on device\n"},
        // No logger holds it: what is there, then the end.
        {"follow test.dat", "testdat: cannot write the rows: No space left on device\n"},
        {"follow --json test.dat", "testdat: cannot write the rows: No space left on device\n"},
    };
    for (const auto& v : verbs) {
        // testdat() cannot be used here because it sends standard output to out.txt. /dev/full
        // opens normally and fails each write with ENOSPC, which gives the "No space left on
        // device" in the messages.
        const std::string cmd =
            "cd '" + dir + "' && '" + program("testdat") + "' " + v.args + " > /dev/full 2> err.txt";
        const int st = std::system(cmd.c_str());
        err = read_file(path("err.txt"));
        // The status has to be 1, the code for a run that failed, and not the 2 of a wrong command
        // line.
        EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1) << v.args << ": " << err;
        if (v.says != nullptr) {
            EXPECT_EQ(err, v.says) << v.args;
        }
    }
}

// A fault found after good records must leave standard output empty, so a script cannot pick up
// half a table. The test also fixes the two failure codes: 1 for input that cannot be read or is
// wrong, 2 for a command line that is wrong.
TEST_F(TestdatE2E, BadInputWritesNoCsvAndNamesFileAndLine)
{
    write("test.dat", LOG + "             5   1.00    1.00    1.00    1.00 \r\n");
    EXPECT_EQ(testdat("csv test.dat"), 1);
    EXPECT_EQ(out, "") << "no half-written CSV";
    EXPECT_EQ(err, "testdat: test.dat:4: record 5 after record 3: records missing or out of order\n");
    EXPECT_EQ(testdat("csv - < test.dat"), 1);
    EXPECT_EQ(out, "") << "no half-written CSV from a pipe either";

    EXPECT_EQ(testdat("csv missing.dat"), 1);
    EXPECT_EQ(err, "testdat: cannot read missing.dat: No such file or directory\n");
    // No FILE argument at all is a wrong call, so the status changes from 1 to 2.
    EXPECT_EQ(testdat("csv"), 2);
}

// The same damaged log is read twice: refused by default, with a hint at --partial, and accepted
// with that option.
TEST_F(TestdatE2E, RecordCutShortAtTheEndAndPartial)
{
    // The fourth record stops inside its first reading and has no line end, as when a logger was
    // stopped in the middle of a write.
    write("test.dat", LOG + "             4   1.0");
    EXPECT_EQ(testdat("csv test.dat"), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("test.dat:4: record 4 is cut short at the end of the file"), std::string::npos)
        << err;
    EXPECT_NE(err.find("--partial takes the 3 whole records before it"), std::string::npos) << err;

    // --partial turns the cut record into a success with status 0 and the CSV of the three whole
    // records. Standard error still reports the cut, so an empty err must not be expected here.
    EXPECT_EQ(testdat("csv --partial test.dat"), 0) << err;
    EXPECT_EQ(out, CSV);
    EXPECT_NE(err.find("the 3 whole records before it are written"), std::string::npos) << err;
}

// A long octalog run, its CSV far larger than what testdat holds in
// memory, and its CSV.
void long_run(int records, std::string* log, std::string* csv, std::vector<std::size_t>* starts)
{
    *csv = "record,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7\r\n";
    // Log and expected CSV grow side by side from the same float readings, so the two can be
    // compared byte for byte. The output strings are appended to, not cleared, except csv, which
    // is set to its header first.
    for (int n = 1; n <= records; ++n) {
        std::int16_t words[8];
        // The formula spreads the words over the full 16-bit range, -32768 to 32767, and gives the
        // same data on every run. Record 1 starts with 7919 - 32768 = -24849, then 11490 - 32768 =
        // -21278. The product needs 64 bits: 300000 * 7919 is 2375700000, more than a 32-bit int
        // holds.
        for (int k = 0; k < 8; ++k)
            words[k] = static_cast<std::int16_t>((std::int64_t{n} * 7919 + k * 3571) % 65536 - 32768);
        float readings[8];
        convert(words, readings, 8, OCTALOG.divisor);
        char out[1024];
        // Taken before the record is appended, so starts[n - 1] is the offset of record n's first
        // byte. The erase and substr calls in the test depend on this shift by one.
        starts->push_back(log->size());
        log->append(out, format_record(out, sizeof out, OCTALOG.counter_width, n, readings, 8));
        *csv += std::to_string(n);
        // The CSV text comes from the same float that went into the log record, with two decimals
        // and without the record's padding.
        for (const float r : readings) {
            char text[48];
            *csv += ',' + std::string(text, format_fixed2(text, r));
        }
        *csv += "\r\n";
    }
}

// Runs one large log through each kind of output: a new file, a file appended to, a pipe, and the
// log itself. The size matters because rows have to be written, or set aside, before the end of
// the input is known to be good.
TEST_F(TestdatE2E, ALongRunGivesTheSameCsvAndItsFirstFault)
{
    std::string log;
    std::string csv;
    std::vector<std::size_t> at;  // where each record starts
    long_run(300000, &log, &csv, &at);  // 22 MB
    write("test.dat", log);
    EXPECT_EQ(testdat("csv test.dat"), 0) << err;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both texts, many megabytes each, on
    // a difference. whole() is needed because out holds 16 MiB at most.
    EXPECT_TRUE(whole("out.txt") == csv) << "the CSV differs from the records";
    EXPECT_EQ(err, "");
    // From a pipe: the same.
    EXPECT_EQ(testdat("csv -", "cat test.dat"), 0) << err;
    EXPECT_TRUE(whole("out.txt") == csv) << "the CSV from a pipe differs";

    // A record missing far into the file, and a second run appended at its
    // middle: the first fault, by its line, and no CSV.
    std::string bad = log;
    bad.erase(at[250000], at[250001] - at[250000]);
    write("test.dat", bad);
    EXPECT_EQ(testdat("csv test.dat"), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "testdat: test.dat:250001: record 250002 after record 250000: records missing or out of order\n");
    bad = log.substr(0, at[150000]) + log;
    // The log's size divided by 300000 is the average record length, so one byte disappears about
    // 1000 records before the end. The message must still name the earlier fault.
    bad.erase(bad.size() - 1000 * (log.size() / 300000), 1);  // and a fault further on
    write("test.dat", bad);
    EXPECT_EQ(testdat("csv test.dat"), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "testdat: test.dat:150001: record 1 after record 150000: two runs joined?\n");

    // Into a file the CSV goes straight, and is cut back to where it
    // started: what the file held before is all it holds.
    write("kept.csv", "before\r\n");
    // Uses >> so that the shell opens kept.csv for appending and keeps what it holds. As in
    // testdat(), it returns the exit status and refreshes err, but out is not touched.
    const auto append = [&](const std::string& log_name) {
        const std::string cmd = "cd '" + dir + "' && '" + program("testdat") + "' csv " + log_name +
                                " >> kept.csv 2> err.txt";
        const int st = std::system(cmd.c_str());
        err = read_file(path("err.txt"));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    EXPECT_EQ(append("test.dat"), 1);
    EXPECT_EQ(whole("kept.csv"), "before\r\n");
    EXPECT_EQ(err, "testdat: test.dat:150001: record 1 after record 150000: two runs joined?\n");
    // Into a pipe it waits until the whole input is checked: none of it.
    const std::string piped = "cd '" + dir + "' && '" + program("testdat") + "' csv test.dat 2> err.txt | cat > piped.csv";
    // The status of a pipeline is that of cat, hence 0 although testdat fails. Its failure shows
    // in err.txt and in the empty piped.csv. What went into a pipe cannot be taken back, unlike
    // text in a file.
    EXPECT_EQ(std::system(piped.c_str()), 0);
    EXPECT_EQ(whole("piped.csv"), "");
    EXPECT_EQ(read_file(path("err.txt")), "testdat: test.dat:150001: record 1 after record 150000: two runs joined?\n");
    write("good.dat", log);
    // The good log now appends after the same first line, which shows that the failed run before
    // it left the file usable.
    EXPECT_EQ(append("good.dat"), 0) << err;
    EXPECT_TRUE(whole("kept.csv") == "before\r\n" + csv) << "the CSV appended differs from the records";
    // Written into the log it reads, it would have no end.
    const std::string before = whole("good.dat");
    write("kept.csv", "");
    // Input and output are the same file here. Each row appended would become more input to read,
    // so testdat has to notice this before it writes.
    const std::string cmd = "cd '" + dir + "' && '" + program("testdat") + "' csv good.dat >> good.dat 2> err.txt";
    const int st = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
    EXPECT_EQ(read_file(path("err.txt")), "testdat: standard output is good.dat itself: the CSV would be written "
                                          "into the log it is read from; write it to another file\n");
    // The refusal must come before the first byte is written: the log is compared whole with the
    // copy taken before the run.
    EXPECT_TRUE(whole("good.dat") == before) << "the log changed";
}

// --- The time index ----------------------------------------------------------

// The zone of the programs the test starts, for the time of the test.
class zone_for_children {
public:
    // std::system starts children with this process's environment, so setting TZ here reaches
    // testdat. Keep the object in a named local variable for as long as the runs need it: a
    // temporary would be destroyed, and TZ unset, before the next statement.
    explicit zone_for_children(const char* tz) { setenv("TZ", tz, 1); }
    ~zone_for_children() { unsetenv("TZ"); }
};

constexpr std::int64_t RUN_START_MS = 1798207500000;  // 2026-12-25T14:05:00Z

// The index of `log`'s records, each frame ending `steady_ms[i]` into a run
// that began at `start_ms`, by default 2026-12-25T14:05:00Z (15:05 in CET).
std::string index_of(const std::string& log, const std::vector<std::int64_t>& steady_ms,
                     const logger_config& logger = QUADLOG, std::int64_t start_ms = RUN_START_MS)
{
    // Header and entries are made by the functions of record.h, so a test index has the format
    // those functions define. The buffer is reused for each line, and each call's return value is
    // the length to take from it.
    char out[200];
    std::string index(out, format_index_header(out, sizeof out, logger.program));
    std::size_t at = 0;
    for (std::size_t i = 0; i < steady_ms.size(); ++i) {
        // Walks the log one line per steady time. There may be fewer times than records, which
        // makes an index that ends early, but not more: each time needs a line of its own in the
        // log.
        const std::size_t nl = log.find('\n', at);
        index_entry e;
        e.record = static_cast<std::int32_t>(i + 1);
        e.steady_ms = steady_ms[i];
        // Both clocks advance together within one call. A test that wants the system clock to jump
        // joins parts of two indexes made with different start times.
        e.unix_ms = start_ms + steady_ms[i];
        // The checksum covers the record from its first byte through its LF, so nl + 1 - at bytes.
        // A change in one digit is enough to make index and log disagree.
        e.crc = record_crc(log.data() + at, nl + 1 - at);
        index.append(out, format_index_entry(out, sizeof out, e));
        at = nl + 1;
    }
    return index;
}

const std::vector<std::int64_t> STEADY{250, 500, 2750};

// The time becomes the second column, taken from the index beside the log. Plain --time means iso,
// with the local offset that TZ gives, while unix writes seconds with three decimals.
TEST_F(TestdatE2E, CsvTimeTakesEachRecordsTimeFromTheIndex)
{
    const zone_for_children cet("CET-1");
    write("test.dat", LOG);
    write("test.dat.times", index_of(LOG, STEADY));
    const std::string iso = "record,time,ch0,ch1,ch2,ch3\r\n"
                            "1,2026-12-25T15:05:00.250+01:00,0.00,438.75,1.00,-1.50\r\n"
                            "2,2026-12-25T15:05:00.500+01:00,9999.99,-1.50,0.12,2.25\r\n"
                            "3,2026-12-25T15:05:02.750+01:00,-9999.99,2.25,-123.38,0.00\r\n";
    const struct {
        const char* args;
        std::string csv;
    } cases[] = {
        {"csv --time test.dat", iso},
        {"csv --time=iso test.dat", iso},
        {"csv --time=if-present test.dat", iso},
        {"csv --time=unix,if-present test.dat",
         "record,time,ch0,ch1,ch2,ch3\r\n"
         "1,1798207500.250,0.00,438.75,1.00,-1.50\r\n"
         "2,1798207500.500,9999.99,-1.50,0.12,2.25\r\n"
         "3,1798207502.750,-9999.99,2.25,-123.38,0.00\r\n"},
        {"csv --time=unix --markers=empty test.dat",
         "record,time,ch0,ch1,ch2,ch3\r\n"
         "1,1798207500.250,0.00,438.75,1.00,-1.50\r\n"
         "2,1798207500.500,,-1.50,0.12,2.25\r\n"
         "3,1798207502.750,,2.25,-123.38,0.00\r\n"},
        // Without the option, as ever.
        {"csv test.dat", CSV},
    };
    // The index is the same for all cases. The last case shows that its presence alone changes
    // nothing: without --time the output is the plain CSV and no note is written.
    for (const auto& c : cases) {
        EXPECT_EQ(testdat(c.args), 0) << c.args << ": " << err;
        EXPECT_EQ(out, c.csv) << c.args;
        EXPECT_EQ(err, "") << c.args;
    }
    // "utc" is not a known form, so this counts as a wrong call with status 2, even though log and
    // index are fine.
    EXPECT_EQ(testdat("csv --time=utc test.dat"), 2);
}

// Plain --time is strict: an index that is missing, belongs to another run or goes back in time
// stops the run with status 1 and no CSV. With if-present the same troubles leave the time column
// empty, with status 0 and a note. An index that merely ends early is accepted in both ways.
TEST_F(TestdatE2E, CsvTimeRefusesAnIndexThatIsNotTheLogsAndNeedsOne)
{
    // Differs from LOG's first record in the last reading alone, -1.75 for -1.50. Number and
    // layout are the same, so it is the checksum in the entry that gives the wrong index away.
    const std::string other = "             1   0.00  438.75    1.00   -1.75 \r\n";  // another run's
    write("test.dat", LOG);
    const struct {
        const char* args;
        std::string index;  // "-": none
        int status;
        std::string csv;
        std::string err;
    } cases[] = {
        {"csv --time test.dat", index_of(other, {250}), 1, "",
         "testdat: test.dat and test.dat.times disagree at record 1: the record or its entry was changed, or they are two runs'\n"},
        {"csv --time test.dat", index_of(LOG, STEADY, OCTALOG), 1, "",
         "testdat: test.dat.times is not the index of test.dat: it is octalog's, and the log's records are "
         "quadlog's\n"},
        {"csv --time test.dat", index_of(LOG, {250, 500}) + "3 2026-12-25T14:05:02.750Z 2.750", 0,
         "record,time,ch0,ch1,ch2,ch3\r\n"
         "1,2026-12-25T14:05:00.250+00:00,0.00,438.75,1.00,-1.50\r\n"
         "2,2026-12-25T14:05:00.500+00:00,9999.99,-1.50,0.12,2.25\r\n"
         "3,,-9999.99,2.25,-123.38,0.00\r\n",
         "testdat: test.dat.times ends 1 record before test.dat (a run cut off?): the last record has no time\n"},
        {"csv --time test.dat", index_of(LOG, {250, 500, 400}), 1, "",
         "testdat: test.dat.times:4: the steady time goes back, from 0.500 s to 0.400 s\n"},
        {"csv --time test.dat", "-", 1, "",
         "testdat: cannot read test.dat.times, the time index of test.dat: No such file or directory; --time "
         "needs it (a logger writes it beside its log), --time=if-present does without\n"},
        {"csv --time=if-present test.dat", "-", 0,
         "record,time,ch0,ch1,ch2,ch3\r\n1,,0.00,438.75,1.00,-1.50\r\n2,,9999.99,-1.50,0.12,2.25\r\n"
         "3,,-9999.99,2.25,-123.38,0.00\r\n",
         "testdat: test.dat has no time index (test.dat.times): the times are left out\n"},
        {"csv --time - < test.dat", index_of(LOG, STEADY), 1, "",
         "testdat: --time needs the log's time index, FILE.times beside it, and standard input has none; name "
         "the log's file, or use --time=if-present\n"},
        // With if-present an index that is not the log's is done without,
        // as a missing one is.
        {"csv --time=if-present test.dat", index_of(other, {250}), 0,
         "record,time,ch0,ch1,ch2,ch3\r\n1,,0.00,438.75,1.00,-1.50\r\n2,,9999.99,-1.50,0.12,2.25\r\n"
         "3,,-9999.99,2.25,-123.38,0.00\r\n",
         "testdat: test.dat and test.dat.times disagree at record 1: the record or its entry was changed, or they "
         "are two runs': the times are left out\n"},
        {"csv --time=unix,if-present - < test.dat", index_of(other, {250}), 0,
         "record,time,ch0,ch1,ch2,ch3\r\n1,,0.00,438.75,1.00,-1.50\r\n2,,9999.99,-1.50,0.12,2.25\r\n"
         "3,,-9999.99,2.25,-123.38,0.00\r\n",
         "testdat: standard input has no time index: the times are left out\n"},
    };
    // Makes the expected offset +00:00 on any machine, whatever its own zone.
    const zone_for_children utc("UTC0");
    for (const auto& c : cases) {
        // The index of the previous case would otherwise remain and be found by the cases that
        // want none. Removing a file that does not exist is no error for std::filesystem::remove.
        std::filesystem::remove(path("test.dat.times"));
        if (c.index != "-")
            write("test.dat.times", c.index);
        EXPECT_EQ(testdat(c.args), c.status) << c.args << ": " << c.index;
        EXPECT_EQ(out, c.csv) << c.index;
        EXPECT_EQ(err, c.err) << c.index;
    }
}

// The description a logger writes after the index's first line: a rig,
// ch0 calibrated, ch1 named with a comma and a quote, ch3 a unit alone.
const std::string DESCRIPTION = "# program: quadlog-sim\n# rig: oven \"2\", east\n# operator: A. Smith\n"
                                "# channel 0 name: oven temperature\n# channel 0 unit: degC\n"
                                "# channel 0 gain: 0.125\n# channel 0 offset: -20\n"
                                "# channel 1 name: flow, \"main\"\n# channel 3 unit: V\n"
                                "# channel 3 gain: 0.1\n# channel 3 offset: 0\n";

std::string described(const std::string& index)
{
    // The position just after the header's line end. The description must go between the header
    // and the first entry, so the index is cut there and joined again around it.
    const std::size_t first = index.find('\n') + 1;
    return index.substr(0, first) + DESCRIPTION + index.substr(first);
}

// The description in the index feeds three things: the column names, the calibrated values and the
// output of describe. Names and calibration are separate options and are tested alone and
// together.
TEST_F(TestdatE2E, CsvNamesAndCalibratesByTheRunsDescription)
{
    write("test.dat", LOG);
    write("test.dat.times", described(index_of(LOG, STEADY)));
    // A name that holds a comma or a quote is put in quotes with its inner quotes doubled. A unit
    // follows in brackets. ch2 has neither name nor unit and keeps its plain name, and ch3 has a
    // unit alone, so it becomes "ch3 [V]".
    const std::string named = "record,oven temperature [degC],\"flow, \"\"main\"\"\",ch2,ch3 [V]\r\n";
    EXPECT_EQ(testdat("csv --names test.dat"), 0) << err;
    EXPECT_EQ(out, named + CSV.substr(CSV.find('\n') + 1));
    EXPECT_EQ(err, "");
    // Each calibrated value is reading * gain + offset as a double, in the
    // shortest text that reads back as that double; markers stay markers.
    EXPECT_EQ(testdat("csv --calibrated test.dat"), 0) << err;
    // ch0 of record 1 is 0.00 * 0.125 - 20 = -20, and ch3 is -1.50 * 0.1 + 0. Channels without a
    // calibration keep their two decimals, so 1.00 stays 1.00 while the calibrated 0 loses its
    // decimals.
    EXPECT_EQ(out, "record,ch0,ch1,ch2,ch3\r\n"
                   "1,-20,438.75,1.00,-0.15000000000000002\r\n"
                   "2,9999.99,-1.50,0.12,0.225\r\n"
                   "3,-9999.99,2.25,-123.38,0\r\n");
    const double readings[] = {-1.50, 2.25};
    const char* texts[] = {"-0.15000000000000002", "0.225"};
    // Checks the expected texts themselves against double arithmetic: 0.1 has no exact binary
    // form, which is why -1.50 * 0.1 needs all the digits of -0.15000000000000002 while 2.25 * 0.1
    // is just 0.225.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(std::strtod(texts[i], nullptr), readings[i] * 0.1 + 0) << texts[i];
    EXPECT_EQ(testdat("csv --names --calibrated --markers=empty test.dat"), 0) << err;
    EXPECT_EQ(out, named + "1,-20,438.75,1.00,-0.15000000000000002\r\n2,,-1.50,0.12,0.225\r\n"
                           "3,,2.25,-123.38,0\r\n");
    EXPECT_EQ(testdat("describe test.dat"), 0) << err;
    // describe has its own order, with the rig first and the program third, although the index
    // starts with the program. Channel 2 has no description and gets no line.
    EXPECT_EQ(out, "rig: oven \"2\", east\noperator: A. Smith\nprogram: quadlog-sim\n"
                   "channel 0: oven temperature [degC], reading * 0.125 + -20\n"
                   "channel 1: flow, \"main\"\nchannel 3: ch3 [V], reading * 0.1 + 0\n");
    // A run without a description: as without the options, said once.
    write("test.dat.times", index_of(LOG, STEADY));
    // Asking for names or calibration that do not exist is no failure: the status is 0, the CSV is
    // the plain one, and each of the two options gets one note.
    EXPECT_EQ(testdat("csv --names --calibrated test.dat"), 0);
    EXPECT_EQ(out, CSV);
    EXPECT_EQ(err, "testdat: test.dat.times names no channel: the header says ch0, ch1, ...\n"
                   "testdat: test.dat.times gives no channel a calibration: the readings are written as "
                   "they are\n");
    EXPECT_EQ(testdat("describe test.dat"), 0);
    EXPECT_EQ(out, "test.dat.times has no description of its run: it was logged without a rig file\n");
    // A terminal gets no control character, C1's included.
    write("test.dat.times", "# quadlog times: record, UTC time at the end of its frame, seconds since the run "
                            "began (steady), CRC-32 of the record\n# rig: a\xc2\x9b" "2Jb\n");
    EXPECT_EQ(testdat("describe test.dat"), 0) << err;
    // The bytes C2 9B are the single character U+009B, which terminals can take as the start of a
    // control sequence; with "2J" it would clear the screen. One question mark replaces the
    // character, not one per byte. The literal above is split because the hex escape would
    // otherwise swallow the digit 2.
    EXPECT_EQ(out, "rig: a?2Jb\n");
}

// The same description, seen through summary: rig and operator above the table, name and unit
// after each channel. The statistics stay in the units of the log, so ch0 shows 0.00 and not the
// calibrated -20.
TEST_F(TestdatE2E, SummaryNamesTheRigAndEachChannel)
{
    const zone_for_children utc("UTC0");
    write("test.dat", LOG);
    write("test.dat.times", described(index_of(LOG, STEADY)));
    EXPECT_EQ(testdat("summary test.dat"), 0) << err;
    const std::string table = "channel    readings  no reading   -full scale    minimum    maximum       mean";
    // Everything before "records" is compared here and everything from the table on below. The
    // lines between them, with counts and times, have a test of their own.
    EXPECT_EQ(out.substr(0, out.find("records")), "test.dat: quadlog's log, 4 channels\nrig        oven \"2\", east\n"
                                                  "operator   A. Smith\n");
    // Markers are counted in their own columns and kept out of minimum, maximum and mean, so ch0
    // rests on its single reading 0.00. The mean of ch1 is (438.75 - 1.50 + 2.25) / 3 = 146.50.
    EXPECT_EQ(out.substr(out.find(table)),
              table + "  name [unit], readings as logged\n"
              "ch0               1           1             1       0.00       0.00       0.00  oven temperature [degC]\n"
              "ch1               3           0             0      -1.50     438.75     146.50  flow, \"main\"\n"
              "ch2               3           0             0    -123.38       1.00     -40.75  ch2\n"
              "ch3               3           0             0      -1.50       2.25       0.25  ch3 [V]\n");
    EXPECT_EQ(testdat("summary --csv test.dat"), 0) << err;
    // Splits at LF and leaves the CR on each line, which is why the endings below contain one. The
    // output ends with LF, so the last step sets the position to the size of out and the loop
    // ends.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    // One header and one row for each of the four channels. ASSERT stops the test here, since the
    // lines below index into the vector.
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_TRUE(lines[0].ends_with(",mean,rig,name,unit\r")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(",ch0,1,1,1,0.00,0.00,0.00,\"oven \"\"2\"\", east\",oven temperature,degC\r"));
    EXPECT_TRUE(lines[2].ends_with(",146.50,\"oven \"\"2\"\", east\",\"flow, \"\"main\"\"\",\r")) << lines[2];
    // In the CSV an absent name stays an empty field, whereas the table for people falls back to
    // ch3. A program can thus tell a channel without a name from one that was named so.
    EXPECT_TRUE(lines[4].ends_with(",0.25,\"oven \"\"2\"\", east\",,V\r")) << lines[4];
}

// A file that is no log at all says so first, not that its line ends
// were converted; a log that was converted still says that.
TEST_F(TestdatE2E, AFileThatIsNoLogSaysSoFirst)
{
    // Looks nothing like a record and also ends in a bare LF. Both messages would fit, and the one
    // about the first line being no record has to win.
    write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
    write("test.dat", LOG);
    write("test.dat.times", index_of(LOG, STEADY));
    std::string lf = LOG;
    // Drops each CR from an otherwise good log, so that the line ends are its one fault, as after
    // a conversion by an editor.
    lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
    write("lf.dat", lf);
    const struct {
        const char* args;
        const char* err;
    } cases[] = {
        {"csv passwd", "testdat: passwd:1: the first line is no record of unilog, quadlog or octalog: found "
                       "\"root:x:0:0:root:/root:/bin/bash\"\n"},
        {"summary passwd", "testdat: passwd:1: the first line is no record of unilog, quadlog or octalog: found "
                           "\"root:x:0:0:root:/root:/bin/bash\"\n"},
        {"csv test.dat.times", "testdat: test.dat.times:1: this is a logger's time index, not its log: give the log "
                               "beside it, the name without .times\n"},
        {"csv lf.dat", "testdat: lf.dat:1: the record does not end in CR LF (converted by an editor or a file "
                       "transfer?)\n"},
    };
    // All of these are failures of the input, hence status 1 with nothing on standard output. The
    // wording tells the user which mistake was made: a foreign file, the index given for the log,
    // or converted line ends.
    for (const auto& c : cases) {
        EXPECT_EQ(testdat(c.args), 1) << c.args;
        EXPECT_EQ(out, "") << c.args;
        EXPECT_EQ(err, c.err) << c.args;
    }
}

// Five records: a second apart (no gap), then gaps of 1.25 s and 3 s.
const std::string LOG5 = LOG + "             4   1.00    1.00    1.00    1.00 \r\n"
                               "             5   1.00    1.00    1.00    1.00 \r\n";
// The steps are 1000, 1250, 250 and 3000 ms. A step of exactly one second is not counted as a gap,
// so there are two, and the run lasts 5750 - 250 = 5500 ms.
const std::vector<std::int64_t> STEADY5{250, 1250, 2500, 2750, 5750};
// The table for LOG5, used both with and without an index because times play no part in it. The
// mean of ch0 is (0.00 + 1.00 + 1.00) / 3 = 0.67, with records 2 and 3 counted as markers.
const std::string CHANNELS = "channel    readings  no reading   -full scale    minimum    maximum       mean\n"
                             "ch0               3           1             1       0.00       1.00       0.67\n"
                             "ch1               5           0             0      -1.50     438.75      88.30\n"
                             "ch2               5           0             0    -123.38       1.00     -24.05\n"
                             "ch3               5           0             0      -1.50       2.25       0.55\n";

// Follows one log through both forms of the summary while its index changes: the right one, one
// with a clock set back, none, and one of another run. The steps reuse the same file names, so
// their order matters.
TEST_F(TestdatE2E, SummaryForAPersonAndForAProgram)
{
    const zone_for_children cet("CET-1");
    write("test.dat", LOG5);
    write("test.dat.times", index_of(LOG5, STEADY5));
    EXPECT_EQ(testdat("summary test.dat"), 0) << err;
    EXPECT_EQ(out, "test.dat: quadlog's log, 4 channels\n"
                   "records    5, numbered 1 to 5\n"
                   "cut       0 records with only their first channels (a hold-up or the deadline cut the "
                   "frame), 0 with no reading at all\n"
                   "first      2026-12-25T15:05:00.250+01:00\n"
                   "last       2026-12-25T15:05:05.750+01:00\n"
                   "duration   0:00:05.500 (5.500 s, by the steady clock)\n"
                   "gaps       2 longer than 1.000 s; the longest 3.000 s, after record 4 at "
                   "2026-12-25T15:05:02.750+01:00\n"
                   "\n" + CHANNELS);
    EXPECT_EQ(err, "");
    EXPECT_EQ(testdat("summary --csv test.dat"), 0) << err;
    // The fields that describe the run as a whole. They are repeated in front of each channel's
    // own fields, so each row of the CSV can be used alone.
    const std::string run = "quadlog,5,1,5,0,0,2026-12-25T15:05:00.250+01:00,2026-12-25T15:05:05.750+01:00,5.500,2,3.000,4,";
    EXPECT_EQ(out, "logger,records,first_record,last_record,cut_records,silent_records,first_time,last_time,"
                   "duration,gaps,longest_gap,longest_gap_after,channel,readings,no_reading,negative_full,minimum,"
                   "maximum,mean\r\n" +
                       run + "ch0,3,1,1,0.00,1.00,0.67\r\n" + run + "ch1,5,0,0,-1.50,438.75,88.30\r\n" + run +
                       "ch2,5,0,0,-123.38,1.00,-24.05\r\n" + run + "ch3,5,0,0,-1.50,2.25,0.55\r\n");

    // The system clock set back an hour after record 3: the last time is
    // before the first, and a note says why.
    {
        std::string index = index_of(LOG5, STEADY5);
        // The same records and steady times with a start one hour earlier. The checksums depend on
        // the log alone, so lines of the two indexes can be mixed without a mismatch.
        const std::string shifted = index_of(LOG5, STEADY5, QUADLOG, RUN_START_MS - 3600000);
        // Gives the offset just behind the n-th line end, that is, where line n + 1 begins.
        const auto line_at = [](const std::string& text, int n) {
            std::size_t at = 0;
            for (int i = 0; i < n; ++i)
                at = text.find('\n', at) + 1;
            return at;
        };
        // Four lines are the header and the entries of records 1 to 3. Records 4 and 5 come from
        // the shifted index, so the clock goes back between records 3 and 4.
        index = index.substr(0, line_at(index, 4)) + shifted.substr(line_at(shifted, 4));
        write("test.dat.times", index);
        EXPECT_EQ(testdat("summary test.dat"), 0) << err;
        EXPECT_NE(out.find("last       2026-12-25T14:05:05.750+01:00\n"), std::string::npos) << out;
        // The step is 3599.750 s and not a full hour because 0.250 s of real time passed between
        // the two records: 250 ms forward and 3600000 ms back.
        EXPECT_EQ(err, "testdat: test.dat: the system clock was set back during the run, 1 time, by 3599.750 s at "
                       "most, after record 3: its times of day go back there; the duration is by the steady clock\n");
    }

    // Without its index: the times left out, and a line saying so.
    std::filesystem::remove(path("test.dat.times"));
    EXPECT_EQ(testdat("summary test.dat"), 0) << err;
    EXPECT_EQ(out, "test.dat: quadlog's log, 4 channels\n"
                   "records    5, numbered 1 to 5\n"
                   "cut       0 records with only their first channels (a hold-up or the deadline cut the "
                   "frame), 0 with no reading at all\n"
                   "times      none: no time index (test.dat.times)\n"
                   "\n" + CHANNELS);
    EXPECT_EQ(testdat("summary --csv - < test.dat"), 0) << err;
    // Cuts out the run's fields of the first data row, from the end of the header to "ch0,".
    // Standard input has no index, so the six fields from first_time to longest_gap_after are
    // empty, which is not the same as 0 gaps.
    EXPECT_EQ(out.substr(out.find("\r\n") + 2, out.find("ch0,") - out.find("\r\n") - 2), "quadlog,5,1,5,0,0,,,,,,,");

    // Frames cut short keep their first channels; a silent one has none.
    write("test.dat", "             1   1.00    1.00    1.00    1.00 \r\n"
                      "             2   1.00 9999.99 9999.99 9999.99 \r\n"
                      "             3   1.00    1.00 9999.99 9999.99 \r\n"
                      "             49999.99 9999.99 9999.99 9999.99 \r\n"
                      "             59999.99    1.00    1.00    1.00 \r\n");
    EXPECT_EQ(testdat("summary test.dat"), 0) << err;
    // Records 2 and 3 end in missing readings and count as cut. Record 4 has none at all and is
    // counted as silent, not as cut. Record 5 lacks its first channel but has the later ones, so
    // it is neither.
    EXPECT_NE(out.find("\ncut       2 records with only their first channels (a hold-up or the deadline cut the "
                       "frame), 1 with no reading at all\n"),
              std::string::npos)
        << out;

    // Another run's index: refused, as csv refuses it.
    write("test.dat.times", index_of(LOG, STEADY));
    // The index on disk is LOG's, whose record 1 has -1.50 where this log says -1.75, so the
    // checksum of the first entry does not match.
    write("test.dat", "             1   0.00  438.75    1.00   -1.75 \r\n");
    EXPECT_EQ(testdat("summary test.dat"), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "testdat: test.dat and test.dat.times disagree at record 1: the record or its entry was changed, or they are two runs'\n");
    // summary has no --time option. The wrong call gives 2, although the same files would also
    // fail with 1.
    EXPECT_EQ(testdat("summary --time test.dat"), 2);
}

// --from and --to: by record number, by time of day (on the run's first
// day, or after midnight for a run that crosses it), by date and time.
TEST_F(TestdatE2E, CsvFromToTakesTheRecordsBetweenBothEnds)
{
    // Times of day in the options are local time, so the zone has to be fixed for the expected
    // ranges to hold.
    const zone_for_children cet("CET-1");
    const std::string rows[] = {"1,0.00,438.75,1.00,-1.50\r\n", "2,9999.99,-1.50,0.12,2.25\r\n",
                                "3,-9999.99,2.25,-123.38,0.00\r\n", "4,1.00,1.00,1.00,1.00\r\n",
                                "5,1.00,1.00,1.00,1.00\r\n"};
    // The CSV of records from to to, both included, with the header. Record n is rows[n - 1]; with
    // from 2 and to 4 it joins rows[1], rows[2] and rows[3].
    const auto csv = [&](int from, int to) {
        std::string c = "record,ch0,ch1,ch2,ch3\r\n";
        for (int n = from; n <= to; ++n)
            c += rows[n - 1];
        return c;
    };
    write("test.dat", LOG5);
    // 15:05:00.250, 01.250, 02.500, 02.750, 05.750 CET
    const std::string by_day = index_of(LOG5, STEADY5);
    // 23:59:58.250 and 59.250 CET, then 00:00:00.500, 00.750 and 03.750
    const std::string over_midnight = index_of(LOG5, STEADY5, QUADLOG, 1798239598000);
    // Both ends are included: --to at exactly 01.250 takes record 2. An end between two records
    // takes those inside, so 15:05:01 to 15:05:02.6 gives records 2 and 3. An offset in the value
    // wins over the local zone: 09:05:02-05:00 is 15:05:02 CET.
    const struct {
        const char* args;
        // Null where the log has no index at all. Record numbers are found in the log itself, so
        // the first case must work without one.
        const std::string* index;  // nullptr: none
        std::string csv;
    } cases[] = {
        {"csv --from 2 --to 4 test.dat", nullptr, csv(2, 4)},
        {"csv --from 2 --to 4 - < test.dat", &by_day, csv(2, 4)},
        {"csv --from 4 test.dat", &by_day, csv(4, 5)},
        {"csv --to 1 test.dat", &by_day, csv(1, 1)},
        {"csv --from 15:05:01 --to 15:05:02.6 test.dat", &by_day, csv(2, 3)},
        {"csv --from 15:05:02.5 test.dat", &by_day, csv(3, 5)},
        {"csv --from 13:00 test.dat", &by_day, csv(1, 5)},
        {"csv --to 15:06 test.dat", &by_day, csv(1, 5)},
        {"csv --to 2026-12-25T14:05:01.250Z test.dat", &by_day, csv(1, 2)},
        {"csv --from 2026-12-25T09:05:02-05:00 test.dat", &by_day, csv(3, 5)},
        {"csv --from 2026-12-25T15:05:02 --to 2026-12-25T15:05:03+01:00 --time test.dat", &by_day,
         "record,time,ch0,ch1,ch2,ch3\r\n"
         "3,2026-12-25T15:05:02.500+01:00,-9999.99,2.25,-123.38,0.00\r\n"
         "4,2026-12-25T15:05:02.750+01:00,1.00,1.00,1.00,1.00\r\n"},
        {"csv --from 00:00 test.dat", &over_midnight, csv(3, 5)},
        {"csv --to 23:59:59.5 test.dat", &over_midnight, csv(1, 2)},
        {"csv --from 23:59:59 --to 00:00:01 test.dat", &over_midnight, csv(2, 4)},
        {"csv --from 2026-12-26T00:00:03 test.dat", &over_midnight, csv(5, 5)},
    };
    // Each case starts from the state it asks for, with the old index removed first. Standard
    // error must stay empty: a range that selects part of a log is nothing to report.
    for (const auto& c : cases) {
        std::filesystem::remove(path("test.dat.times"));
        if (c.index != nullptr)
            write("test.dat.times", *c.index);
        EXPECT_EQ(testdat(c.args), 0) << c.args << ": " << err;
        EXPECT_EQ(out, c.csv) << c.args;
        EXPECT_EQ(err, "") << c.args;
    }
}

// Separates two kinds of refusal: a value that cannot be read gives 2, and a valid value that
// cannot be met gives 1, because the index is absent or no record lies within the range.
TEST_F(TestdatE2E, CsvFromToRefusesBadValuesAndTimesWithoutAnIndex)
{
    const zone_for_children cet("CET-1");
    write("test.dat", LOG5);
    // The part that all messages about unreadable values share. The case adds the option in front
    // and the value in quotes behind.
    const std::string takes = "takes a record number (1200), a time of day (14:05 or 14:05:30) or a date and "
                              "time (2026-12-25T14:05:00, with Z or +01:00 for other than local time): not ";
    // The bad values come close to good ones: hour 25, a minute of one digit, February 30, an
    // offset without minutes, and a record number larger than 32 bits hold.
    const struct {
        const char* args;
        // Whether the log gets its right index for this case. The first cases have one, so their
        // failure is due to the value alone.
        bool indexed;
        int status;
        std::string err;
    } cases[] = {
        {"csv --from abc test.dat", true, 2, "testdat: --from " + takes + "'abc'\n"},
        {"csv --to 25:00 test.dat", true, 2, "testdat: --to " + takes + "'25:00'\n"},
        {"csv --to 14:5 test.dat", true, 2, "testdat: --to " + takes + "'14:5'\n"},
        {"csv --from -3 test.dat", true, 2, "testdat: --from " + takes + "'-3'\n"},
        {"csv --from 2026-02-30T10:00 test.dat", true, 2, "testdat: --from " + takes + "'2026-02-30T10:00'\n"},
        {"csv --from 2026-12-25T14:05+1 test.dat", true, 2, "testdat: --from " + takes + "'2026-12-25T14:05+1'\n"},
        {"csv --from 99999999999 test.dat", true, 2, "testdat: --from " + takes + "'99999999999'\n"},
        {"csv --from 15:05 test.dat", false, 1,
         "testdat: cannot read test.dat.times, the time index of test.dat: No such file or directory; --from "
         "15:05 is a time, found by the index (a logger writes it beside its log); give a record number "
         "instead\n"},
        {"csv --to 2026-12-25T15:05 - < test.dat", true, 1,
         "testdat: --to 2026-12-25T15:05 is a time, found by the log's time index, and standard input has "
         "none; name the log's file, or give a record number\n"},
        {"csv --from 4 --to 2 test.dat", false, 1,
         "testdat: no record of test.dat is within --from 4 --to 2: nothing is written\n"},
        {"csv --to 13:00 test.dat", true, 1,
         "testdat: no record of test.dat is within --to 13:00: nothing is written\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path("test.dat.times"));
        if (c.indexed)
            write("test.dat.times", index_of(LOG5, STEADY5));
        EXPECT_EQ(testdat(c.args), c.status) << c.args;
        // An empty range writes not even the header, so an output with a header means that records
        // were found.
        EXPECT_EQ(out, "") << c.args;
        EXPECT_EQ(err, c.err) << c.args;
    }
}

// --help lists every option, one line each.
TEST_F(TestdatE2E, HelpIsASuccessAndListsEveryOption)
{
    EXPECT_EQ(testdat("--help"), 0);
    // rfind with position 0 can match at the very start alone, so this tests that the help begins
    // with the usage.
    EXPECT_EQ(out.rfind("usage: testdat csv", 0), 0u) << out;
    // Each synopsis is searched together with its line end, so an option added at the end of a
    // line in the program also has to be added here.
    for (const char* line :
         {"testdat csv [--partial] [--markers=empty|empty-no-reading] [--time[=iso|unix][,if-present]] [--names] "
          "[--calibrated] [--from X] [--to X] FILE|-\n",
          "testdat describe FILE\n",
          "testdat summary [--partial] [--csv] FILE|-\n",
          "testdat plot [--partial] [--size WIDTHxHEIGHT] [--from X] [--to X] FILE OUT.png|OUT.svg\n",
          "testdat follow [--new] [--runs] [--from N] [--no-header] [--time=iso|unix] [--json | --values chN [--offset X]] FILE\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // An option has to start a line of the list, two blanks in, so a mention within the usage or
    // another option's text does not count. The blank after "--markers=empty" keeps the longer
    // --markers=empty-no-reading from passing for it.
    for (const char* option : {"--partial", "--names", "--calibrated", "--runs", "--no-header", "--markers=empty ", "--markers=empty-no-reading", "--time[=iso|unix]", "--time=...,if-present",
                               "--from X, --to X", "--size WxH", "--csv", "--new", "--from N", "--json",
                               "--values chN", "--offset X"})
        EXPECT_NE(out.find("\n  " + std::string(option)), std::string::npos) << option << " is not in:\n" << out;
    // Help that was asked for goes to standard output with status 0; the usage shown after a wrong
    // call goes to standard error.
    EXPECT_EQ(err, "");
    for (const char* version : {"--version", "-V"}) {
        EXPECT_EQ(testdat(version), 0) << version;
        EXPECT_EQ(out.rfind("testdat (channel-board) ", 0), 0u) << version << ": " << out;
    }
}

// A wrong call names the argument and what it takes, then the usage.
TEST_F(TestdatE2E, AWrongCallSaysWhatWasWrong)
{
    // A good log is present, so the failures below come from the arguments and not from a missing
    // file.
    write("test.dat", LOG);
    // The sizes test the limits from both sides: 99 is just below the least allowed 100, and 99999
    // is above 10000. "800x600px" starts with a good size, so text left over behind it must be
    // refused too.
    const struct {
        const char* args;
        const char* line;
    } cases[] = {
        {"", "testdat: needs a command: csv, summary, plot, follow or describe"},
        {"graph test.dat", "testdat: graph: no such command: csv, summary, plot, follow or describe"},
        {"csv", "testdat: csv: needs FILE, or - for standard input"},
        {"csv test.dat more.dat", "testdat: more.dat: one FILE only"},
        {"csv --values 3 test.dat", "testdat: --values: no such option of testdat csv"},
        {"csv --markers nan test.dat",
         "testdat: --markers nan: --markers=empty, --markers=empty-no-reading or --markers=as-written"},
        {"csv --markers=NaN test.dat",
         "testdat: --markers=NaN: --markers=empty, --markers=empty-no-reading or --markers=as-written"},
        {"csv --time=utc test.dat", "testdat: --time=utc: --time, --time=iso or --time=unix, each with ,if-present or not"},
        {"csv test.dat --to", "testdat: --to: needs a value"},
        {"summary --json test.dat", "testdat: --json: no such option of testdat summary"},
        {"plot test.dat", "testdat: plot: needs FILE and the picture to draw, OUT.png or OUT.svg"},
        {"plot --size 99999x99999 test.dat run.png", "testdat: --size 99999x99999: WIDTHxHEIGHT, each from 100 to 10000"},
        {"plot --size 99x700 test.dat run.png", "testdat: --size 99x700: WIDTHxHEIGHT, each from 100 to 10000"},
        {"plot --size 800x600px test.dat run.png", "testdat: --size 800x600px: WIDTHxHEIGHT, each from 100 to 10000"},
        {"plot --size=big test.dat run.png", "testdat: --size=big: WIDTHxHEIGHT, each from 100 to 10000"},
        {"plot test.dat run.png --size", "testdat: --size: WIDTHxHEIGHT, each from 100 to 10000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testdat(c.args), 2) << c.args;
        EXPECT_EQ(out, "") << c.args;
        // Just the first line is compared exactly. The usage after it is checked by its beginning,
        // so a new option does not change this table.
        EXPECT_EQ(err.substr(0, err.find('\n')), c.line) << c.args;
        EXPECT_NE(err.find("\nusage: testdat csv"), std::string::npos) << c.args << ": " << err;
    }
    // The one file is test.dat. A plot call that was refused must not leave an empty or partial
    // run.png behind.
    EXPECT_EQ(files(), 1u);  // no picture
}

// Each example of testdat(1) as mandoc renders it, which is what a user
// copies: every quote and minus there, and each on a line of its own.
TEST_F(TestdatE2E, ManualExamplesRenderAsTheyAreTyped)
{
    // Three steps up from this source file lead from tests/e2e to the top of the source tree. The
    // path comes from __FILE__ as the build gave it, so a relative one depends on the directory
    // the test is started in.
    const std::string page =
        (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "man/testdat.1").string();
    // There is no cd here, so a relative page path still works and both output files are named by
    // their full paths.
    const std::string cmd = "mandoc -T utf8 '" + page + "' > '" + path("page.txt") + "' 2> '" + path("mandoc.txt") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(path("mandoc.txt"));
    std::vector<std::string> rendered;
    const std::string text = read_file(path("page.txt"));
    // Takes one line per LF and leaves out a last piece without one. The indent that the manual
    // gives its examples is removed, so the lines compare with what a user types.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        // On a blank line find_first_not_of gives npos, and erase then removes the whole line,
        // which leaves an empty string.
        line.erase(0, line.find_first_not_of(' '));
        rendered.push_back(line);
    }
    for (const char* typed : {
             "$ testdat csv --markers=empty test.dat > run.csv",
             "$ testdat csv --markers=empty-no-reading test.dat > run.csv",
             "$ testdat plot --size 1600x900 test.dat run.svg",
             "$ testdat follow --new --time=unix test.dat | ./plot-live",
             "$ testdat follow --from 1201 --no-header test.dat >> run.csv",
             "$ testdat follow --runs --new --values ch3 --offset 4096 test.dat | ttyplot -t \"rig 1, ch3 + 4096\"",
             "$ testdat follow --runs --new test.dat | mosquitto_pub -h broker.lab -t lab/rig1/octalog -l",
             "$ testdat follow --runs --new --json test.dat | mosquitto_pub -h broker.lab -t lab/rig1/octalog/json -l",
             "pandas.read_csv(\"run.csv\", index_col=\"record\", na_values=[\"9999.99\", \"-9999.99\"])",
             "pandas.read_csv(\"run.csv\", index_col=\"record\")",
             "read.csv(\"run.csv\", na.strings = c(\"9999.99\", \"-9999.99\"))",
             "read.csv(\"run.csv\")",
             "set datafile separator comma; plot \"run.csv\" using 1:2 with lines",
             "set datafile separator comma; set xdata time; set timefmt \"%Y-%m-%dT%H:%M:%S\"; plot \"run.csv\" using "
             "2:3 with lines",
         }) {
        // The whole line has to be equal, so an example that was wrapped, or joined with the text
        // around it, is reported as missing.
        bool found = false;
        for (const std::string& line : rendered)
            found = found || line == typed;
        EXPECT_TRUE(found) << "not a line of its own in testdat(1):\n" << typed;
    }
    // The gnuplot lines, as rendered, run by gnuplot on the CSV each is
    // shown with: the points it draws, by the record and by the time.
    {
        const zone_for_children cet("CET-1");
        write("test.dat", LOG);
        write("test.dat.times", index_of(LOG, STEADY));
        // The trailing underscore avoids the C++ keyword using. The text picks the one gnuplot
        // example that reads those columns: 1:2 for the record number, 2:3 for the time.
        const struct {
            const char* csv;
            const char* using_;
            const char* format;  // of x, for the points
            const char* points;
        } plots[] = {
            {"csv test.dat", "using 1:2", "%g", "1  0  i\n2  9999.99  i\n3 -9999.99  i\n"},
            {"csv --time test.dat", "using 2:3", "%H:%M:%.3S",
             "\"15:05:00.250\"  0  i\n\"15:05:00.500\"  9999.99  i\n\"15:05:02.750\" -9999.99  i\n"},
        };
        for (const auto& p : plots) {
            ASSERT_EQ(testdat(p.csv), 0) << err;
            // The manual's examples read run.csv, so testdat's output is stored under that name
            // before the example runs.
            write("run.csv", out);
            std::string line;
            for (const std::string& l : rendered)
                if (l.rfind("set datafile", 0) == 0 && l.find(p.using_) != std::string::npos)
                    line = l;
            ASSERT_FALSE(line.empty()) << p.using_;
            // The example is taken apart before its plot command, because the lines added below
            // must take effect after its settings and before it draws.
            const std::size_t plot = line.rfind("; plot ");
            // "set table" makes gnuplot write the points as text to a file instead of drawing
            // them, so they can be compared. The + 2 skips the semicolon and the blank, and the
            // last part begins with "plot".
            write("draw.gp", line.substr(0, plot) + "\nset format x \"" + p.format + "\"\nset table \"points.txt\"\n" +
                                 line.substr(plot + 2) + "\nunset table\n");
            const std::string gp = "cd '" + dir + "' && gnuplot draw.gp > gp.txt 2>&1";
            EXPECT_EQ(std::system(gp.c_str()), 0) << line << "\n" << read_file(path("gp.txt"));
            const std::string points = read_file(path("points.txt"));
            const std::size_t from = points.find("# x y type\n");
            ASSERT_NE(from, std::string::npos) << points;
            // The heading "# x y type" with its line end is 11 characters, so the points start at
            // from + 11. The length keeps the line end of the last point and drops the blank line
            // after it. The times are CET as written in the CSV, since the format reads no offset.
            EXPECT_EQ(points.substr(from + 11, points.find("\n\n", from) - from - 10), p.points) << line;
        }
    }
    // The pandas lines, as rendered, run on testdat's CSV: NaN where the
    // markers are (LOG has one of each). pandas of the system's Python
    // (python3-pandas).
    write("test.dat", LOG);
    // The expected NaN counts: both markers give 2, whether pandas is told their values or the CSV
    // leaves them empty. With empty-no-reading the -9999.99 remains a number, so 1 is left.
    const struct {
        const char* csv;
        const char* example;
        const char* nan;
    } reads[] = {
        {"csv test.dat", "na_values=", "2"},
        {"csv --markers=empty test.dat", "pandas.read_csv(\"run.csv\", index_col=\"record\")", "2"},
        {"csv --markers=empty-no-reading test.dat", "pandas.read_csv(\"run.csv\", index_col=\"record\")", "1"},
    };
    for (const auto& r : reads) {
        ASSERT_EQ(testdat(r.csv), 0) << err;
        write("run.csv", out);
        std::string line;
        // The closing bracket right after "record" in the shorter example keeps it from matching
        // the one with na_values.
        for (const std::string& l : rendered)
            if (l.rfind("pandas.read_csv(", 0) == 0 && l.find(r.example) != std::string::npos)
                line = l;
        ASSERT_FALSE(line.empty()) << r.example;
        // The first sum counts the NaN values of each column and the second adds the columns up,
        // so the script prints a single number.
        write("read.py", "import pandas\ndf = " + line + "\nprint(int(df.isna().sum().sum()))\n");
        // The interpreter is named by its full path so that another python3 found first in PATH,
        // perhaps without pandas, is not used. Standard error goes into the same file, so the
        // message of a failed script shows in the test's output.
        const std::string py = "cd '" + dir + "' && /usr/bin/python3 read.py > py.txt 2>&1";
        EXPECT_EQ(std::system(py.c_str()), 0) << line << "\n" << read_file(path("py.txt"));
        EXPECT_EQ(read_file(path("py.txt")), std::string(r.nan) + "\n") << r.csv << ": " << line;
    }
}

}  // namespace
