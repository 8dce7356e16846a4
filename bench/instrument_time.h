#pragma once
// What users feel of instrument time, through the registry over the built-in serial transport and
// simulated instruments on pseudo-terminals: a silent port beside the instrument, and a long run
// of queries while collections run.

#include "table.h"

// The first query of a transaction, and the collection, with a silent serial port listed first.
Table bench_silent_port();
// A million queries, each of which must get its own reply, while collections run without pause.
Table bench_soak();
