#include "logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../board/chanscan.h"
#include "../board/platform.h"

namespace {

constexpr const char* LOG_NAME = "test.dat";
// Widest record: a counter of 14, eight "-9999.99 " and CR LF.
constexpr std::size_t RECORD_CAPACITY = 128;

}  // namespace

float* convert(const std::int16_t* data, float* fdata, int channel_count, float divisor)
{
    for (std::int16_t k = 0; k < channel_count; ++k) {
        if (data[k] == NO_READING)
            fdata[k] = MARK_NO_READING;
        else if (data[k] == -32767)
            fdata[k] = MARK_NEGATIVE_FULL;
        else
            fdata[k] = static_cast<float>(static_cast<double>(data[k]) / divisor);
    }
    return fdata;
}

void show_counter(std::int32_t count)
{
    gotoxy(60, 1);
    console_printf("read times:%d", count);
}

void show_channels(const float* fdata, int channel_count)
{
    gotoxy(3, 10);
    for (std::int16_t k = 0; k < channel_count; ++k)
        console_printf("   Ch%d    ", k);
    gotoxy(1, 11);
    for (std::int16_t k = 0; k < channel_count; ++k)
        console_printf("%9.2f ", static_cast<double>(fdata[k]));
}

std::size_t format_record(char* out, std::size_t size, int counter_width, std::int32_t count,
                          const float* fdata, int channel_count)
{
    std::size_t used = 0;
    auto add = [&](int n) {
        if (n < 0 || used + static_cast<std::size_t>(n) >= size)
            used = size;
        else
            used += static_cast<std::size_t>(n);
    };
    add(std::snprintf(out, size, "%*d", counter_width, count));
    for (std::int16_t k = 0; k < channel_count && used < size; ++k)
        add(std::snprintf(out + used, size - used, "%7.2f ", static_cast<double>(fdata[k])));
    if (used < size)
        add(std::snprintf(out + used, size - used, "\r\n"));
    return used < size ? used : 0;
}

std::int32_t next_count(std::int32_t count)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

int run_logger(const logger_config& config)
{
    const std::int16_t port = BOARD_PORT;
    std::int32_t count = 0;
    const char* const file_name = LOG_NAME;
    log_stream fp;
    std::int16_t data[CHANNEL_SLOTS];
    float fdata[CHANNEL_SLOTS];

    // Before the log is touched: a start that cannot reach the board must
    // leave an existing test.dat as it was.
    if (!open_board(config.program, static_cast<std::uint16_t>(port), config.channel_count))
        return 1;

    if (!log_open(&fp, file_name)) {
        const int error = errno;
        console_printf("Open file:%s error\a\n", file_name);
        console_flush();
        std::fprintf(stderr, "%s: cannot create %s in the current directory: %s\n", config.program,
                     file_name, std::strerror(error));
        return 1;
    }

    int write_error = 0;
    {
        console_session console(config.program);
        clrscr();
        while (!kbhit()) {
            show_counter(count);
            count = next_count(count);
            console_flush();  // the screen is up to date while we wait on the board
            chanscan(data, port, config.channel_count, config.deadline_seconds);
            convert(data, fdata, config.channel_count, config.divisor);
            show_channels(fdata, config.channel_count);

            char record[RECORD_CAPACITY];
            const std::size_t length = format_record(record, sizeof record, config.counter_width,
                                                     count, fdata, config.channel_count);
            // Each record goes to the file as soon as it is complete: whatever
            // ends the run, every finished frame is in the log.
            if (length == 0 || !log_append(&fp, record, length)) {
                write_error = length == 0 ? EOVERFLOW : errno;
                break;
            }
        }
    }  // the terminal is restored before any message

    if (write_error != 0) {
        std::fprintf(stderr, "%s: cannot write record %d to %s: %s; the records before it are kept\n",
                     config.program, count, file_name, std::strerror(write_error));
        log_close(&fp);
        return 1;
    }
    if (!log_close(&fp)) {
        std::fprintf(stderr, "%s: cannot close %s: %s\n", config.program, file_name,
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
