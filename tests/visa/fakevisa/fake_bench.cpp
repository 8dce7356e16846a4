#include "visa/fakevisa/fake_bench.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

FakeVisaBench::FakeVisaBench(const std::string& config) {
    configure(config);
    setenv("FAKEVISA_CONFIG", (dir_ / "bench.json").c_str(), 1);
    setenv("FAKEVISA_LOG", (dir_ / "calls.log").c_str(), 1);
    setenv("ORVANTA_VISA_LIBRARY", library().c_str(), 1);
}

FakeVisaBench::~FakeVisaBench() {
    unsetenv("FAKEVISA_CONFIG");
    unsetenv("FAKEVISA_LOG");
    unsetenv("ORVANTA_VISA_LIBRARY");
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

std::string FakeVisaBench::library() { return FAKEVISA_LIBRARY; }
std::string FakeVisaBench::incomplete_library() { return FAKEVISA_INCOMPLETE_LIBRARY; }
