// Reading and checking a log's time index.
#include "times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../programs/program.h"
#include "../shared/message.h"

namespace {

// Longer than any header or entry a logger writes.
constexpr std::size_t INDEX_LINE_MAX = 256;
// Must stay larger than INDEX_LINE_MAX: next_line keeps at most that many bytes of an unfinished
// line, so each read has room left and a result of 0 can only mean the end of the file.
constexpr std::size_t INDEX_BUFFER = 1 << 16;

// Returns false so that a bool caller can fail and return in one statement; callers with an int or
// enum result ignore it and return their own failure value. The format attribute lets the compiler
// check the arguments.
[[gnu::format(printf, 2, 3)]] bool fail(testdat_index* x, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(x->fault, sizeof x->fault, format, args);
    va_end(args);
    return false;
}

// A fault of the index's own line `line_no`, named as the log's are.
[[gnu::format(printf, 2, 3)]] bool fail_line(testdat_index* x, const char* format, ...)
{
    char what[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    return fail(x, "%s:%lld: %s", x->name, static_cast<long long>(x->line_no), what);
}

// The next whole line (without its LF): 1; 0 when there is none yet (what
// there is of one is kept); -1 with x->fault set.
int next_line(testdat_index* x, const char** line, std::size_t* length)
{
    // Each pass looks for an LF in the bytes held and, finding none, reads more and looks again.
    for (;;) {
        const char* at = x->in.get() + x->start;
        const auto* nl = static_cast<const char*>(std::memchr(at, '\n', x->have - x->start));
        if (nl != nullptr) {
            *line = at;
            *length = static_cast<std::size_t>(nl - at);
            // *line points into the buffer and has no terminating NUL. It holds only until the
            // next call, which may move or overwrite those bytes.
            x->start += *length + 1;
            ++x->line_no;
            // The buffer holds far more than one entry, so an overlong line can turn up complete
            // with its LF; the check below only catches one that has no LF yet.
            if (*length <= INDEX_LINE_MAX)
                return 1;
            fail_line(x, "a line far longer than any entry");
            return -1;
        }
        // NUL bytes at the end, where a power cut left a file its new size
        // without its last bytes (ext4 may), are entries it took: none.
        if (std::all_of(at, static_cast<const char*>(x->in.get() + x->have), [](char c) { return c == '\0'; })) {
            // Only a tail that is NUL from the start of a line is dropped; NUL bytes after part of
            // a line stay with it. With no bytes left over this changes nothing.
            x->start = x->have;
            at = x->in.get() + x->start;
        }
        // No LF has been seen, so the line was not counted yet; it is counted here for the message
        // to name the right one.
        if (x->have - x->start > INDEX_LINE_MAX) {
            ++x->line_no;
            fail_line(x, "a line far longer than any entry");
            return -1;
        }
        // Moves the unfinished line to the front to make room behind it; the two ranges may
        // overlap, hence memmove.
        std::memmove(x->in.get(), at, x->have - x->start);
        x->have -= x->start;
        x->start = 0;
        const ssize_t n = read(x->fd, x->in.get() + x->have, INDEX_BUFFER - x->have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(x, "cannot read %s: %s", x->name, std::strerror(errno));
            return -1;
        }
        // The end for now: the unfinished line stays at the front of the buffer, so a later call
        // goes on from it if the file has grown.
        if (n == 0)
            return 0;
        x->have += static_cast<std::size_t>(n);
    }
}

const char* plural(std::int64_t n, const char* one, const char* more)
{
    return n == 1 ? one : more;
}

// A control character as JSON writes it, \u001b.
std::string format_u(unsigned char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", c);
    return text;
}

// A field of the header into x->description; a key it does not know is
// passed over, as a newer logger may write more. False with x->fault set.
bool keep_field(testdat_index* x, const char* key, std::size_t key_length, const char* value,
                std::size_t value_length)
{
    run_description& d = x->description;
    const std::string k(key, key_length);
    const std::string v(value, value_length);
    d.any = true;
    const std::pair<const char*, std::string*> texts[] = {
        {FIELD_PROGRAM, &d.program}, {FIELD_VERSION, &d.version}, {FIELD_BOARD, &d.board},
        {FIELD_HOST, &d.host},       {FIELD_START, &d.start},     {FIELD_RIG_FILE, &d.rig_file},
        {FIELD_RIG, &d.rig},         {FIELD_OPERATOR, &d.operator_name}, {FIELD_NOTE, &d.note}};
    for (const auto& [name, text] : texts)
        if (k == name) {
            *text = v;
            return true;
        }
    int channel = -1;
    int used = 0;
    if (std::sscanf(k.c_str(), "channel %d %n", &channel, &used) != 1 || used == 0 || channel < 0 ||
        channel >= DESCRIBED_CHANNELS)
        return true;
    const std::string item = k.substr(static_cast<std::size_t>(used));
    if (item == "name")
        d.name[channel] = v;
    else if (item == "unit")
        d.unit[channel] = v;
    else if (item == "gain" || item == "offset") {
        double number = 0;
        const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), number);
        if (error != std::errc() || end != v.data() + v.size() || (item == "gain" && number == 0))
            return fail_line(x, "channel %d's %s is not a number a logger writes: %s", channel, item.c_str(),
                             v.c_str());
        (item == "gain" ? d.gain : d.offset)[channel] = number;
        (item == "gain" ? d.gain_text : d.offset_text)[channel] = v;
    }
    d.calibrated[channel] = !d.gain_text[channel].empty() && !d.offset_text[channel].empty();
    return true;
}

// A line of the header past its first: 1 a field (kept), 0 none, -1 with
// x->fault set.
int header_field(testdat_index* x, const char* line, std::size_t length)
{
    if (length == 0 || line[0] != '#')
        return 0;
    const char* key = nullptr;
    const char* value = nullptr;
    std::size_t key_length = 0;
    std::size_t value_length = 0;
    if (!parse_index_field(line, length, &key, &key_length, &value, &value_length)) {
        char found[120];
        testdat_quote(found, sizeof found, line, length);
        fail_line(x, "not a line of the header as a logger writes it (# key: value): found %s", found);
        return -1;
    }
    return keep_field(x, key, key_length, value, value_length) ? 1 : -1;
}

// The next line as an entry of record `number`, any CRC when `crc` is
// null: 1, 0 when there is none yet, -1 with x->fault set.
int next_entry(testdat_index* x, const logger_config& logger, std::int64_t number, const std::uint32_t* crc,
               index_entry* e)
{
    const char* line = nullptr;
    std::size_t length = 0;
    char found[120];
    if (x->ended)
        return 0;  // nothing follows the index's last line
    for (;;) {
        const int got = next_line(x, &line, &length);
        if (got <= 0)
            return got;
        if (x->header)
            break;
        x->header = true;
        const logger_config* own = parse_index_header(line, length);
        testdat_quote(found, sizeof found, line, length);
        if (own == nullptr) {
            fail_line(x, "the first line is not the header of a logger's time index: found %s", found);
            return -1;
        }
        if (own != &logger) {
            fail(x, "%s is not the index of %s: it is %s's, and the log's records are %s's", x->name,
                 x->log_name, own->program, logger.program);
            return -1;
        }
    }
    // The header's fields, before the first entry; the run's last line.
    for (;;) {
        if (length > 0 && line[0] == '#' && parse_index_end(line, length, &x->ended_any, &x->ended_after)) {
            x->ended = true;
            return 0;
        }
        if (x->first_steady_ms >= 0)
            break;
        const int field = header_field(x, line, length);
        if (field < 0)
            return -1;
        if (field == 0)
            break;
        const int got = next_line(x, &line, &length);
        if (got <= 0)
            return got;
    }
    if (!parse_index_entry(line, length, e)) {
        testdat_quote(found, sizeof found, line, length);
        fail_line(x,
                  "not an entry as a logger writes it (record, UTC time, steady seconds, CRC-32): found %s",
                  found);
        return -1;
    }
    if (e->steady_ms < x->steady_ms) {
        fail_line(x, "the steady time goes back, from %lld.%03lld s to %lld.%03lld s",
                  static_cast<long long>(x->steady_ms / 1000), static_cast<long long>(x->steady_ms % 1000),
                  static_cast<long long>(e->steady_ms / 1000), static_cast<long long>(e->steady_ms % 1000));
        return -1;
    }
    if (e->record != number) {
        fail(x, "%s is not the index of %s: its line %lld is for record %lld, where the log has record %lld",
             x->name, x->log_name, static_cast<long long>(x->line_no), static_cast<long long>(e->record),
             static_cast<long long>(number));
        return -1;
    }
    if (crc != nullptr && e->crc != *crc) {
        // Which of the two changed cannot be told.
        fail(x, "%s and %s disagree at record %lld: the record or its entry was changed, or they are two runs'",
             x->log_name, x->name,
             static_cast<long long>(number));
        return -1;
    }
    x->steady_ms = e->steady_ms;
    if (x->first_steady_ms < 0)
        x->first_steady_ms = e->steady_ms;
    return 1;
}

// The most records a power cut leaves between the log and the index, at
// the pace of the entries read so far.
std::int64_t most_apart(const testdat_index& x)
{
    const std::int64_t span = x.steady_ms - x.first_steady_ms;
    if (x.matched < 2 || span <= 0)
        return INDEX_MOST_APART;
    const std::int64_t at_pace = ((x.matched - 1) * INDEX_APART_MS + span - 1) / span;
    return std::max(INDEX_MOST_APART, at_pace);
}

}  // namespace

testdat_index::~testdat_index()
{
    // A descriptor handed to testdat_index_attach remains the caller's to close.
    if (own_fd && fd >= 0)
        (void)close(fd);  // only read
}

std::string testdat_index_path(const char* file)
{
    return std::string(file) + TIME_INDEX_SUFFIX;
}

index_open testdat_index_open(testdat_index* x, const char* file)
{
    if (std::strcmp(file, "-") == 0)
        return index_open::missing;
    const std::string path = testdat_index_path(file);
    char name[512];
    printable(name, sizeof name, path.c_str());
    // Without waiting: a named pipe in its place would block the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return index_open::missing;
    if (fd < 0) {
        fail(x, "cannot read %s: %s", name, std::strerror(errno));
        return index_open::failed;
    }
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (!S_ISREG(st.st_mode))
            fail(x, "%s is not a regular file: a time index is a logger's file beside its log", name);
        else
            fail(x, "cannot read %s: %s", name, std::strerror(errno));
        (void)close(fd);
        return index_open::failed;
    }
    testdat_index_attach(x, fd, name, shown(file, NAME_SHOWN).c_str());
    x->own_fd = true;
    return index_open::opened;
}

// Expects a fresh testdat_index: the counters, the header flag and the buffer positions are not
// reset here.
void testdat_index_attach(testdat_index* x, int fd, const char* index_name, const char* log_name)
{
    x->fd = fd;
    std::snprintf(x->name, sizeof x->name, "%s", index_name);
    std::snprintf(x->log_name, sizeof x->log_name, "%s", log_name);
    // The buffer starts uninitialised; only the bytes below `have` may be looked at.
    x->in = std::make_unique_for_overwrite<char[]>(INDEX_BUFFER);
}

index_step testdat_index_next(testdat_index* x, const logger_config& logger, std::int64_t number,
                              std::uint32_t crc, index_entry* e)
{
    const int got = next_entry(x, logger, number, &crc, e);
    if (got < 0)
        return index_step::fault;
    if (got == 0)
        return index_step::none_yet;
    // Counted only for an entry that matched. testdat_index_end works out from these two whether
    // there is a record to go on from, and which number should follow.
    ++x->matched;
    x->last_record = number;
    return index_step::entry;
}

bool testdat_index_rewind(testdat_index* x)
{
    if (lseek(x->fd, 0, SEEK_SET) != 0)
        return fail(x, "cannot read %s: %s", x->name, std::strerror(errno));
    x->header = false;
    x->ended = false;
    x->line_no = 0;
    x->steady_ms = -1;
    x->first_steady_ms = -1;
    x->description = run_description{};
    x->have = 0;
    x->start = 0;
    return true;
}

bool testdat_index_describe(testdat_index* x)
{
    const char* line = nullptr;
    std::size_t length = 0;
    int got = next_line(x, &line, &length);
    if (got < 0)
        return false;
    if (got == 0 || parse_index_header(line, length) == nullptr) {
        char found[120];
        testdat_quote(found, sizeof found, line, got == 0 ? 0 : length);
        return fail_line(x, "the first line is not the header of a logger's time index: found %s", found);
    }
    x->header = true;
    while ((got = next_line(x, &line, &length)) > 0) {
        const int field = header_field(x, line, length);
        if (field <= 0)
            return field == 0;
    }
    return got == 0;
}

std::string described_channel(const run_description& d, int k)
{
    std::string text = k < DESCRIBED_CHANNELS && !d.name[k].empty() ? d.name[k] : "ch" + std::to_string(k);
    if (k < DESCRIBED_CHANNELS && !d.unit[k].empty())
        text += " [" + d.unit[k] + "]";
    return text;
}

std::size_t utf8_length(const unsigned char* p, std::size_t n)
{
    const std::size_t len = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
    if (len == 0 || len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

std::string json_string(const std::string& text)
{
    std::string q = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (p[i] == '"' || p[i] == '\\')
            q += std::string("\\") + text[i];
        else if (p[i] < 0x20)
            q += format_u(p[i]);
        else if (p[i] < 0x80)
            q += text[i];
        else if (const std::size_t len = utf8_length(p + i, text.size() - i); len > 0) {
            q.append(text, i, len);
            i += len - 1;
        } else
            q += '?';
    }
    return q + "\"";
}

std::string terminal_text(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
        out += c < 0x20 || c == 0x7F || c1 ? '?' : text[i];
        i += c1 ? 1 : 0;
    }
    return out;
}

int testdat_describe(const char* file)
{
    testdat_index x;
    const index_open opened = testdat_index_open(&x, file);
    char name[512];
    printable(name, sizeof name, testdat_index_path(file).c_str());
    if (opened == index_open::missing) {
        say_failure(TESTDAT_PROGRAM, "%s: no such file; a run's description is kept in its index, beside its log",
                    name);
        return 1;
    }
    if (opened == index_open::failed || !testdat_index_describe(&x))
        return testdat_index_say_fault(x);
    const run_description& d = x.description;
    if (!d.any) {
        std::printf("%s has no description of its run: it was logged without a rig file\n", name);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {FIELD_RIG, &d.rig},         {FIELD_OPERATOR, &d.operator_name}, {FIELD_NOTE, &d.note},
        {FIELD_PROGRAM, &d.program}, {FIELD_VERSION, &d.version},        {FIELD_BOARD, &d.board},
        {FIELD_HOST, &d.host},       {FIELD_START, &d.start},            {FIELD_RIG_FILE, &d.rig_file}};
    for (const auto& [key, text] : texts)
        if (!text->empty())
            std::printf("%s: %s\n", key, terminal_text(*text).c_str());
    for (int k = 0; k < DESCRIBED_CHANNELS; ++k) {
        if (d.name[k].empty() && d.unit[k].empty() && !d.calibrated[k])
            continue;
        std::printf("channel %d: %s", k, terminal_text(described_channel(d, k)).c_str());
        if (d.calibrated[k])
            std::printf(", reading * %s + %s", d.gain_text[k].c_str(), d.offset_text[k].c_str());
        std::printf("\n");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::uint32_t testdat_record_crc(const testdat_record& r)
{
    return record_crc(r.line, r.line_length + 1);  // its LF follows it
}

namespace {

// The entry of record r at once, where the next line is the one a logger
// writes for it and all is as it should be: its line where the last
// entry's length puts its LF (a line taken whole has no LF in it), else
// where memchr finds it. False sends r to the plain read, which reads the
// same line again and says what is wrong.
bool entry_at_once(testdat_index* x, const testdat_record& r, std::uint32_t crc, index_entry* e)
{
    if (x->behind != 0 || !x->header || x->first_steady_ms < 0 || x->ended)
        return false;
    const char* at = x->in.get() + x->start;
    const std::size_t left = x->have - x->start;
    std::size_t length = x->entry_length;
    if (length >= left || at[length] != '\n') {
        const auto* nl = static_cast<const char*>(std::memchr(at, '\n', left));
        if (nl == nullptr)
            return false;
        length = static_cast<std::size_t>(nl - at);
    }
    if (!parse_index_entry_of(at, length, r.number_text, r.number_length, static_cast<std::int32_t>(r.number), crc,
                              &x->minute, e) ||
        e->steady_ms < x->steady_ms)
        return false;
    x->start += length + 1;
    ++x->line_no;
    x->entry_length = length;
    x->steady_ms = e->steady_ms;
    ++x->matched;
    x->last_record = r.number;
    return true;
}

}  // namespace

bool testdat_index_time(testdat_index* x, const testdat_record& r, index_entry* e, bool* timed)
{
    const std::uint32_t crc = testdat_record_crc(r);
    if (entry_at_once(x, r, crc, e)) {
        *timed = true;
        return true;
    }
    const index_step step =
        x->behind == 0 ? testdat_index_next(x, *r.logger, r.number, crc, e) : index_step::none_yet;
    *timed = step == index_step::entry;
    if (step == index_step::none_yet)
        ++x->behind;  // the index has ended: no more is read from it
    return step != index_step::fault;
}

bool testdat_index_end(testdat_index* x, bool log_grew, bool partial)
{
    const std::int64_t most = most_apart(*x);
    if (x->behind > most)
        return fail(x,
                    "%s is not the index of %s: it has %lld %s, and the log %lld records (a power cut leaves an "
                    "index at most %lld records behind at the pace of its run)",
                    x->name, x->log_name, static_cast<long long>(x->matched), plural(x->matched, "entry", "entries"),
                    static_cast<long long>(x->matched + x->behind), static_cast<long long>(most));
    if (x->behind > 0) {
        x->notes.push_back(format("%s ends %lld %s before %s (a run cut off?): %s no time", x->name,
                                  static_cast<long long>(x->behind), plural(x->behind, "record", "records"),
                                  x->log_name, x->behind == 1 ? "the last record has" : "the last records have"));
        return true;
    }
    if (log_grew || x->matched == 0)
        return true;
    // Entries past the log's end: each a whole entry of the records that
    // would have come next.
    std::int64_t ahead = 0;
    auto number = static_cast<std::int32_t>(x->last_record);
    for (;;) {
        number = next_count(number);
        index_entry e;
        // The header was read with the first record's entry; its logger
        // is no longer looked at.
        const int got = next_entry(x, UNILOG, number, nullptr, &e);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        ++ahead;
    }
    if (ahead > most)
        return fail(x,
                    "%s is not the index of %s: it goes on past the log's last record, %lld, for %lld entries (a "
                    "power cut leaves an index at most %lld records ahead at the pace of its run)",
                    x->name, x->log_name, static_cast<long long>(x->last_record), static_cast<long long>(ahead),
                    static_cast<long long>(most));
    // The index's run ended after a record that the log lacks: no power
    // cut leaves that, only a log cut short, or another run's beside it.
    // (Two runs of a board that repeats itself log the same records, so
    // their CRCs cannot tell them apart.)
    if (x->ended && ahead > 0) {
        const std::string what = format("%s says its run ended after record %lld, and %s ends at record %lld: the "
                                        "log was cut short, or it and the index are not one run's",
                                        x->name, static_cast<long long>(x->ended_after), x->log_name,
                                        static_cast<long long>(x->last_record));
        if (!partial)
            return fail(x, "%s; --partial reads the records both hold", what.c_str());
        x->notes.push_back(what + ": the records both hold are read");
    } else if (ahead > 0) {
        x->notes.push_back(format("%s has %lld %s past the end of %s (a run cut off?): %s", x->name,
                                  static_cast<long long>(ahead), plural(ahead, "entry", "entries"), x->log_name,
                                  ahead == 1 ? "it is left out" : "they are left out"));
    }
    return true;
}

namespace {

// The first entry (or the last, `last_one`) among the whole lines of
// text[0, n); false when there is none. *after: where the last whole line
// ends.
bool entry_among(const char* text, std::size_t n, bool last_one, index_entry* e, std::size_t* after)
{
    bool found = false;
    *after = 0;
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(text + *after, '\n', n - *after)));) {
        index_entry got;
        if (parse_index_entry(text + *after, static_cast<std::size_t>(nl - text) - *after, &got)) {
            *e = got;
            found = true;
            if (!last_one)
                return true;
        }
        *after = static_cast<std::size_t>(nl - text) + 1;
    }
    return found;
}

}  // namespace

bool testdat_index_bounds(const testdat_index& x, index_entry* first, index_entry* last)
{
    // The header and its fields before the first entry; the run's last line
    // and the NUL bytes a power cut left after the last.
    char text[4096];
    struct stat st {};
    if (fstat(x.fd, &st) != 0)
        return false;
    bool found = false;
    std::size_t after = 0;
    for (off_t from = 0; !found && from < st.st_size; from += static_cast<off_t>(after > 0 ? after : sizeof text)) {
        const ssize_t n = pread(x.fd, text, sizeof text, from);
        if (n <= 0)
            return false;
        found = entry_among(text, static_cast<std::size_t>(n), false, first, &after);
    }
    // From the end back, each stretch from the line end before it.
    for (off_t end = st.st_size; found && end > 0;) {
        const off_t from = end > static_cast<off_t>(sizeof text) ? end - static_cast<off_t>(sizeof text) : 0;
        const ssize_t n = pread(x.fd, text, static_cast<std::size_t>(end - from), from);
        if (n <= 0)
            return false;
        const auto* nl = from == 0 ? text - 1 : static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(n)));
        if (nl == nullptr) {
            end = from;
            continue;
        }
        const std::size_t skip = static_cast<std::size_t>(nl - text) + 1;
        if (entry_among(text + skip, static_cast<std::size_t>(n) - skip, true, last, &after))
            return true;
        // The line cut at the stretch's start, whole in the next, unless it
        // is longer than any entry.
        end = from + static_cast<off_t>(skip) < end ? from + static_cast<off_t>(skip) : from;
    }
    return false;
}

bool testdat_index_wanted(testdat_index* x, const char* file, bool if_present, const char* option,
                          bool* opened)
{
    const index_open o = testdat_index_open(x, file);
    *opened = o == index_open::opened;
    if (o == index_open::failed)
        testdat_index_say_fault(*x);
    if (o != index_open::missing)
        return *opened;
    const bool piped = std::strcmp(file, "-") == 0;
    const std::string name = shown(testdat_index_path(file), NAME_SHOWN);
    const std::string log = shown(file, NAME_SHOWN);
    if (if_present) {
        if (piped)
            say_note(TESTDAT_PROGRAM, "standard input has no time index: the times are left out");
        else
            say_note(TESTDAT_PROGRAM, "%s has no time index (%s): the times are left out", log.c_str(), name.c_str());
        return true;
    }
    if (piped)
        say_failure(TESTDAT_PROGRAM,
                    "%s needs the log's time index, FILE%s beside it, and standard input has none; name the log's "
                    "file, or use %s=if-present", option, TIME_INDEX_SUFFIX, option);
    else
        say_failure(TESTDAT_PROGRAM,
                    "cannot read %s, the time index of %s: %s; %s needs it (a logger writes it beside its log), "
                    "%s=if-present does without", name.c_str(), log.c_str(), std::strerror(ENOENT), option, option);
    return false;
}

void testdat_index_say_notes(const testdat_index& x)
{
    for (const std::string& note : x.notes)
        say_note(TESTDAT_PROGRAM, "%s", note.c_str());
}

int testdat_index_say_fault(const testdat_index& x)
{
    say_failure(TESTDAT_PROGRAM, "%s", x.fault);
    return 1;
}
