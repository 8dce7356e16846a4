// main() of every test program: HOME and APPDATA point at the program's own folder first.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    const std::string home = ORVANTA_TEST_HOME;
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("APPDATA", (home + "/appdata").c_str(), 1);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
