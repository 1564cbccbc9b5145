/*
 * Writes logs with format_record, reads them back through read_testdat, and compares the resulting
 * CSV lines or the reported error. Each log sits in an in-memory file, and collect() is the
 * callback that turns the records handed to it into CSV text. Two tests work below that level: one
 * gives a single line to parse_record, the other feeds made-up records straight to plot_add.
 */
#include "../../programs/testdat.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../programs/logger.h"

namespace {

// A file descriptor holding `text`, read from its start.
int file_with(const std::string& text)
{
    // The file exists only in memory and goes away once its descriptor is closed, which is left to
    // the caller.
    const int fd = memfd_create("test.dat", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Writing leaves the offset at the end of the file, where a reader would find nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

struct collected {
    std::vector<std::string> csv;
    int channels = 0;
};

bool collect(const testdat_record& r, void* ctx)
{
    auto* c = static_cast<collected*>(ctx);
    char out[TESTDAT_LINE_MAX];
    // The header goes in front of record 1, so the logs used here have to start at number 1 to get
    // one.
    if (r.number == 1)
        c->csv.emplace_back(out, csv_header(out, r.channels));
    c->csv.emplace_back(out, csv_row(out, r));
    c->channels = r.channels;
    return true;
}

std::string record(int width, std::int32_t count, const std::vector<float>& readings)
{
    char out[512];
    // format_record returns the length it wrote, CR LF included, and the string is built from that
    // length, not from a closing NUL.
    return std::string(out, format_record(out, sizeof out, width, count, readings.data(),
                                          static_cast<int>(readings.size())));
}

// Readings may touch the number in front of them. With a counter width of 14, record 3 with
// 9999.99 is written as 13 spaces and then "39999.99", and it must come back as "3,9999.99". Exact
// halves follow printf: 0.125 becomes 0.12 and 0.375 becomes 0.38.
TEST(Testdat, ReadsBackWhatEachLoggerWritesAsCsv)
{
    const struct {
        int counter_width;
        std::vector<std::vector<float>> frames;
        std::vector<std::string> csv;
    } cases[] = {
        // unilog: a reading of four digits runs into the counter.
        {14, {{7.77f}, {-1234.5f}, {9999.99f}}, {"record,ch0\r\n", "1,7.77\r\n", "2,-1234.50\r\n", "3,9999.99\r\n"}},
        // quadlog, the third record of the log format's example among them.
        {14,
         {{0.0f, 0.0f, 0.0f, 0.0f}, {0.125f, 0.375f, -0.125f, 0.625f}, {1.5f, -2.25f, 9999.99f, 0.0f}},
         {"record,ch0,ch1,ch2,ch3\r\n", "1,0.00,0.00,0.00,0.00\r\n", "2,0.12,0.38,-0.12,0.62\r\n",
          "3,1.50,-2.25,9999.99,0.00\r\n"}},
        // octalog: a silent board, and -9999.99 wider than its field.
        {6,
         {{9999.99f, 9999.99f, 9999.99f, 9999.99f, 9999.99f, 9999.99f, 9999.99f, 9999.99f},
          {-9999.99f, 1.0f, -1.0f, 4095.88f, -4095.88f, 0.0f, 9999.99f, -9999.99f}},
         {"record,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7\r\n",
          "1,9999.99,9999.99,9999.99,9999.99,9999.99,9999.99,9999.99,9999.99\r\n",
          "2,-9999.99,1.00,-1.00,4095.88,-4095.88,0.00,9999.99,-9999.99\r\n"}},
    };
    for (const auto& c : cases) {
        std::string log;
        std::int32_t n = 0;
        for (const auto& f : c.frames)
            log += record(c.counter_width, ++n, f);
        const int fd = file_with(log);
        collected got;
        testdat_error e;
        EXPECT_TRUE(read_testdat(fd, collect, &got, &e)) << e.text;
        close(fd);
        EXPECT_EQ(got.csv, c.csv) << log;
    }
}

TEST(Testdat, CounterOfSevenDigitsAndMarkersAreRecognised)
{
    // The number 1000000 is one digit wider than its field of six and 9999.99 fills its seven
    // characters, so the line starts with "10000009999.99".
    const std::string line = record(6, 1000000, {9999.99f, -9999.99f, 12.5f});
    testdat_record r;
    char why[120];
    // The length leaves out CR LF, which is not part of what parse_record gets. A null result
    // means success; otherwise the message is in why, and the checks on r would mean nothing.
    ASSERT_EQ(parse_record(line.data(), line.size() - 2, 1000000, &r, why, sizeof why), nullptr) << why;
    ASSERT_EQ(r.channels, 3);
    EXPECT_TRUE(r.no_reading[0]);
    EXPECT_TRUE(r.negative_full[1]);
    EXPECT_FALSE(r.no_reading[2] || r.negative_full[2]);
    EXPECT_EQ(r.hundredths[2], 1250);
    EXPECT_EQ(r.hundredths[1], -999999);
}

TEST(Testdat, BadInputIsNamedByLine)
{
    const std::string good1 = record(14, 1, {0.8f});
    const std::string good2 = record(14, 2, {-1.6f});
    const struct {
        std::string log;
        std::int64_t line;
        // True only for a last line that stops before its line end; a complete but malformed line
        // is a plain error.
        bool cut_short;
        const char* text;
    } cases[] = {
        {"", 0, false, "the file is empty: no records"},
        {good1 + "             3   7.77 \r\n", 2, false, "record 2 does not start with its number 2"},
        {good1 + "             2   7.77 \n", 2, false, "the record does not end in CR LF"},
        {good1 + "             2   7.7  \r\n", 2, false, "field 1 is not a reading with two decimals and a space"},
        {good1 + "             2   7.77\r\n", 2, false, "field 1 is not a reading with two decimals and a space"},
        {good1 + "             2   7.77    1.00 \r\n", 2, false, "2 readings, where the first record has 1"},
        {good1 + "             2\r\n", 2, false, "record 2 has no readings"},
        {good1 + good2 + "             3   7.7", 3, true,
         "record 3 is cut short at the end of the file: the run that wrote it ended in the middle of it"},
        {good1 + std::string(2000, ' ') + "\r\n", 2, false, "a line far longer than any record"},
    };
    for (const auto& c : cases) {
        const int fd = file_with(c.log);
        collected got;
        testdat_error e;
        EXPECT_FALSE(read_testdat(fd, collect, &got, &e)) << c.log;
        close(fd);
        EXPECT_EQ(e.line, c.line) << c.log;
        EXPECT_EQ(e.cut_short, c.cut_short) << c.log;
        EXPECT_STREQ(e.text, c.text) << c.log;
        // Whole records before the bad one were read, and none after it.
        EXPECT_EQ(got.csv.size(), c.line > 1 ? static_cast<std::size_t>(c.line) : 0u) << c.log;
    }
}

TEST(Testdat, PlotThinsALongRunButKeepsSpikesGapsAndMarkerCounts)
{
    static plot_series s;  // large: not on the stack
    // A little over ten records per bucket. Sizes of 1, 2, 4 and 8 would need more than
    // PLOT_BUCKETS buckets, so 16 is the first power of two that fits.
    const std::int64_t records = 10 * PLOT_BUCKETS + 7;
    testdat_record r;
    r.channels = 2;
    for (std::int64_t n = 1; n <= records; ++n) {
        r.number = n;
        // The value is in hundredths, so the spike must show up as 5000.0 in the highest values,
        // while the other records give 1.0.
        r.hundredths[0] = n == 12345 ? 500000 : 100;  // one spike
        r.no_reading[0] = false;
        // Channel 1 has no reading at all for records 4001 to 8000.
        r.no_reading[1] = n > 4000 && n <= 8000;
        r.negative_full[1] = n == 3;
        r.hundredths[1] = -200;
        plot_add(&s, r);
    }
    EXPECT_EQ(s.records, records);
    EXPECT_LE(s.buckets, PLOT_BUCKETS);
    EXPECT_EQ(s.bucket_size, 16);
    double highest = 0;
    int gaps = 0;
    for (int b = 0; b < s.buckets; ++b) {
        highest = std::max(highest, s.high[b][0]);
        EXPECT_TRUE(s.any[b][0]);
        // A bucket counts as a gap only if none of its records has a reading on channel 1.
        gaps += !s.any[b][1];
        if (s.any[b][1]) {
            EXPECT_EQ(s.low[b][1], -2.0);
        }
    }
    EXPECT_EQ(highest, 5000.0) << "the spike was thinned away";
    // The 4000 records without a reading fill 250 buckets of 16. Two fewer are accepted, since a
    // bucket at either end of the gap may also hold records with readings.
    EXPECT_GE(gaps, 4000 / 16 - 2);
    // The marker counts are per record and do not shrink when records are merged into buckets.
    EXPECT_EQ(s.no_reading[1], 4000);
    EXPECT_EQ(s.negative_full[1], 1);
    EXPECT_EQ(s.no_reading[0], 0);
}

}  // namespace
