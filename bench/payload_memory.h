#pragma once
// What one large command message costs orvanta-agentd: its peak memory over its size, for a
// payload that is not JSON and one whose value comes back in a result, and the log bytes it adds.

#include "table.h"

Table bench_payload_memory();
