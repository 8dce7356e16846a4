/*
 * Lays out benchmark rows as a text table with bars between the columns, and formats the numbers
 * that go into it. render goes over the rows twice, first for the column widths and then for the
 * lines, because the heading already needs the final widths.
 */
#include "table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace {

std::string verdict(const Row& row) {
    if (!row.met) return "";
    return *row.met ? "ok" : "MISSED";
}

}  // namespace

std::string render(const Table& table) {
    const std::array<std::string, 4> heading{"figure", "measured", "target", "verdict"};
    std::array<std::size_t, 4> width{};
    // The verdict column keeps its heading's width of 7, since the longest verdict, "MISSED", has
    // 6 characters.
    for (std::size_t i = 0; i < heading.size(); ++i) width[i] = heading[i].size();
    for (const Row& row : table) {
        width[0] = std::max(width[0], row.figure.size());
        width[1] = std::max(width[1], row.value.size());
        width[2] = std::max(width[2], row.target.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        return fmt::format("| {:<{}} | {:>{}} | {:<{}} | {:<{}} |\n", a, width[0], b, width[1], c, width[2], d,
                           width[3]);
    };
    std::string out = line(heading[0], heading[1], heading[2], heading[3]);
    // An empty string padded with dashes draws the rule; the extra 2 covers the spaces line puts
    // around each cell, so a width of 6 gives 8 dashes.
    out += fmt::format("|{:-<{}}|{:->{}}|{:-<{}}|{:-<{}}|\n", "", width[0] + 2, "", width[1] + 2, "", width[2] + 2, "",
                       width[3] + 2);
    for (const Row& row : table) out += line(row.figure, row.value, row.target, verdict(row));
    return out;
}

std::string format_micros(double microseconds) { return fmt::format("{:.1f} us", microseconds); }
std::string format_ratio(double ratio) { return fmt::format("{:.3f}x", ratio); }
std::string format_rate(double per_second) { return fmt::format("{:.0f} /s", per_second); }
// /proc counts kB of 1024 bytes; the table shows MB of 10^6 bytes.
std::string format_megabytes(double kilobytes) { return fmt::format("{:.1f} MB", kilobytes * 1024.0 / 1e6); }
