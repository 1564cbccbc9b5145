#include "../../testdat/reader.h"
#include "../../testdat/csv.h"
#include "../../testdat/plot.h"
#include "../../testdat/times.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include "../../programs/record.h"

namespace {

// A file descriptor holding `text`, read from its start.
int file_with(const std::string& text)
{
    const int fd = memfd_create("test.dat", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

struct collected {
    std::vector<std::string> csv;
    bool header = true;  // the CSV's header before the first row
    int channels = 0;
    csv_markers markers = csv_markers::as_written;
    void (*on_first)(void*) = nullptr;  // runs once, at the first record
    void* arg = nullptr;
};

bool collect(const testdat_record& r, void* ctx)
{
    auto* c = static_cast<collected*>(ctx);
    char out[TESTDAT_LINE_MAX];
    if (c->header) {
        c->csv.emplace_back(out, csv_header(out, r.channels));
        c->header = false;
    }
    c->csv.emplace_back(out, csv_row(out, r, c->markers));
    c->channels = r.channels;
    if (c->on_first != nullptr) {
        c->on_first(c->arg);
        c->on_first = nullptr;
    }
    return true;
}

// Record `count` of `logger` for these channel words, through the
// logger's own conversion and formatting.
std::string record(const logger_config& logger, std::int32_t count, const std::vector<std::int16_t>& words)
{
    float readings[CHANNEL_SLOTS];
    convert(words.data(), readings, logger.channel_count, logger.divisor);
    char out[512];
    return std::string(out, format_record(out, sizeof out, logger.counter_width, count, readings,
                                          logger.channel_count));
}

// `records` records of `logger` from number `first` on, counted as the
// logger counts, each channel word a different one.
std::string run(const logger_config& logger, std::int32_t first, int records)
{
    std::string log;
    std::int32_t count = first;
    for (int n = 0; n < records; ++n, count = next_count(count)) {
        std::vector<std::int16_t> words;
        for (int k = 0; k < logger.channel_count; ++k)
            words.push_back(static_cast<std::int16_t>((n * 7919 + k * 3571) % 65536 - 32768));
        log += record(logger, count, words);
    }
    return log;
}

struct read_result {
    bool ok = false;
    testdat_error error;
    testdat_info info;
    collected got;
};

read_result read_text(const std::string& text, csv_markers markers = csv_markers::as_written)
{
    read_result r;
    r.got.markers = markers;
    const int fd = file_with(text);
    r.ok = read_testdat(fd, collect, &r.got, &r.error, &r.info);
    close(fd);
    return r;
}

TEST(Testdat, ReadsBackWhatEachLoggerWritesAsCsv)
{
    const std::int16_t NONE = NO_READING;
    const struct {
        const logger_config& logger;
        std::int32_t first;
        std::vector<std::vector<std::int16_t>> frames;
        std::vector<std::string> csv;
    } cases[] = {
        // unilog: a reading of seven characters runs into the counter; the
        // extremes of its range.
        {UNILOG, 1, {{777}, {-12345}, {NONE}, {-32768}, {32766}, {-32767}},
         {"record,ch0\r\n", "1,7.77\r\n", "2,-123.45\r\n", "3,9999.99\r\n", "4,-327.68\r\n",
          "5,327.66\r\n", "6,-9999.99\r\n"}},
        // quadlog: eighths, rounded as printf rounds them.
        {QUADLOG, 1, {{0, 0, 0, 0}, {1, 3, -1, 5}, {12, -18, NONE, 0}},
         {"record,ch0,ch1,ch2,ch3\r\n", "1,0.00,0.00,0.00,0.00\r\n", "2,0.12,0.38,-0.12,0.62\r\n",
          "3,1.50,-2.25,9999.99,0.00\r\n"}},
        // octalog: a silent board, -9999.99 and -4095.88 wider than their
        // fields, and a counter that widens past 999999 in a log that
        // starts at record 999998 (emptied under a running logger).
        {OCTALOG, 999998,
         {{NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
          {-32767, 8, -8, 32766, -32766, 0, NONE, -32767},
          {-32768, 1, 2, 3, 4, 5, 6, 7}},
         {"record,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7\r\n",
          "999998,9999.99,9999.99,9999.99,9999.99,9999.99,9999.99,9999.99,9999.99\r\n",
          "999999,-9999.99,1.00,-1.00,4095.75,-4095.75,0.00,9999.99,-9999.99\r\n",
          "1000000,-4096.00,0.12,0.25,0.38,0.50,0.62,0.75,0.88\r\n"}},
    };
    for (const auto& c : cases) {
        std::string log;
        std::int32_t n = c.first;
        for (const auto& f : c.frames)
            log += record(c.logger, n++, f);
        const read_result r = read_text(log);
        EXPECT_TRUE(r.ok) << r.error.text << "\n" << log;
        EXPECT_EQ(r.got.csv, c.csv) << log;
        EXPECT_EQ(r.info.logger, &c.logger) << log;
        EXPECT_EQ(r.info.records, static_cast<std::int64_t>(c.frames.size()));
    }
    // Every word each logger can write reads back as the text it wrote.
    for (const logger_config* logger : LOGGERS) {
        std::string log;
        std::vector<std::string> cells;
        for (int w = -32768; w <= 32767; ++w) {
            std::vector<std::int16_t> words(static_cast<std::size_t>(logger->channel_count),
                                            static_cast<std::int16_t>(w));
            log += record(*logger, w + 32769, words);
            float reading = 0;
            const auto word = static_cast<std::int16_t>(w);
            convert(&word, &reading, 1, logger->divisor);
            char text[48];
            cells.emplace_back(text, format_fixed2(text, reading));
        }
        const read_result r = read_text(log);
        ASSERT_TRUE(r.ok) << logger->program << ": " << r.error.line << ": " << r.error.text;
        ASSERT_EQ(r.got.csv.size(), cells.size() + 1);
        for (std::size_t i = 0; i < cells.size(); ++i)
            ASSERT_EQ(r.got.csv[i + 1].substr(r.got.csv[i + 1].find(',') + 1, cells[i].size()), cells[i]);
    }
}

TEST(Testdat, MarkersEmptyLeavesTheirCellsEmpty)
{
    const std::string log = record(QUADLOG, 1, {NO_READING, -32767, 8, NO_READING});
    EXPECT_EQ(read_text(log, csv_markers::empty).got.csv,
              (std::vector<std::string>{"record,ch0,ch1,ch2,ch3\r\n", "1,,,1.00,\r\n"}));
}

constexpr const char* CR_ALONE =
    "line ends are CR alone, where a logger writes CR LF (converted by an editor or a file transfer?)";
constexpr const char* NUL_AT_END_2 =
    "NUL bytes from here to the end of the file, where record 2 belongs: what a power cut leaves of records "
    "the system had not written out yet";
constexpr const char* NUL_BYTES =
    "NUL bytes, where a record belongs (what a power cut leaves of a file the system had not written out yet?)";

struct bad_log {
    std::string log;
    std::int64_t line;
    bool cut_short;
    const char* text;
};

// Logs with one fault each, and what read_testdat must say of it.
std::vector<bad_log> bad_logs()
{
    const std::string uni18 = run(UNILOG, 1, 18);
    const std::string octa1 = run(OCTALOG, 1, 1);
    const std::string uni1 = run(UNILOG, 1, 1);
    const auto times = [](int n, const std::string& text) {
        std::string t;
        for (int i = 0; i < n; ++i)
            t += text;
        return t;
    };
    std::string cr_alone;  // records ended by CR alone, longer than any record
    for (const char c : run(UNILOG, 1, 100))
        if (c != '\n')
            cr_alone += c;
    return {
        {"", 0, false, "the file is empty: no records"},
        // Two runs joined: record 1 of the second run after record 18 of the
        // first; the same shape where the number and a marker meet.
        {uni18 + run(UNILOG, 1, 1), 19, false, "record 1 after record 18: two runs joined?"},
        {uni18 + "             19999.99 \r\n", 19, false, "record 1 after record 18: two runs joined?"},
        {octa1 + "    234095.75 4095.75 4095.75 4095.75 4095.75 4095.75 4095.75 4095.75 \r\n", 2,
         false, "record 23 after record 1: records missing or out of order"},
        {octa1 + run(QUADLOG, 2, 1), 2, false, "a quadlog record in octalog's file: two logs joined?"},
        // Readings out of range, or not as "%7.2f " writes them.
        {uni1 + "             25000.00 \r\n", 2, false,
         "a reading of 5000.00 is outside unilog's range (-327.68 to 327.66)"},
        {octa1 + "     2   1.01    0.00    0.00    0.00    0.00    0.00    0.00    0.00 \r\n", 2,
         false, "a reading of 1.01 is not one octalog writes (its readings are channel words divided by 8)"},
        {uni1 + "             20000001.00 \r\n", 2, false,
         "reading 1 is not as unilog writes a reading (two decimals, right-aligned in seven "
         "characters, then a space), in \"             20000001.00 \""},
        {uni1 + "             2  -0.00 \r\n", 2, false,
         "reading 1 is not as unilog writes a reading (two decimals, right-aligned in seven "
         "characters, then a space), in \"             2  -0.00 \""},
        {uni1 + "             2   7.7  \r\n", 2, false,
         "reading 1 is not as unilog writes a reading (two decimals, right-aligned in seven "
         "characters, then a space), in \"             2   7.7  \""},
        {uni1 + "             2   7.77\r\n", 2, false,
         "reading 1 is not as unilog writes a reading (two decimals, right-aligned in seven "
         "characters, then a space), in \"             2   7.77\""},
        {uni1 + "     2   7.77 \r\n", 2, false,
         "record 2's number is not right-aligned in 14 characters as unilog writes it: found \"     2\""},
        {uni1 + "           x 2   7.77 \r\n", 2, false,
         "record 2 does not start with its number: found \"           x 2\""},
        // The file as a whole, and lines that are no record.
        {"\xEF\xBB\xBF" + uni1, 1, false,
         "the file starts with a byte order mark, which no logger writes (saved by an editor?)"},
        {uni1 + "\r\n", 2, false, "a blank line, where a record belongs"},
        {uni1 + "\n", 2, false, "a blank line, where a record belongs"},
        {"record,ch0\r\n", 1, false, "the first line is no record of unilog, quadlog or octalog: found \"record,ch0\""},
        {uni1 + "             2   7.77 \n", 2, false,
         "the record does not end in CR LF (converted by an editor or a file transfer?)"},
        {uni1 + "             2   7.7", 2, true,
         "record 2 is cut short at the end of the file: the run that wrote it ended in the middle of it"},
        {uni1 + std::string(2000, ' ') + "\r\n", 2, false, "a line far longer than any record"},
        // Faults named for what is there: a reading missing or one too many,
        // line ends of CR alone, NUL bytes (a power cut can leave them where
        // the last records were), a first record with another logger's
        // number of readings.
        {octa1 + "     2" + times(7, "   1.00 ") + "\r\n", 2, false, "7 readings where octalog writes 8"},
        {octa1 + "     2" + times(9, "   1.00 ") + "\r\n", 2, false, "9 readings where octalog writes 8"},
        {"             1   7.77    7.77 \r\n", 1, false, "2 readings where unilog writes 1"},
        {cr_alone.substr(0, 2 * (uni1.size() - 1)), 1, false, CR_ALONE},  // two records, no LF at all
        {cr_alone, 1, false, CR_ALONE},
        // NUL bytes to the end, after whole records or the start of one:
        // what the run left is the records before them (--partial).
        {uni1 + std::string(600, '\0'), 2, true, NUL_AT_END_2},
        {uni1 + "             2   7" + std::string(600, '\0'), 2, true, NUL_AT_END_2},
        {uni1 + std::string(20, '\0') + "\r\n" + uni1, 2, false, NUL_BYTES},
        {uni1 + "             3   7" + std::string(600, '\0'), 2, false, NUL_BYTES},
        {std::string(4096, '\0'), 1, false, NUL_BYTES},
    };
}

TEST(Testdat, BadInputIsNamedByLineInWordsAUserUnderstands)
{
    for (const auto& c : bad_logs()) {
        const read_result r = read_text(c.log);
        EXPECT_FALSE(r.ok) << c.log;
        EXPECT_EQ(r.error.line, c.line) << c.log;
        EXPECT_EQ(r.error.cut_short, c.cut_short) << c.log;
        EXPECT_STREQ(r.error.text, c.text) << c.log;
        // Whole records before the bad one were read, and none after it.
        EXPECT_EQ(r.info.records, c.line > 1 ? c.line - 1 : 0) << c.log;
    }
}

TEST(Testdat, ReadsACounterThatWrapsAndALogThatStartsAtZeroOrBelow)
{
    // The loggers' 32-bit counter goes on from 2147483647 to -2147483648
    // (octalog's field of six widens for it), and a log emptied after
    // that starts at a negative number, or at 0. The record column has
    // the numbers as the log has them.
    const struct {
        const logger_config& logger;
        std::int32_t first;
        std::vector<std::string> numbers;
    } cases[] = {
        {UNILOG, INT32_MAX - 1, {"2147483646", "2147483647", "-2147483648", "-2147483647"}},
        {OCTALOG, INT32_MAX - 1, {"2147483646", "2147483647", "-2147483648", "-2147483647"}},
        {QUADLOG, -2, {"-2", "-1", "0", "1", "2"}},
        {OCTALOG, 0, {"0", "1", "2"}},
        {UNILOG, INT32_MIN, {"-2147483648", "-2147483647"}},
        {OCTALOG, -99999, {"-99999", "-99998"}},  // as wide as its field
    };
    for (const auto& c : cases) {
        const std::string log = run(c.logger, c.first, static_cast<int>(c.numbers.size()));
        const read_result r = read_text(log);
        EXPECT_TRUE(r.ok) << r.error.line << ": " << r.error.text << "\n" << log;
        std::vector<std::string> numbers;
        for (std::size_t i = 1; i < r.got.csv.size(); ++i)
            numbers.push_back(r.got.csv[i].substr(0, r.got.csv[i].find(',')));
        EXPECT_EQ(numbers, c.numbers) << log;
    }
    // The smallest number runs into a reading that fills its field.
    const std::string wide = record(OCTALOG, INT32_MIN, std::vector<std::int16_t>(8, NO_READING));
    EXPECT_EQ(wide.substr(0, 20), "-21474836489999.99 9");
    const read_result r = read_text(wide);
    EXPECT_TRUE(r.ok) << r.error.text;
    EXPECT_EQ(r.got.csv.at(1).substr(0, 20), "-2147483648,9999.99,");
}

// A log read line by line, each found by its LF, as read_testdat did
// before it looked first where the last record's length puts it: the rows
// of the records before the first bad line, and what is wrong with it
// (line 0 when every line was whole and good).
struct plain_read {
    std::vector<std::string> csv;
    testdat_error error;
};

plain_read read_plainly(const std::string& log)
{
    plain_read p;
    testdat_lines lines;
    for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
        testdat_record r;
        if (!testdat_check_line(&lines, log.data() + at, nl - at, &r, &p.error))
            return p;
        char out[TESTDAT_LINE_MAX];
        p.csv.emplace_back(out, csv_row(out, r, csv_markers::as_written));
    }
    return p;
}

TEST(Testdat, ALineWhereTheLastRecordsLengthEndsIsOnlyTakenWhole)
{
    // Records whose length changes from one to the next, and after a long
    // one a shorter one and a line that puts CR LF where the long one
    // ended.
    const std::string octa = record(OCTALOG, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string wide = record(OCTALOG, 2, {-32768, 2, 3, 4, 5, 6, 7, 8});
    const std::string narrow = record(OCTALOG, 3, {1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<std::string> logs = {
        octa + wide + narrow,
        octa + wide + narrow + "\r\n",
        wide.substr(0, wide.size() - 1) + octa.substr(0, octa.size() - 3) + "\r\n" + "\r\n",
        octa + record(OCTALOG, 2, {1, 2, 3, 4, 5, 6, 7, 8}).substr(0, octa.size() - 2) + "\n" + "\r\n",
        octa + wide.substr(0, octa.size() - 3) + "\n\r\n" + narrow,
        octa + octa.substr(0, octa.size() - 2) + "\r\n",
        octa + narrow.substr(0, 10) + "\r\n" + narrow.substr(12),
        wide + record(OCTALOG, 2, {-32768, -32768, 3, 4, 5, 6, 7, 8}) + narrow,
        run(OCTALOG, 1, 300),
        run(UNILOG, 99990, 40),
        run(QUADLOG, -5, 40),
    };
    for (const auto& c : bad_logs())
        logs.push_back(c.log);
    for (const std::string& log : logs) {
        const read_result r = read_text(log);
        const plain_read p = read_plainly(log);
        std::vector<std::string> rows(r.got.csv.begin() + (r.got.csv.empty() ? 0 : 1), r.got.csv.end());
        EXPECT_EQ(rows, p.csv) << log;
        if (p.error.line > 0) {
            EXPECT_FALSE(r.ok) << log;
            EXPECT_EQ(r.error.line, p.error.line) << log;
            EXPECT_STREQ(r.error.text, p.error.text) << log;
        }
    }
}

TEST(Testdat, ALastLineIsCutShortOnlyWhenItIsTheStartOfItsRecord)
{
    // Without its line end, the last line is a record cut short (which
    // --partial leaves out) only when it is the start of the record that
    // belongs there: its number in its field, then readings, the last one
    // perhaps cut, that the logger writes. Anything else is a fault.
    const std::string octa5 = run(OCTALOG, 1, 5);
    const std::string six = run(OCTALOG, 6, 1);
    const char* cut6 =
        "record 6 is cut short at the end of the file: the run that wrote it ended in the middle of it";
    const auto not_as_written = [](const std::string& found) {
        return "record 6 is cut short at the end of the file, and what there is of it is not as octalog "
               "writes a record: found \"" + (found.size() > 80 ? found.substr(0, 80) + "..." : found) + "\"";
    };
    const struct {
        std::string log;
        bool cut_short;
        std::string text;
    } cases[] = {
        // Cut in its number, its padding, a reading, before its CR or its LF.
        {octa5 + six.substr(0, 3), true, cut6},
        {octa5 + six.substr(0, 7), true, cut6},
        {octa5 + six.substr(0, 11), true, cut6},
        {octa5 + six.substr(0, 40), true, cut6},
        {octa5 + six.substr(0, six.size() - 3), true, cut6},
        {octa5 + six.substr(0, six.size() - 1), true, cut6},
        {octa5 + "     6-4095.", true, cut6},
        {octa5 + "     6   1.50 -", true, cut6},
        // Not record 6's start.
        {octa5 + "xyz", false, "record 6 does not start with its number: found \"xyz\""},
        {octa5 + run(OCTALOG, 9, 1).substr(0, 20), false, "record 9 after record 5: records missing or out of order"},
        {octa5 + run(OCTALOG, 1, 1).substr(0, 9), false, "record 1 after record 5: two runs joined?"},
        {octa5 + "    6", false,
         "record 6's number is not right-aligned in 6 characters as octalog writes it: found \"    6\""},
        {octa5 + "   x", false, "record 6 does not start with its number: found \"   x\""},
        // Its number, then what octalog writes for no reading: eighths, in
        // their range, right-aligned in seven, eight readings and then CR.
        {octa5 + "     6   1.01", false, not_as_written("     6   1.01")},
        {octa5 + "     6   1.4", false, not_as_written("     6   1.4")},
        {octa5 + "     6-4097", false, not_as_written("     6-4097")},
        {octa5 + "     6 -409.", false, not_as_written("     6 -409.")},
        {octa5 + "     6  1.50", false, not_as_written("     6  1.50")},
        {octa5 + six.substr(0, six.size() - 2) + "   1", false, not_as_written(six.substr(0, six.size() - 2) + "   1")},
        // A first line has no record before it to say which number it must carry.
        {"     1   1.5", true,
         "the first record is cut short at the end of the file: the run that wrote it ended in the middle of it"},
        {"xyz", false, "the first line is no record of unilog, quadlog or octalog: found \"xyz\""},
    };
    for (const auto& c : cases) {
        const read_result r = read_text(c.log);
        const std::int64_t line = std::count(c.log.begin(), c.log.end(), '\n') + 1;
        EXPECT_FALSE(r.ok) << c.log;
        EXPECT_EQ(r.error.line, line) << c.log;
        EXPECT_EQ(r.error.cut_short, c.cut_short) << c.log;
        EXPECT_EQ(r.error.text, c.text) << c.log;
        EXPECT_EQ(r.info.records, line - 1) << c.log;
    }
}

TEST(Testdat, AFileIsReadFromWhereItStandsAndLeftAtItsEnd)
{
    // Standard input may be a file that was read in part before, or to its
    // end.
    const std::string log = run(OCTALOG, 1, 40);
    std::size_t half = 0;  // where record 21 starts
    for (int n = 0; n < 20; ++n)
        half = log.find("\r\n", half) + 2;
    const int fd = file_with(log);
    collected c;
    testdat_error e;
    testdat_info info;
    lseek(fd, static_cast<off_t>(half), SEEK_SET);
    EXPECT_TRUE(read_testdat(fd, collect, &c, &e, &info)) << e.text;
    EXPECT_EQ(info.records, 20);
    EXPECT_EQ(c.csv.at(1).substr(0, 3), "21,");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(log.size()));
    // Read again from its end: nothing there.
    EXPECT_FALSE(read_testdat(fd, collect, &c, &e, &info));
    EXPECT_STREQ(e.text, "the file is empty: no records");
    close(fd);
}

// Whether an accepted record is exactly what its logger writes: its
// readings as the logger's texts for channel words (or the markers) and the
// line written again from them and its number, byte for byte.
bool written_again(const logger_config& logger, const testdat_record& r, const std::string& line)
{
    float readings[CHANNEL_SLOTS];
    for (int k = 0; k < logger.channel_count; ++k) {
        const auto word = static_cast<std::int16_t>(
            std::nearbyint(static_cast<double>(r.hundredths[k]) * logger.divisor / 100.0));
        convert(&word, &readings[k], 1, logger.divisor);
        if (r.no_reading[k])
            readings[k] = MARK_NO_READING;
        if (r.negative_full[k])
            readings[k] = MARK_NEGATIVE_FULL;
        char text[48];
        if (std::string(text, format_fixed2(text, readings[k])) != std::string(r.text[k], r.length[k]))
            return false;
    }
    char out[1024];
    const std::size_t n = format_record(out, sizeof out, logger.counter_width, static_cast<std::int32_t>(r.number),
                                        readings, logger.channel_count);
    return std::string(out, n) == line + "\r\n";
}

TEST(Testdat, NoLineAByteOrTwoFromARecordIsTakenForOneUnlessItIsOne)
{
    // Records whose readings take every width: a marker, the widest
    // negative, short ones; each changed by one byte anywhere (replaced,
    // left out or put in), and octalog's by two.
    const struct {
        const logger_config& logger;
        std::vector<std::int16_t> words;
    } records[] = {
        {OCTALOG, {NO_READING, -32768, 8, -8, 0, 80, -800, 32766}},
        {OCTALOG, {-32767, -9000, 1, -1, 12345, 4, -4, 7999}},
        {QUADLOG, {-30000, 3, NO_READING, -12}},
        {UNILOG, {-1}},
        {UNILOG, {32766}},
    };
    const std::string alphabet = " -.019x";
    int taken = 0;
    const auto check = [&](const logger_config& logger, std::int32_t number, const std::string& line) {
        testdat_record r;
        char why[320];
        if (parse_record(line.data(), line.size(), logger, number, &r, why, sizeof why) != nullptr)
            return;
        ++taken;
        EXPECT_TRUE(written_again(logger, r, line)) << "taken for a record: \"" << line << '"';
    };
    for (const auto& rec : records) {
        std::string line = record(rec.logger, 12, rec.words);
        line.resize(line.size() - 2);  // without CR LF
        for (std::size_t i = 0; i <= line.size(); ++i) {
            for (const char c : alphabet) {
                std::string changed = line;
                if (i < line.size()) {
                    changed[i] = c;
                    check(rec.logger, 12, changed);
                }
                check(rec.logger, 12, line.substr(0, i) + c + line.substr(i));
            }
            if (i < line.size())
                check(rec.logger, 12, line.substr(0, i) + line.substr(i + 1));
            if (&rec.logger != &OCTALOG)
                continue;
            for (std::size_t j = i + 1; j < line.size(); ++j)
                for (const char a : alphabet)
                    for (const char b : alphabet) {
                        std::string changed = line;
                        if (i < line.size())
                            changed[i] = a;
                        changed[j] = b;
                        check(rec.logger, 12, changed);
                    }
        }
    }
    EXPECT_GT(taken, 5);  // the records themselves, at least
}

// Whether parse_record and parse_record_generally decide a line alike,
// with the same message, or the same record.
void expect_read_alike(const logger_config& logger, std::optional<std::int32_t> number, const std::string& line)
{
    testdat_record fast;
    testdat_record general;
    char fast_why[320] = {};
    char general_why[320] = {};
    const char* f = parse_record(line.data(), line.size(), logger, number, &fast, fast_why, sizeof fast_why);
    const char* g = parse_record_generally(line.data(), line.size(), logger, number, &general, general_why,
                                           sizeof general_why);
    ASSERT_EQ(f == nullptr, g == nullptr) << logger.program << " \"" << line << '"';
    if (f != nullptr) {
        ASSERT_STREQ(f, g) << logger.program << " \"" << line << '"';
        return;
    }
    ASSERT_EQ(fast.number, general.number) << line;
    ASSERT_EQ(fast.channels, general.channels) << line;
    ASSERT_EQ(fast.number_text, general.number_text) << line;
    ASSERT_EQ(fast.number_length, general.number_length) << line;
    for (int k = 0; k < general.channels; ++k) {
        ASSERT_EQ(fast.text[k], general.text[k]) << line << " channel " << k;
        ASSERT_EQ(fast.length[k], general.length[k]) << line << " channel " << k;
        ASSERT_EQ(fast.hundredths[k], general.hundredths[k]) << line << " channel " << k;
        ASSERT_EQ(fast.no_reading[k], general.no_reading[k]) << line << " channel " << k;
        ASSERT_EQ(fast.negative_full[k], general.negative_full[k]) << line << " channel " << k;
    }
}

TEST(Testdat, TheUsualRecordIsReadFastExactlyAsInGeneral)
{
    // Every channel word of every logger in every channel, numbers of
    // every width, each line also changed in a byte, cut, or grown.
    const std::int32_t numbers[] = {1, 7, 99999, 999999, 1000000, 12345678, INT32_MAX, INT32_MIN, -1, 0};
    const std::string alphabet = " -.0159x\r";
    for (const logger_config* logger : LOGGERS) {
        for (int w = -32768; w <= 32767; w += logger->channel_count) {
            std::vector<std::int16_t> words;
            for (int k = 0; k < logger->channel_count; ++k)
                words.push_back(static_cast<std::int16_t>(w + k * (w % 7 == 0 ? 0 : 1)));
            const std::int32_t number = numbers[static_cast<std::size_t>(w + 32768) % std::size(numbers)];
            std::string line = record(*logger, number, words);
            line.resize(line.size() - 2);  // without CR LF
            expect_read_alike(*logger, number, line);
            expect_read_alike(*logger, std::nullopt, line);
            expect_read_alike(*logger, next_count(number), line);
            for (const logger_config* other : LOGGERS)
                expect_read_alike(*other, std::nullopt, line);
            if (w % 61 != 0)
                continue;
            for (std::size_t i = 0; i <= line.size(); ++i) {
                expect_read_alike(*logger, number, line.substr(0, i));
                expect_read_alike(*logger, number, line.substr(i));
                for (const char c : alphabet) {
                    std::string changed = line;
                    if (i < line.size()) {
                        changed[i] = c;
                        expect_read_alike(*logger, number, changed);
                        expect_read_alike(*logger, number, line.substr(0, i) + line.substr(i + 1));
                    }
                    expect_read_alike(*logger, number, line.substr(0, i) + c + line.substr(i));
                }
            }
        }
    }
}

// A regular file changed by someone else while it is read.
struct changing_file {
    std::string path;
    std::string add;  // appended at the first record; else the file is emptied
};

void change(void* arg)
{
    const auto* c = static_cast<changing_file*>(arg);
    const int fd = open(c->path.c_str(), O_WRONLY | O_APPEND | (c->add.empty() ? O_TRUNC : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c->add.data(), c->add.size()), static_cast<ssize_t>(c->add.size()));
    close(fd);
}

TEST(Testdat, AFileThatShrinksIsAnErrorAndOneThatGrowsIsReadToItsFirstSize)
{
    const std::string path = ::testing::TempDir() + "/testdat-changing.dat";
    for (const bool grows : {false, true}) {
        const std::string first = run(OCTALOG, 1, 20);
        {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
            close(fd);
        }
        changing_file c{path, grows ? run(OCTALOG, 21, 5) : ""};
        read_result r;
        collected got;
        // Changed at the first record: after the read took its size.
        got.on_first = change;
        got.arg = &c;
        const int fd = open(path.c_str(), O_RDONLY);
        r.ok = read_testdat(fd, collect, &got, &r.error, &r.info);
        close(fd);
        EXPECT_EQ(r.ok, grows) << r.error.text;
        EXPECT_EQ(r.info.grew, grows);
        if (grows) {
            EXPECT_EQ(r.info.records, 20);
        } else {
            EXPECT_EQ(r.error.line, 0);
            EXPECT_STREQ(r.error.text,
                         "it shrank while it was read (emptied by a logger that started?): nothing is written");
        }
    }
    unlink(path.c_str());
}

TEST(Testdat, PlotThinsALongRunButKeepsSpikesGapsAndMarkerCounts)
{
    static plot_series s;  // large: not on the stack
    const std::int64_t records = 10 * PLOT_BUCKETS + 7;
    testdat_record r;
    r.channels = 2;
    for (std::int64_t n = 1; n <= records; ++n) {
        r.number = n;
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
        gaps += !s.any[b][1];
        if (s.any[b][1]) {
            EXPECT_EQ(s.low[b][1], -2.0);
        }
    }
    EXPECT_EQ(highest, 5000.0) << "the spike was thinned away";
    EXPECT_GE(gaps, 4000 / 16 - 2);
    EXPECT_EQ(s.no_reading[1], 4000);
    EXPECT_EQ(s.negative_full[1], 1);
    EXPECT_EQ(s.no_reading[0], 0);
}

// --- The time index beside the log ------------------------------------------

// The lines of a log, each with its CR LF.
std::vector<std::string> lines_of(const std::string& log)
{
    std::vector<std::string> v;
    for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(log.substr(at, nl + 1 - at));
    return v;
}

// Record n's entry: its frame ended n quarter seconds into the run, which
// began at 2026-12-25T14:05:00Z.
std::string entry(std::int32_t n, const std::string& line, std::int64_t steady_ms = -1)
{
    index_entry e;
    e.record = n;
    e.steady_ms = steady_ms >= 0 ? steady_ms : n * 250;
    e.unix_ms = 1798207500000 + e.steady_ms;
    e.crc = record_crc(line.data(), line.size());
    char out[INDEX_ENTRY_CAPACITY];
    return std::string(out, format_index_entry(out, sizeof out, e));
}

std::string index_header(const logger_config& logger)
{
    char out[200];
    return std::string(out, format_index_header(out, sizeof out, logger.program));
}

// The index of `log` for its records `from` to `to` (1-based, as numbered).
std::string index_of(const logger_config& logger, const std::string& log, int from, int to)
{
    std::string index = index_header(logger);
    const std::vector<std::string> lines = lines_of(log);
    for (int n = from; n <= to; ++n)
        index += entry(n, lines[static_cast<std::size_t>(n - 1)]);
    return index;
}

struct times_result {
    bool ok = true;
    std::string fault;
    std::vector<std::string> notes;
    std::vector<std::string> times;  // per record: Unix seconds, or "" without
};

struct times_reading {
    testdat_index* index;
    times_result* result;
};

bool collect_time(const testdat_record& r, void* ctx)
{
    auto& c = *static_cast<times_reading*>(ctx);
    index_entry e;
    bool timed = false;
    if (!testdat_index_time(c.index, r, &e, &timed))
        return c.result->ok = false;
    char text[40];
    c.result->times.emplace_back(text, timed ? time_text(text, e.unix_ms, time_form::unix_seconds) : 0);
    return true;
}

// Reads `log` with `index` beside it, as csv --time and summary do.
times_result read_times(const std::string& log, const std::string& index, bool partial = false)
{
    times_result result;
    testdat_index x;
    const int index_fd = file_with(index);
    testdat_index_attach(&x, index_fd, "test.dat.times", "test.dat");
    const int log_fd = file_with(log);
    times_reading ctx{&x, &result};
    testdat_error error;
    testdat_info info;
    EXPECT_TRUE(read_testdat(log_fd, collect_time, &ctx, &error, &info)) << error.text;
    if (result.ok)
        result.ok = testdat_index_end(&x, info.grew, partial);
    if (!result.ok)
        result.fault = x.fault;
    result.notes = x.notes;
    close(log_fd);
    close(index_fd);
    return result;
}

// Two runs of a board that repeats itself log the same records: an index
// can tell its own run from another only by where its run ended, which its
// last line says when the run ended as it should.
TEST(TestdatTimes, AnIndexWhoseRunEndedPastItsLogsEndIsRefusedUnlessPartial)
{
    constexpr int N = 12;
    const std::string log = run(QUADLOG, 1, N);
    const std::string ended = index_of(QUADLOG, log, 1, N) + "# the run ended after record 12\n";
    const std::string cut = run(QUADLOG, 1, N - 5);
    const std::string said = "test.dat.times says its run ended after record 12, and test.dat ends at record 7: "
                             "the log was cut short, or it and the index are not one run's";
    const struct {
        const char* what;
        const std::string& log;
        bool partial;
        std::string fault;
        std::vector<std::string> notes;
    } cases[] = {
        {"its own run, ended", log, false, "", {}},
        {"a log cut 5 records short, or another run's", cut, false, said + "; --partial reads the records both hold",
         {}},
        {"the same, --partial", cut, true, "", {said + ": the records both hold are read"}},
    };
    for (const auto& c : cases) {
        const times_result r = read_times(c.log, ended, c.partial);
        EXPECT_EQ(r.ok, c.fault.empty()) << c.what << ": " << r.fault;
        EXPECT_EQ(r.fault, c.fault) << c.what;
        EXPECT_EQ(r.notes, c.notes) << c.what;
    }
    // Without its last line (a kill, a power cut) the same index is read as
    // one a cut left ahead of its log.
    const times_result killed = read_times(cut, index_of(QUADLOG, log, 1, N));
    EXPECT_TRUE(killed.ok) << killed.fault;
    EXPECT_EQ(killed.notes, std::vector<std::string>{"test.dat.times has 5 entries past the end of test.dat (a run "
                                                     "cut off?): they are left out"});
}

TEST(TestdatTimes, AnIndexIsCheckedAgainstItsLogAsStrictlyAsTheLog)
{
    // Three records more than a power cut may leave between log and index.
    constexpr int N = static_cast<int>(INDEX_MOST_APART) + 3;
    const std::string most = std::to_string(INDEX_MOST_APART);
    const std::string log = run(QUADLOG, 1, N);
    const std::vector<std::string> line = lines_of(log);
    const std::string other_run = run(QUADLOG, 1, N + 1).substr(line[0].size());  // other readings
    const std::string cut = entry(N - 1, line[N - 2]);
    std::vector<std::string> all;
    for (int n = 1; n <= N; ++n)
        all.push_back(std::to_string(1798207500 + n / 4) + "." + std::to_string(n % 4 * 250 + 1000).substr(1));
    const auto first = [&](int n) {
        std::vector<std::string> t(all.begin(), all.begin() + n);
        t.resize(all.size());
        return t;
    };
    const auto entries_after = [&](int from, int count) {
        std::string e;
        for (int n = from; n < from + count; ++n)
            e += entry(n, "any");
        return e;
    };
    const struct {
        const char* what;
        std::string index;
        std::string fault;  // empty: read, with these times and notes
        std::vector<std::string> times;
        std::vector<std::string> notes;
    } cases[] = {
        {"its own index", index_of(QUADLOG, log, 1, N), "", all, {}},
        {"fields in its header", index_header(QUADLOG) + "# rig: oven 2\n# note: tüv run, 5 °C\n" +
                                     index_of(QUADLOG, log, 1, N).substr(index_header(QUADLOG).size()),
         "", all, {}},
        {"a header line that is no field", index_header(QUADLOG) + "# Rig oven 2\n" +
                                               index_of(QUADLOG, log, 1, N).substr(index_header(QUADLOG).size()),
         "test.dat.times:2: not a line of the header as a logger writes it (# key: value): found \"# Rig oven 2\"",
         {}, {}},
        {"a field after the first entry", index_of(QUADLOG, log, 1, 1) + "# rig: oven 2\n" +
                                              index_of(QUADLOG, log, 2, N).substr(index_header(QUADLOG).size()),
         "test.dat.times:3: not an entry as a logger writes it (record, UTC time, steady seconds, CRC-32): found "
         "\"# rig: oven 2\"", {}, {}},
        {"one behind", index_of(QUADLOG, log, 1, N - 1), "", first(N - 1),
         {"test.dat.times ends 1 record before test.dat (a run cut off?): the last record has no time"}},
        // A last entry without its LF is cut: absent.
        {"two behind, the next entry cut", index_of(QUADLOG, log, 1, N - 2) + cut.substr(0, cut.size() - 1),
         "", first(N - 2),
         {"test.dat.times ends 2 records before test.dat (a run cut off?): the last records have no time"}},
        // What ext4 may leave after a cut: the new size, NUL bytes in it.
        {"NUL bytes where the last three were", index_of(QUADLOG, log, 1, N - 3) + std::string(3 * 45, '\0'),
         "", first(N - 3),
         {"test.dat.times ends 3 records before test.dat (a run cut off?): the last records have no time"}},
        {"one ahead", index_of(QUADLOG, log, 1, N) + entries_after(N + 1, 1), "", all,
         {"test.dat.times has 1 entry past the end of test.dat (a run cut off?): it is left out"}},
        {"as far ahead as a cut leaves it", index_of(QUADLOG, log, 1, N) + entries_after(N + 1, INDEX_MOST_APART),
         "", all,
         {"test.dat.times has " + most + " entries past the end of test.dat (a run cut off?): they are left out"}},
        // The log's own count, not a bound of it.
        {"only its header", index_header(QUADLOG), "test.dat.times is not the index of test.dat: it has 0 "
         "entries, and the log " + std::to_string(N) + " records (a power cut leaves an index at most " + most +
         " records behind at the pace of its run)", {}, {}},
        {"one further behind than a cut leaves it", index_of(QUADLOG, log, 1, 2),
         "test.dat.times is not the index of test.dat: it has 2 entries, and the log " + std::to_string(N) +
             " records (a power cut leaves an index at most " + most + " records behind at the pace of its run)",
         {}, {}},
        {"one further ahead", index_of(QUADLOG, log, 1, N) + entries_after(N + 1, INDEX_MOST_APART + 1),
         "test.dat.times is not the index of test.dat: it goes on past the log's last record, " +
             std::to_string(N) + ", for " + std::to_string(INDEX_MOST_APART + 1) + " entries (a power cut "
             "leaves an index at most " + most + " records ahead at the pace of its run)", {}, {}},
        {"NUL bytes, then more", index_of(QUADLOG, log, 1, 2) + std::string(45, '\0') +
                                     index_of(QUADLOG, log, 4, N).substr(index_header(QUADLOG).size()),
         "test.dat.times:4: not an entry as a logger writes it (record, UTC time, steady seconds, CRC-32): found "
         "\"" + std::string(45, '?') + entry(4, line[3]).substr(0, 35) + "...\"", {}, {}},
        {"another run's", index_of(QUADLOG, other_run, 1, N),
         "test.dat and test.dat.times disagree at record 1: the record or its entry was changed, or they are two runs'", {}, {}},
        {"another run's from record 3 on", index_of(QUADLOG, log, 1, 2) + index_of(QUADLOG, other_run, 3, N).substr(index_header(QUADLOG).size()),
         "test.dat and test.dat.times disagree at record 3: the record or its entry was changed, or they are two runs'", {}, {}},
        {"a record left out", index_header(QUADLOG) + entry(1, line[0]) + entry(3, line[2]),
         "test.dat.times is not the index of test.dat: its line 3 is for record 3, where the log has record 2",
         {}, {}},
        {"another logger's", index_header(OCTALOG) + index_of(QUADLOG, log, 1, N).substr(index_header(QUADLOG).size()),
         "test.dat.times is not the index of test.dat: it is octalog's, and the log's records are quadlog's", {}, {}},
        {"no header", index_of(QUADLOG, log, 1, N).substr(index_header(QUADLOG).size()),
         "test.dat.times:1: the first line is not the header of a logger's time index: found \"" +
             entry(1, line[0]).substr(0, entry(1, line[0]).size() - 1) + "\"",
         {}, {}},
        {"steady time going back", index_header(QUADLOG) + entry(1, line[0]) + entry(2, line[1], 900) +
                                       entry(3, line[2], 899),
         "test.dat.times:4: the steady time goes back, from 0.900 s to 0.899 s", {}, {}},
        {"a bad line", index_header(QUADLOG) + entry(1, line[0]) + "2 2026-12-25T14:05:00.500Z 0.5 0\n",
         "test.dat.times:3: not an entry as a logger writes it (record, UTC time, steady seconds, CRC-32): "
         "found \"2 2026-12-25T14:05:00.500Z 0.5 0\"", {}, {}},
        {"CR LF line ends", index_of(QUADLOG, log, 1, 1).insert(index_header(QUADLOG).size() - 1, "\r"),
         "test.dat.times:1: the first line is not the header of a logger's time index: found \"# quadlog "
         "times: record, UTC time at the end of its frame, seconds since the run...\"", {}, {}},
    };
    for (const auto& c : cases) {
        const times_result r = read_times(log, c.index);
        if (c.fault.empty()) {
            EXPECT_TRUE(r.ok) << c.what << ": " << r.fault;
            EXPECT_EQ(r.times, c.times) << c.what;
            EXPECT_EQ(r.notes, c.notes) << c.what;
        } else {
            EXPECT_FALSE(r.ok) << c.what;
            EXPECT_EQ(r.fault, c.fault) << c.what;
        }
    }
}

// A fast board logs thousands of records a second: a power cut leaves its
// index as many seconds' worth apart from the log as a slow board's.
TEST(TestdatTimes, HowFarApartACutLeavesLogAndIndexIsJudgedAtTheRunsPace)
{
    constexpr int N = 3000;
    const std::string log = run(OCTALOG, 1, N);
    const std::vector<std::string> line = lines_of(log);
    const auto index_at = [&](int to, std::int64_t ms_apart) {
        std::string index = index_header(OCTALOG);
        for (int n = 1; n <= to; ++n)
            index += entry(n, line[static_cast<std::size_t>(n - 1)], n * ms_apart);
        return index;
    };
    // A record a millisecond: 4,000 records in the four seconds a cut may
    // leave between the two; a record a quarter second: 16.
    const times_result fast = read_times(log, index_at(N - 2000, 1));
    EXPECT_TRUE(fast.ok) << fast.fault;
    EXPECT_EQ(fast.notes, std::vector<std::string>{"test.dat.times ends 2000 records before test.dat (a run cut "
                                                   "off?): the last records have no time"});
    const times_result slow = read_times(log, index_at(N - 2000, 250));
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.fault, "test.dat.times is not the index of test.dat: it has 1000 entries, and the log 3000 "
                          "records (a power cut leaves an index at most 16 records behind at the pace of its run)");
}

// A time of day in --from or --to is placed by the run's first and last
// time, read from the index's two ends alone, past a long header, a cut
// entry and a power cut's NUL bytes.
TEST(TestdatTimes, TheRunsFirstAndLastTimeAreReadFromTheIndexsEnds)
{
    const std::string log = run(QUADLOG, 1, 300);
    std::string fields;
    for (int k = 0; k < 60; ++k)
        fields += "# field " + std::to_string(k) + ": " + std::string(100, 'x') + "\n";
    const std::string entries = index_of(QUADLOG, log, 1, 300).substr(index_header(QUADLOG).size());
    const std::string last_cut = entry(301, "any").substr(0, 20);
    const struct {
        const char* what;
        std::string index;
        bool found;
    } cases[] = {
        {"plain", index_of(QUADLOG, log, 1, 300), true},
        {"a long header, a cut entry, NUL bytes", index_header(QUADLOG) + fields + entries + last_cut +
                                                     std::string(9000, '\0'), true},
        {"ended as it should", index_of(QUADLOG, log, 1, 300) + "# the run ended after record 300\n", true},
        {"no entry", index_header(QUADLOG) + fields, false},
    };
    for (const auto& c : cases) {
        testdat_index x;
        const int fd = file_with(c.index);
        testdat_index_attach(&x, fd, "test.dat.times", "test.dat");
        index_entry first;
        index_entry last;
        EXPECT_EQ(testdat_index_bounds(x, &first, &last), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(first.record, 1) << c.what;
            EXPECT_EQ(last.record, 300) << c.what;
            EXPECT_EQ(last.steady_ms, 300 * 250) << c.what;
        }
        close(fd);
    }
}

// A log without its index: an error for a reader that needs one, and
// empty times for one that does without.
TEST(TestdatTimes, AMissingIndexIsNamedOrDoneWithout)
{
    char dir[] = "/tmp/testdat-times-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/test.dat";
    const struct {
        std::string file;
        bool if_present;
        bool ok;
        std::string message;
    } cases[] = {
        {log, false, false,
         "testdat: cannot read " + log + ".times, the time index of " + log +
             ": No such file or directory; --time needs it (a logger writes it beside its log), "
             "--time=if-present does without\n"},
        {log, true, true, "testdat: " + log + " has no time index (" + log + ".times): the times are left out\n"},
        {"-", false, false,
         "testdat: --time needs the log's time index, FILE.times beside it, and standard input has none; name "
         "the log's file, or use --time=if-present\n"},
        {"-", true, true, "testdat: standard input has no time index: the times are left out\n"},
    };
    for (const auto& c : cases) {
        testdat_index x;
        bool opened = true;
        testing::internal::CaptureStderr();
        EXPECT_EQ(testdat_index_wanted(&x, c.file.c_str(), c.if_present, "--time", &opened), c.ok) << c.file;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(opened);
    }
    rmdir(dir);
}

}  // namespace
