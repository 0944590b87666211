// Loopback ports for tests.
#pragma once

namespace test_support {

// A port that nothing listened on a moment ago (bound to port 0, then
// closed): connections to it are refused.
int UnusedPort();

}  // namespace test_support
