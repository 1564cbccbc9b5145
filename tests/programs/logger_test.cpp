/*
 * Checks the loggers from the conversion of one channel word up to the files, screen and messages
 * that a whole run leaves. The first tests call the formatting and parsing functions directly and
 * compare their output byte for byte. The LoggerRun tests call run_logger against a fake platform
 * with a virtual clock, whose one state, fake::m(), is shared by the test and the logger. Such a
 * test resets the fake, sets its fields, runs the logger and reads the same fields back. Hooks
 * like on_call run inside run_logger, so they can look at or change things in the middle of a
 * frame.
 */
#include "../../programs/logger.h"

#include <gtest/gtest.h>

#include <array>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include "../../board/chanscan.h"
#include "../../board/sim_board.h"
#include "../fake_platform.h"

namespace {

// The three configurations stand for one, four and eight channels. In the expected texts below UNI
// and QUAD have a counter field 14 characters wide and OCTA one of 6, and UNI divides a channel
// word by 100 where the other two divide by 8.
constexpr const logger_config& UNI = UNILOG;
constexpr const logger_config& QUAD = QUADLOG;
constexpr const logger_config& OCTA = OCTALOG;

// Gives one log line as a string, built from the length format_record returns and not up to a NUL.
// A length of 0, its answer when there is no room, would show here as an empty string.
std::string record(const logger_config& c, std::int32_t count, std::initializer_list<float> readings)
{
    char out[512];
    const std::size_t n = format_record(out, sizeof out, c.counter_width, count, readings.begin(),
                                        static_cast<int>(readings.size()));
    return std::string(out, n);
}

// One panel cell of ten characters: nine for the number, right-aligned, and a space. The panel
// tests count on that width when they look for channel k at column 10 * k.
std::string panel_field(float reading)
{
    char out[32];
    std::snprintf(out, sizeof out, "%9.2f ", static_cast<double>(reading));
    return out;
}

// Takes a word through convert and then through both texts made of it, the panel cell and the log
// field, so that the two can't come to disagree about a marker or a rounding.
TEST(Conversion, MarkersDivisionAndFixedPointRounding)
{
    // The bits are compared because several neighbouring floats print as 9999.99, so the text
    // alone would not tell which one is used. The two markers differ in the sign bit alone.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(MARK_NO_READING), 0x461C3FF6u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(MARK_NEGATIVE_FULL), 0xC61C3FF6u);

    // The two marker words ignore the divisor, while the words beside them are ordinary readings:
    // -32767 gives -9999.99 with 8 and with 100, but -32766 / 8 gives -4095.75.
    const struct {
        std::int16_t word;
        float divisor;
        const char* panel;  // "%9.2f "
        const char* log;    // "%7.2f "
    } cases[] = {
        {NO_READING, 8.0f, "  9999.99 ", "9999.99 "},
        {NO_READING, 100.0f, "  9999.99 ", "9999.99 "},
        {-32767, 8.0f, " -9999.99 ", "-9999.99 "},
        {-32767, 100.0f, " -9999.99 ", "-9999.99 "},
        // Odd eighths are exact ties: to the even digit, also below zero.
        {1, 8.0f, "     0.12 ", "   0.12 "},
        {3, 8.0f, "     0.38 ", "   0.38 "},
        {5, 8.0f, "     0.62 ", "   0.62 "},
        {7, 8.0f, "     0.88 ", "   0.88 "},
        {-1, 8.0f, "    -0.12 ", "  -0.12 "},
        {-32766, 8.0f, " -4095.75 ", "-4095.75 "},
        {-1, 100.0f, "    -0.01 ", "  -0.01 "},
        {0, 100.0f, "     0.00 ", "   0.00 "},
        {777, 100.0f, "     7.77 ", "   7.77 "},
        {32766, 100.0f, "   327.66 ", " 327.66 "},
        {32512, 8.0f, "  4064.00 ", "4064.00 "},
    };
    for (const auto& c : cases) {
        float reading = 0;
        convert(&c.word, &reading, 1, c.divisor);
        EXPECT_EQ(panel_field(reading), c.panel) << c.word << " / " << c.divisor;
        const std::string rec = record(OCTA, 1, {reading});
        // With OCTA's layout the reading's field starts after the six characters of the counter,
        // and 8 is those six plus the closing CR and LF. What is left is the "%7.2f " text alone.
        EXPECT_EQ(rec.substr(6, rec.size() - 8), c.log) << c.word << " / " << c.divisor;
    }
    // The quotient is the single nearest to the exact one.
    const std::int16_t w = 777;
    // The comparison is exact on purpose. Multiplying by 0.01f, which is itself rounded, may land
    // on a neighbour of 7.77f, and a reading one step off could round differently in the log.
    float r = 0;
    convert(&w, &r, 1, 100.0f);
    EXPECT_EQ(r, 7.77f);
}

// Holds format_fixed2 to printf's result for 65535 words under both divisors, 131070 comparisons
// in all. The first difference ends the test, which keeps a systematic error from printing
// thousands of lines.
TEST(Conversion, TwoDecimalsAsPrintfWritesThemForEveryChannelWord)
{
    // The longest text comes from -3.4e38f: a sign, 39 digits, the point and two decimals, 43
    // characters. A longer test value would need this size looked at again.
    char ours[48];
    char printf_s[64];
    for (float divisor : {8.0f, 100.0f}) {
        for (int w = -32767; w <= 32767; ++w) {
            const std::int16_t word = static_cast<std::int16_t>(w);
            float r = 0;
            convert(&word, &r, 1, divisor);
            const std::size_t n = format_fixed2(ours, r);
            std::snprintf(printf_s, sizeof printf_s, "%.2f", static_cast<double>(r));
            ASSERT_EQ(std::string(ours, n), printf_s) << w << " / " << divisor;
        }
    }
    // Values that no channel word gives. Negative zero keeps its sign, 0.125 is an exact tie that
    // goes to 0.12, and 1e20 counted in hundredths no longer fits 64 bits, so a shortcut through
    // an integer must not be taken for it.
    for (float odd : {-0.0f, 0.005f, -0.005f, 0.015f, 1e20f, -3.4e38f, 0.125f, 2.675f}) {
        const std::size_t n = format_fixed2(ours, odd);
        std::snprintf(printf_s, sizeof printf_s, "%.2f", static_cast<double>(odd));
        EXPECT_EQ(std::string(ours, n), printf_s) << odd;
    }
}

// The count limits what is written, whatever the arrays could hold. With 4 of 8 words converted,
// element 3 becomes 32 / 8 = 4, and element 4 keeps its -5 although the word there would give 5.
TEST(Conversion, OnlyTheFirstNChannelsAreWritten)
{
    const std::int16_t data[8] = {8, 16, 24, 32, 40, 48, 56, 64};
    float fdata[8] = {-5, -5, -5, -5, -5, -5, -5, -5};
    // convert also hands back the destination pointer, so that a call can be used directly as an
    // argument.
    EXPECT_EQ(convert(data, fdata, 4, 8.0f), fdata);
    EXPECT_EQ(fdata[3], 4.0f);
    EXPECT_EQ(fdata[4], -5.0f);
}

// Fixes the record layout: the counter right-aligned in its field, then a "%7.2f " field for each
// reading, then CR LF. Nothing separates the counter from the first reading, so 65536 followed by
// 1000.00 reads 655361000.00, and a program reading the log has to go by column.
TEST(Record, ByteForByte)
{
    const struct {
        std::string got;
        std::string expected;
    } cases[] = {
        {record(QUAD, 3, {1.5f, -2.25f, MARK_NO_READING, 0.0f}),
         "             3   1.50   -2.25 9999.99    0.00 \r\n"},
        {record(UNI, 12, {7.77f}), "            12   7.77 \r\n"},
        {record(OCTA, 1, {MARK_NO_READING, MARK_NO_READING, MARK_NO_READING, MARK_NO_READING,
                          MARK_NO_READING, MARK_NO_READING, MARK_NO_READING, MARK_NO_READING}),
         "     19999.99 9999.99 9999.99 9999.99 9999.99 9999.99 9999.99 9999.99 \r\n"},
        // A seven-digit counter widens its six-character field.
        {record(OCTA, 1000000, {0.5f}), "1000000   0.50 \r\n"},
        {record(OCTA, 7, {-9999.99f}), "     7-9999.99 \r\n"},
        {record(QUAD, 65536, {1000.0f}), "         655361000.00 \r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
    // 14 for the counter and 4 fields of 8 make 46, and CR LF makes 48. The eight-channel line
    // further down is 6 + 8 * 8 = 70 and 2.
    EXPECT_EQ(cases[0].got.size(), 46u + 2);
    // The eight-channel record needs 72 bytes, 12 more than this buffer has. The answer is 0 and
    // not a shortened length, so a caller can't take a truncated line for a record.
    char small[60];
    const float eight[8] = {};
    EXPECT_EQ(format_record(small, sizeof small, 6, 1, eight, 8), 0u) << "no room, no record";
    EXPECT_EQ(cases[2].got.size(), 70u + 2);
}

// The counter is a signed 32-bit number that goes on from INT32_MAX to INT32_MIN. Signed overflow
// is undefined in C++, so a plain increment would not do. The steps at 32767 and 65535 show that
// nothing narrower is used on the way.
TEST(Record, CounterWrapsWithoutOverflow)
{
    EXPECT_EQ(next_count(0), 1);
    EXPECT_EQ(next_count(32767), 32768);
    EXPECT_EQ(next_count(65535), 65536);
    EXPECT_EQ(next_count(INT32_MAX), INT32_MIN);
    EXPECT_EQ(next_count(-1), 0);
}

// Writes an entry, compares its bytes and parses them back to the same four fields. The record
// number has no padding, the steady time is milliseconds shown as seconds with three decimals
// (14003 becomes 14.003), and the CRC always has eight lower-case hex digits.
TEST(TimeIndex, EntriesByteForByteAndReadBackExactly)
{
    const struct {
        index_entry e;
        const char* line;
    } cases[] = {
        {{57, 1798207501250, 14003, 0x9a3c51e0u}, "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e0\n"},
        {{1, 0, 0, 0}, "1 1970-01-01T00:00:00.000Z 0.000 00000000\n"},
        // The counter after its wrap, a leap day, the last millisecond of a day.
        {{INT32_MIN, 1709251199999, 86400000, 0xffffffffu},
         "-2147483648 2024-02-29T23:59:59.999Z 86400.000 ffffffff\n"},
        {{INT32_MAX, 253402300799999, 5, 1}, "2147483647 9999-12-31T23:59:59.999Z 0.005 00000001\n"},
        // Numbers of eight digits and more, read eight at a time, and the
        // longest steady time.
        {{12345678, 1798207501250, 87654321012, 0x01234567u}, "12345678 2026-12-25T14:05:01.250Z 87654321.012 01234567\n"},
        {{-123456789, 1798207501250, 9223372036854775, 0xabcdef89u},
         "-123456789 2026-12-25T14:05:01.250Z 9223372036854.775 abcdef89\n"},
    };
    for (const auto& c : cases) {
        char out[INDEX_ENTRY_CAPACITY];
        const std::size_t n = format_index_entry(out, sizeof out, c.e);
        ASSERT_EQ(std::string(out, n), c.line);
        index_entry back;
        // The parser takes the line without its newline, hence n - 1. The newline belongs to the
        // written entry but is not part of what is parsed.
        ASSERT_TRUE(parse_index_entry(out, n - 1, &back)) << c.line;
        EXPECT_EQ(back.record, c.e.record);
        EXPECT_EQ(back.unix_ms, c.e.unix_ms);
        EXPECT_EQ(back.steady_ms, c.e.steady_ms);
        EXPECT_EQ(back.crc, c.e.crc);
    }
    // The first case is 44 bytes long with its newline, so 20 can't hold it. As with a record,
    // lack of room gives 0.
    char small[20];
    EXPECT_EQ(format_index_entry(small, sizeof small, cases[0].e), 0u) << "no room, no entry";
    char out[INDEX_ENTRY_CAPACITY];
    // One millisecond before 1970 has no entry at all. The writer refuses what its own parser
    // could not take back.
    EXPECT_EQ(format_index_entry(out, sizeof out, {1, -1, 0, 0}), 0u) << "before 1970";
}

// One entry has exactly one spelling. Leading zeros, "-0", a second space, upper-case hex, two
// decimals, a trailing CR or space, a date that does not exist and a record number outside 32 bits
// are all refused. That strictness is what lets a line cut short or damaged be told from an entry.
TEST(TimeIndex, AnythingElseIsNotAnEntry)
{
    // Several lines sit just outside a limit. The characters /, :, ` and g are the neighbours of
    // the hex digits' ranges in ASCII, \xe0 is negative where char is signed, and
    // 9223372036855.000 seconds is just past the longest steady time taken, 9223372036854.775.
    for (const char* line : {
             "", "57", "57 2026-12-25T14:05:01.250Z 14.003", "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e",
             "57 2026-12-25T14:05:01.250Z 14.003 9A3C51E0", "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e0 ",
             "057 2026-12-25T14:05:01.250Z 14.003 9a3c51e0", "-0 2026-12-25T14:05:01.250Z 14.003 9a3c51e0",
             "2147483648 2026-12-25T14:05:01.250Z 14.003 9a3c51e0",
             "57 2026-02-30T14:05:01.250Z 14.003 9a3c51e0", "57 2026-12-25T24:05:01.250Z 14.003 9a3c51e0",
             "57 2026-12-25 14:05:01.250Z 14.003 9a3c51e0", "57 2026-12-25T14:05:01.25Z 14.003 9a3c51e0",
             "57 2026-12-25T14:05:01.250 14.003 9a3c51e0", "57 2026-12-25T14:05:01.250Z 14.03 9a3c51e0",
             "57 2026-12-25T14:05:01.250Z -1.000 9a3c51e0", "57  2026-12-25T14:05:01.250Z 14.003 9a3c51e0",
             "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e0\r", "-2147483649 2026-12-25T14:05:01.250Z 14.003 9a3c51e0",
             "12345678901 2026-12-25T14:05:01.250Z 14.003 9a3c51e0", "57 2026-12-25T14:05:01.250Z 014.003 9a3c51e0",
             "57 2026-12-25T14:05:01.250Z 9223372036855.000 9a3c51e0",
             "57 2026-12-25T14:05:01.250Z 92233720368540.000 9a3c51e0", "57 2026-12-25T14:05:01.250Z 1x.003 9a3c51e0",
             "57 2026-12-25T14:05:01.250Z .003 9a3c51e0", "57 2026-12-25T14:05:01.250Z 14.0a3 9a3c51e0",
             "5a 2026-12-25T14:05:01.250Z 14.003 9a3c51e0", "57 2026-12-25T14:05:01.250Z 14.003 9a3c51eg",
             "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e`", "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e/",
             "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e:", "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e\xe0",
             "1 1970-01-01T00:00:00.000Z 0.000 0000000"}) {
        index_entry e;
        EXPECT_FALSE(parse_index_entry(line, std::strlen(line), &e)) << line;
    }
}

// Compares two parsers. parse_index_entry_of is told which record and CRC to expect and keeps the
// last minute it worked out between calls, while parse_index_entry starts from nothing. The kept
// minute must never change the answer, so the pairing is tried after good lines, bad lines and
// none.
TEST(TimeIndex, AnEntryReadByItsRecordAndMinuteIsReadAsAlone)
{
    // Each line after each of these, which leave the minute kept: none, the
    // same minute, another, and lines that are no entry.
    const char* before[] = {
        nullptr,
        "57 2026-12-25T14:05:59.999Z 14.003 9a3c51e0",
        "57 2026-12-25T14:04:01.250Z 14.003 9a3c51e0",
        "57 2024-02-29T14:05:01.250Z 14.003 9a3c51e0",
        "57 2026-02-30T14:05:01.250Z 14.003 9a3c51e0",
        "57 2026-12-25T14:05:60.250Z 14.003 9a3c51e0",
    };
    // Variations of one line, with a change in one place at a time: the second, the separators,
    // the steady time, the number, the date and the CRC. Those with the same minute as an earlier
    // line could be taken wrongly if what follows the minute were not checked again.
    const char* lines[] = {
        "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e0", "58 2026-12-25T14:05:00.000Z 0.000 00000000",
        "57 2026-12-25T14:05:59.999Z 9223372036854.775 ffffffff", "57 2026-12-25T14:06:01.250Z 14.003 9a3c51e0",
        "57 2026-12-25T14:05:60.250Z 14.003 9a3c51e0", "57 2026-12-25T14:05:6a.250Z 14.003 9a3c51e0",
        "57 2026-12-25T14:05:01,250Z 14.003 9a3c51e0", "57 2026-12-25T14:05:01.25aZ 14.003 9a3c51e0",
        "57 2026-12-25T14:05:01.250z 14.003 9a3c51e0", "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e",
        "57 2026-12-25T14:05:01.250Z 014.003 9a3c51e0", "57 2026-12-25T14:05:01.250Z 14.0a3 9a3c51e0",
        "57 2026-12-25T14:05:01.250Z 9223372036855.000 9a3c51e0", "57  2026-12-25T14:05:01.250Z 14.003 9a3c51e0",
        "057 2026-12-25T14:05:01.250Z 14.003 9a3c51e0", "5 2026-12-25T14:05:01.250Z 14.003 9a3c51e0",
        "577 2026-12-25T14:05:01.250Z 14.003 9a3c51e0", "-57 2026-12-25T14:05:01.250Z 14.003 9a3c51e0",
        "57 2026-02-29T14:05:01.250Z 14.003 9a3c51e0", "57 2024-02-29T14:05:01.250Z 14.003 9a3c51e0",
        "57 2024-02-29T24:05:01.250Z 14.003 9a3c51e0", "57 2024-02-29T14:60:01.250Z 14.003 9a3c51e0",
        "57 1969-12-31T23:59:59.999Z 14.003 9a3c51e0", "57 2026-12-25 14:05:01.250Z 14.003 9a3c51e0",
        "12345678 2026-12-25T14:05:01.250Z 87654321.012 01234567",
        "123456789 2026-12-25T14:05:01.250Z 87654321.012 01234567",
        "-2147483648 2024-02-29T23:59:59.999Z 86400.000 ffffffff",
        "2147483647 9999-12-31T23:59:59.999Z 0.005 00000001",
        "2147483648 9999-12-31T23:59:59.999Z 0.005 00000001",
        "1 1970-01-01T00:00:00.000Z 0.000 00000000", "1 1970-01-01T00:00:00.000Z 0.000 0000000",
        "57 2026-12-25T14:05:01.250Z 14.003 9a3c51e0 ", "57",
        "57 2026-12-25T14:05:01.250Z 14.003 9A3C51E0", "57 2026-12-25T14:05:01.250Z 14.003 abcdef89",
        "57 2026-12-25T14:05:01.250Z 14.003 0123456g", "57 2026-12-25T14:05:01.250Z 14.003 fedcba98",
    };
    // The log's number texts, each with 16 bytes of room after it, as a
    // record's readings give it.
    const char* numbers[] = {"57", "58", "5", "577", "-57", "12345678", "123456789", "-2147483648", "2147483647", "1"};
    // Counts the cases that both parsers took. Without it the test would also pass if both refused
    // everything.
    int fast = 0;
    for (const char* first : before) {
        for (const char* line : lines) {
            for (const char* number : numbers) {
                // A new minute for each combination, so that nothing but the line in first can
                // have filled it.
                index_minute minute;
                index_entry e;
                // The result is dropped on purpose: some of these lines are no entry, and what
                // matters is the state they leave in minute. The number's text is padded to 16
                // characters here as well.
                if (first != nullptr)
                    (void)parse_index_entry_of(first, std::strlen(first), "57              ", 2, 57, 0x9a3c51e0u,
                                               &minute, &e);
                // Sixteen characters padded with spaces, as "57" and 14 blanks, in a zeroed array
                // of 32. The length passed on below is that of the number alone, without its
                // padding.
                char text[32] = {};
                std::snprintf(text, sizeof text, "%-16s", number);
                const auto n = static_cast<std::int32_t>(std::strtoll(number, nullptr, 10));
                index_entry plain{};
                // The reference answer, worked out once for all the CRCs below. plain starts
                // zeroed, so its crc can be read below even when the line was refused.
                const bool parsed = parse_index_entry(line, std::strlen(line), &plain);
                // Its own CRC and others: one nibble off, each digit and letter.
                for (const std::uint32_t crc : {plain.crc, plain.crc ^ 1u, plain.crc ^ 0x10000000u, 0x01234567u,
                                                0x89abcdefu, 0xffffffffu, 0u}) {
                    // A copy for each CRC, because the call may change the minute it is given.
                    // Otherwise the second CRC would be tried against the state left by the first
                    // and no longer against that left by first.
                    index_minute kept = minute;
                    index_entry got{};
                    const bool by_minute = parse_index_entry_of(line, std::strlen(line), text, std::strlen(number), n,
                                                                crc, &kept, &got);
                    // The expected answer put together from the plain parser: the line is an
                    // entry, it is for this number, and it has this CRC. For the line of record 57
                    // with 9a3c51e0, the CRC 9a3c51e1 must be refused.
                    const bool alone = parsed && plain.record == n && plain.crc == crc;
                    EXPECT_EQ(by_minute, alone) << line << " for " << number << " after " << (first ? first : "none");
                    // The fields mean something only when both parsers took the line. A
                    // disagreement has already been reported just above.
                    if (!by_minute || !alone)
                        continue;
                    EXPECT_EQ(got.record, plain.record) << line;
                    EXPECT_EQ(got.unix_ms, plain.unix_ms) << line;
                    EXPECT_EQ(got.steady_ms, plain.steady_ms) << line;
                    EXPECT_EQ(got.crc, plain.crc) << line;
                    ++fast;
                }
            }
        }
    }
    // A floor and not an exact count, so lines can be added to the tables without a change here.
    EXPECT_GT(fast, 50);
}

// Tries 14 months of 33 days in 11 years, one step beyond the calendar at both ends. A parser that
// let 30 February run on into March would be caught by the text written back.
TEST(TimeIndex, AnEntrysDateIsOneOfTheCalendar)
{
    // Taken exactly when written back the same: leap years by the four,
    // the hundred and the four hundred.
    int taken = 0;
    for (const int year : {1970, 1971, 1972, 1999, 2000, 2023, 2024, 2100, 2400, 9996, 9999}) {
        for (int month = 0; month <= 13; ++month) {
            for (int day = 0; day <= 32; ++day) {
                char line[INDEX_ENTRY_CAPACITY];
                const int n = std::snprintf(line, sizeof line, "1 %04d-%02d-%02dT23:59:59.999Z 0.000 00000000", year,
                                            month, day);
                index_entry e;
                const bool parsed = parse_index_entry(line, static_cast<std::size_t>(n), &e);
                char again[INDEX_ENTRY_CAPACITY] = {};
                // A refused line has length 0, and so agrees with the check below whatever its
                // date. Real dates wrongly refused are therefore caught by the total at the end
                // alone.
                const auto length = static_cast<int>(parsed ? format_index_entry(again, sizeof again, e) : 0);
                // The writer adds a newline that the line built here does not have, hence n + 1
                // and a comparison of the first n characters.
                EXPECT_EQ(parsed, length == n + 1 && std::strncmp(again, line, static_cast<std::size_t>(n)) == 0)
                    << line;
                taken += parsed ? 1 : 0;
            }
        }
    }
    // 4020 dates: 365 for each of the 11 years and 5 leap days.
    EXPECT_EQ(taken, 11 * 365 + 5);  // 1972, 2000, 2024, 2400 and 9996 leap, 2100 not
}

// The header's first line is how a reader learns which logger wrote the index, so both its text
// and the way back from it are fixed here.
TEST(TimeIndex, HeaderNamesTheLoggerAndTheCrcIsIeee)
{
    char header[200];
    const std::size_t n = format_index_header(header, sizeof header, "quadlog");
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(header, n),
              "# quadlog times: record, UTC time at the end of its frame, seconds since the run "
              "began (steady), CRC-32 of the record\n");
    // The result is compared by address: the parser returns a pointer to the shared configuration
    // itself. One letter missing at the end, as with n - 2, is enough for no configuration.
    EXPECT_EQ(parse_index_header(header, n - 1), &QUADLOG);
    EXPECT_EQ(parse_index_header(header, n - 2), nullptr);
    EXPECT_EQ(parse_index_header("# octalog", 9), nullptr);
    EXPECT_EQ(record_crc("123456789", 9), 0xcbf43926u);  // the standard check value
    EXPECT_EQ(record_crc("", 0), 0u);
}

// Writer and parser are held to one judgement: what the writer refuses the parser must refuse too,
// even when the line was put together by hand. Otherwise a field could be written that is lost on
// reading, or read that could never have been written.
TEST(TimeIndex, AHeaderFieldIsWrittenAndReadByOneGrammar)
{
    // The rules differ between key and value. A key starts with a lower-case letter and may have
    // digits, spaces and hyphens inside; a value may be empty or hold bytes above 0x7f, as the
    // degree sign does in UTF-8, but no tab and no 0x7f.
    const struct {
        const char* key;
        const char* value;
        bool allowed;
    } cases[] = {
        {"rig", "oven 2", true},
        {"channel 3 unit", "°C", true},
        {"a-b", "", true},
        {"Rig", "oven", false},        // upper case
        {"3rd", "oven", false},        // not a letter first
        {"rig ", "oven", false},       // a space last
        {"ri:g", "oven", false},
        {"rig", "tab\there", false},   // a control character
        {"rig", "del\x7f", false},
        {"abcdefghijklmnopqrstuvwxyzabcdefg", "x", false},  // 33 long
    };
    for (const auto& c : cases) {
        char out[256];
        const std::size_t n = format_index_field(out, sizeof out, c.key, c.value);
        EXPECT_EQ(n > 0, c.allowed) << c.key << ": " << c.value;
        // Read back as written, and a line written by hand as the grammar
        // judges it.
        const std::string line = std::string("# ") + c.key + ": " + c.value;
        // Key and value come back as a pointer and a length each. The lengths must be used, as a
        // key is followed by its colon and not by a NUL.
        const char* key = nullptr;
        const char* value = nullptr;
        std::size_t kn = 0;
        std::size_t vn = 0;
        EXPECT_EQ(parse_index_field(line.data(), line.size(), &key, &kn, &value, &vn), c.allowed) << line;
        if (c.allowed) {
            EXPECT_EQ(std::string(out, n), line + "\n");
            EXPECT_EQ(std::string(key, kn), c.key);
            EXPECT_EQ(std::string(value, vn), c.value);
        }
    }
    // The line would be 14 bytes with its newline. The temporary array lives until the end of the
    // full expression, so its pointer is good for the call.
    EXPECT_EQ(format_index_field(std::array<char, 8>{}.data(), 8, "rig", "oven 2"), 0u);  // no room
}

// Times run from the first millisecond of 1970 to the last of 9999, and one step beyond either end
// gives no text. Four digits of year keep the width the same for all of them.
TEST(TimeIndex, TimesAndChannelKeysAsTheHeaderWritesThem)
{
    const struct {
        std::int64_t unix_ms;
        const char* text;  // nullptr: none
    } times[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1798209901250, "2026-12-25T14:45:01.250Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {-1, nullptr},
        {253402300800000, nullptr},
    };
    for (const auto& t : times) {
        char out[32];
        const std::size_t n = format_utc_time(out, sizeof out, t.unix_ms);
        // Length 0 is shown as "none" on both sides, so one comparison serves the cases with a
        // text and those without.
        EXPECT_EQ(n > 0 ? std::string(out, n) : "none", t.text != nullptr ? t.text : "none") << t.unix_ms;
    }
    // The text has 24 characters and the writer also wants room for a NUL, so 25 is the smallest
    // buffer. In 24 bytes nothing is reported as written.
    EXPECT_EQ(format_utc_time(std::array<char, 24>{}.data(), 24, 0), 0u) << "no room for the NUL";
    // Every channel's every key is one the header's grammar takes.
    for (int k = 0; k < CHANNEL_SLOTS; ++k)
        for (const char* item : CHANNEL_FIELDS) {
            char key[64];
            // An ASSERT, because the key is used just below and would be unset if the writer had
            // refused it.
            ASSERT_GT(format_channel_key(key, sizeof key, k, item), 0u);
            char line[256];
            EXPECT_GT(format_index_field(line, sizeof line, key, "x"), 0u) << key;
        }
    char key[64];
    format_channel_key(key, sizeof key, 3, "unit");
    EXPECT_STREQ(key, "channel 3 unit");
}

// Checks record_crc and record_crc_by_table against a plain loop over the bits. Both must agree
// with it for lengths 0 to 200, for different start addresses and for a CRC carried over from
// earlier bytes.
TEST(TimeIndex, CrcIsTheBitwiseOneForAnyLengthAndStartWithTheProcessorsOrNot)
{
    // The reference: the IEEE polynomial in its reflected form, lowest bit first. The start value
    // is inverted on entry and the result on exit. As the two inversions cancel, the result for
    // one part can be passed in as the start for the next.
    const auto bitwise = [](const unsigned char* p, std::size_t n, std::uint32_t crc) {
        std::uint32_t c = ~crc;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int b = 0; b < 8; ++b)
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    // A fixed seed makes a failure come back with the same bytes, lengths and offsets on the next
    // run.
    std::mt19937 random(7);
    unsigned char bytes[256];
    for (int round = 0; round < 20; ++round) {
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(random());
        for (std::size_t n = 0; n <= 200; ++n) {
            // Offsets from 0 to 39 try aligned and unaligned starts. The furthest byte used is 39
            // + 200 = 239 from the start, inside the 256 of the array.
            const std::size_t at = random() % 40;
            // The first round starts from 0, the ordinary CRC of a single text. The later rounds
            // carry on from a random earlier result.
            const std::uint32_t before = round == 0 ? 0 : static_cast<std::uint32_t>(random());
            const char* text = reinterpret_cast<const char*>(bytes + at);
            ASSERT_EQ(record_crc(text, n, before), bitwise(bytes + at, n, before)) << n << " bytes at " << at;
            ASSERT_EQ(record_crc_by_table(text, n, before), bitwise(bytes + at, n, before)) << n << " bytes at " << at;
            // In two parts, split anywhere.
            const std::size_t split = n == 0 ? 0 : random() % n;
            // The inner call gives the CRC of the first part and the outer one goes on from it.
            // split is below n, so the second part has at least one byte unless the text is empty,
            // and the first part may have none.
            ASSERT_EQ(record_crc(text + split, n - split, record_crc(text, split, before)),
                      bitwise(bytes + at, n, before));
        }
    }
}

// Gives each test a fake machine in its starting state. Tests that loop over cases call
// fake::reset() themselves, as SetUp runs once for a whole test and not for each case.
class LoggerRun : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // Looks up the log by the name the loggers use. A log that was never made reads as empty here,
    // so this can't show whether the file exists.
    const std::string& log() { return fake::m().files["test.dat"]; }
};

// Compares whole rows of 80 cells, so that a stray character beside the readings fails as well as
// a wrong one within them.
TEST_F(LoggerRun, PanelPositionsForOneFourAndEightChannels)
{
    const struct {
        logger_config config;
        std::string headings;  // row 10
        std::string readings;  // row 11
    } cases[] = {
        {UNI, "     Ch0    ", "    -0.01 "},
        {QUAD, "     Ch0       Ch1       Ch2       Ch3    ",
         "     0.12      0.38      0.62      0.88 "},
        {OCTA, "",  // the heading row runs on into row 11, which the readings overwrite
         "     0.12      0.38      0.62      0.88     -0.12   9999.99  -9999.99      0.00 "},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        // The words suit the divisors: -1 / 100 is -0.01 on one channel, and 3 / 8 is 0.375, shown
        // as 0.38, on the others. Four channels take the first half of the list, and with eight
        // the two marker words appear too.
        if (c.config.channel_count == 1)
            fake::board_sends({-1});
        else
            fake::board_sends({1, 3, 5, 7, -1, 32767, -32767, 0});
        // The key is seen once this many frames have been logged, which is how the tests set the
        // length of a run. With 1 there is a single record.
        f.keys_after = 1;
        ASSERT_EQ(run_logger(c.config), 0) << c.config.program;

        std::string row10 = c.headings;
        // Two blanks and eight headings of ten characters make 82, two more than a row has. The
        // row keeps 80 of them, and Ch0 starts in column 5 as with the other loggers.
        if (c.config.channel_count == 8) {
            row10 = "  ";
            for (int k = 0; k < 8; ++k)
                row10 += "   Ch" + std::to_string(k) + "    ";
            row10.resize(80);
        }
        row10.resize(80, ' ');
        std::string row11 = c.readings;
        row11.resize(80, ' ');
        EXPECT_EQ(f.row(10), row10) << c.config.program;
        EXPECT_EQ(f.row(11), row11) << c.config.program;
        // The counter starts at column 59 and its 21 characters end the row. It shows 0 after the
        // one frame, because it was drawn before that frame was finished.
        EXPECT_EQ(f.row(1).substr(59), "read times:0         ") << c.config.program;
        for (int k = 0; k < c.config.channel_count; ++k) {
            // Checks heading and reading against each other by column: the heading starts at 10 *
            // k + 5, and 10 * k + 8 is the last digit of the cell's nine-character number. A shift
            // of either would put a reading under the wrong channel.
            EXPECT_EQ(f.row(10).substr(static_cast<std::size_t>(10 * k + 5), 3), "Ch" + std::to_string(k));
            EXPECT_NE(f.row(11)[static_cast<std::size_t>(10 * k + 8)], ' ');
        }
    }
}

// Looks at the panel from inside the run, at the first port access of each frame. The number there
// is that of the frames already logged, so it is 0, 1 and 2 while records 1, 2 and 3 are being
// read.
TEST_F(LoggerRun, CounterShowsFinishedFramesWhileTheNextIsRead)
{
    auto& f = fake::m();
    f.keys_after = 3;
    f.clock_step_us = 500000;  // silent board: each frame runs to its deadline
    std::vector<std::string> while_reading;
    int frame_clock_reads = -1;
    // Clock readings and waits are left out, so that what remains is the logger's use of the
    // board. The number of flushes tells one frame from the next, and -1 at the start makes the
    // first frame count as new.
    f.on_call = [&](fake::call k) {
        if (k == fake::call::clock || k == fake::call::wait)
            return;
        if (f.flushes != frame_clock_reads) {  // first port read of a frame
            frame_clock_reads = f.flushes;
            while_reading.push_back(f.row(1).substr(59));
        }
    };
    // Each frame's end, local time (an hour east of UTC), as the note tells it.
    std::vector<std::string> ended;
    f.after_append = [&] {
        // Milliseconds of the local day. The virtual clock starts at midnight UTC: 4500000 us is
        // 4500 ms, and with the hour added 3604500, which is 01:00:04.500.
        const std::uint64_t ms = (f.clock_us / 1000 + 3600000) % 86400000;
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                      static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                      static_cast<int>(ms % 1000));
        ended.push_back(text);
    };
    ASSERT_EQ(run_logger(QUAD), 0);
    // Both counts are asserted before the lists are indexed, as a missing frame would make the
    // accesses below run past their ends.
    ASSERT_EQ(ended.size(), 3u);
    ASSERT_EQ(while_reading.size(), 3u);
    EXPECT_EQ(while_reading[0], "read times:0         ");
    EXPECT_EQ(while_reading[1], "read times:1         ");
    EXPECT_EQ(while_reading[2], "read times:2         ");
    EXPECT_EQ(f.row(11).substr(0, 40), "  9999.99   9999.99   9999.99   9999.99 ");
    EXPECT_EQ(log(), std::string("             1") + "9999.99 9999.99 9999.99 9999.99 \r\n" +
                         "             2" + "9999.99 9999.99 9999.99 9999.99 \r\n" +
                         "             3" + "9999.99 9999.99 9999.99 9999.99 \r\n");
    EXPECT_EQ(f.farewell, "quadlog: 3 frames were ended by the deadline before every byte came; their "
                          "missing channels read 9999.99: records 1 (" + ended[0] + "), 2 (" + ended[1] +
                          "), 3 (" + ended[2] + ")");
    // Each on its deadline: 4 s of the clock, the first from the run's start.
    EXPECT_EQ(ended[0].substr(0, 10), "01:00:04.5");
    EXPECT_EQ(ended[1].substr(0, 10), "01:00:08.5");
    EXPECT_EQ(ended[2].substr(0, 10), "01:00:12.5");
}

TEST_F(LoggerRun, AFrameWhoseBoardStopsSendingIsToldAsEndedByItsDeadline)
{
    // The first frame whole; of the second, three bytes and then nothing:
    // no hold-up cut it, and the note must not say one did.
    auto& f = fake::m();
    f.keys_after = 2;
    // Words 8, 16, 24, 32; then 40 and the low byte of 48.
    f.data = {8, 0, 16, 0, 24, 0, 32, 0, 40, 0, 48};
    // Status values are set for twice as many reads as there are data bytes, so the board looks
    // ready for as long as there is something to take.
    f.status.assign(2 * f.data.size(), 0xFE);
    ASSERT_EQ(run_logger(QUAD), 0);
    // 40 / 8 is 5, the one whole word of the second frame. The low byte of 48 makes no reading by
    // itself, so that channel has the marker like the two after it.
    EXPECT_EQ(log(), record(QUAD, 1, {1, 2, 3, 4}) + record(QUAD, 2, {5, 9999.99f, 9999.99f, 9999.99f}));
    // The words "did not run" belong to the hold-up lines of the note. Here they would blame the
    // program for a board that fell silent.
    EXPECT_EQ(f.farewell.find("did not run"), std::string::npos) << f.farewell;
    // rfind with position 0 looks for the text at the very start of the note and nowhere else. The
    // time in brackets after it is left open.
    EXPECT_EQ(f.farewell.rfind("quadlog: 1 frame was ended by the deadline before every byte came; its "
                               "missing channels read 9999.99: record 2 (",
                               0),
              0u)
        << f.farewell;
}

TEST_F(LoggerRun, OneWholeRecordWrittenPerFrame)
{
    auto& f = fake::m();
    fake::board_sends({80, -160, 777});
    f.keys_after = 3;
    ASSERT_EQ(run_logger(UNI), 0);
    // Three appends for three frames: counter, readings and line end go out in a single call, so a
    // run that ends between two calls leaves no part of a line.
    EXPECT_EQ(f.appends, 3);
    EXPECT_EQ(log(), "             1   0.80 \r\n"
                     "             2  -1.60 \r\n"
                     "             3   7.77 \r\n");
    EXPECT_TRUE(f.closed);
}

// Each record's entry follows it: its number, the CRC of its line, the wall
// clock as it said it when the frame ended, and the steady time since the
// run began. A clock set back an hour between two frames shows in the wall
// times alone; the steady ones go on increasing.
TEST_F(LoggerRun, EachRecordsTimeIsInTheIndexAndAClockSetBackShows)
{
    auto& f = fake::m();
    sim_board b;
    fake::board_simulates(b, 4);
    f.keys_after = 4;
    f.on_call = [&](fake::call) {
        // The clock is moved during the second frame. Entry 1 is therefore the first with the
        // shifted wall time, and the two after it have the same shift.
        if (f.kbhit_calls == 2)
            f.wall_shift_ms = -3600000;
    };
    ASSERT_EQ(run_logger(QUAD), 0);
    const std::string& index = f.files["test.dat.times"];
    char header[200];
    const std::size_t header_length = format_index_header(header, sizeof header, "quadlog");
    ASSERT_EQ(index.substr(0, header_length), std::string(header, header_length));
    std::vector<index_entry> entries;
    // The run ended by a key, as it should: its last line says after which record.
    const std::string last_line = "# the run ended after record 4\n";
    ASSERT_GE(index.size(), header_length + last_line.size());
    EXPECT_EQ(index.substr(index.size() - last_line.size()), last_line);
    // Walks the lines between the header and the closing line, and every one of them has to be an
    // entry. A comment line among them would fail.
    for (std::size_t at = header_length; at < index.size() - last_line.size();) {
        const std::size_t end = index.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "an entry cut short";
        index_entry e;
        ASSERT_TRUE(parse_index_entry(index.data() + at, end - at, &e)) << index.substr(at, end - at);
        entries.push_back(e);
        at = end + 1;
    }
    ASSERT_EQ(entries.size(), 4u);
    std::size_t at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A record's CRC covers its CR and LF too, hence the 2 added to the place where they were
        // found. The next record starts right there.
        const std::size_t end = log().find("\r\n", at) + 2;
        EXPECT_EQ(entries[i].record, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(entries[i].crc, record_crc(log().data() + at, end - at)) << "record " << i + 1;
        at = end;
        if (i == 0)
            continue;
        EXPECT_GT(entries[i].steady_ms, entries[i - 1].steady_ms) << "record " << i + 1;
        // The difference between what the two clocks say has passed. With 250 ms between the first
        // two frames, the wall clock moves by -3599750 and the steady one by 250, which gives
        // -3600000. It is 0 wherever both moved alike.
        const std::int64_t wall_step = (entries[i].unix_ms - entries[i - 1].unix_ms) -
                                       (entries[i].steady_ms - entries[i - 1].steady_ms);
        EXPECT_EQ(wall_step, i == 1 ? -3600000 : 0) << "record " << i + 1;
    }
    // The wall time is the fake machine's day and the frame's end.
    EXPECT_EQ(entries[0].unix_ms - entries[0].steady_ms, f.midnight_unix_ms);
}

// A rig file in the run's directory goes into the index's header, after
// its first line, with what made the run; the records, their entries and
// the panel are as without one, and the terminal's title names the rig.
TEST_F(LoggerRun, ARunCarriesItsDescriptionInItsIndex)
{
    // Channel lines are numbered from 0, as the headings on the panel are. These keys come back in
    // the index in the same words, with a colon in place of the equals sign.
    const std::string rig_conf =
        "rig = oven 2\n"
        "operator = A. Smith\n"
        "channel 1 name = oven temperature\n"
        "channel 1 unit = degC\n"
        "channel 1 gain = 0.5\n"
        "channel 1 offset = -20\n";
    // Copies of what a run left. References into the fake would not do, as the second run starts
    // by resetting it.
    struct seen {
        std::string index, log, title, files_line;
        std::vector<std::string> rows;
    };
    // The rig file is put in place after the reset, which would otherwise clear it, and before the
    // run that reads it. The board's words are the same both times, so a difference between two
    // results comes from the rig file.
    auto run_with = [&](const char* rig) {
        fake::reset();
        auto& f = fake::m();
        if (rig != nullptr)
            f.text_files["rig.conf"] = rig;
        fake::board_sends({8, 16, 24, 32, 40, 48, 56, 64});
        f.keys_after = 2;
        EXPECT_EQ(run_logger(QUAD), 0);
        seen s{f.files["test.dat.times"], f.files["test.dat"], f.title, f.files_line, {}};
        for (int y = 1; y <= fake::ROWS; ++y)
            s.rows.push_back(f.row(y));
        return s;
    };
    const seen without = run_with(nullptr);
    const seen with = run_with(rig_conf.c_str());
    char* cwd = realpath(".", nullptr);
    // realpath allocates its result with malloc, so it is copied into a string and freed at once.
    // The directory is needed because the index and the closing line give full paths.
    const std::string here = cwd;
    std::free(cwd);
    char first[200];
    const std::string header(first, format_index_header(first, sizeof first, "quadlog"));
    const std::string fields = "# program: quadlog\n"
                               "# version: 1.0.0\n"
                               "# board: fake board\n"
                               "# host: labpc\n"
                               "# start: 2026-12-25T00:00:00.000Z\n"
                               "# rig file: " + here + "/rig.conf\n"
                               "# rig: oven 2\n"
                               "# operator: A. Smith\n"
                               "# channel 1 name: oven temperature\n"
                               "# channel 1 unit: degC\n"
                               "# channel 1 gain: 0.5\n"
                               "# channel 1 offset: -20\n";
    ASSERT_EQ(without.index.substr(0, header.size()), header);
    // The index with a description is the plain one with the fields put in after its first line.
    // That also shows the entries unchanged, with their times and CRCs, and the closing line.
    EXPECT_EQ(with.index, header + fields + without.index.substr(header.size()));
    EXPECT_EQ(with.log, without.log);
    EXPECT_EQ(with.log, record(QUAD, 1, {1, 2, 3, 4}) + record(QUAD, 2, {5, 6, 7, 8}));
    EXPECT_EQ(with.rows, without.rows) << "the panel, cell for cell";
    EXPECT_EQ(without.title, "quadlog - fake board");
    EXPECT_EQ(with.title, "quadlog - fake board, rig oven 2");
    EXPECT_EQ(with.files_line, "quadlog: 2 records in " + here + "/test.dat, times and description in test.dat.times");
    EXPECT_EQ(without.files_line, "quadlog: 2 records in " + here + "/test.dat, times in test.dat.times");
}

// A description that the run cannot carry stops the start before any file
// is kept, emptied or made, and before the screen is touched.
TEST_F(LoggerRun, ADescriptionTheRunCannotCarryStartsNothing)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string rig_conf;  // "" for none
        std::string told;      // all of standard error
    } cases[] = {
        {"a bad line", {"quadlog"}, "rig = oven\nchannel 4 name = x\n",
         "rig.conf:2: no channel '4': quadlog logs channels 0 to 3\n"
         "quadlog: rig.conf is no description a run can carry (1 fault, above); nothing was started, test.dat "
         "is as it was: mend it, or name another file with --describe\n"},
        {"a file named that is not there", {"quadlog", "--describe", "oven.conf"}, "",
         "quadlog: cannot read oven.conf: No such file or directory; nothing was started, test.dat is as it "
         "was\n"},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        // A screen full of x and an old log are there to be disturbed. Any clearing, drawing or
        // truncating before the refusal would show in the checks below.
        std::memset(f.screen, 'x', sizeof f.screen);
        f.files["test.dat"] = "old records\r\n";
        if (!c.rig_conf.empty())
            f.text_files["rig.conf"] = c.rig_conf;
        // Built like the argument list of main: pointers to writable characters with a null
        // pointer at the end. The strings are owned by args, which must not change once its
        // pointers are taken. The null is not part of the count passed on.
        std::vector<char*> argv;
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_logger(QUAD, static_cast<int>(args.size()), argv.data()), 1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.told) << c.what;
        EXPECT_EQ(f.log_dir, "") << c.what << ": the log was opened";
        EXPECT_EQ(f.files["test.dat"], "old records\r\n") << c.what;
        // Asks with count, since looking the name up with [] would itself make the entry and hide
        // what is being tested.
        EXPECT_EQ(f.files.count("test.dat.times"), 0u) << c.what;
        EXPECT_EQ(f.sessions, 0) << c.what << ": the terminal was touched";
        EXPECT_EQ(f.printed, "") << c.what;
        EXPECT_EQ(f.row(2), std::string(80, 'x')) << c.what;
    }
}

// A log that is a device or a named pipe gets no index: its last line says
// that the description went nowhere.
TEST_F(LoggerRun, ALogWithoutAnIndexSaysItsDescriptionWentNowhere)
{
    auto& f = fake::m();
    f.device = true;
    f.text_files["rig.conf"] = "rig = oven\n";
    f.keys_after = 1;
    ASSERT_EQ(run_logger(UNI), 0);
    char* cwd = realpath(".", nullptr);
    const std::string here = cwd;
    std::free(cwd);
    EXPECT_EQ(f.files_line, "unilog: 1 record in " + here +
                                "/test.dat; the description in rig.conf went nowhere, as a device or a named "
                                "pipe gets no index");
    // The reset also takes the rig file away. The same kind of log without a description must not
    // mention one, which the second half checks.
    fake::reset();
    fake::m().device = true;
    fake::m().keys_after = 1;
    ASSERT_EQ(run_logger(UNI), 0);
    EXPECT_EQ(fake::m().files_line, "unilog: 1 record in " + here + "/test.dat") << "no description: as ever";
}

// Runs 70000 frames, far enough past 32767 and 65535 for a counter held in 16 bits to show itself
// by a wrong or negative number.
TEST_F(LoggerRun, CounterPassesSixteenBitsOnScreenAndInTheLog)
{
    auto& f = fake::m();
    f.idle_status = 0xFE;  // data reads 0xFF 0xFF: -32767, the negative marker
    f.keys_after = 70000;
    ASSERT_EQ(run_logger(OCTA), 0);
    EXPECT_EQ(f.row(1).substr(59), "read times:69999     ");
    const std::string& l = log();
    // The search starts before the final newline, so it finds the one that ends the line before.
    // One past it is where the last record starts.
    const std::string last = l.substr(l.rfind('\n', l.size() - 2) + 1);
    // Six characters of counter, then -9999.99, which is one character wider than its field of
    // seven, then the blank: 15 in all.
    EXPECT_EQ(last.substr(0, 15), " 70000-9999.99 ");
    // The newline in front ties the number to the start of a record, so digits elsewhere in the
    // log can't match.
    EXPECT_NE(l.find("\n 32768-9999.99 "), std::string::npos);
    EXPECT_NE(l.find("\n 65536-9999.99 "), std::string::npos);
}

// A key already waiting ends the run before the board is read at all. The log has been opened and
// emptied by then and the panel cleared, so this is a complete run with no records and ends with
// status 0.
TEST_F(LoggerRun, KeyWaitingAtStartLeavesAnEmptyLog)
{
    auto& f = fake::m();
    f.files["test.dat"] = "old records\r\n";
    std::memset(f.screen, 'x', sizeof f.screen);
    f.keys_after = 0;
    EXPECT_EQ(run_logger(QUAD), 0);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(f.row(1), std::string(80, ' '));
    EXPECT_TRUE(f.port_reads.empty());
    EXPECT_TRUE(f.closed);
}

TEST_F(LoggerRun, LogThatCannotBeOpenedIsReportedAndTheScreenLeftAlone)
{
    // The error code chooses the message: EWOULDBLOCK means another logger holds the log, ENXIO is
    // what opening a pipe without a reader gives, and other codes are told with the system's own
    // text. What is known of the holder is added, and a process number of 0 leaves it out.
    const struct {
        int error;
        long holder_pid;
        const char* holder_name;
        std::string message;  // the one line on standard error
        // The default lets the cases that know no user leave this member out, and it has to come
        // last for that.
        const char* holder_user = "";
    } cases[] = {
        {EISDIR, 0, "", std::string("quadlog: cannot create test.dat in the current directory: ") +
                            std::strerror(EISDIR)},
        {EWOULDBLOCK, 4242, "octalog",
         "quadlog: test.dat is in use by another logger (octalog, process 4242); end that run, or "
         "start this one in another directory"},
        {EWOULDBLOCK, 0, "",
         "quadlog: test.dat is in use by another logger; end that run, or start this one in "
         "another directory"},
        // A name set to escape sequences reaches the terminal as plain text.
        {EWOULDBLOCK, 77, "\x1b]0;x\a\x1b[2J\xc3\xa9",
         "quadlog: test.dat is in use by another logger (?]0;x??[2J??, process 77, user alice); "
         "end that run, or start this one in another directory",
         "alice"},
        {ENXIO, 0, "",
         "quadlog: test.dat is a named pipe that no program is reading; start its reader first, "
         "or remove it"},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        std::memset(f.screen, 'x', sizeof f.screen);
        f.open_error = c.error;
        f.holder_pid = c.holder_pid;
        f.holder_name = c.holder_name;
        f.holder_user = c.holder_user;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_logger(QUAD), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        // In the case with escape sequences each byte that is not printable ASCII becomes one
        // question mark. The two escapes and the bell give one each, and the accented letter, two
        // bytes in UTF-8, gives two.
        EXPECT_EQ(err, c.message + "\n");
        EXPECT_EQ(f.printed, "Open file:test.dat error\a\n");
        // No terminal session was begun, and row 2 still has its x. The complaint is ordinary
        // output that a user finds below the command.
        EXPECT_EQ(f.sessions, 0);
        EXPECT_EQ(f.row(2), std::string(80, 'x'));
        EXPECT_GE(f.flushes, 1) << "the message is on the screen before the program ends";
    }
}

TEST_F(LoggerRun, SmallScreenShowsANoteAndThePanelComesBackWhenItGrows)
{
    auto& f = fake::m();
    // One word for the first frame, which reads 0.80. After it the idle board gives the negative
    // marker, and that is the reading the fourth frame shows on the panel.
    fake::board_sends({80});
    f.idle_status = 0xFE;
    f.keys_after = 4;
    f.screen_cols = 20;
    f.screen_rows = 5;
    std::vector<std::string> small_screen;
    f.on_call = [&](fake::call k) {
        if (k == fake::call::clock)
            return;
        // The snapshot is taken during the third frame, and once: the hook then enlarges the
        // screen, so its own condition on the width no longer holds.
        if (f.kbhit_calls == 3 && f.screen_cols == 20) {  // during the third frame
            for (int y = 1; y <= fake::ROWS; ++y)
                small_screen.push_back(f.row(y));
            f.screen_cols = 80;
            f.screen_rows = 25;
            f.resized = true;
        }
    };
    ASSERT_EQ(run_logger(UNI), 0);
    ASSERT_EQ(small_screen.size(), 25u);
    // The note is the whole content of the small screen. The other rows are blank, so no part of
    // the panel is left behind it.
    EXPECT_EQ(small_screen[0], "Needs 80x25" + std::string(69, ' '));
    for (int y = 2; y <= 25; ++y)
        EXPECT_EQ(small_screen[static_cast<std::size_t>(y - 1)], std::string(80, ' ')) << "row " << y;
    // The fourth frame, on a screen big enough again: the whole panel, no note.
    EXPECT_EQ(f.row(1), std::string(59, ' ') + "read times:3         ");
    EXPECT_EQ(f.row(10).substr(0, 12), "     Ch0    ");
    EXPECT_EQ(f.row(11).substr(0, 10), " -9999.99 ");
    EXPECT_EQ(static_cast<int>(std::count(log().begin(), log().end(), '\n')), 4)
        << "logging goes on whatever the screen shows";
}

// The board has to be reached before the log is opened, since opening empties it. With the order
// turned round, a start without a board would cost the records of the last run.
TEST_F(LoggerRun, BoardOutOfReachLeavesTheOldLogAlone)
{
    auto& f = fake::m();
    f.files["test.dat"] = "old records\r\n";
    f.board_opens = false;
    EXPECT_EQ(run_logger(OCTA), 1);
    EXPECT_EQ(log(), "old records\r\n");
    EXPECT_EQ(f.sessions, 0);
}

TEST_F(LoggerRun, FailedWriteFlushOrCloseStopsTheRunWithStatusOne)
{
    // Failures are counted from 0, so an append error at 2 hits record 3. For append and close no
    // failure is -1 and 0, but for the flush it is -2, as -1 stands for the flush at the close.
    const struct {
        int append_error_at;
        int close_error;
        int flush_error_at;  // -2: no flush fails; -1: the one at close
        int records_kept;
        int error;
        const char* message;
    } cases[] = {
        {2, 0, -2, 2, ENOSPC, "unilog: cannot write record 3 to test.dat: "},
        {0, 0, -2, 0, ENOSPC, "unilog: cannot write record 1 to test.dat: "},
        {-1, EIO, -2, 5, EIO, "unilog: cannot close test.dat: "},
        {-1, 0, 3, 3, EIO, "unilog: cannot save test.dat on the disk: "},
        {-1, 0, -1, 5, EIO, "unilog: cannot save test.dat on the disk: "},
        // A disk gone bad: the write fails, and so does the last flush at
        // the close. What is kept is what the last flush that worked covered.
        {3, 0, -1, 3, ENOSPC, "unilog: cannot write record 4 to test.dat: "},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto& f = fake::m();
        f.idle_status = 0xFE;
        f.keys_after = 5;
        f.append_error_at = c.append_error_at;
        f.append_error = ENOSPC;
        f.close_error = c.close_error;
        // flushed_upto is the last record known to be on the disk. With 2 the message has to warn
        // from record 3 on, even where more lines are in the file.
        if (c.flush_error_at > -2) {
            f.flush_error_at = c.flush_error_at;
            f.flush_error = EIO;
            f.flushed_upto = 2;
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_logger(UNI), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(c.message), 0u) << err;
        EXPECT_NE(err.find(std::strerror(c.error)), std::string::npos) << err;
        if (c.flush_error_at > -2) {
            // Which records are at risk: those after the last flush.
            EXPECT_NE(err.find("; records from 3 on may be lost, those before it are kept\n"),
                      std::string::npos)
                << err;
        } else if (c.append_error_at >= 0) {
            EXPECT_NE(err.find("; the records before it are kept\n"), std::string::npos) << err;
        }
        EXPECT_EQ(static_cast<int>(std::count(log().begin(), log().end(), '\n')), c.records_kept);
        EXPECT_TRUE(f.closed);
        // The append's failure counts when there is one, else the flush's. A negative value means
        // that the run reached its key and failed while closing, so there is no frame at which it
        // should have stopped.
        const int failed_at = c.append_error_at >= 0 ? c.append_error_at : c.flush_error_at;
        if (failed_at >= 0) {
            EXPECT_EQ(f.kbhit_calls, failed_at + 1) << "no frame after the failed one";
        }
    }
}

TEST_F(LoggerRun, HoldUpsAndTheFramesTheyCutAreToldAtTheEndOfTheRun)
{
    // One channel of the simulated board, a frame every 250 ms; the program
    // is held up for `hold_us`, so that the board moves on, right after the
    // low byte was taken in the frames named in `after_low_byte` (1-based),
    // which cuts them and drops the frame on offer after the hold-up, or
    // before the first byte of those in `before_first_byte`, which makes no
    // record of its own but lets frames go by.
    const struct {
        std::set<int> after_low_byte;
        std::set<int> before_first_byte;
        std::uint64_t hold_us;
        bool timing_known;  // else as the real board: how many frames went by is not known
        std::string note;
        std::string records_cut;  // 'x' for each cut record, '.' for each whole one
    } cases[] = {
        {{}, {}, 300000, true, "", ".........."},
        {{2}, {}, 300000, true,
         "unilog: the program did not run for 0.3 s in all, in 1 hold-up (stopped, frozen, short of "
         "CPU time, or waiting for the disk or the terminal), the longest 0.3 s until 01:00:00.550\n"
         "unilog: 1 of the board's frames was not logged: it was dropped to find where the next "
         "frame starts\n"
         "unilog: 1 frame was cut short because the program did not run for a while; its missing "
         "channels read 9999.99: record 2 (01:00:00.570)",
         ".x........"},
        // Frames 2 and 4 go by; 3 and 5 are on offer after the hold-ups.
        {{}, {3, 4}, 600000, true,
         "unilog: the program did not run for 1.2 s in all, in 2 hold-ups (stopped, frozen, short "
         "of CPU time, or waiting for the disk or the terminal), the longest 0.6 s until "
         "01:00:00.850\n"
         "unilog: 2 of the board's frames were not logged: they went unread while the program did "
         "not run",
         ".........."},
        {{2, 4, 5, 6, 7, 8, 9}, {}, 300000, false,
         "unilog: the program did not run for 2.1 s in all, in 7 hold-ups (stopped, frozen, short "
         "of CPU time, or waiting for the disk or the terminal), the longest 0.3 s until "
         "01:00:00.550; frames the board sent meanwhile, if any, went unread\n"
         "unilog: 7 of the board's frames were not logged: they were dropped to find where the next "
         "frame starts\n"
         "unilog: 7 frames were cut short because the program did not run for a while; their "
         "missing channels read 9999.99: records 2 (01:00:00.570), 4 (01:00:01.320), 5 "
         "(01:00:01.820), 6 (01:00:02.321), 7 (01:00:02.820) and 2 more",
         ".x.xxxxxx."},
    };
    for (const auto& c : cases) {
        fake::reset();
        sim_board b;
        fake::board_simulates(b, 1);
        auto& f = fake::m();
        f.keys_after = 10;
        // Without the board's timing a count of the frames that went by can't be worked out. The
        // note then has to say so in words, while the dropped frames, which were read, are still
        // counted.
        if (!c.timing_known)
            f.timing = {};
        int frame_data_reads = 0;
        int frame = 0;
        bool held = false;
        // Holds the program up just before a status read, at most once in a frame. A new key check
        // marks a new frame and clears both the byte count and held. Without held the next status
        // read at the same byte count would hold again.
        f.on_call = [&](fake::call k) {
            if (f.kbhit_calls != frame) {
                frame = f.kbhit_calls;
                frame_data_reads = 0;
                held = false;
            }
            if (held)
                return;
            const bool before = frame_data_reads == 0 && c.before_first_byte.count(frame);
            const bool after = frame_data_reads == 1 && c.after_low_byte.count(frame);
            if (k == fake::call::status && (before || after)) {
                fake::hold(c.hold_us);
                held = true;
            }
            if (k == fake::call::data)
                ++frame_data_reads;
        };
        ASSERT_EQ(run_logger(UNI), 0);
        EXPECT_EQ(f.farewell, c.note);
        std::string cut;
        // The reading follows UNI's 14 characters of counter and is 8 long with its blank. The
        // walk relies on each record ending in a newline, as the step after the last one then
        // reaches the end of the log.
        for (std::size_t at = 0; at < log().size(); at = log().find('\n', at) + 1)
            cut += log().compare(at + 14, 8, "9999.99 ") == 0 ? 'x' : '.';
        EXPECT_EQ(cut, c.records_cut);
    }
}

// What the note says of the board's frames in no record: all of them, those
// that went unread while the program did not run, and those dropped.
struct frames_told {
    long all = 0;
    long unread = 0;
    long dropped = 0;
};

// Reads the numbers back out of the note's text. No such line gives three zeros, and a line in an
// unfamiliar form gives -1 for all, which no count can equal, so a changed wording fails the test
// and is not taken for zero.
frames_told frames_in(const std::string& note)
{
    frames_told t;
    std::smatch m;
    if (!std::regex_search(note, m, std::regex(R"(([0-9]+) of the board's frames (?:were|was) not logged: ([^\n]*))")))
        return t;
    t.all = std::stol(m[1]);
    // A named copy, because the matches found in it below refer into the string they were searched
    // in.
    const std::string rest = m[2];
    std::smatch n;
    if (std::regex_search(rest, n, std::regex(R"(^([0-9]+) went unread while the program did not run, ([0-9]+) (?:was|were) dropped to find where the next frame starts$)"))) {
        t.unread = std::stol(n[1]);
        t.dropped = std::stol(n[2]);
    } else if (std::regex_match(rest, std::regex(R"((?:it|they) went unread while the program did not run)"))) {
        // With a single cause the note gives no second number, so the total belongs to that cause
        // entirely.
        t.unread = t.all;
    } else if (std::regex_match(rest, std::regex(R"((?:it was|they were) dropped to find where the next frame starts)"))) {
        t.dropped = t.all;
    } else {
        t.all = -1;  // not a line the note has
    }
    return t;
}

TEST_F(LoggerRun, TheNoteCountsEveryFrameOfTheBoardThatIsInNoRecordHoweverTheRunEnds)
{
    // Eight channels of a simulated board on the virtual clock. The program
    // is held up in chosen frames (1-based, as the records count), and the
    // note the run would say if it ended at a chosen point, as by a signal,
    // is taken there, or at the run's end by a key. It must count exactly
    // the board's frames that began before the one on offer then and are
    // in no record: those the reader read and dropped, and those that went
    // by unread. The board says which frame each byte came from.
    constexpr sim_profile BOARD{};  // a frame every 250 ms, bytes 0.5 ms apart
    constexpr sim_profile SLOW{static_cast<std::uint16_t>(BOARD_PORT), 8, 500000, 5000};
    constexpr sim_profile BACK_TO_BACK{static_cast<std::uint16_t>(BOARD_PORT), 8, 0, 0};
    constexpr int NOWHERE = -1;
    // The holds of a case are used up in order, so they must be listed by frame and, within a
    // frame, by byte.
    struct hold_at {
        int frame;            // the record whose frame is being read
        int after_bytes;      // held before the status read after that many of its bytes
        std::uint64_t hold_us;  // or, with 0,
        std::uint64_t before_next_us = 0;  // until this long before the board's next frame
    };
    const struct {
        const char* what;
        sim_profile board;
        std::vector<hold_at> holds;
        int note_at_frame;  // the note taken just after the last hold-up in it, else at the end
        int dropped;        // as the board's bytes show them
        int unread;
    } cases[] = {
        {"no hold-up", BOARD, {}, NOWHERE, 0, 0},
        {"0.3 s after three bytes: the frame on offer then is dropped", BOARD, {{2, 3, 300000}}, NOWHERE, 1,
         0},
        {"0.6 s before the first byte: a frame goes by", BOARD, {{3, 0, 600000}}, NOWHERE, 0, 1},
        {"5 s before the first byte", BOARD, {{4, 0, 5000000}}, NOWHERE, 0, 19},
        {"before the first byte, until 3 ms before the board's next frame but one", BOARD, {{3, 0, 0, 3000}},
         NOWHERE, 2, 0},
        {"on the slower board, 0.52 s after three bytes, twice", SLOW, {{2, 3, 520000}, {5, 9, 520000}},
         NOWHERE, 2, 0},
        {"a stop and a freeze and a quota, all in one run", BOARD,
         {{2, 5, 2000000}, {4, 0, 700000}, {5, 1, 250000}, {6, 15, 3300000}}, NOWHERE, 3, 20},
        {"a board without pauses: the start alone costs frames", BACK_TO_BACK, {}, NOWHERE, 4, 0},
        {"a board without pauses, held up inside a frame and between frames", BACK_TO_BACK,
         {{3, 5, 300000}, {5, 0, 2000000}}, NOWHERE, 4, 0},
        {"ended during a 5 s hold-up before the third frame's first byte", BOARD, {{3, 0, 5000000}}, 3, 0,
         19},
        {"ended during a hold-up before the run's first frame", BOARD, {{1, 0, 5000000}}, 1, 0, 20},
        {"ended just after a hold-up inside a frame, before its record", BOARD, {{2, 3, 5000000}}, 2, 1,
         19},
    };
    for (const auto& c : cases) {
        fake::reset();
        sim_board b;
        fake::board_simulates(b, 8, c.board);
        auto& f = fake::m();
        f.keys_after = 8;
        // An ordered set, which matters below where the next frame after the last logged one is
        // looked up.
        std::set<std::uint64_t> read_from;  // the frames the reader took bytes of
        f.board = [&](std::uint16_t port) {
            // After the read the board's own index says which of its frames the byte came from. A
            // 0xFF does not count, so a frame is taken as read from one of its other bytes.
            const std::uint8_t v = sim_read(&b, port, f.clock_us);
            if (port == 0x166 && v != 0xFF)
                read_from.insert(b.frame_index);
            return v;
        };
        std::size_t next = 0;
        int frame_bytes = 0;
        int frame = 0;
        std::string note;
        std::string log_then;        // the log when the note was taken
        std::uint64_t on_offer = 0;  // the board's frame then
        f.on_call = [&](fake::call k) {
            if (f.kbhit_calls != frame) {
                frame = f.kbhit_calls;
                frame_bytes = 0;
            }
            // Counted before the test below, so that after_bytes compares with the bytes already
            // taken when the status is asked for again.
            if (k == fake::call::data)
                ++frame_bytes;
            if (next == c.holds.size() || k != fake::call::status)
                return;
            const hold_at& h = c.holds[next];
            if (frame != h.frame || frame_bytes != h.after_bytes)
                return;
            // With a period of 250000 and the clock at 510000, the second frame start from there
            // is (2 + 2) * 250000 = 1000000. For 3000 before it the hold is 487000. The division
            // is reached only when hold_us is 0, so before_next_us needs a board whose period is
            // not 0.
            const std::uint64_t period = c.board.frame_period_us;
            // before_next_us: a frame begins meanwhile, and the one after it
            // that long after the hold-up.
            fake::hold(h.hold_us > 0 ? h.hold_us : (f.clock_us / period + 2) * period - h.before_next_us - f.clock_us);
            ++next;
            if (frame == c.note_at_frame && next == c.holds.size()) {
                // The note as it would be if the run ended at this instant, before the logger has
                // had any chance to notice the hold-up by reading on.
                note = fake::farewell_now();
                log_then = log();
                // The simulated board moves on when it is read, so without this its frame index
                // would still be the one from before the hold-up.
                sim_read(&b, 0x164, f.clock_us);  // the board brought up to now
                on_offer = b.frame_index;
            }
        };
        ASSERT_EQ(run_logger(OCTA), 0) << c.what;
        // A hold that never came would leave the case testing less than it says, while its counts
        // might still agree.
        EXPECT_EQ(next, c.holds.size()) << c.what << ": not every hold-up came";
        if (c.note_at_frame == NOWHERE) {
            note = f.farewell;
            log_then = log();
            on_offer = b.frame_index;
        }
        // The records' frames when the note was taken.
        const std::string& text = log_then;
        std::set<std::uint64_t> logged;
        // Finds out which board frame each record was made from, by its values, since the log
        // itself does not say. The text compared starts after OCTA's six characters of counter and
        // ends before the CR.
        for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            const std::string line = text.substr(at + 6, text.find('\r', at) - at - 6);
            // A line made of nothing but nines, points and blanks holds no reading to compare. It
            // is matched by order instead, as records follow the board's frames.
            if (line.find_first_not_of("9. ") == std::string::npos) {
                // Cut before its first channel: the next frame the reader took bytes of.
                const auto fr = logged.empty() ? read_from.begin() : read_from.upper_bound(*logged.rbegin());
                if (fr != read_from.end())
                    logged.insert(*fr);
                continue;
            }
            for (std::uint64_t fr : read_from) {
                // Its first channels this frame's, the rest no reading.
                std::string want;
                // Tries the frame whole, then with its last channel missing, and so on down to one
                // channel. A record cut after three readings is matched with kept at 3, the other
                // five being 9999.99.
                for (int kept = 8; kept > 0 && !logged.count(fr); --kept) {
                    want.clear();
                    for (int k = 0; k < 8; ++k) {
                        char field[16];
                        const float reading = k < kept ? static_cast<float>(sim_signal(k, fr)) / 8.0f : 9999.99f;
                        std::snprintf(field, sizeof field, "%7.2f ", static_cast<double>(reading));
                        want += field;
                    }
                    if (line == want)
                        logged.insert(fr);
                }
            }
        }
        int dropped = 0;
        int unread = 0;
        // The frames that began before the one on offer and are in no record. Those with a byte
        // taken were dropped, and the rest went by unread.
        for (std::uint64_t fr = 0; fr < on_offer; ++fr) {
            if (!logged.count(fr))
                ++(read_from.count(fr) ? dropped : unread);
        }
        EXPECT_EQ(dropped, c.dropped) << c.what << ": the board's frames dropped";
        EXPECT_EQ(unread, c.unread) << c.what << ": the board's frames that went by";
        const frames_told told = frames_in(note);
        // The total has to be exact, while the split into dropped and unread is allowed to be one
        // off.
        EXPECT_EQ(told.all, dropped + unread) << c.what << ": " << note;
        // A frame read in part when the run ends is neither dropped nor
        // unread: told as either.
        EXPECT_LE(std::abs(told.dropped - dropped), 1) << c.what << ": " << note;
        EXPECT_LE(std::abs(told.unread - unread), 1) << c.what << ": " << note;
        // The note speaks of hold-ups exactly in the cases that have one. The boards without
        // pauses lose frames at the start alone, and that must not be put down to the program.
        EXPECT_EQ(note.find("hold-up") != std::string::npos, !c.holds.empty()) << c.what << ": " << note;
    }
}

TEST_F(LoggerRun, ARunEndedAsARecordIsWrittenTellsOfThatRecord)
{
    // A signal that comes while a record and its entry are written ends
    // the run right after them: the note then counts that record, and
    // names it when a hold-up cut its frame.
    sim_board b;
    fake::board_simulates(b, 8);
    auto& f = fake::m();
    f.keys_after = 4;
    int data_reads = 0;
    f.on_call = [&](fake::call k) {
        if (k == fake::call::data)
            ++data_reads;
        // 16 bytes make the first frame, so 19 is three bytes into the second. The last two
        // conditions keep it to one hold-up, as the status may be read again before the next byte
        // comes.
        if (k == fake::call::status && f.kbhit_calls == 2 && data_reads == 16 + 3 && f.holds.count == 0 &&
            f.held_us == 0)
            fake::hold(300000);
    };
    // Each note is taken right after an append, the moment in question. The first is empty as
    // nothing had gone wrong yet, and the last must be what the run says at its real end.
    std::vector<std::string> notes;
    f.after_append = [&] { notes.push_back(fake::farewell_now()); };
    ASSERT_EQ(run_logger(OCTA), 0);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0], "");
    EXPECT_NE(notes[1].find("octalog: 1 frame was cut short because the program did not run for a while; "
                            "its missing channels read 9999.99: record 2 ("),
              std::string::npos)
        << notes[1];
    EXPECT_EQ(frames_in(notes[1]).dropped, 1) << notes[1];
    EXPECT_EQ(notes[3], f.farewell);
}

TEST_F(LoggerRun, ARunEndedByAFailedWriteJustAfterAHoldUpTellsIt)
{
    // Held up 1 s before the third frame's first byte, whose record then
    // cannot be written: the run ends on the failure, and its note tells
    // the hold-up and the frames that went by (frames 2 to 4; the fifth,
    // read but not written, may be told as well).
    sim_board b;
    fake::board_simulates(b, 8);
    auto& f = fake::m();
    f.keys_after = 10;
    f.append_error_at = 2;
    f.append_error = ENOSPC;
    int data_reads = 0;
    f.on_call = [&](fake::call k) {
        if (k == fake::call::data)
            ++data_reads;
        // 32 bytes are two whole frames of eight channels, so this is the wait before the third.
        // One second is four of the board's periods of 250 ms.
        if (k == fake::call::status && data_reads == 32 && f.holds.count == 0 && f.held_us == 0)
            fake::hold(1000000);
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_logger(OCTA), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write record 3 to test.dat"), std::string::npos);
    EXPECT_EQ(f.farewell.rfind("octalog: the program did not run for 1.0 s in all, in 1 hold-up (", 0), 0u)
        << f.farewell;
    const frames_told told = frames_in(f.farewell);
    // A lower bound for the unread frames and an upper one for all, because the frame whose record
    // failed may or may not be among those told.
    EXPECT_GE(told.unread, 3) << f.farewell;
    EXPECT_LE(told.all, 4) << f.farewell;
}

// A file that is removed while open can still be written on POSIX systems, so no write fails and
// the logger has to find out otherwise. The run then ends with status 1 and names the first record
// that was not kept.
TEST_F(LoggerRun, RemovedLogEndsTheRunAndSaysFromWhichRecordNothingWasKept)
{
    auto& f = fake::m();
    f.idle_status = 0xFE;
    f.keys_after = 10;
    f.removed_at = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_logger(QUAD), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quadlog: test.dat was removed while logging: the records written to it went with "
              "it, and nothing from record 4 on was kept\n");
    EXPECT_EQ(f.kbhit_calls, 4) << "no frame after the one that found it removed";
    EXPECT_TRUE(f.closed);
}

TEST_F(LoggerRun, AFailedReadOfTheBoardEndsTheRunWithoutARecordOfIt)
{
    // It reads as a busy board: left alone, hours of records of no reading.
    auto& f = fake::m();
    f.idle_status = 0xFE;
    f.keys_after = 10;
    int data_reads = 0;
    f.on_call = [&](fake::call k) {
        // One channel is two bytes, so the fifth data read is the first byte of the third record.
        // The count goes up on data reads alone, because && stops before it for other calls.
        if (k == fake::call::data && ++data_reads == 5)
            f.fault = {0x166, EIO};
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_logger(UNI), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unilog: cannot read the board's port 0x166: Input/output error; the run ends, and "
              "the records before record 3 are kept\n");
    // Two whole records and nothing of the third. The frame in which the fault came is given up,
    // even though markers could have filled it.
    EXPECT_EQ(log(), record(UNI, 1, {-9999.99f}) + record(UNI, 2, {-9999.99f}));
    EXPECT_EQ(f.kbhit_calls, 3) << "no frame after the one the fault came in";
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.sessions, 1);
}

// With output that is no terminal there are no cursor movements to rely on, so the panel turns
// into plain lines, one for each frame, that can be sent to a file or a pipe.
TEST_F(LoggerRun, WithoutATerminalEachFrameIsOneLine)
{
    auto& f = fake::m();
    fake::board_sends({8, 16, 24, 32});
    f.keys_after = 3;
    f.terminal = false;
    ASSERT_EQ(run_logger(QUAD), 0);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < f.printed.size(); at = f.printed.find('\n', at) + 1) {
        // 13 characters are the words, a number of one digit and the blank after it, which keeps a
        // longer number from passing. As on the panel, the first line says 0.
        EXPECT_EQ(f.printed.compare(at, 13, "read times:" + std::to_string(lines) + " "), 0)
            << f.printed;
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
    // The last line is finished too, so whatever is printed next starts on a line of its own.
    EXPECT_EQ(f.printed.back(), '\n');
}

}  // namespace
