// main() of every test program: HOME and APPDATA point at the program's own folder first.
#include "support/environment.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    const std::string home = ORVANTA_TEST_HOME;
    std::filesystem::create_directories(home);
    set_environment("HOME", home);
    set_environment("APPDATA", home + "/appdata");
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
