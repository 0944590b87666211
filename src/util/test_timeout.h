// Time-outs that tests may shorten: a few of the long waits of the services
// (30 s, 120 s) would make every test of them as slow. Only tests set these
// variables; a deployment has no reason to.
#pragma once

#include <chrono>

namespace util {

// Returns the whole number of milliseconds in environment variable `name`
// when it is set to one above zero, else `normal`.
std::chrono::milliseconds TimeoutFromEnvironment(const char* name,
                                                 std::chrono::milliseconds normal);

}  // namespace util
