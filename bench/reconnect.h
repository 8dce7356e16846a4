#pragma once
// Reconnecting: the broker is killed, stays away five seconds and comes back; measured is the
// time from its return (it accepts connections again) to the agent's first report on it, and from
// the kill to that report. The agent runs in this process under its session supervisor with the
// product's back-off, so the figure is mostly where the back-off happens to stand: 1 + 2 + 4 s
// after the kill, jittered.

#include "table.h"

Table bench_reconnect();
