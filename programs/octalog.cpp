// The eight-channel logger: its parameters are in record.h, which testdat reads
// its records by.
#include "logger.h"

int main(int argc, char** argv)
{
    return run_logger(OCTALOG, argc, argv);
}
