// Telling the dispatcher that a slot has finished its work and is free.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/error.h"

namespace agent {

// POSTs {"slot":name} to `dispatcher_url` + "/slot/free". Any status below
// 300 is success; otherwise the error is "HTTP <status>: <body>".
util::Error notifyDispatcherDone(std::string_view dispatcher_url,
                                 std::string_view slot_name,
                                 net::HttpClient& client = net::DefaultHttpClient());

}  // namespace agent
