#include "monitor.h"

int main()
{
    return run_monitor();
}
