#pragma once
// Setting the environment of the test process; text is UTF-8 on every platform.

#include <string>

void set_environment(const char* name, const std::string& value);
void unset_environment(const char* name);
