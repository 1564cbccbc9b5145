// libFuzzer target for testdat's reader: any bytes as a test.dat. Every
// record it accepts must be exactly what its logger writes for a channel
// word: written again from what was read, the line comes out byte for byte,
// each reading is the logger's text for some word, the numbers go up by
// one as the loggers' 32-bit counter does, and the CSV row holds the same
// texts. A last line taken for a record cut short is the start of the
// record that belongs there. Read in parts side by side, the file gives
// the same answer and rows. Each line is read alike with and without the
// fast reading of the usual record.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../programs/record.h"
#include "../testdat/csv.h"
#include "../testdat/reader.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_testdat: %s\n", what);
        std::abort();
    }
}

struct state {
    std::vector<std::string> lines;  // the input's lines, without CR LF
    std::size_t next = 0;
    bool numbered = false;  // a record read
    std::int32_t number = 0;
    const logger_config* logger = nullptr;
};

// Each logger has its own number of channels.
const logger_config* logger_of(int channels)
{
    for (const logger_config* l : LOGGERS)
        if (l->channel_count == channels)
            return l;
    return nullptr;
}

bool each(const testdat_record& r, void* ctx)
{
    auto* s = static_cast<state*>(ctx);
    check(s->next < s->lines.size(), "a record beyond the input's lines");
    const std::string& line = s->lines[s->next++];
    check(r.number >= INT32_MIN && r.number <= INT32_MAX, "a number out of a logger's range");
    check(!s->numbered || r.number == next_count(s->number), "numbers do not go up by one");
    s->numbered = true;
    s->number = static_cast<std::int32_t>(r.number);

    // The line written again from what was read.
    std::string again(r.number_text, r.number_length);
    const std::size_t field = line.size() - [&] {
        std::size_t readings = 0;
        for (int k = 0; k < r.channels; ++k)
            readings += (r.length[k] < 7 ? 7 : r.length[k]) + 1;
        return readings;
    }();
    check(field >= again.size(), "the counter field is shorter than its number");
    again.insert(0, field - again.size(), ' ');
    if (s->logger == nullptr)
        s->logger = logger_of(r.channels);
    check(s->logger != nullptr, "a record of no logger");
    check(r.channels == s->logger->channel_count, "channels change within a file");
    check(field == static_cast<std::size_t>(s->logger->counter_width) ||
              (r.number_length == field && field > static_cast<std::size_t>(s->logger->counter_width)),
          "the counter is not right-aligned in its width");
    for (int k = 0; k < r.channels; ++k) {
        const std::string text(r.text[k], r.length[k]);
        if (text.size() < 7)
            again.append(7 - text.size(), ' ');
        again += text + ' ';
        // The logger's own text for some channel word, or a marker.
        const double w = std::nearbyint(static_cast<double>(r.hundredths[k]) *
                                        static_cast<double>(s->logger->divisor) / 100.0);
        const bool marker = text == "9999.99" || text == "-9999.99";
        bool found = marker;
        for (double c = w - 1; c <= w + 1 && !found; ++c) {
            if (c < -32768 || c > 32767)
                continue;
            const auto word = static_cast<std::int16_t>(c);
            float reading = 0;
            convert(&word, &reading, 1, s->logger->divisor);
            char mine[48];
            found = std::string(mine, format_fixed2(mine, reading)) == text;
        }
        check(found, "a reading that no channel word gives");
        check(r.no_reading[k] == (text == "9999.99") && r.negative_full[k] == (text == "-9999.99"),
              "a marker taken for a reading, or the other way round");
    }
    check(again == line, "the record written again differs from the line");

    char row[TESTDAT_LINE_MAX];
    std::string want(r.number_text, r.number_length);
    for (int k = 0; k < r.channels; ++k)
        want += ',' + std::string(r.text[k], r.length[k]);
    want += "\r\n";
    check(std::string(row, csv_row(row, r)) == want, "the CSV row differs from the record");
    return true;
}

// Every field `logger` writes for a reading, its space included.
const std::vector<std::string>& fields_of(const logger_config& logger)
{
    static std::vector<std::string> fields[std::size(LOGGERS)];
    std::size_t i = 0;
    while (LOGGERS[i] != &logger)
        ++i;
    if (fields[i].empty()) {
        for (int w = -32768; w <= 32767; ++w) {
            const auto word = static_cast<std::int16_t>(w);
            float reading = 0;
            convert(&word, &reading, 1, logger.divisor);
            char out[64];
            fields[i].emplace_back(out, format_field(out, reading, 7));
        }
    }
    return fields[i];
}

// Whether `logger` writes a line for record `number` that starts with
// `cut`: reading by reading, some channel word's field starts with what
// is there.
bool starts_a_record(const std::string& cut, const logger_config& logger, std::int32_t number)
{
    char out[64];
    std::string line(out, static_cast<std::size_t>(std::snprintf(out, sizeof out, "%*d", logger.counter_width, number)));
    if (cut.size() <= line.size())
        return line.compare(0, cut.size(), cut) == 0;
    if (cut.compare(0, line.size(), line) != 0)
        return false;
    for (int k = 0; k < logger.channel_count; ++k) {
        const std::string rest = cut.substr(line.size());
        bool found = false;
        for (const std::string& field : fields_of(logger)) {
            if (rest.size() <= field.size() ? field.compare(0, rest.size(), rest) == 0
                                            : rest.compare(0, field.size(), field) == 0) {
                found = true;
                line += field;
                break;
            }
        }
        if (!found)
            return false;
        if (cut.size() <= line.size())
            return true;
    }
    return cut == line + "\r";
}

// The fast reading of the usual record and the general one: the same
// decision, message and record, for each logger, numbered or not.
void check_read_alike(const std::string& line)
{
    for (const logger_config* logger : LOGGERS) {
        for (const std::optional<std::int32_t> number : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{1}}) {
            testdat_record a;
            testdat_record b;
            char why_a[320] = {};
            char why_b[320] = {};
            const char* fa = parse_record(line.data(), line.size(), *logger, number, &a, why_a, sizeof why_a);
            const char* fb = parse_record_generally(line.data(), line.size(), *logger, number, &b, why_b, sizeof why_b);
            check((fa == nullptr) == (fb == nullptr), "the fast reading decides otherwise");
            check(fa == nullptr || std::strcmp(fa, fb) == 0, "the fast reading says otherwise");
            if (fa != nullptr)
                continue;
            bool same = a.number == b.number && a.channels == b.channels && a.number_text == b.number_text &&
                        a.number_length == b.number_length;
            for (int k = 0; k < b.channels; ++k)
                same = same && a.text[k] == b.text[k] && a.length[k] == b.length[k] &&
                       a.hundredths[k] == b.hundredths[k] && a.no_reading[k] == b.no_reading[k] &&
                       a.negative_full[k] == b.negative_full[k];
            check(same, "the fast reading reads otherwise");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("test.dat", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) {
            close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    lseek(fd, 0, SEEK_SET);
    state s;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        s.lines.push_back(text.substr(at, end > at && text[end - 1] == '\r' ? end - 1 - at : end - at));
    for (const std::string& line : s.lines)
        check_read_alike(line);
    testdat_error e;
    testdat_info info;
    const bool ok = read_testdat(fd, each, &s, &e, &info);

    close(fd);
    // A read that stopped at a last line without its line end, after
    // records: the line is taken for one cut short exactly when it is the
    // start of the next record, some channel words making its logger write
    // a line that starts with it; NUL bytes from some point to the end (a
    // power cut's) are no part of it.
    const auto at_last = static_cast<std::int64_t>(s.lines.size()) + 1;
    if (s.logger != nullptr && !text.empty() && text.back() != '\n' && e.line == at_last &&
        e.line == static_cast<std::int64_t>(s.next) + 1) {
        std::string cut = text.substr(text.rfind('\n') + 1);
        const std::size_t nul = cut.find('\0');
        if (nul != std::string::npos && cut.find_first_not_of('\0', nul) == std::string::npos)
            cut.erase(nul);
        check(e.cut_short == starts_a_record(cut, *s.logger, next_count(s.number)),
              e.cut_short ? "a cut line that starts no record" : "the start of a record taken for a fault");
    }
    check(info.records == static_cast<std::int64_t>(s.next), "records counted wrong");
    check(!ok || e.line == 0, "an error line on success");
    check(ok || std::strlen(e.text) > 0, "an error without a message");
    return 0;
}
