/*
 * Sets up the environment that the test VISA library reads and turns its call log back into lines
 * a test can check. The constructor writes the description before it sets the variables, which
 * belong to the whole process, so two benches alive at once would overwrite each other's. The log
 * appears only once a call is recorded, and reading it before then gives an empty list.
 */
#include "visa/fakevisa/fake_bench.h"

#include "support/environment.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

FakeVisaBench::FakeVisaBench(const std::string& config) {
    configure(config);
    set_environment("FAKEVISA_CONFIG", (dir_ / "bench.json").string());
    set_environment("FAKEVISA_LOG", (dir_ / "calls.log").string());
    set_environment("ORVANTA_VISA_LIBRARY", library());
}

FakeVisaBench::~FakeVisaBench() {
    unset_environment("FAKEVISA_CONFIG");
    unset_environment("FAKEVISA_LOG");
    unset_environment("ORVANTA_VISA_LIBRARY");
}

void FakeVisaBench::configure(const std::string& config) {
    write_file(dir_ / "bench.json", config);
}

std::vector<std::string> FakeVisaBench::calls(std::string_view prefix) const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(dir_ / "calls.log")) return lines;
    std::istringstream log(read_file(dir_ / "calls.log"));
    for (std::string line; std::getline(log, line);)
        if (line.starts_with(prefix)) lines.push_back(line);
    return lines;
}

int FakeVisaBench::most_opens_at_once() const {
    constexpr std::string_view prefix = "at once: viOpen ";
    // The library notes opens at once only from the second one on, so a lone viOpen has to be
    // counted from its ordinary line. With "at once: viOpen 2" and "at once: viOpen 3" in the log
    // the result is 3.
    int most = calls("viOpen ").empty() ? 0 : 1;
    for (const std::string& line : calls(prefix))
        most = std::max(most, std::stoi(line.substr(prefix.size())));
    return most;
}

std::string FakeVisaBench::library() { return FAKEVISA_LIBRARY; }
std::string FakeVisaBench::incomplete_library() { return FAKEVISA_INCOMPLETE_LIBRARY; }

bool library_loaded(const std::filesystem::path& library) {
#ifdef _WIN32
    return GetModuleHandleW(library.c_str()) != nullptr;
#else
    // Finds a loaded library without loading it, and takes a reference to give back.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
#endif
}
