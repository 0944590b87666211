// Finding the Forgejo access token: the environment first, then the logins
// saved by the tea command-line client. The token is opaque and used as
// found; it is never printed, logged or put into an error.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace forgejo {

// One login saved by tea; only these two of its keys are read.
struct teaLogin {
  std::string URL;    // "url": the server's base URL
  std::string Token;  // "token"
};

// The root of tea's configuration; only "logins" is read.
struct teaConfig {
  std::vector<teaLogin> Logins;
};

// Returns $FORGEJO_TOKEN when it is not empty (for any host), else the tea
// login's token for `host` (a bare host name, as in a URL authority), else
// the error "no token found; set FORGEJO_TOKEN or configure tea".
util::Result<std::string> resolveToken(const std::string& host);

// Returns the token of the first tea login whose URL's host name equals
// `host` byte for byte, even when that token is empty; "" when none does.
// Looks in $HOME/.config/tea/config.yml, then in
// $HOME/Library/Application Support/tea/config.yml; a file that cannot be
// read or parsed is passed over. Never fails and prints nothing.
std::string tokenFromTeaConfig(const std::string& host);

}  // namespace forgejo
