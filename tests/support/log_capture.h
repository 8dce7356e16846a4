#pragma once
// Collects the records of one log channel while a LogCapture lives, as
// "LEVEL - operation - message" (the log line without its time and channel).

#include "agentV2/log.h"

#include <memory>
#include <string>
#include <vector>

class CaptureSink;

class LogCapture {
public:
    explicit LogCapture(const agent_log::Logger& channel);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear();

private:
    std::shared_ptr<CaptureSink> sink;
};
