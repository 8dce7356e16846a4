#pragma once
// Sustained "write" commands per second with every DEBUG record going to the log file, against
// an echo client on the same broker that reads the same burst and answers only its marker: a
// burst of writes, then a query as a marker, timed until the marker's answer arrives. Measured
// with the placements of the round trip; the simulated instrument's call record says how many of
// the writes reached the agent's instrument.

#include "table.h"

Table bench_write_rate();
