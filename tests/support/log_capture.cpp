#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <map>
#include <mutex>
#include <string_view>

// Attached once per channel and never detached, so threads that still log while a capture ends
// never race with a change of the channel's outputs.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // base_sink's mutex guards `capturing` and `records`.
    void start() {
        std::lock_guard lock(mutex_);
        records.clear();
        capturing = true;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        capturing = false;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return records;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!capturing) return;
        static constexpr std::string_view levels[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        std::string line(levels[msg.level]);
        line += " - ";
        line += msg.source.funcname ? msg.source.funcname : "";
        line += " - ";
        line.append(msg.payload.data(), msg.payload.size());
        records.push_back(std::move(line));
    }
    void flush_() override {}

private:
    bool capturing = false;
    std::vector<std::string> records;
};

namespace {

std::shared_ptr<CaptureSink> sink_of(const agent_log::Logger& channel) {
    // Leaked like the channels themselves.
    static auto* const mutex = new std::mutex;  // guards sinks
    static auto* const sinks = new std::map<spdlog::logger*, std::shared_ptr<CaptureSink>>;
    std::lock_guard lock(*mutex);
    auto& sink = (*sinks)[channel.get()];
    if (!sink) {
        sink = std::make_shared<CaptureSink>();
        channel->sinks().push_back(sink);
    }
    return sink;
}

}  // namespace

LogCapture::LogCapture(const agent_log::Logger& channel) : sink(sink_of(channel)) { sink->start(); }

LogCapture::~LogCapture() { sink->stop(); }

std::vector<std::string> LogCapture::lines() const { return sink->lines(); }

void LogCapture::clear() { sink->clear(); }
