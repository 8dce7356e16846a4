#pragma once
// The line of a log record: "2021-03-15 09:15:42,317 - agentvisa - WARNING - open_resource - message".

#include <spdlog/formatter.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace agent_log {

// Written by hand: the date changes only once a second, and the channel formats each record
// once for all its outputs.
class LineFormat final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormat>(); }

private:
    std::chrono::system_clock::time_point cached_second{};
    char cached_text[32]{};
    std::size_t cached_length = 0;
};

}  // namespace agent_log
