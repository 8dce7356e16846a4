#pragma once
// The device tab's table: maker, model and serial number of each instrument the registry knows.

#include "agentV2/agentvisa.h"

#include <vector>

class QTableView;

// Replaces what `view` shows with `records`, one row each.
void show_device_table(QTableView* view, const std::vector<ResourceInfo>& records);
