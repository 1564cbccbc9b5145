// The raw channel monitor: one line of eight decoded words per frame.
#pragma once

// Runs until a key is waiting; returns the exit status.
int run_monitor();
