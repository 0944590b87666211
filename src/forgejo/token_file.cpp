#include "forgejo/token_file.h"

#include "util/own_file.h"

namespace forgejo {

util::Result<std::string> readTokenFile(const std::string& path) {
  util::Result<std::string> text = util::ReadOwnFile(path, kMaxTokenFileBytes);
  if (!text.ok()) return util::Wrap("--forgejo-token-file", text.error());
  std::string token = std::move(text.value());
  // One trailing line end is the file's, not the token's.
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  if (token.empty()) return util::Error("--forgejo-token-file " + path + ": the file holds no token");
  if (token.find_first_of("\r\n") != std::string::npos) {
    return util::Error("--forgejo-token-file " + path + ": the token must be a single line");
  }
  return token;
}

}  // namespace forgejo
