// make_testdat FILE RECORDS: writes an octalog test.dat of that many records
// of the simulated board, as a long run makes it, for testdat's benchmark.
#include <cstdio>
#include <cstdlib>

#include "../board/sim_board.h"
#include "../programs/logger.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_testdat FILE RECORDS\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    static char buffer[1 << 20];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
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
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
