/*
 * Opens the agent's VISA resource manager, passing along a callback that logs the fallback to
 * built-in transports.
 */
#include "agentV2/registry/default_resource_manager.h"

#include "agentV2/log.h"

#include <atomic>
#include <string>

namespace {

void note_builtin_fallback(const std::string& tried) {
    static std::atomic<bool> said{false};
    // The exchange returns the earlier value, so of several threads arriving together one logs.
    if (said.exchange(true)) return;
    LOG_INFO(agent_log::channels().agentvisa,
             "No VISA library found (tried {}). The built-in transports serve serial and LAN instruments.", tried);
}

}  // namespace

std::unique_ptr<visa::ResourceManager> open_agent_resource_manager() {
    return visa::open_default_resource_manager_noting_fallback(note_builtin_fallback);
}
