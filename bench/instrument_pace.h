#pragma once
// Instrument time at the pace of a lab: silent serial ports (pseudo-terminals that never answer)
// beside simulated LAN instruments, through an agent on a real broker and through the registry.

#include "table.h"

// Query round trips during collections, report periods against silent ports, the first report,
// and a returning instrument's first answer.
Table bench_pace();
// Collections of 5 and 100 instruments, and 100 beside 8 silent ports: time, threads, memory and
// a query's round trip meanwhile; then slow-opening instruments through a VISA library.
Table bench_rack();
