#pragma once
// Marks a function as one the test VISA library exports, and nothing else leaves it.

#if defined(_WIN32)
#define FAKEVISA_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKEVISA_EXPORT extern "C" __attribute__((visibility("default")))
#endif
