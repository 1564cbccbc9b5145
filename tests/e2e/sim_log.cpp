/*
 * Checks logs, time indexes and monitor lines as text against the simulated board: expected
 * readings are printed afresh from sim_signal and compared character by character. The walks over
 * a log or the monitor's lines go forward through the board's frames, match each record to one and
 * collect the results in a log_report. check_time_index and frames_not_logged build on that
 * report, so the log has to be checked before them. index_steady_ms goes the other way: it
 * supplies the times by which check_sim_log_timed narrows its search. The checks stop at the first
 * mismatch and describe it in words.
 */
#include "sim_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "../../board/sim_board.h"

// Filled from LOGGERS in its order and with its size, so a logger added there gets its case here
// with no second list to keep.
const std::array<logger_case, std::size(LOGGERS)> SIM_LOGGERS = [] {
    std::array<logger_case, std::size(LOGGERS)> all{};
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = {LOGGERS[i]->program, LOGGERS[i]->channel_count, LOGGERS[i]->divisor,
                  LOGGERS[i]->counter_width};
    return all;
}();

// The reference points into SIM_LOGGERS, so it stays good for the whole run. An unknown name
// throws instead of giving some default case, so a misspelt name cannot pass for another logger.
const logger_case& logger_named(const std::string& name)
{
    for (const auto& lc : SIM_LOGGERS)
        if (name == lc.name)
            return lc;
    throw std::invalid_argument("no logger " + name);
}

namespace {

std::string field(double value, int width)
{
    char buf[48];
    // The width is a minimum: a longer number pushes the rest of the line along. Width 7 with the
    // blank makes 8 characters, so -5 becomes "  -5.00 ".
    std::snprintf(buf, sizeof buf, "%*.2f ", width, value);
    return buf;
}

double reading(const logger_case& lc, int k, std::uint64_t frame)
{
    // The quotient goes through float before it is printed, since rounding to float can change the
    // second decimal, and the comparison is by characters.
    return static_cast<double>(static_cast<float>(sim_signal(k, frame) / lc.divisor));
}

// Does `readings` (a record without its counter) hold frame f: the board's
// value for the first channels, and the no-reading marker for the rest (a
// frame cut short loses its last channels, never one in the middle)? Sets
// `any` when a channel holds a value.
bool matches(const std::string& readings, const logger_case& lc, std::uint64_t f, bool* any)
{
    static const std::string marker = field(static_cast<double>(9999.99f), 7);
    std::size_t at = 0;
    *any = false;
    bool cut = false;
    for (int k = 0; k < lc.channels; ++k) {
        const std::string value = field(reading(lc, k, f), 7);
        // The board's value is tried first, and no longer once a marker was seen, so value,
        // marker, value is refused. `at` moves on only past text that compared equal, so it never
        // goes beyond the end of `readings`, where compare would throw.
        if (!cut && readings.compare(at, value.size(), value) == 0) {
            at += value.size();
            *any = true;
        } else if (readings.compare(at, marker.size(), marker) == 0) {
            at += marker.size();
            cut = true;
        } else {
            return false;
        }
    }
    // Text left over after the last channel makes the record wrong, even when all its channels
    // matched.
    return at == readings.size();
}

}  // namespace

std::string expected_readings(const logger_case& lc, std::uint64_t frame)
{
    std::string s;
    // Each field takes 10 characters here (width 9 and the blank), so eight channels fill the 80
    // columns and fewer are padded with blanks.
    for (int k = 0; k < lc.channels; ++k)
        s += field(reading(lc, k, frame), 9);
    s.resize(80, ' ');
    return s;
}

namespace {

// Walks the log record by record, holding two expectations: the next number, and the lowest frame
// the next record may be. With `steady_ms` null or a period of 0 a frame is found by its readings
// alone. `frames` gets one element per accepted record, so its indexes are those of the records.
log_report check_log(const std::string& log, const logger_case& lc, bool any_first,
                     const std::vector<std::int64_t>* steady_ms, std::uint32_t frame_period_us)
{
    // A frame read whole ends within a period of the board's start of it
    // (the frame on offer after a hold-up began up to a period before),
    // and the run began a moment after the board; less than two periods
    // in all, within which one channel's values never repeat.
    const std::int64_t earliest_ms = frame_period_us / 1000 + 150;
    constexpr std::int64_t LATEST_MS = 50;
    log_report r;
    std::size_t at = 0;
    std::uint64_t next_frame = 0;
    long count = 1;
    while (at < log.size() && r.whole) {
        const std::size_t end = log.find("\r\n", at);
        if (end == std::string::npos) {
            r.whole = false;
            r.problem = "partial record " + std::to_string(count) + ": " + log.substr(at);
            break;
        }
        const std::string line = log.substr(at, end - at);
        // Only the first record may choose its number; from there the count goes on by one as
        // usual. Text that is no number gives 0, which the test for count < 1 below refuses.
        if (r.records == 0 && any_first) {
            // The counter's field, then the first reading, which may run into it.
            count = std::atol(line.substr(0, static_cast<std::size_t>(lc.counter_width)).c_str());
            r.first = count;
        }
        char counter[32];
        // The counter is compared as printed, and its printed length tells where the readings
        // start: a number wider than counter_width takes more room than the field.
        std::snprintf(counter, sizeof counter, "%*ld", lc.counter_width, count);
        if (count < 1 || line.compare(0, std::string(counter).size(), counter) != 0) {
            r.whole = false;
            r.problem = "record " + std::to_string(count) + " is numbered wrong: " + line;
            break;
        }
        const std::string readings = line.substr(std::string(counter).size());
        bool found = false;
        // Time is used only for a single channel with a reading and a steady time of its own.
        // Records beyond the end of `steady_ms` are still checked, by value alone.
        const bool timed = steady_ms != nullptr && lc.channels == 1 &&
                           static_cast<std::size_t>(r.records) < steady_ms->size() && frame_period_us > 0 &&
                           readings.find("9999.99") == std::string::npos;
        // The search starts after the last frame named, so no frame serves two records and none
        // goes backwards. It gives up after 4000 frames, which bounds the gap between two records.
        for (std::uint64_t f = next_frame; f < next_frame + 4000 && !found; ++f) {
            bool any = false;
            if (timed) {
                const std::int64_t began = static_cast<std::int64_t>(f) * frame_period_us / 1000;
                const std::int64_t ended = (*steady_ms)[static_cast<std::size_t>(r.records)];
                // With a period of 400000 us, earliest_ms is 550. A record that ended at 2000 may
                // have begun from 1450 to 2050, so frames 4 (1600) and 5 (2000) are tried, 3
                // (1200) is passed over and 6 (2400) ends the search.
                if (began < ended - earliest_ms)
                    continue;
                if (began > ended + LATEST_MS)
                    break;
            }
            if (matches(readings, lc, f, &any)) {
                found = true;
                // A record of markers alone matches whichever frame is tried first, so it names
                // none: it gets -1, and next_frame stays, leaving that frame to the next record.
                if (any) {
                    r.frames.push_back(static_cast<std::int64_t>(f));
                    next_frame = f + 1;
                } else {
                    r.frames.push_back(-1);
                }
                if (readings.find("9999.99") != std::string::npos) {
                    ++r.cut_short;
                    r.cut_records.push_back(count);
                }
            }
        }
        if (!found) {
            r.whole = false;
            r.problem = "record " + std::to_string(count) +
                        " is no frame of the board (or not the first channels of one): " + line;
            break;
        }
        ++r.records;
        ++count;
        at = end + 2;
    }
    return r;
}

}  // namespace

log_report check_sim_log(const std::string& log, const logger_case& lc, bool any_first)
{
    return check_log(log, lc, any_first, nullptr, 0);
}

log_report check_sim_log_timed(const std::string& log, const logger_case& lc,
                               const std::vector<std::int64_t>& steady_ms, std::uint32_t frame_period_us)
{
    return check_log(log, lc, false, &steady_ms, frame_period_us);
}

// Counts up to the last named frame first, then from there to `on_offer`. Frames {0, 1, -1, 4}
// give 5 frames for 4 records, so 1 is missing; with `on_offer` 7, frames 5 and 6 make it 3. An
// empty report gives `on_offer` itself, or 0 when that is -1.
long frames_not_logged(const log_report& r, std::int64_t on_offer)
{
    // Records that hold no reading stand each for one frame after the
    // last one named.
    std::int64_t last = -1;
    std::size_t last_at = 0;
    for (std::size_t i = 0; i < r.frames.size(); ++i)
        if (r.frames[i] >= 0) {
            last = r.frames[i];
            last_at = i;
        }
    const std::int64_t records = last < 0 ? 0 : static_cast<std::int64_t>(last_at) + 1;
    std::int64_t missing = last + 1 - records;
    // Records after the last named frame are taken off here: {0, 1, -1} with `on_offer` 5 leaves
    // frames 2 to 4, one of them the last record's, so 2 are missing.
    if (on_offer > last + 1)
        missing += on_offer - last - 1 - static_cast<std::int64_t>(r.frames.size() - records);
    return static_cast<long>(missing < 0 ? 0 : missing);
}

std::int64_t unix_ms_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::size_t index_entries_start(const std::string& index)
{
    std::size_t at = index.find('\n');
    if (at == std::string::npos)
        return index.size();
    // `at` stands on a newline before each round, and ++at steps to the line after it. The loop
    // leaves it at the start of the first line that is no field, or of one without a newline, or
    // at the index's size.
    for (std::size_t end; ++at < index.size() && (end = index.find('\n', at)) != std::string::npos; at = end) {
        const char* key = nullptr;
        const char* value = nullptr;
        std::size_t kn = 0, vn = 0;
        if (!parse_index_field(index.data() + at, end - at, &key, &kn, &value, &vn))
            break;
    }
    return at;
}

std::vector<std::pair<std::string, std::string>> index_fields(const std::string& index)
{
    std::vector<std::pair<std::string, std::string>> fields;
    const std::size_t entries = index_entries_start(index);
    for (std::size_t at = index.find('\n') + 1, end; at < entries; at = end + 1) {
        end = index.find('\n', at);
        const char* key = nullptr;
        const char* value = nullptr;
        std::size_t kn = 0, vn = 0;
        // The result needs no test: index_entries_start has already parsed these same lines as
        // fields.
        parse_index_field(index.data() + at, end - at, &key, &kn, &value, &vn);
        fields.emplace_back(std::string(key, kn), std::string(value, vn));
    }
    return fields;
}

std::vector<std::int64_t> index_steady_ms(const std::string& index)
{
    std::vector<std::int64_t> steady;
    const std::size_t entries = index_entries_start(index);
    // `at` is the newline before the entry, so the line starts at at + 1 and has end - at - 1
    // characters. For an empty index, entries - 1 wraps round to npos and the loop does not run. A
    // last line without its newline is left out.
    for (std::size_t at = entries - 1, end; at != std::string::npos && (end = index.find('\n', at + 1)) != std::string::npos;
         at = end) {
        index_entry e;
        if (!parse_index_entry(index.data() + at + 1, end - at - 1, &e))
            break;
        steady.push_back(e.steady_ms);
    }
    return steady;
}

// `r` must be the report on this same `log`, found whole: its first number and its frames are used
// by record index, and the log is split at CR LF without a further test. The index is parsed to
// its end before any entry is held against a record.
std::string check_time_index(const std::string& index, const std::string& log, const log_report& r,
                             const logger_case& lc, std::int64_t from_unix_ms, std::int64_t to_unix_ms,
                             std::uint32_t frame_period_us, bool last_may_lack)
{
    // Frame life (190 ms) and a hold-up (200 ms), and the milliseconds' rounding.
    constexpr std::int64_t SCHEDULE_SLACK_MS = 190 + 200 + 2;
    // What a time service may slew the wall clock by in a test's run.
    constexpr std::int64_t SLEW_MS = 50;
    const std::size_t header_end = index.find('\n');
    if (header_end == std::string::npos)
        return "no header line: " + index.substr(0, 100);
    const logger_config* header = parse_index_header(index.data(), header_end);
    if (header == nullptr || std::string(header->program) != lc.name)
        return "not " + std::string(lc.name) + "'s header: " + index.substr(0, header_end);
    std::vector<index_entry> entries;
    for (std::size_t at = index_entries_start(index); at < index.size();) {
        const std::size_t end = index.find('\n', at);
        if (end == std::string::npos)
            return "an entry cut short: " + index.substr(at);
        // A last line where the run ended as it should: after the last
        // entry's record, and nothing after it.
        bool any = false;
        std::int32_t after = 0;
        if (parse_index_end(index.data() + at, end - at, &any, &after)) {
            if (end + 1 != index.size())
                return "lines after the index's last line: " + index.substr(end + 1, 100);
            // The closing line's flag must say whether there were entries at all, and its number
            // must be the last entry's. The test of the flag comes first, so back() is not called
            // on an empty vector.
            if (any != !entries.empty() || (any && after != entries.back().record))
                return "the last line is not after the last entry: " + index.substr(at, end - at);
            break;
        }
        index_entry e;
        if (!parse_index_entry(index.data() + at, end - at, &e))
            return "not an entry: " + index.substr(at, end - at);
        entries.push_back(e);
        at = end + 1;
    }
    // The log's records, in order, with their lines.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        // The line keeps its CR LF, as the CRC below is taken over the whole record with its line
        // end.
        lines.push_back(log.substr(at, end + 2 - at));
        at = end + 2;
    }
    // More entries than records is always wrong. With `last_may_lack`, 4 entries for 5 records
    // pass, but 3 do not.
    if (entries.size() > lines.size() || entries.size() + (last_may_lack ? 1 : 0) < lines.size())
        return std::to_string(entries.size()) + " entries for " + std::to_string(lines.size()) + " records";
    std::int64_t lowest = 0, highest = 0, offset = 0;
    bool scheduled = false;
    for (std::size_t i = 0; i < lines.size() && i < entries.size(); ++i) {
        const index_entry& x = entries[i];
        const std::string what = "record " + std::to_string(r.first + static_cast<long>(i));
        if (x.record != r.first + static_cast<long>(i))
            return what + ": the entry is record " + std::to_string(x.record) + "'s";
        if (x.crc != record_crc(lines[i].data(), lines[i].size()))
            return what + ": the entry's CRC is not the record's";
        if (x.unix_ms < from_unix_ms || x.unix_ms > to_unix_ms)
            return what + ": a wall time outside the run";
        // The first entry sets the distance between the clocks, and later ones are held to it
        // rather than to their neighbour, so small steps cannot add up unseen.
        if (i == 0)
            offset = x.unix_ms - x.steady_ms;
        else if (std::llabs(x.unix_ms - x.steady_ms - offset) > SLEW_MS)
            return what + ": the wall clock moved against the steady clock";
        if (i > 0 && x.steady_ms < entries[i - 1].steady_ms)
            return what + ": the steady time went back";
        // Records without a known frame, or cut short, have no place in the schedule; their
        // number, CRC and clocks were checked above all the same.
        if (frame_period_us == 0 || r.frames[i] < 0 || lines[i].find("9999.99") != std::string::npos)
            continue;
        // Only the spread of the delays counts, so a fixed distance between the start of the board
        // and that of the run drops out. With a period of 200000 us, frame 10 at 2150 ms is 150
        // late and frame 20 at 4500 ms is 500 late: a spread of 350, within the 392 allowed.
        const std::int64_t late = x.steady_ms - r.frames[i] * static_cast<std::int64_t>(frame_period_us) / 1000;
        lowest = scheduled ? std::min(lowest, late) : late;
        highest = scheduled ? std::max(highest, late) : late;
        scheduled = true;
        if (highest - lowest > SCHEDULE_SLACK_MS)
            return what + ": its time is " + std::to_string(highest - lowest) +
                   " ms off the board's schedule";
    }
    return "";
}

// The same forward search as in check_log, but the lines carry no number, so they are counted from
// 1 here, and `first` keeps its default.
log_report check_sim_lines(const std::string& text)
{
    log_report r;
    std::size_t at = 0;
    std::uint64_t next_frame = 0;
    constexpr int CHANNELS = 8;
    while (at < text.size() && r.whole) {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const long n = r.records + 1;
        // The fields have fixed places, channel k at column 8 * k, so the length of 64 is settled
        // before any of them is compared.
        if (end == std::string::npos || line.size() != 8 * CHANNELS) {
            r.whole = false;
            r.problem = "line " + std::to_string(n) + " is not eight fields: " + line;
            break;
        }
        bool found = false;
        for (std::uint64_t f = next_frame; f < next_frame + 4000 && !found; ++f) {
            bool cut = false;
            bool any = false;
            bool ok = true;
            for (int k = 0; k < CHANNELS && ok; ++k) {
                char value[16];
                std::snprintf(value, sizeof value, "%6d  ", sim_signal(k, f));
                // As in a log, a reading after a marker fails the frame, and a line of markers
                // alone gets -1 without moving next_frame.
                if (!cut && line.compare(static_cast<std::size_t>(8 * k), 8, value) == 0)
                    any = true;
                else if (line.compare(static_cast<std::size_t>(8 * k), 8, " 32767  ") == 0)
                    cut = true;
                else
                    ok = false;
            }
            if (ok) {
                found = true;
                r.frames.push_back(any ? static_cast<std::int64_t>(f) : -1);
                if (any)
                    next_frame = f + 1;
                if (cut) {
                    ++r.cut_short;
                    r.cut_records.push_back(n);
                }
            }
        }
        if (!found) {
            r.whole = false;
            r.problem = "line " + std::to_string(n) + " is no frame of the board: " + line;
            break;
        }
        ++r.records;
        at = end + 2;
    }
    return r;
}

long shown_count(const terminal& t)
{
    const std::string r = t.row(1);
    if (r.compare(59, 11, "read times:") != 0)
        return -1;
    // The title fills columns 59 to 69, so the number is read from column 70. atol skips leading
    // blanks, stops at the first character that is no digit, and gives 0 where no number stands
    // yet.
    return std::atol(r.c_str() + 70);
}
