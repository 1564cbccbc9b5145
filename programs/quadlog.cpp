// The four-channel logger: its parameters are in record.h, which testdat reads
// its records by.
#include "logger.h"

int main(int argc, char** argv)
{
    return run_logger(QUADLOG, argc, argv);
}
