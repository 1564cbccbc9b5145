// The eight-channel logger.
#include "logger.h"

namespace {

constexpr logger_config OCTALOG{
    .program = "octalog",
    .channel_count = 8,
    .deadline_seconds = 5,
    .divisor = 8.0f,
    .counter_width = 6,
};

}  // namespace

int main(int argc, char** argv)
{
    return run_logger(OCTALOG, argc, argv);
}
