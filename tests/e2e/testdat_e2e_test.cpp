// testdat as a user runs it: the real binary, its output, its status, and
// the files it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir_test.h"
#include "terminal.h"

namespace {

class TestdatE2E : public TempDirTest {
protected:

    // Runs testdat with `args` in the directory; the exit status.
    int testdat(const std::string& args)
    {
        const std::string cmd = "cd '" + dir + "' && '" + program("testdat") + "' " + args +
                                " > out.txt 2> err.txt";
        const int st = std::system(cmd.c_str());
        out = read_file(path("out.txt"));
        err = read_file(path("err.txt"));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
