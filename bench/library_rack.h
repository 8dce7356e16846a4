#pragma once
// The registry through the system backend, over the test VISA library made slow to open.

#include "table.h"

// Collections of instruments that each take 0.3 s to open, beside silent ports, while a cached
// instrument is queried: their time, the opens under way at once, and the queries' round trip.
Table library_rack_rows();
