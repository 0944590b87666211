// One HTTP request to a program under test on this machine.
#pragma once

#include <string>

#include "net/http_client.h"

namespace test_support {

// Sends `method` `path` to http://HOST:PORT, retrying for up to 2 s while the
// connection is refused (a program just started may not listen yet). A
// transport failure fails the test and gives an empty reply. The time-out is
// generous: a 64 MiB /pending reply takes a sanitizer build a while.
net::HttpResponse CallLocal(int port, const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& host = "127.0.0.1");

}  // namespace test_support
