#pragma once
// Availability under a flapping broker: the broker is killed and started again every 15 to 40 s
// (a fixed random sequence); measured is the share of the broker's up time during which the agent
// stood subscribed. The agent runs in this process under its session supervisor with the
// product's back-off.

#include "table.h"

Table bench_flapping();
