// testdat summary.
#include "session.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../shared/message.h"
#include "../programs/program.h"
#include "csv.h"
#include "reader.h"
#include "text.h"
#include "times.h"

namespace {

// The markers in hundredths: every reading lies between them.
constexpr std::int64_t MARK = 999999;

struct channel_figures {
    std::int64_t readings = 0;  // neither marker (counted once all are read)
    std::int64_t no_reading = 0;
    std::int64_t negative_full = 0;
    // In hundredths, of the readings, where there are any: a marker is
    // taken as the other, which neither a low nor a high is then.
    std::int64_t low = INT64_MAX;
    std::int64_t high = INT64_MIN;
    std::int64_t sum = 0;  // the markers' too, taken off at the end
};

static_assert(CHANNEL_SLOTS == 8, "a record's markers are read as one word of eight bytes");

struct run_figures {
    const logger_config* logger = nullptr;
    int channels = 0;
    std::int64_t records = 0;
    std::int64_t first_number = 0;
    std::int64_t last_number = 0;
    channel_figures channel[CHANNEL_SLOTS];
    std::int64_t timed = 0;  // records with a time
    index_entry first;       // the first and last of them
    index_entry last;
    std::int64_t cut = 0;     // records with readings in their first channels only
    std::int64_t silent = 0;  // records without a reading in any channel
    std::int64_t gaps = 0;
    std::int64_t longest_ms = 0;
    index_entry longest_from;  // the record before the longest gap
    // The system clock set back during the run: how often, by how much at
    // most, and after which record then.
    std::int64_t set_back = 0;
    std::int64_t set_back_most_ms = 0;
    std::int64_t set_back_after = 0;
    // Each channel's markers of the last records, counted in a byte each,
    // eight channels to a word, until a byte could fill.
    std::uint64_t no_readings = 0;
    std::uint64_t negative_fulls = 0;
    int counted = 0;
};

// The markers counted in bytes into each channel's figures.
void count_markers(run_figures* run)
{
    for (int k = 0; k < CHANNEL_SLOTS; ++k) {
        run->channel[k].no_reading += static_cast<std::int64_t>(run->no_readings >> (8 * k) & 0xFF);
        run->channel[k].negative_full += static_cast<std::int64_t>(run->negative_fulls >> (8 * k) & 0xFF);
    }
    run->no_readings = 0;
    run->negative_fulls = 0;
    run->counted = 0;
}

bool add(const testdat_record& r, const index_entry* timed, void* ctx)
{
    run_figures& run = *static_cast<run_figures*>(ctx);
    if (run.records++ == 0) {
        run.logger = r.logger;
        run.channels = r.channels;
        run.first_number = r.number;
    }
    run.last_number = r.number;
    // A frame that a hold-up or its deadline cut keeps the channels read
    // before, the rest no reading: those without one, as bits, are all
    // from some channel on. Without a branch on each channel, as the
    // readings are added: this runs for every record of a long run.
    // The markers as bytes of 0 and 1, eight channels to a word, the first
    // lowest; those without, as bits, from the word.
    std::uint64_t no_reading = 0;
    std::uint64_t negative_full = 0;
    std::memcpy(&no_reading, r.no_reading, sizeof no_reading);
    std::memcpy(&negative_full, r.negative_full, sizeof negative_full);
    if constexpr (std::endian::native == std::endian::big) {
        no_reading = __builtin_bswap64(no_reading);
        negative_full = __builtin_bswap64(negative_full);
    }
    const std::uint64_t in_record = r.channels >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * r.channels)) - 1;
    no_reading &= in_record;
    negative_full &= in_record;
    const auto missing = static_cast<unsigned>(no_reading * 0x0102040810204080u >> 56);
    const unsigned all = (1u << r.channels) - 1;
    if (missing == all)
        ++run.silent;
    else if (missing != 0 && missing + (missing & (0u - missing)) == all + 1)
        ++run.cut;
    run.no_readings += no_reading;
    run.negative_fulls += negative_full;
    if (++run.counted == 255)
        count_markers(&run);
    // The readings by their value alone: the sum of them all, the markers
    // taken off at the end; a marker as the other marker, which is no low
    // and no high where there is a reading.
    for (int k = 0; k < r.channels; ++k) {
        channel_figures& c = run.channel[k];
        const std::int64_t h = r.hundredths[k];
        c.sum += h;
        c.low = std::min(c.low, h == -MARK ? MARK : h);
        c.high = std::max(c.high, h == MARK ? -MARK : h);
    }
    if (timed == nullptr)
        return true;
    const index_entry& e = *timed;
    if (run.timed++ == 0)
        run.first = e;
    const std::int64_t interval = e.steady_ms - run.last.steady_ms;
    if (run.timed > 1 && e.unix_ms < run.last.unix_ms) {
        ++run.set_back;
        if (run.last.unix_ms - e.unix_ms > run.set_back_most_ms) {
            run.set_back_most_ms = run.last.unix_ms - e.unix_ms;
            run.set_back_after = run.last.record;
        }
    }
    if (run.timed > 1 && interval > GAP_MS) {
        ++run.gaps;
        if (interval > run.longest_ms) {
            run.longest_ms = interval;
            run.longest_from = run.last;
        }
    }
    run.last = e;
    return true;
}

std::string hundredths_text(std::int64_t h)
{
    char text[32];
    return {text, format_hundredths(text, h)};
}

// The mean of the readings, to hundredths, halves away from zero.
std::string mean_text(const channel_figures& c)
{
    // Works on the magnitude so that halves round the same way on both sides of zero: a sum of -25
    // over 2 readings gives (50 + 2) / 4 = 13, printed as "-0.13". Callers must make sure there is
    // at least one reading, since the count is the divisor.
    const std::int64_t a = c.sum < 0 ? -c.sum : c.sum;
    const std::int64_t rounded = (2 * a + c.readings) / (2 * c.readings);
    return hundredths_text(c.sum < 0 ? -rounded : rounded);
}

std::string time_of(const index_entry& e)
{
    char text[TIME_TEXT_MAX];
    return {text, time_text(text, e.unix_ms, time_form::iso)};
}

// Whether the description names or gives a unit to any channel.
bool channels_described(const run_description& d)
{
    bool any = false;
    for (int k = 0; k < DESCRIBED_CHANNELS; ++k)
        any = any || !d.name[k].empty() || !d.unit[k].empty();
    return any;
}

void say_for_a_person(const run_figures& run, const char* name, const char* index_name, bool indexed,
                      const run_description& d)
{
    std::printf("%s: %s's log, %d channel%s\n", name, run.logger->program, run.channels,
                run.channels == 1 ? "" : "s");
    const std::pair<const char*, const std::string*> told[] = {
        {"rig", &d.rig}, {"operator", &d.operator_name}, {"note", &d.note}};
    for (const auto& [key, text] : told)
        if (!text->empty())
            std::printf("%-10s %s\n", key, terminal_text(*text).c_str());
    std::printf("records    %lld, numbered %lld to %lld\n", static_cast<long long>(run.records),
                static_cast<long long>(run.first_number), static_cast<long long>(run.last_number));
    std::printf("cut       %lld record%s with only %s first channels (a hold-up or the deadline cut the "
                "frame), %lld with no reading at all\n",
                static_cast<long long>(run.cut), run.cut == 1 ? "" : "s", run.cut == 1 ? "its" : "their",
                static_cast<long long>(run.silent));
    if (!indexed && std::strcmp(name, "-") == 0) {
        std::printf("times      none: standard input has no time index\n");
    } else if (!indexed) {
        std::printf("times      none: no time index (%s)\n", index_name);
    } else if (run.timed == 0) {
        std::printf("times      none: %s has no entry for these records\n", index_name);
    } else {
        std::printf("first      %s\n", time_of(run.first).c_str());
        std::printf("last       %s\n", time_of(run.last).c_str());
        const std::int64_t duration = run.last.steady_ms - run.first.steady_ms;
        std::printf("duration   %s (%s s, by the steady clock)\n", duration_text(duration).c_str(),
                    seconds_text(duration).c_str());
        if (run.gaps == 0)
            std::printf("gaps       none longer than %s s\n", seconds_text(GAP_MS).c_str());
        else
            std::printf("gaps       %lld longer than %s s; the longest %s s, after record %lld at %s\n",
                        static_cast<long long>(run.gaps), seconds_text(GAP_MS).c_str(),
                        seconds_text(run.longest_ms).c_str(), static_cast<long long>(run.longest_from.record),
                        time_of(run.longest_from).c_str());
    }
    const bool named = channels_described(d);
    std::printf("\n%-8s %10s %11s %13s %10s %10s %10s%s\n", "channel", "readings", "no reading", "-full scale",
                "minimum", "maximum", "mean", named ? "  name [unit], readings as logged" : "");
    for (int k = 0; k < run.channels; ++k) {
        const channel_figures& c = run.channel[k];
        const bool any = c.readings > 0;
        char label[16];
        std::snprintf(label, sizeof label, "ch%d", k);
        std::printf("%-8s %10lld %11lld %13lld %10s %10s %10s%s%s\n", label, static_cast<long long>(c.readings),
                    static_cast<long long>(c.no_reading), static_cast<long long>(c.negative_full),
                    any ? hundredths_text(c.low).c_str() : "-", any ? hundredths_text(c.high).c_str() : "-",
                    any ? mean_text(c).c_str() : "-", named ? "  " : "",
                    named ? terminal_text(described_channel(d, k)).c_str() : "");
    }
}

// A run with a description gets three columns more: rig, name, unit.
void say_for_a_program(const run_figures& run, const run_description& d)
{
    std::printf("logger,records,first_record,last_record,cut_records,silent_records,first_time,last_time,"
                "duration,gaps,longest_gap,longest_gap_after,channel,readings,no_reading,negative_full,minimum,"
                "maximum,mean%s\r\n", d.any ? ",rig,name,unit" : "");
    std::string times = ",,,,,";
    if (run.timed > 0)
        times = time_of(run.first) + "," + time_of(run.last) + "," +
                seconds_text(run.last.steady_ms - run.first.steady_ms) + "," + std::to_string(run.gaps) + "," +
                (run.gaps > 0 ? seconds_text(run.longest_ms) + "," + std::to_string(run.longest_from.record)
                              : std::string(","));
    for (int k = 0; k < run.channels; ++k) {
        const channel_figures& c = run.channel[k];
        const bool any = c.readings > 0;
        const std::string told = d.any ? "," + csv_field(d.rig) + "," + csv_field(d.name[k]) + "," + csv_field(d.unit[k])
                                       : "";
        std::printf("%s,%lld,%lld,%lld,%lld,%lld,%s,ch%d,%lld,%lld,%lld,%s,%s,%s%s\r\n", run.logger->program,
                    static_cast<long long>(run.records), static_cast<long long>(run.first_number),
                    static_cast<long long>(run.last_number), static_cast<long long>(run.cut),
                    static_cast<long long>(run.silent), times.c_str(), k,
                    static_cast<long long>(c.readings), static_cast<long long>(c.no_reading),
                    static_cast<long long>(c.negative_full), any ? hundredths_text(c.low).c_str() : "",
                    any ? hundredths_text(c.high).c_str() : "", any ? mean_text(c).c_str() : "", told.c_str());
    }
}

}  // namespace

int testdat_summary(const char* file, bool partial, bool csv)
{
    // Without an index the summary does without its times, and says so.
    read_session s;
    s.file = file;
    s.partial = partial;
    s.index_wanted = index_use::where_there;
    run_figures run;
    if (const int failed = session_read(&s, add, &run))
        return failed;
    count_markers(&run);
    for (channel_figures& c : run.channel) {
        c.readings = run.records - c.no_reading - c.negative_full;
        c.sum -= (c.no_reading - c.negative_full) * MARK;
    }
    const std::string name = shown(file, NAME_SHOWN);
    if (csv)
        say_for_a_program(run, s.index.description);
    else
        say_for_a_person(run, name.c_str(), shown(testdat_index_path(file), NAME_SHOWN).c_str(), s.indexed,
                         s.index.description);
    if (std::fflush(stdout) != 0) {
        say_failure(TESTDAT_PROGRAM, errno, "cannot write the summary");
        return 1;
    }
    session_say_notes(s, s.info.records, "the summary is of the %lld whole records before it",
                      "the summary is of the %lld records it held at the start");
    // The times of day go back there, and the last may be before the first.
    if (run.set_back > 0)
        say_note(TESTDAT_PROGRAM,
                 "%s: the system clock was set back during the run, %lld time%s, by %s s at most, after record "
                 "%lld: its times of day go back there; the duration is by the steady clock",
                 name.c_str(), static_cast<long long>(run.set_back), run.set_back == 1 ? "" : "s",
                 seconds_text(run.set_back_most_ms).c_str(), static_cast<long long>(run.set_back_after));
    return 0;
}
