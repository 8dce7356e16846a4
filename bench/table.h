#pragma once
// The benchmark table: one row per figure, with its target and whether the figure met it.

#include <optional>
#include <string>
#include <vector>

struct Row {
    std::string figure;       // what was measured
    std::string value;        // the figure with its unit
    std::string target = {};  // empty for figures shown for context
    std::optional<bool> met = std::nullopt;
};

using Table = std::vector<Row>;

// Aligned columns; the verdict reads "ok" or "MISSED", nothing for context rows.
std::string render(const Table& table);

// Figures as the table shows them.
std::string format_micros(double microseconds);
std::string format_ratio(double ratio);
std::string format_rate(double per_second);
std::string format_megabytes(double kilobytes);
