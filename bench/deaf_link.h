#pragma once
// A deaf link: the broker keeps the agent's first connection and answers its pings but delivers
// nothing on it. Measured is the time from that connection to the first query the agent answers,
// with the product's probe interval and back-off; a test service asks once a second meanwhile.

#include "table.h"

Table bench_deaf_link();
