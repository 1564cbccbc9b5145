// make_testdat FILE RECORDS: writes an octalog test.dat of that many records
// of the simulated board, and its time index FILE.times, as a long run
// makes them (four records a second, a clean end), for testdat's benchmark.
#include <cstdio>
#include <cstdlib>

#include "../board/sim_board.h"
#include "../programs/logger.h"
#include "../programs/record.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_testdat FILE RECORDS\n");
        return 2;
    }
    char index_name[4096];
    std::snprintf(index_name, sizeof index_name, "%s%s", argv[1], TIME_INDEX_SUFFIX);
    std::FILE* f = std::fopen(argv[1], "wb");
    std::FILE* x = std::fopen(index_name, "wb");
    if (f == nullptr || x == nullptr) {
        std::perror(f == nullptr ? argv[1] : index_name);
        return 1;
    }
    static char buffer[1 << 20];
    static char index_buffer[1 << 20];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    std::setvbuf(x, index_buffer, _IOFBF, sizeof index_buffer);
    char entry[256];
    std::fwrite(entry, 1, format_index_header(entry, sizeof entry, OCTALOG.program), x);
    constexpr std::int64_t START_MS = 1798761600000;  // 2027-01-01T00:00:00Z
    std::size_t last = 0;
    const long records = std::atol(argv[2]);
    std::int16_t data[CHANNEL_SLOTS];
    float fdata[CHANNEL_SLOTS];
    char line[512];
    for (long n = 1; n <= records; ++n) {
        for (int k = 0; k < CHANNEL_SLOTS; ++k)
            data[k] = sim_signal(k, static_cast<std::uint64_t>(n));
        if (n % 1000 == 0)
            data[3] = NO_READING;  // now and then a frame cut short
        convert(data, fdata, OCTALOG.channel_count, OCTALOG.divisor);
        const std::size_t len = format_record(line, sizeof line, OCTALOG.counter_width,
                                              static_cast<std::int32_t>(n), fdata, OCTALOG.channel_count);
        std::fwrite(line, 1, len, f);
        const index_entry e{static_cast<std::int32_t>(n), START_MS + 250 * n, 250 * n, record_crc(line, len)};
        last = format_index_entry(entry, sizeof entry, e);
        std::fwrite(entry, 1, last, x);
    }
    char end[INDEX_ENTRY_CAPACITY];
    std::fwrite(end, 1, format_index_end(end, sizeof end, entry, records > 0 ? last : 0), x);
    return std::fclose(f) == 0 && std::fclose(x) == 0 ? 0 : 1;
}
