#pragma once
// Resident memory of the headless agent orvanta-agentd (this build) against a loopback broker,
// with the test VISA library: idle after its first report, and during and after a burst of
// commands.

#include "table.h"

Table bench_agentd_memory();
