// The four-channel logger.
#include "logger.h"

namespace {

constexpr logger_config QUADLOG{
    .program = "quadlog",
    .channel_count = 4,
    .deadline_seconds = 4,
    .divisor = 8.0f,
    .counter_width = 14,
};

}  // namespace

int main(int argc, char** argv)
{
    return run_logger(QUADLOG, argc, argv);
}
