#include "service.h"

namespace service {

std::optional<int> run_option(int, char**) { return std::nullopt; }

const char* const usage = "";

std::vector<status_command::Place> status_places(const std::filesystem::path& user_folder) {
    return {{user_folder, "of this user", ""}};
}

}  // namespace service
