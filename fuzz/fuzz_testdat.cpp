// libFuzzer target for testdat's reader: any bytes as a test.dat. Every
// record it accepts must be exactly what its logger writes for a channel
// word: written again from what was read, the line comes out byte for byte,
// each reading is the logger's text for some word, the numbers go up by
// one, and the CSV row holds the same texts. Read in parts side by side,
// the file gives the same answer and rows.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::int64_t number = 0;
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
    check(s->number == 0 || r.number == s->number + 1, "numbers do not go up by one");
    check(r.number >= 1 && r.number <= INT32_MAX, "a number out of a logger's range");
    s->number = r.number;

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

// The CSV rows of a read, for reads in parts.
bool rows(const testdat_record& r, void* ctx)
{
    char row[TESTDAT_LINE_MAX];
    static_cast<std::string*>(ctx)->append(row, csv_row(row, r));
    return true;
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
    testdat_error e;
    testdat_info info;
    const bool ok = read_testdat(fd, each, &s, &e, &info);

    // Read in parts side by side: the same answer, and the same rows.
    std::string one;
    lseek(fd, 0, SEEK_SET);
    testdat_error e1;
    testdat_info info1;
    read_testdat(fd, rows, &one, &e1, &info1);
    for (int parts = 2; parts <= 3; ++parts) {
        std::string part[TESTDAT_PARTS_MAX];
        void* ctx[TESTDAT_PARTS_MAX];
        for (int j = 0; j < TESTDAT_PARTS_MAX; ++j)
            ctx[j] = &part[j];
        testdat_error pe;
        testdat_info pinfo;
        lseek(fd, 0, SEEK_SET);
        const bool pok = read_testdat_parts(fd, parts, rows, ctx, &pe, &pinfo);
        check(pok == ok && pe.line == e.line && pe.cut_short == e.cut_short &&
                  std::strcmp(pe.text, e.text) == 0 && pinfo.records == info.records,
              "a read in parts ends otherwise than one read through");
        if (ok)
            check(part[0] + part[1] + part[2] == one, "a read in parts gives other rows");
    }
    close(fd);
    check(info.records == static_cast<std::int64_t>(s.next), "records counted wrong");
    check(!ok || e.line == 0, "an error line on success");
    check(ok || std::strlen(e.text) > 0, "an error without a message");
    return 0;
}
