/*
 * Checks how a text description of a rig is read, refused and written out again. The helper check
 * feeds a text held in memory to check_description and hands back the fault count, the messages
 * and the parsed description, which the tests of good and bad lines compare word for word. Later
 * tests carry a description on into the index header, the terminal title and the board's field.
 * The last test runs take_description on the scripted machine behind fake::m(), which is reset
 * before each case because the cases share it.
 */
#include "../../programs/describe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "../fake_platform.h"

namespace {

// What one call of check yields, held by value so that a test can look at it after the stream and
// its buffer are gone.
struct checked {
    int faults;
    std::string told;  // on the error stream
    run_description d;
};

// Gives the text the fixed name "rig.conf", which is why the messages expected below begin with
// it. The text goes in with its length, so a NUL byte inside it reaches the parser instead of
// ending it.
checked check(const std::string& text, const logger_config& config = OCTALOG)
{
    checked c{};
    char* told = nullptr;
    std::size_t told_length = 0;
    // The messages go into a memory stream, which allocates the buffer itself and sets told and
    // told_length.
    std::FILE* err = open_memstream(&told, &told_length);
    c.faults = check_description(text.data(), text.size(), "rig.conf", config, &c.d, err);
    // The stream has to be closed before told and told_length are read: open_memstream brings them
    // up to date only at a flush or a close.
    std::fclose(err);
    c.told.assign(told, told_length);
    // Closing the stream leaves its buffer to the caller, so it is freed here, once its bytes are
    // copied.
    std::free(told);
    return c;
}

// Returns a std::string so that EXPECT_EQ compares the characters; with two plain char pointers it
// would compare addresses.
std::string item(const run_description& d, int channel, int what)
{
    return d.value[channel_item(channel, what)];
}

// One file with every liberty the format allows, expected to give no fault and no message. Values
// are compared as text, so what is pinned down is also that they stay as written.
TEST(Description, WhatAFileSaysAsItSaysIt)
{
    const checked c = check(
        "# oven rig, hall B\n"
        "\n"
        "rig = oven 2\n"
        "  operator\t=\tA. Smith  \r\n"          // blanks around, an editor's CR LF
        "note = sample #4: gain = 2 # kept\n"   // '#' and '=' in a value
        "   # an indented comment\n"
        "channel 3 name = oven temperature\n"
        "channel  3   unit = \xc2\xb0" "C\n"    // words apart by more blanks; UTF-8
        "channel 3 gain = 0.125\n"
        "channel 3 offset = -20\n"
        "channel 0 unit = V\n"
        "channel 0 gain = 2e-3\n"               // the offset is then 0
        "channel 7 unit = bar\n"
        "channel 7 offset = +.5\n"              // the gain is then 1
        "channel 5 name = spare");              // the last line without its LF
    EXPECT_EQ(c.faults, 0) << c.told;
    EXPECT_EQ(c.told, "");
    EXPECT_TRUE(c.d.given);
    EXPECT_STREQ(c.d.value[RIG_NAME], "oven 2");
    EXPECT_STREQ(c.d.value[RIG_OPERATOR], "A. Smith");
    // Only the first '=' parts key from value, and '#' starts a comment only as the first
    // character after any blanks. Later ones belong to the value.
    EXPECT_STREQ(c.d.value[RIG_NOTE], "sample #4: gain = 2 # kept");
    EXPECT_EQ(item(c.d, 3, CHANNEL_NAME), "oven temperature");
    // The literal is in two pieces because "\xb0C" would be read as one longer hex escape, C being
    // a hex digit.
    EXPECT_EQ(item(c.d, 3, CHANNEL_UNIT), "\xc2\xb0" "C");
    EXPECT_EQ(item(c.d, 3, CHANNEL_GAIN), "0.125");
    EXPECT_EQ(item(c.d, 3, CHANNEL_OFFSET), "-20");
    // Numbers are kept in the file's own spelling: 2e-3 does not become 0.002, nor +.5 below 0.5.
    EXPECT_EQ(item(c.d, 0, CHANNEL_GAIN), "2e-3");
    // Giving one half of a calibration fills in the other half with the value that changes
    // nothing: offset 0 here, gain 1 for channel 7.
    EXPECT_EQ(item(c.d, 0, CHANNEL_OFFSET), "0");
    EXPECT_EQ(item(c.d, 7, CHANNEL_GAIN), "1");
    EXPECT_EQ(item(c.d, 7, CHANNEL_OFFSET), "+.5");
    EXPECT_EQ(item(c.d, 5, CHANNEL_NAME), "spare");
    // Nothing is filled in for a channel without a calibration: an item that was not given reads
    // as an empty string, whether the channel is named (5) or absent from the file (1).
    EXPECT_EQ(item(c.d, 5, CHANNEL_UNIT), "");
    EXPECT_EQ(item(c.d, 1, CHANNEL_NAME), "");
    EXPECT_EQ(c.d.line[RIG_OPERATOR], 4);
}

// Every bad line is told with its file and line, and what is wrong; the
// description is then none.
TEST(Description, EveryBadLineIsToldByFileAndLine)
{
    // One byte over the limit: 161 where 160 is the most, the two numbers the message for this
    // case must show.
    const std::string long_value(INDEX_VALUE_MAX + 1, 'x');
    // In the long key case 31 k's and four of these two-byte characters make 39 bytes, which are
    // shown. A 40th byte would be the first half of the fifth character, so the cut has to fall
    // before it.
    const std::string U2 = "\xc3\x9b\xc3\x9b", U4 = U2 + U2;  // Û, whose second byte is 8-bit CSI
    const struct {
        const char* what;
        // A std::string, not a char pointer, so that the NUL case can carry its zero byte; that
        // row gives the length, 11, by hand.
        std::string text;  // after a good "rig = oven" on line 1
        std::string told;  // all of it
        // Last, with a default, so that only the unilog row has to name a logger.
        const logger_config* config = &OCTALOG;
    } cases[] = {
        {"no '='", "channel 1 name oven\n",
         "rig.conf:2: no '=': a line is KEY = VALUE, a comment that starts with #, or blank\n"},
        {"an unknown key", "colour = red\n",
         "rig.conf:2: unknown key 'colour': the keys are rig, operator, note, and channel N name, unit, "
         "gain and offset\n"},
        {"a long key of characters of two bytes, cut between two", std::string(31, 'k') + U4 + U2 + " = x\n",
         "rig.conf:2: unknown key '" + std::string(31, 'k') + U4 +
             "...': the keys are rig, operator, note, and channel N name, unit, gain and offset\n"},
        {"a key in capitals", "Rig = x\n",
         "rig.conf:2: unknown key 'Rig': the keys are rig, operator, note, and channel N name, unit, gain "
         "and offset\n"},
        {"a channel the logger lacks", "channel 8 name = x\n",
         "rig.conf:2: no channel '8': octalog logs channels 0 to 7\n"},
        {"a channel unilog lacks", "channel 1 unit = V\n",
         "rig.conf:2: no channel '1': unilog logs channel 0 alone\n", &UNILOG},
        {"a channel with a leading zero", "channel 03 name = x\n",
         "rig.conf:2: no channel '03': octalog logs channels 0 to 7\n"},
        {"an item given twice", "rig = oven 3\n", "rig.conf:2: rig again: it is given on line 1 already\n"},
        {"no value", "operator =   \n", "rig.conf:2: operator has no value: give one, or leave the line out\n"},
        {"a value too long", "note = " + long_value + "\n",
         "rig.conf:2: note: its value is 161 bytes long, and the index takes at most 160\n"},
        {"a tab inside a value", "note = a\tb\n",
         "rig.conf:2: note: a tab in its value, which the index takes as printable text only; use spaces\n"},
        {"a NUL byte", std::string("note = a\0b\n", 11),
         "rig.conf:2: a NUL byte at column 9; the file holds printable text only\n"},
        {"an escape sequence", "channel 0 name = \x1b]0;owned\a\n",
         "rig.conf:2: an escape character (0x1B) at column 18; the file holds printable text only\n"},
        {"an escape sequence in a comment", "# \x1b[2J\n",
         "rig.conf:2: an escape character (0x1B) at column 3; the file holds printable text only\n"},
        {"DEL", "note = \x7f\n",
         "rig.conf:2: a control character (0x7F) at column 8; the file holds printable text only\n"},
        {"a CR alone", "note = a\rb\n",
         "rig.conf:2: a carriage return (0x0D) that ends no line at column 9; the file holds printable text only\n"},
        {"a C1 control in UTF-8 (CSI)", "note = \xc2\x9b" "2J\n",
         "rig.conf:2: a control character (U+009B) at column 8; the file holds printable text only\n"},
        {"a byte that is not UTF-8", "note = caf\xe9\n",
         "rig.conf:2: a byte that is not UTF-8 (0xE9) at column 11; the file holds printable text only\n"},
        {"an overlong form", "note = \xc0\xaf\n",
         "rig.conf:2: a byte that is not UTF-8 (0xC0) at column 8; the file holds printable text only\n"},
        {"a surrogate", "note = \xed\xa0\x80\n",
         "rig.conf:2: a byte that is not UTF-8 (0xED) at column 8; the file holds printable text only\n"},
        {"a character that turns the text around", "note = abc\xe2\x80\xae" "fed\n",
         "rig.conf:2: a character that shows nothing or turns the text around (U+202E) at column 11; the "
         "file holds printable text only\n"},
        {"a byte-order mark", "\xef\xbb\xbf# saved by an editor\n",
         "rig.conf:2: a character that shows nothing or turns the text around (U+FEFF) at column 1; the "
         "file holds printable text only\n"},
        {"a gain with a comma", "channel 0 unit = V\nchannel 0 gain = 1,5\n",
         "rig.conf:3: channel 0 gain: '1,5' is no decimal number (write it as 0.125, -20 or 1.5e-3)\n"},
        {"a gain in hexadecimal", "channel 0 unit = V\nchannel 0 gain = 0x10\n",
         "rig.conf:3: channel 0 gain: '0x10' is no decimal number (write it as 0.125, -20 or 1.5e-3)\n"},
        {"a gain of inf", "channel 0 unit = V\nchannel 0 gain = inf\n",
         "rig.conf:3: channel 0 gain: 'inf' is no decimal number (write it as 0.125, -20 or 1.5e-3)\n"},
        {"an offset of nan", "channel 0 unit = V\nchannel 0 offset = nan\n",
         "rig.conf:3: channel 0 offset: 'nan' is no decimal number (write it as 0.125, -20 or 1.5e-3)\n"},
        {"a gain of 0", "channel 0 unit = V\nchannel 0 gain = -0.0e5\n",
         "rig.conf:3: channel 0 gain: -0.0e5 would make every reading 0; a gain is never 0\n"},
        {"a gain too small to be told from 0", "channel 0 unit = V\nchannel 0 gain = 1e-400\n",
         "rig.conf:3: channel 0 gain: 1e-400 would make every reading 0; a gain is never 0\n"},
        {"a gain beyond the numbers", "channel 0 unit = V\nchannel 0 gain = 1e999\n",
         "rig.conf:3: channel 0 gain: 1e999 is beyond the numbers a reading can be taken by\n"},
        {"a gain that takes a reading beyond them", "channel 0 unit = V\nchannel 0 gain = 1e305\n",
         "rig.conf:3: channel 0 gain: with gain 1e305 and offset 0 a reading of 4095.750 is beyond the "
         "numbers\n"},
        {"a calibration without a unit", "channel 2 offset = 4\n",
         "rig.conf:2: channel 2 offset: a calibration gives the reading in the channel's unit; add channel 2 "
         "unit\n"},
    };
    // The three extreme gains fail for different reasons: 1e-400 is too small for a double and
    // becomes 0, 1e999 is too large for one, and 1e305 is a valid double but times a reading of
    // 4095.750 gives about 4.1e308, beyond the largest double of about 1.8e308.
    for (const auto& c : cases) {
        const checked r = check("rig = oven\n" + c.text, *c.config);
        EXPECT_EQ(r.told, c.told) << c.what;
        // Exactly one: a bad line must not be counted again under another rule, such as a refused
        // channel whose item is then also found wrong.
        EXPECT_EQ(r.faults, 1) << c.what;
        EXPECT_FALSE(r.d.given) << c.what;
    }
    // Exactly at the most, and one printable character of four bytes.
    EXPECT_EQ(check("rig = " + std::string(INDEX_VALUE_MAX, 'x') + "\n").faults, 0);
    EXPECT_EQ(check("rig = \xf0\x9f\x94\xa5 oven\n").faults, 0);
}

TEST(Description, AWholeFileWithoutItsRigOrWithManyBadLines)
{
    // An empty file, one with comments only and one with a good line but no rig all fail alike.
    // The message has no line number, since no single line is at fault.
    for (const char* text : {"", "# nothing yet\n", "operator = A. Smith\n"}) {
        const checked r = check(text);
        EXPECT_EQ(r.told, "rig.conf: no line 'rig = NAME': a description names its rig\n") << text;
        EXPECT_EQ(r.faults, 1);
    }
    std::string many;
    for (int i = 0; i < DESCRIPTION_FAULTS_TOLD + 5; ++i)
        many += "oops\n";
    const checked r = check(many);
    // The text has no rig line either, yet the count is that of the bad lines alone: the missing
    // rig is not added to them.
    EXPECT_EQ(r.faults, DESCRIPTION_FAULTS_TOLD + 5);
    EXPECT_EQ(r.told.find("rig.conf:1: no '='"), 0u);
    EXPECT_NE(r.told.find("rig.conf:20: no '='"), std::string::npos);
    EXPECT_EQ(r.told.find("rig.conf:21:"), std::string::npos);
    // Takes the last line of the messages. The search starts one character before the final LF, so
    // it finds the LF that ends the line before, and the last line begins right after it.
    EXPECT_EQ(r.told.substr(r.told.rfind('\n', r.told.size() - 2) + 1), "rig.conf: and 5 more bad lines\n");
    // A binary file is told, not read as a description.
    const std::string binary("\x7f" "ELF\x02\x01\x01\0\0\0", 10);
    EXPECT_EQ(check(binary).told.substr(0, 28), "rig.conf:1: a control charac");
}

// Compares the whole block, so a changed order, spelling or default shows up as a failure.
TEST(Description, FieldsOfTheIndexHeaderByteForByte)
{
    // Channel 3 stands before channel 1 here, but the fields come out by channel number. Channel 3
    // also gets the offset 0 that the file leaves out, while channel 1, with a unit alone, gets no
    // gain or offset line.
    const checked c = check(
        "rig = oven 2\n"
        "note = new thermocouple\n"
        "channel 3 name = oven temperature\n"
        "channel 3 unit = degC\n"
        "channel 3 gain = 0.125\n"
        "channel 1 unit = V\n");
    // An ASSERT, since comparing the header of a refused description would only bury the real
    // cause.
    ASSERT_EQ(c.faults, 0) << c.told;
    run_origin origin;
    origin.program = "octalog-sim";
    origin.version = "1.0.0";
    origin.board = "simulated board (-sim)";
    origin.host = "lab\x1b[2Jpc";  // the machine's text is made printable too
    // 53101250 ms after the midnight that starts 2026-12-25 in UTC: 14 h 45 min 1.250 s, the time
    // expected in the start field.
    origin.start_unix_ms = 1798209901250;
    const std::string long_dir = "/data/" + std::string(200, 'd');
    origin.rig_file = "/data/rig1/rig.conf";
    char out[INDEX_HEADER_CAPACITY];
    // The text is taken by the returned length, so the test does not rely on a terminating NUL.
    const std::size_t n = format_description(out, sizeof out, origin, c.d, 8);
    EXPECT_EQ(std::string(out, n),
              "# program: octalog-sim\n"
              "# version: 1.0.0\n"
              "# board: simulated board (-sim)\n"
              "# host: lab?[2Jpc\n"
              "# start: 2026-12-25T14:45:01.250Z\n"
              "# rig file: /data/rig1/rig.conf\n"
              "# rig: oven 2\n"
              "# note: new thermocouple\n"
              "# channel 1 unit: V\n"
              "# channel 3 name: oven temperature\n"
              "# channel 3 unit: degC\n"
              "# channel 3 gain: 0.125\n"
              "# channel 3 offset: 0\n");
    // Each line is a field that the header's grammar takes.
    for (std::size_t at = 0, end; (end = std::string(out, n).find('\n', at)) != std::string::npos; at = end + 1) {
        const char* key = nullptr;
        const char* value = nullptr;
        std::size_t kn = 0, vn = 0;
        // The line is passed without its LF, as the range ends where the LF was found. Only
        // acceptance is checked here; the contents were compared above.
        EXPECT_TRUE(parse_index_field(out + at, end - at, &key, &kn, &value, &vn)) << std::string(out + at, end - at);
    }
    // A long name of the file, cut in front to fit; no room, no fields.
    const std::string file = long_dir + "/rig.conf";
    // The name is 215 bytes long: 6 for "/data/", 200 d's and 9 for "/rig.conf".
    origin.rig_file = file.c_str();
    const std::string cut(out, format_description(out, sizeof out, origin, c.d, 8));
    const std::size_t at = cut.find("# rig file: ...");
    ASSERT_NE(at, std::string::npos) << cut;
    // "..." and the last 157 bytes make 160, the most a value may have. Cutting in front keeps the
    // file's own name readable.
    EXPECT_EQ(cut.substr(at, cut.find('\n', at) - at), "# rig file: ..." + file.substr(file.size() - 157));
    // All or nothing: the first four lines take 90 bytes and would fit in 100, but the answer is
    // still 0 and not a header cut short.
    EXPECT_EQ(format_description(out, 100, origin, c.d, 8), 0u);
    // The longest description there can be fits the room for a header.
    run_description widest;
    widest.given = true;
    // v is a reference to the array itself, so sizeof v is the array's size; a copy by plain auto
    // would be a pointer and give the pointer's size.
    for (auto& v : widest.value)
        std::snprintf(v, sizeof v, "%s", std::string(INDEX_VALUE_MAX, 'v').c_str());
    // Longer than the 160 bytes a value may have, so each text of the origin takes as much room as
    // it ever can.
    const std::string long_text(300, 't');
    run_origin long_origin{long_text.c_str(), long_text.c_str(), long_text.c_str(), long_text.c_str(), 0,
                           long_text.c_str()};
    char header[200];
    // The header's opening part shares the same room, so its length is taken off before the widest
    // description is tried. A new field or a larger INDEX_VALUE_MAX that outgrows
    // INDEX_HEADER_CAPACITY fails here.
    const std::size_t first = format_index_header(header, sizeof header, "octalog");
    EXPECT_GT(format_description(out, sizeof out - first, long_origin, widest, 8), 0u);
}

// The title joins up to two parts, the board's note and the rig, and is a null pointer when there
// is neither.
TEST(Description, TheTitleNamesTheRigInPlainCharacters)
{
    run_description d;
    char out[256];
    EXPECT_EQ(title_note(out, sizeof out, nullptr, d), nullptr) << "the real board, no description";
    EXPECT_STREQ(title_note(out, sizeof out, "simulated board", d), "simulated board");
    d.given = true;
    std::snprintf(d.value[RIG_NAME], sizeof d.value[RIG_NAME], "%s", "oven \xc3\x9c" "2");
    EXPECT_STREQ(title_note(out, sizeof out, nullptr, d), "rig oven ??2");
    EXPECT_STREQ(title_note(out, sizeof out, "simulated board", d), "simulated board, rig oven ??2");
}

// A null note means the real board, which is told by its port in hexadecimal. Otherwise the note
// and its option are told, and the port, though passed, does not appear.
TEST(Description, TheBoardAsTheFieldSaysIt)
{
    char out[64];
    describe_board(out, sizeof out, nullptr, "", 0x164);
    EXPECT_STREQ(out, "real board at I/O port 0x164");
    describe_board(out, sizeof out, "simulated silent board", "-sim-silent", 0x164);
    EXPECT_STREQ(out, "simulated silent board (-sim-silent)");
}

// Where the description comes from, and what a start says where it
// cannot carry one: nothing else happens.
TEST(Description, TakenFromTheRunsDirectoryOrTheFileNamedAndEveryRefusalSaid)
{
    // The closing words that the refusals share. They name test.dat although the cases set only
    // the directory and the description's file.
    constexpr const char* NOT_STARTED = "nothing was started, test.dat is as it was";
    const struct {
        const char* what;
        const char* dir;
        // Null where --describe is not used; the name is then rig.conf in dir.
        const char* describe;
        const char* asked;     // the name read_text_file is asked for
        std::string file;      // what it holds, where there is one
        int error = 0;         // a failure read_text_file reports
        text_file why{};
        // ok and given are separate answers: a start without any rig file is ok but has no
        // description, while a refusal is neither.
        bool ok = true;
        bool given = false;
        std::string told = "";  // all of standard error
    } cases[] = {
        {"no rig file: as ever", ".", nullptr, "rig.conf", "", ENOENT, {}, true, false},
        {"no rig file in -C's directory", "/data/rig1", nullptr, "/data/rig1/rig.conf", "", ENOENT, {}, true, false},
        {"a rig file", ".", nullptr, "rig.conf", "rig = oven\n", 0, {}, true, true},
        {"-C's rig file", "rig/", nullptr, "rig/rig.conf", "rig = oven\n", 0, {}, true, true},
        {"--describe", "rig", "/etc/channel-board/oven.conf", "/etc/channel-board/oven.conf", "rig = oven\n", 0,
         {}, true, true},
        {"--describe, relative to the current directory", "rig", "oven.conf", "oven.conf", "rig = oven\n", 0, {},
         true, true},
        {"--describe, none", ".", "oven.conf", "oven.conf", "", ENOENT, {}, false, false,
         std::string("octalog: cannot read oven.conf: No such file or directory; ") + NOT_STARTED + "\n"},
        {"a rig file that is a link to nothing", ".", nullptr, "rig.conf", "", ENOENT,
         [] {
             // This flag is what parts a dangling link from a missing rig.conf. Both come with
             // ENOENT, but the missing file lets the run start and the link stops it.
             text_file t;
             t.via_link = true;
             return t;
         }(),
         false, false,
         std::string("octalog: rig.conf is a link to a file that is not there; ") + NOT_STARTED +
             ": mend the link, or remove it\n"},
        {"a named pipe", ".", nullptr, "rig.conf", "", EPERM,
         [] {
             text_file t;
             // EPERM alone does not say why a file was refused; the refused field picks the
             // message and its advice, here and in the next three cases.
             t.refused = open_refusal::not_regular;
             return t;
         }(),
         false, false,
         std::string("octalog: rig.conf is not a regular file (a named pipe, a device or a directory), and a "
                     "description is read from one only; ") +
             NOT_STARTED + ": remove it, or name a file with --describe\n"},
        {"a hard link", ".", nullptr, "rig.conf", "", EPERM,
         [] {
             text_file t;
             t.refused = open_refusal::more_names;
             return t;
         }(),
         false, false,
         std::string("octalog: rig.conf has another name (a hard link), so it may be anybody's file; a run "
                     "reads no such file: ") +
             NOT_STARTED + ": copy it to a file of its own\n"},
        {"root, another user's file", ".", nullptr, "rig.conf", "", EPERM,
         [] {
             text_file t;
             t.refused = open_refusal::file_as_root;
             std::snprintf(t.other_user, sizeof t.other_user, "alice");
             return t;
         }(),
         false, false,
         std::string("octalog: rig.conf belongs to user alice; run as root, octalog reads no other user's "
                     "file, so that nobody can set one there for it; ") +
             NOT_STARTED + ": run it as alice, or give the file to root\n"},
        {"another user's link in a shared directory, with escapes in its target", ".", nullptr, "rig.conf", "",
         EPERM,
         [] {
             text_file t;
             t.refused = open_refusal::link_shared_dir;
             std::snprintf(t.other_user, sizeof t.other_user, "mallory");
             std::snprintf(t.refused_link, sizeof t.refused_link, "rig.conf");
             // The target holds an escape byte, which has to come out as '?' so that a link's text
             // cannot steer the terminal.
             std::snprintf(t.link_target, sizeof t.link_target, "/home/alice/\x1b[2Jnotes");
             return t;
         }(),
         false, false,
         std::string("octalog: rig.conf leads through rig.conf, a link to /home/alice/?[2Jnotes made by user "
                     "mallory; it is not followed in a directory that others can write, so that nobody else can "
                     "choose a run's description; ") +
             NOT_STARTED + ": remove the link, or make it yourself\n"},
        {"huge", ".", nullptr, "rig.conf", "", EFBIG,
         [] {
             text_file t;
             // Larger than 32 bits can hold, so the size must be stored and printed in a wider
             // type to appear unshortened in the message.
             t.size = 5000000000;
             return t;
         }(),
         false, false,
         std::string("octalog: rig.conf holds 5000000000 bytes, more than any description (at most 65536); ") +
             NOT_STARTED + ": is it the rig's file?\n"},
        {"changed while read", ".", nullptr, "rig.conf", "", EAGAIN,
         [] {
             text_file t;
             t.changed = true;
             return t;
         }(),
         false, false,
         std::string("octalog: rig.conf kept changing while it was read; ") + NOT_STARTED +
             ": start again once it is saved\n"},
        {"unreadable", "rig", nullptr, "rig/rig.conf", "", EACCES, {}, false, false,
         std::string("octalog: cannot read rig/rig.conf: Permission denied; ") + NOT_STARTED + "\n"},
        {"a bad line", ".", nullptr, "rig.conf", "rig = oven\nrig = again\n", 0, {}, false, false,
         std::string("rig.conf:2: rig again: it is given on line 1 already\n"
                     "octalog: rig.conf is no description a run can carry (1 fault, above); ") +
             NOT_STARTED + ": mend it, or name another file with --describe\n"},
        {"a name with escapes, said in plain characters", ".", "\x1b[2J.conf", "\x1b[2J.conf", "", ENOENT, {}, false,
         false, std::string("octalog: cannot read ?[2J.conf: No such file or directory; ") + NOT_STARTED + "\n"},
    };
    for (const auto& c : cases) {
        // Without this, files, failures and asked names from the case before would remain, and the
        // count of names asked below would be wrong.
        fake::reset();
        auto& f = fake::m();
        if (c.error == 0)
            f.text_files[c.asked] = c.file;
        // A plain ENOENT is not scripted as a failure: the file is just absent from text_files.
        // The dangling link is scripted, because its ENOENT has to come with the details in
        // text_failure.
        f.text_error = c.error == ENOENT && !c.why.via_link ? 0 : c.error;
        f.text_failure = c.why;
        run_options options;
        options.dir = c.dir;
        options.describe = c.describe;
        run_description d;
        char rig_file[4096];
        char shown[256];
        // take_description is given no stream for its messages, so the process's standard error is
        // caught around this one call.
        testing::internal::CaptureStderr();
        const bool ok = take_description("octalog", OCTALOG, options, &d, rig_file, sizeof rig_file, shown,
                                         sizeof shown);
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(d.given, c.given) << c.what;
        EXPECT_EQ(told, c.told) << c.what;
        // One read only: with --describe the directory's own rig.conf is not tried as well, even
        // when the named file is missing. The ASSERT also guards the access to the first name
        // below.
        ASSERT_EQ(f.texts_asked.size(), 1u) << c.what;
        EXPECT_EQ(f.texts_asked[0], c.asked) << c.what;
        // An absolute name comes back unchanged.
        if (c.given && c.describe != nullptr && c.describe[0] == '/') {
            EXPECT_STREQ(rig_file, c.describe) << c.what;
        }
        if (c.given && c.describe == nullptr && std::string(c.dir) == ".") {
            // For the current directory the name is made absolute, and what it starts with depends
            // on where the tests run. Only the leading slash and the last 9 characters,
            // "/rig.conf", can be compared.
            EXPECT_EQ(std::string(rig_file).substr(std::string(rig_file).size() - 9), "/rig.conf") << c.what;
            EXPECT_EQ(rig_file[0], '/') << c.what << ": " << rig_file;
        }
    }
}

}  // namespace
