#pragma once
// The headless agent as a system service. On Windows the service manager runs it and the program
// registers itself (service_*_windows.cpp); on Linux a systemd unit does all of this and there is
// nothing to add here.

#include "status_command.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace service {

// The exit status when the arguments are one of the service's own options; none otherwise.
std::optional<int> run_option(int argc, char** argv);

// The usage text's lines for those options; empty where there are none.
extern const char* const usage;

// Where --status looks: the user's own settings folder `user_folder`, and the service's.
std::vector<status_command::Place> status_places(const std::filesystem::path& user_folder);

}  // namespace service
