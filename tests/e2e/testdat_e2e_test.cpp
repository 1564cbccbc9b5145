// testdat as a user runs it: the real binary, its output, its status, and
// the files it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../programs/record.h"
#include "temp_dir_test.h"
#include "terminal.h"

namespace {

class TestdatE2E : public TempDirTest {
protected:

    // Runs testdat with `args` in the directory, after `pipe` (a command
    // whose output is testdat's input) if there is one; the exit status.
    int testdat(const std::string& args, const std::string& pipe = "")
    {
        const std::string cmd = "cd '" + dir + "' && " + (pipe.empty() ? "" : pipe + " | ") + "'" +
                                program("testdat") + "' " + args + " > out.txt 2> err.txt";
        const int st = std::system(cmd.c_str());
        out = read_file(path("out.txt"));
        err = read_file(path("err.txt"));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // A file of any size.
    std::string whole(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The files of the directory but testdat's own output files.
    std::size_t files() const
    {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            n += e.path().filename() != "out.txt" && e.path().filename() != "err.txt";
        return n;
    }

    std::string out, err;
};

// quadlog's records: a counter 14 wide, four readings of eighths.
const std::string LOG = "             1   0.00  438.75    1.00   -1.50 \r\n"
                        "             29999.99   -1.50    0.12    2.25 \r\n"
                        "             3-9999.99    2.25 -123.38    0.00 \r\n";
const std::string CSV = "record,ch0,ch1,ch2,ch3\r\n"
                        "1,0.00,438.75,1.00,-1.50\r\n"
                        "2,9999.99,-1.50,0.12,2.25\r\n"
                        "3,-9999.99,2.25,-123.38,0.00\r\n";

TEST_F(TestdatE2E, CsvOfAWholeLog)
{
    write("test.dat", LOG);
    EXPECT_EQ(testdat("csv test.dat"), 0) << err;
    EXPECT_EQ(out, CSV);
    EXPECT_EQ(err, "");
    // Read once: a pipe works as well as a file.
    EXPECT_EQ(testdat("csv - < test.dat"), 0) << err;
    EXPECT_EQ(out, CSV);
    EXPECT_EQ(testdat("csv --markers=empty - < test.dat"), 0) << err;
    EXPECT_EQ(out, "record,ch0,ch1,ch2,ch3\r\n"
                   "1,0.00,438.75,1.00,-1.50\r\n"
                   "2,,-1.50,0.12,2.25\r\n"
                   "3,,2.25,-123.38,0.00\r\n");
}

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
    EXPECT_EQ(testdat("csv"), 2);
}

TEST_F(TestdatE2E, RecordCutShortAtTheEndAndPartial)
{
    write("test.dat", LOG + "             4   1.0");
    EXPECT_EQ(testdat("csv test.dat"), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("test.dat:4: record 4 is cut short at the end of the file"), std::string::npos)
        << err;
    EXPECT_NE(err.find("--partial takes the 3 whole records before it"), std::string::npos) << err;

    EXPECT_EQ(testdat("csv --partial test.dat"), 0) << err;
    EXPECT_EQ(out, CSV);
    EXPECT_NE(err.find("the 3 whole records before it are written"), std::string::npos) << err;
}

// A long octalog run, large enough to be read in parts side by side where
// the machine has processors for them, and its CSV.
void long_run(int records, std::string* log, std::string* csv, std::vector<std::size_t>* starts)
{
    *csv = "record,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7\r\n";
    for (int n = 1; n <= records; ++n) {
        std::int16_t words[8];
        for (int k = 0; k < 8; ++k)
            words[k] = static_cast<std::int16_t>((std::int64_t{n} * 7919 + k * 3571) % 65536 - 32768);
        float readings[8];
        convert(words, readings, 8, OCTALOG.divisor);
        char out[1024];
        starts->push_back(log->size());
        log->append(out, format_record(out, sizeof out, OCTALOG.counter_width, n, readings, 8));
        *csv += std::to_string(n);
        for (const float r : readings) {
            char text[48];
            *csv += ',' + std::string(text, format_fixed2(text, r));
        }
        *csv += "\r\n";
    }
}

TEST_F(TestdatE2E, ALongRunReadInPartsGivesTheSameCsvAndFaults)
{
    std::string log;
    std::string csv;
    std::vector<std::size_t> at;  // where each record starts
    long_run(300000, &log, &csv, &at);  // 22 MB
    write("test.dat", log);
    EXPECT_EQ(testdat("csv test.dat"), 0) << err;
    EXPECT_TRUE(whole("out.txt") == csv) << "the CSV differs from the records";
    EXPECT_EQ(err, "");
    // From a pipe, read through in one part: the same.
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
    bad.erase(bad.size() - 1000 * (log.size() / 300000), 1);  // and a fault further on
    write("test.dat", bad);
    EXPECT_EQ(testdat("csv test.dat"), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "testdat: test.dat:150001: record 1 after record 150000: two runs joined?\n");
}

TEST_F(TestdatE2E, HelpIsASuccessAndAWrongCallIsNot)
{
    EXPECT_EQ(testdat("--help"), 0);
    EXPECT_EQ(out.rfind("usage: testdat csv", 0), 0u) << out;
    EXPECT_EQ(err, "");
    EXPECT_EQ(testdat("--version"), 0);
    EXPECT_EQ(out.rfind("testdat (channel-board) ", 0), 0u) << out;
    EXPECT_EQ(testdat("csv"), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("usage: testdat csv", 0), 0u) << err;
}

}  // namespace
