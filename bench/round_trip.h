#pragma once
// Round trip of a "query" through a loopback broker, from the client's publish to the result's
// arrival, against the floor of an echo client measured alongside it by the same measuring
// client. Measured twice, each time with its own broker and a fixed placement on processors:
// everything on one processor (the work of the path, no cross-processor wake-ups), and the
// broker on a processor of its own (wake-ups across processors, as with a broker elsewhere).

#include "table.h"

Table bench_round_trip();
