// Telling the dispatcher that a slot has finished its work and is free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/error.h"

namespace agent {

// The work a release names: the dispatcher frees the slot only while it is
// busy on that issue (of `repo`, or of the dispatcher's own repository when
// empty), so a release that arrives late cannot free later work.
struct ReleasedWork {
  int64_t issue = 0;
  std::string repo;
};

// POSTs {"slot":name} (with "issue" and, when given, "repo" of `work`) to
// `dispatcher_url` + "/slot/free". Any status below 300 is success;
// otherwise the error is "HTTP <status>: <body>".
util::Error notifyDispatcherDone(std::string_view dispatcher_url,
                                 std::string_view slot_name,
                                 net::HttpClient& client = net::DefaultHttpClient(),
                                 const std::optional<ReleasedWork>& work = std::nullopt);

}  // namespace agent
