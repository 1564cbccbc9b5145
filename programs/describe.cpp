/*
 * Turns the text of a rig's description into checked values, and those values with the run's own
 * facts into the fields of an index. Reading goes from take_description through read_text_file to
 * check_description, which splits the text into lines, refuses unprintable ones, hands the rest to
 * take_line and then checks each channel's calibration as a whole. One fault_teller goes along
 * that path: its count limits what is told and decides whether the description counts as given.
 * The item number ties the halves together: item_of makes it from a key, run_description keeps a
 * value and a line number under it, and key_of turns it back into the key that format_description
 * writes.
 */
#include "describe.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "../board/platform.h"
#include "../shared/message.h"

namespace {

// One bad line, or the whole file's fault (line 0), told as long as the
// count allows.
struct fault_teller {
    const char* file;
    std::FILE* err;
    // Goes on counting past the faults told, so it is the true total: check_description returns it
    // and works out from it how many were left untold.
    int count = 0;
};

// The attribute lets the compiler check the arguments against the format, which is parameter 3
// with its values from parameter 4 on. A message longer than 511 bytes is cut, not refused.
[[gnu::format(printf, 3, 4)]] void fault(fault_teller* t, int line, const char* format, ...)
{
    // Counted before the limit is looked at: a fault that is not printed must still make the
    // description fail.
    if (++t->count > DESCRIPTION_FAULTS_TOLD)
        return;
    char what[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    if (line > 0)
        std::fprintf(t->err, "%s:%d: %s\n", t->file, line, what);
    else
        std::fprintf(t->err, "%s: %s\n", t->file, what);
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The printable character at p, of `left` bytes at most: its length, or 0
// with why it is none in `why`. Printable: no control character (C0, DEL,
// C1), UTF-8 that is well formed (no overlong form, no surrogate), and none
// of the characters that show nothing or turn the text around, with which
// a line can read otherwise than it is.
std::size_t printable_char(const char* at, std::size_t left, char* why, std::size_t why_size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    // Taken as unsigned char, since a plain char may be signed and a byte from 0x80 up would then
    // compare as negative.
    const unsigned c = p[0];
    if (c >= 0x20 && c < 0x7F)
        return 1;
    if (c == 0)
        std::snprintf(why, why_size, "a NUL byte");
    else if (c == '\r')
        std::snprintf(why, why_size, "a carriage return (0x0D) that ends no line");
    else if (c == 0x1B)
        std::snprintf(why, why_size, "an escape character (0x1B)");
    else if (c < 0x80)
        std::snprintf(why, why_size, "a control character (0x%02X)", c);
    if (c < 0x80)
        return 0;
    // The lead byte gives the length. 0xC0 and 0xC1 could start only overlong forms, 0xF5 and up
    // would lie past U+10FFFF, and 0x80 to 0xBF are continuation bytes: these get 0 and fail
    // below.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    std::uint32_t cp = n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
    // A character whose bytes run past the line's end is refused here, before the loop could read
    // beyond `left`.
    bool ok = n > 0 && n <= left;
    // Each continuation byte adds six bits. E2 80 8B: 0xE2 leaves 2, then 2 << 6 | 0 = 0x80, then
    // 0x80 << 6 | 0x0B = 0x200B, which is well formed and is refused further down as a character
    // that shows nothing.
    for (std::size_t i = 1; ok && i < n; ++i) {
        ok = (p[i] & 0xC0u) == 0x80u;
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    // No overlong form, no surrogate, nothing past U+10FFFF.
    ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
        std::snprintf(why, why_size, "a byte that is not UTF-8 (0x%02X)", c);
        return 0;
    }
    // The one-byte controls are dealt with above, so what is left here is U+0080 to U+009F,
    // written in two bytes.
    if (cp < 0xA0) {
        std::snprintf(why, why_size, "a control character (U+%04X)", static_cast<unsigned>(cp));
        return 0;
    }
    const bool hidden = cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                        (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
    if (hidden) {
        std::snprintf(why, why_size, "a character that shows nothing or turns the text around (U+%04X)",
                      static_cast<unsigned>(cp));
        return 0;
    }
    return n;
}

// Whether the line, tabs apart, is printable text; else tells why, and
// where.
bool line_printable(fault_teller* t, int line_no, const char* line, std::size_t length)
{
    // Columns count characters, not bytes, and a tab counts as one; the loop's own step advances
    // the column after a tab's `continue` too.
    std::size_t column = 1;
    for (std::size_t i = 0; i < length; ++column) {
        if (line[i] == '\t') {
            ++i;
            continue;
        }
        char why[96];
        const std::size_t n = printable_char(line + i, length - i, why, sizeof why);
        if (n == 0) {
            // The line is given up at its first bad character, so it costs one fault however many
            // it holds.
            fault(t, line_no, "%s at column %zu; the file holds printable text only", why, column);
            return false;
        }
        i += n;
    }
    return true;
}

// Which item a key names, by its words ("channel  3 unit" as well), or -1
// with the fault told.
int item_of(fault_teller* t, int line_no, const char* key, std::size_t length, const logger_config& config)
{
    // The words point into the line and end in no NUL, so each is kept with its length and
    // compared by it.
    const char* word[4] = {};
    std::size_t word_length[4] = {};
    int words = 0;
    for (std::size_t i = 0; i < length;) {
        while (i < length && blank(key[i]))
            ++i;
        if (i == length)
            break;
        const std::size_t start = i;
        while (i < length && !blank(key[i]))
            ++i;
        // A fifth word ends the split with a count that fits none of the forms below, and nothing
        // is stored beyond the four places.
        if (words == 4) {
            words = 5;
            break;
        }
        word[words] = key + start;
        word_length[words++] = i - start;
    }
    // The lengths are compared first, so "ri" or "rigs" does not pass for "rig". Case counts as
    // well: "Rig" is an unknown key.
    auto is = [&](int w, const char* text) {
        return word_length[w] == std::strlen(text) && std::memcmp(word[w], text, word_length[w]) == 0;
    };
    if (words == 1 && is(0, FIELD_RIG))
        return RIG_NAME;
    if (words == 1 && is(0, FIELD_OPERATOR))
        return RIG_OPERATOR;
    if (words == 1 && is(0, FIELD_NOTE))
        return RIG_NOTE;
    int what = -1;
    for (int i = 0; words == 3 && i < CHANNEL_FIELD_COUNT; ++i)
        if (is(2, CHANNEL_FIELDS[i]))
            what = i;
    // A key of the right form with a wrong channel gets a message about the channel; anything else
    // falls through to the list of keys. "channel 12 unit" has a two-character number, so channel
    // stays -1 and the message is "no channel '12'".
    if (words == 3 && is(0, "channel") && what >= 0) {
        const bool digit = word_length[1] == 1 && word[1][0] >= '0' && word[1][0] <= '9';
        const int channel = digit ? word[1][0] - '0' : -1;
        if (channel >= 0 && channel < config.channel_count)
            return channel_item(channel, what);
        char shown[48];
        std::snprintf(shown, sizeof shown, "%.*s", static_cast<int>(word_length[1] < 40 ? word_length[1] : 40),
                      word[1]);
        if (config.channel_count == 1)
            fault(t, line_no, "no channel '%s': %s logs channel 0 alone", shown, config.program);
        else
            fault(t, line_no, "no channel '%s': %s logs channels 0 to %d", shown, config.program,
                  config.channel_count - 1);
        return -1;
    }
    // The key is shown without the blanks around it. The end is trimmed while `length` still
    // counts from the start of `key`; only then is `from` taken off. A line such as "= 5" ends up
    // here with an empty key.
    std::size_t from = 0;
    while (from < length && blank(key[from]))
        ++from;
    while (length > from && blank(key[length - 1]))
        --length;
    length -= from;
    // Cut at a character's start, so that no part of one reaches the terminal.
    std::size_t cut = length < 40 ? length : 40;
    while (cut < length && cut > 0 && (static_cast<unsigned char>(key[from + cut]) & 0xC0u) == 0x80u)
        --cut;
    char shown[48];
    std::snprintf(shown, sizeof shown, "%.*s%s", static_cast<int>(cut), key + from, cut < length ? "..." : "");
    fault(t, line_no,
          "unknown key '%s': the keys are rig, operator, note, and channel N name, unit, gain and offset",
          shown);
    return -1;
}

// The key of item i, as the file and the index write it.
void key_of(int item, char* out, std::size_t size)
{
    // The three rig items come first, then CHANNEL_FIELD_COUNT items for each channel, so the
    // arithmetic below must stay the inverse of channel_item. With four fields to a channel, item
    // 9 is channel (9 - 3) / 4 = 1, field (9 - 3) % 4 = 2.
    if (item == RIG_NAME || item == RIG_OPERATOR || item == RIG_NOTE) {
        std::snprintf(out, size, "%s",
                      item == RIG_NAME ? FIELD_RIG : item == RIG_OPERATOR ? FIELD_OPERATOR : FIELD_NOTE);
        return;
    }
    format_channel_key(out, size, (item - 3) / CHANNEL_FIELD_COUNT, CHANNEL_FIELDS[(item - 3) % CHANNEL_FIELD_COUNT]);
}

// A decimal number as people write one: [+-]D[.D][e[+-]D], or .D; no
// hexadecimal, no inf or nan, no digit group separators.
bool decimal(const char* text)
{
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    // Digits before and after the point are counted together, so "5." and ".5" pass while "." and
    // "+" do not.
    int digits = 0;
    while (*p >= '0' && *p <= '9')
        ++p, ++digits;
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p)
            ++digits;
    if (digits == 0)
        return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        // An "e" must have digits after it: "1e" and "1e+" are refused, though strtod would read
        // the 1 and stop.
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    return *p == '\0';
}

// Checks a gain's or an offset's value; tells what is wrong with it.
bool number_allowed(fault_teller* t, int line_no, const char* key, const char* value, bool gain, double* number)
{
    // This goes before strtod, which would also take hexadecimal, "inf" and "nan", or just the
    // front part of a text.
    if (!decimal(value)) {
        fault(t, line_no, "%s: '%s' is no decimal number (write it as 0.125, -20 or 1.5e-3)", key, value);
        return false;
    }
    errno = 0;
    *number = std::strtod(value, nullptr);  // the "C" locale's point: the programs set no other
    // A well-formed number can still be too large for a double: "1e999" passes decimal() and
    // becomes infinite.
    if (!std::isfinite(*number)) {
        fault(t, line_no, "%s: %s is beyond the numbers a reading can be taken by", key, value);
        return false;
    }
    // Judged by the value and not the text, so "-0" and "0e5" are refused as well, and so is a
    // number so small that it rounds to 0.
    if (gain && *number == 0) {
        fault(t, line_no, "%s: %s would make every reading 0; a gain is never 0", key, value);
        return false;
    }
    return true;
}

// One line that is neither blank nor a comment: its item, checked.
void take_line(fault_teller* t, int line_no, const char* line, std::size_t length, const logger_config& config,
               run_description* d)
{
    // The first '=' divides the line, so a value may hold more of them: "note = a = b" gives the
    // value "a = b".
    const auto* eq = static_cast<const char*>(std::memchr(line, '=', length));
    if (eq == nullptr) {
        fault(t, line_no, "no '=': a line is KEY = VALUE, a comment that starts with #, or blank");
        return;
    }
    const int item = item_of(t, line_no, line, static_cast<std::size_t>(eq - line), config);
    if (item < 0)
        return;
    // Messages name the key in its regular spelling, whatever blanks the line had between its
    // words.
    char key[INDEX_KEY_MAX + 1];
    key_of(item, key, sizeof key);
    const char* value = eq + 1;
    std::size_t n = static_cast<std::size_t>(line + length - value);
    while (n > 0 && blank(*value))
        ++value, --n;
    while (n > 0 && blank(value[n - 1]))
        --n;
    // Line numbers start at 1, so 0 means the item was not given yet. The first value stays and
    // the repeat is a fault.
    if (d->line[item] != 0) {
        fault(t, line_no, "%s again: it is given on line %d already", key, d->line[item]);
        return;
    }
    // An empty value has to be refused, since format_description takes an empty one for an item
    // that was not given.
    if (n == 0) {
        fault(t, line_no, "%s has no value: give one, or leave the line out", key);
        return;
    }
    // Must come before the copy into text[], which has room for INDEX_VALUE_MAX bytes and the NUL.
    if (n > INDEX_VALUE_MAX) {
        fault(t, line_no, "%s: its value is %zu bytes long, and the index takes at most %zu", key, n,
              INDEX_VALUE_MAX);
        return;
    }
    // line_printable lets tabs through, as they may stand around keys and values; those at the
    // value's ends are trimmed by now, so one found here is inside it.
    if (const auto* tab = static_cast<const char*>(std::memchr(value, '\t', n)); tab != nullptr) {
        fault(t, line_no, "%s: a tab in its value, which the index takes as printable text only; use spaces",
              key);
        return;
    }
    // The value lies in the middle of the file's text with no NUL after it, and strtod needs one.
    // No NUL can be inside the value, as line_printable refused such lines.
    char text[INDEX_VALUE_MAX + 1];
    std::memcpy(text, value, n);
    text[n] = '\0';
    const int what = item >= 3 ? (item - 3) % CHANNEL_FIELD_COUNT : -1;
    double number = 0;
    if ((what == CHANNEL_GAIN || what == CHANNEL_OFFSET) &&
        !number_allowed(t, line_no, key, text, what == CHANNEL_GAIN, &number))
        return;
    // The text is kept as it was typed, so the index carries the same digits; the parsed number
    // serves the check alone.
    std::memcpy(d->value[item], text, n + 1);
    // Set last, when all checks are passed: a refused line leaves its item not given, so a later
    // line with the same key is judged afresh and not called a repeat.
    d->line[item] = line_no;
}

}  // namespace

// Returns the number of faults, 0 for a description that can be used. With faults, `d` may hold
// the values of the good lines, but d->given stays false. The text is bounded by `length` and
// needs no NUL.
int check_description(const char* text, std::size_t length, const char* file_name, const logger_config& config,
                      run_description* d, std::FILE* err)
{
    *d = run_description{};
    fault_teller t{file_name, err};
    int line_no = 0;
    for (std::size_t at = 0; at < length;) {
        const auto* nl = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - (text + at)) : length - at;
        const char* line = text + at;
        // Moved on before any `continue`, or a skipped line would be read forever. For "rig =
        // A\nnote = B", `at` goes from 0 to 8 to 16; a line feed at the file's end starts no
        // further line.
        at += n + (nl != nullptr ? 1 : 0);
        ++line_no;
        // Taken off before the line is checked, since printable_char refuses a carriage return.
        if (n > 0 && line[n - 1] == '\r')
            --n;  // an editor's CR LF
        // Comments are checked too, as this comes before they are skipped.
        if (!line_printable(&t, line_no, line, n))
            continue;
        std::size_t first = 0;
        while (first < n && blank(line[first]))
            ++first;
        if (first == n || line[first] == '#')
            continue;
        take_line(&t, line_no, line, n, config, d);
    }
    if (d->line[RIG_NAME] == 0 && t.count == 0)
        fault(&t, 0, "no line 'rig = NAME': a description names its rig");
    // A calibration gives the reading in the channel's unit, which it must
    // name; and keeps every reading a number.
    const double widest = 32766.0 / static_cast<double>(config.divisor);
    for (int k = 0; k < config.channel_count; ++k) {
        const int gain = channel_item(k, CHANNEL_GAIN);
        const int offset = channel_item(k, CHANNEL_OFFSET);
        if (d->line[gain] == 0 && d->line[offset] == 0)
            continue;
        // A fault of the pair is laid on the gain's line, or on the offset's where no gain was
        // given.
        const int at = d->line[gain] != 0 ? d->line[gain] : d->line[offset];
        char key[INDEX_KEY_MAX + 1];
        key_of(d->line[gain] != 0 ? gain : offset, key, sizeof key);
        if (d->line[channel_item(k, CHANNEL_UNIT)] == 0) {
            fault(&t, at, "%s: a calibration gives the reading in the channel's unit; add channel %d unit", key, k);
            continue;
        }
        // The missing half gets the value that changes nothing, gain 1 or offset 0. Its line
        // number stays 0, but format_description goes by the values, so the index always shows
        // both.
        if (d->line[gain] == 0)
            std::snprintf(d->value[gain], sizeof d->value[gain], "1");
        if (d->line[offset] == 0)
            std::snprintf(d->value[offset], sizeof d->value[offset], "0");
        const double g = std::strtod(d->value[gain], nullptr);
        const double o = std::strtod(d->value[offset], nullptr);
        // Each number is finite by itself, yet together they may not be. A gain of 1e308 passes
        // number_allowed, but with a `widest` of 10 the product is past the largest double, about
        // 1.8e308. The absolute values cover readings and offsets of either sign.
        if (!std::isfinite(std::fabs(g) * widest + std::fabs(o)))
            fault(&t, at, "%s: with gain %s and offset %s a reading of %.3f is beyond the numbers", key,
                  d->value[gain], d->value[offset], widest);
    }
    if (t.count > DESCRIPTION_FAULTS_TOLD)
        std::fprintf(err, "%s: and %d more bad lines\n", file_name, t.count - DESCRIPTION_FAULTS_TOLD);
    d->given = t.count == 0;
    return t.count;
}

void describe_board(char* out, std::size_t size, const char* note, const char* variant, std::uint16_t port)
{
    // `variant` is looked at only when there is a note, and must then point to a string, an empty
    // one for no variant.
    if (note == nullptr)
        std::snprintf(out, size, "real board at I/O port 0x%X", port);
    else if (variant[0] != '\0')
        std::snprintf(out, size, "%s (%s)", note, variant);
    else
        std::snprintf(out, size, "%s", note);
}

namespace {

// `text` from the machine as a field's value: printable, and cut to fit
// (in front, for a file's name, whose end says the most).
void field_text(char* out, const char* text, bool cut_in_front)
{
    // `out` must have room for INDEX_VALUE_MAX + 1 bytes. Length is measured after printable(),
    // since it is the printable form that has to fit.
    char all[4096];
    printable(all, sizeof all, text);
    const std::size_t n = std::strlen(all);
    if (n <= INDEX_VALUE_MAX)
        std::memcpy(out, all, n + 1);
    else if (cut_in_front)
        std::snprintf(out, INDEX_VALUE_MAX + 1, "...%s", all + n - (INDEX_VALUE_MAX - 3));
    else
        std::snprintf(out, INDEX_VALUE_MAX + 1, "%.*s", static_cast<int>(INDEX_VALUE_MAX), all);
}

}  // namespace

// Returns the length written, or 0 when the fields do not all fit. It goes by the values and does
// not look at d.given, so it is meant for a description that passed the checks or an empty one.
std::size_t format_description(char* out, std::size_t size, const run_origin& origin, const run_description& d,
                               int channel_count)
{
    char start[32] = "";
    format_utc_time(start, sizeof start, origin.start_unix_ms);
    // The order here is the order of the fields in the index; the description's items follow them.
    const struct {
        const char* key;
        const char* text;
        bool cut_in_front;
    } made[] = {
        {FIELD_PROGRAM, origin.program, false}, {FIELD_VERSION, origin.version, false},
        {FIELD_BOARD, origin.board, false},     {FIELD_HOST, origin.host, false},
        {FIELD_START, start, false},            {FIELD_RIG_FILE, origin.rig_file, true},
    };
    std::size_t length = 0;
    auto add = [&](const char* key, const char* value) {
        // A length equal to `size` marks that a field did not fit. From then on nothing is added,
        // even a shorter field that would fit, so no gap goes unnoticed.
        if (length == size)
            return;
        const std::size_t n = format_index_field(out + length, size - length, key, value);
        // With size 100 and 90 bytes written, a field of 20 gives n = 0 and length becomes 100,
        // which the last line turns into 0.
        length = n > 0 ? length + n : size;
    };
    for (const auto& m : made) {
        char value[INDEX_VALUE_MAX + 1];
        field_text(value, m.text, m.cut_in_front);
        add(m.key, value);
    }
    for (int item = 0; item < 3 + CHANNEL_FIELD_COUNT * channel_count; ++item) {
        if (d.value[item][0] == '\0')
            continue;
        char key[INDEX_KEY_MAX + 1];
        key_of(item, key, sizeof key);
        add(key, d.value[item]);
    }
    return length < size ? length : 0;
}

// Use the returned pointer, not `out`: without a description it is `note` itself, perhaps nullptr,
// and `out` is left unwritten. Otherwise it is `out`, which must live as long as the title is
// used.
const char* title_note(char* out, std::size_t size, const char* note, const run_description& d)
{
    if (!d.given)
        return note;
    char rig[INDEX_VALUE_MAX + 1];
    printable(rig, sizeof rig, d.value[RIG_NAME]);
    if (note != nullptr)
        std::snprintf(out, size, "%s, rig %s", note, rig);
    else
        std::snprintf(out, size, "rig %s", rig);
    return out;
}

namespace {

// Why the description's file is not read, in one line, and what to do.
void report_read_failure(const char* program, const char* shown, int error, const text_file& t, bool asked)
{
    constexpr const char* NOT_STARTED = "nothing was started, test.dat is as it was";
    // These names come from the system and the file's links, so they pass through printable()
    // before they reach the terminal.
    char user[sizeof t.other_user];
    printable(user, sizeof user, t.other_user);
    char link[sizeof t.refused_link];
    printable(link, sizeof link, t.refused_link);
    char target[sizeof t.link_target];
    printable(target, sizeof target, t.link_target);
    // For a file named with --describe this case is left to the general message below.
    if (error == ENOENT && t.via_link && !asked) {
        std::fprintf(stderr, "%s: %s is a link to a file that is not there; %s: mend the link, or remove it\n",
                     program, shown, NOT_STARTED);
        return;
    }
    if (error == EFBIG) {
        std::fprintf(stderr,
                     "%s: %s holds %lld bytes, more than any description (at most %zu); %s: is it the rig's "
                     "file?\n",
                     program, shown, static_cast<long long>(t.size), RIG_FILE_MAX, NOT_STARTED);
        return;
    }
    if (error == EAGAIN && t.changed) {
        std::fprintf(stderr, "%s: %s kept changing while it was read; %s: start again once it is saved\n",
                     program, shown, NOT_STARTED);
        return;
    }
    // EPERM has two sources: the system, told by its own error text here, and the reader's rules
    // about whose files and links it follows, for which t.refused gives the reason.
    if (error != EPERM || t.refused == open_refusal::none) {
        say_failure(program, "cannot read %s: %s; %s", shown, std::strerror(error), NOT_STARTED);
        return;
    }
    switch (t.refused) {
    case open_refusal::not_regular:
        std::fprintf(stderr,
                     "%s: %s is not a regular file (a named pipe, a device or a directory), and a description "
                     "is read from one only; %s: remove it, or name a file with --describe\n",
                     program, shown, NOT_STARTED);
        return;
    case open_refusal::more_names:
        std::fprintf(stderr,
                     "%s: %s has another name (a hard link), so it may be anybody's file; a run reads no such "
                     "file: %s: copy it to a file of its own\n",
                     program, shown, NOT_STARTED);
        return;
    case open_refusal::file_as_root:
        std::fprintf(stderr,
                     "%s: %s belongs to user %s; run as root, %s reads no other user's file, so that nobody "
                     "can set one there for it; %s: run it as %s, or give the file to root\n",
                     program, shown, user, program, NOT_STARTED, user);
        return;
    // The refusals left are those of links, which share the message below and differ in `why`. A
    // new open_refusal value needs a case of its own, or it would be told as a link's.
    default:
        break;
    }
    const char* why = t.refused == open_refusal::link_as_root
                          ? "run as root, it follows only root's own links"
                      : t.refused == open_refusal::link_shared_dir
                          ? "it is not followed in a directory that others can write"
                          : "it is not followed, as that user does not own the directory";
    std::fprintf(stderr,
                 "%s: %s leads through %s, a link to %s made by user %s; %s, so that nobody else can "
                 "choose a run's description; %s: remove the link, or make it yourself\n",
                 program, shown, link, target, user, why, NOT_STARTED);
}

// "DIR/NAME", or NAME where DIR is "." or NAME is absolute.
void join(char* out, std::size_t size, const char* dir, const char* name)
{
    // `dir` must not be empty, as its last character is looked at to avoid a doubled slash: "/"
    // and "a" give "/a", "d" and "a" give "d/a".
    if (name[0] == '/' || std::strcmp(dir, ".") == 0)
        std::snprintf(out, size, "%s", name);
    else
        std::snprintf(out, size, "%s%s%s", dir, dir[std::strlen(dir) - 1] == '/' ? "" : "/", name);
}

}  // namespace

// True means the run may go on, with a description or, where the default file does not exist, with
// d->given false. False means the reason has been printed. `shown` is filled either way;
// `rig_file` stays empty unless a description was taken.
bool take_description(const char* program, const logger_config& config, const run_options& options,
                      run_description* d, char* rig_file, std::size_t rig_file_size, char* shown,
                      std::size_t shown_size)
{
    *d = run_description{};
    rig_file[0] = '\0';
    // A name the user typed, or the run's directory: printed only as
    // plain characters.
    const bool asked = options.describe != nullptr;
    // A name given by the user is taken from the working directory, not from the run's directory.
    const char* dir = asked ? "." : options.dir;
    const char* name = asked ? options.describe : RIG_FILE;
    char named[4096];
    join(named, sizeof named, dir, name);
    printable(shown, shown_size, named);
    static char text[RIG_FILE_MAX];  // static: no 64 KiB on the stack
    std::size_t length = 0;
    text_file t;
    if (!read_text_file(dir, name, text, sizeof text, &length, &t)) {
        // Kept at once, before another call can change errno.
        const int error = errno;
        // Absence is fine only for the default name. A file asked for, or a link that leads
        // nowhere, shows that a description was meant, so the run must not start without it.
        if (error == ENOENT && !asked && !t.via_link)
            return true;  // no description: the run is as it always was
        report_read_failure(program, shown, error, t, asked);
        return false;
    }
    const int faults = check_description(text, length, shown, config, d, stderr);
    if (faults > 0) {
        std::fprintf(stderr,
                     "%s: %s is no description a run can carry (%d fault%s, above); nothing was started, "
                     "test.dat is as it was: mend it, or name another file with --describe\n",
                     program, shown, faults, faults == 1 ? "" : "s");
        return false;
    }
    // Its full name, for the index: the name as the run reached it.
    char* where = realpath(dir, nullptr);
    // Only the directory is resolved, so a link's own name stays as the file's name. An absolute
    // name stands as it is, and where realpath failed the directory is used as given.
    join(rig_file, rig_file_size, name[0] == '/' ? "." : where != nullptr ? where : dir, name);
    // realpath allocated this, as it was given no buffer; free accepts the nullptr of a failure.
    std::free(where);
    return true;
}
