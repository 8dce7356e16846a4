#pragma once
// Sustained "write" commands per second with every DEBUG record going to the log file: a burst
// of writes, then a query as a marker, timed until the marker's result arrives. The simulated
// instrument's call record says how many of the writes reached it.

#include "table.h"

Table bench_write_rate();
