// The one-channel logger.
#include "logger.h"

namespace {

// Hands these fixed settings to run_logger, whose result becomes the exit status; initializers
// must keep logger_config's member order.
constexpr logger_config UNILOG{
    .program = "unilog",
    .channel_count = 1,
    .deadline_seconds = 4,
    .divisor = 100.0f,
    .counter_width = 14,
};

}  // namespace

int main(int argc, char** argv)
{
    return run_logger(UNILOG, argc, argv);
}
