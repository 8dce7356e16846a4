#pragma once
// The resource manager an agent opens unless a test hands it another.

#include "visa/visa.h"

#include <memory>

// visa::open_default_resource_manager, and when the built-in transports serve for want of a VISA
// library, one INFO record on "agentvisa" that says so, once per process: every start of the
// agent opens a manager anew.
std::unique_ptr<visa::ResourceManager> open_agent_resource_manager();
