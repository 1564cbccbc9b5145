// The raw channel monitor: one line of eight decoded words per frame.
#pragma once

// Runs with its command line (--help, --version) until a key is waiting or
// a signal ends it; returns the exit status.
int run_monitor(int argc = 0, char** argv = nullptr);
