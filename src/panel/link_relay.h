#pragma once
// LinkRelay: hands link changes from the network thread to the window's thread, for as long as
// the window exists.

#include "agentV2/supervisor/session_supervisor.h"

#include <mutex>

class AgentMainForm;

class LinkRelay {
public:
    explicit LinkRelay(AgentMainForm* window) : window(window) {}
    void post(unsigned generation, const LinkStatus& status);
    void let_go();

private:
    std::mutex mutex;  // guards window
    AgentMainForm* window;
};
