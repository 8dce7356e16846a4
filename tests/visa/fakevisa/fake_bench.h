#pragma once
// The test VISA library set up for one test: writes the bench description to a fresh folder,
// points FAKEVISA_CONFIG, FAKEVISA_LOG and ORVANTA_VISA_LIBRARY at it, and reads back the
// recorded calls. Takes the variables away again at the end.

#include "support/temp_dir.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class FakeVisaBench {
public:
    // `config` is the JSON bench description (see tests/visa/fakevisa/README.md).
    explicit FakeVisaBench(const std::string& config);
    ~FakeVisaBench();
    FakeVisaBench(const FakeVisaBench&) = delete;
    FakeVisaBench& operator=(const FakeVisaBench&) = delete;

    // Replaces the bench description; takes effect at the next viOpenDefaultRM.
    void configure(const std::string& config);

    // Every recorded call so far, one line each, or only those starting with `prefix`.
    std::vector<std::string> calls(std::string_view prefix = "") const;
    // The most viOpen calls under way at once so far (those taking open_ms can be seen).
    int most_opens_at_once() const;

    // The path of the test VISA library, and of one that lacks most VISA functions.
    static std::string library();
    static std::string incomplete_library();

private:
    TempDir dir_;
};

// Whether this process still holds the library: a path, or on Windows also the name the loader
// knows it by ("visa64.dll").
bool library_loaded(const std::filesystem::path& library);
