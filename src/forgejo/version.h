// Which Forgejo answers: its version decides which endpoints exist and how
// they filter and order (see the README's table of supported versions).
#pragma once

#include <string>
#include <string_view>

#include "forgejo/client.h"
#include "util/error.h"

namespace forgejo {

// The server's version as far as the ci commands care.
struct ServerVersion {
  std::string text;    // as the server wrote it, "" when it told us nothing
  int major = 0;       // 0 when unknown
  bool known = false;  // false: unknown or unparsable, treated as the newest

  // True when the server is at least major version `at_least`; an unknown
  // version counts as the newest, so it is at least anything.
  bool AtLeast(int at_least) const { return !known || major >= at_least; }
  // "v11.0.1", or "unknown version" when the server did not say.
  std::string Describe() const;
};

// The oldest major version the ci commands support.
inline constexpr int kOldestSupported = 8;

// Reads a version string: a leading "v" dropped, everything from "+"
// ignored, the digits before the first "." the major version. Anything else
// ("development", "") is unknown.
ServerVersion ParseVersion(std::string_view text);

// Asks GET /api/v1/version. A reply that is not a version (403 on a server
// that wants sign-in, a 404, a body that is not JSON) gives an unknown
// version rather than an error; only a transport failure is an error.
util::Result<ServerVersion> FetchVersion(const forgejoClient& client);

// Fails, naming the version, when the server is older than v8 (a major of
// 1 to 7: Gitea or an old Forgejo).
util::Error CheckSupported(const ServerVersion& version);

// FetchVersion then CheckSupported: what a command whose behaviour depends
// on the version calls once.
util::Result<ServerVersion> DetectVersion(const forgejoClient& client);

}  // namespace forgejo
