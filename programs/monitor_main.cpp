/*
 * Runs the monitor and passes its exit status to the system.
 */
#include "monitor.h"

int main(int argc, char** argv)
{
    return run_monitor(argc, argv);
}
