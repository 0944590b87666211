/*
 * Reads a one-line secret from a file through ReadOwnFile, then trims and checks it. The errors
 * made here carry the flag, path and noun, but not the content.
 */
#include "forgejo/token_file.h"

#include "util/own_file.h"

namespace forgejo {

util::Result<std::string> readSecretFile(std::string_view flag, const std::string& path,
                                         std::string_view noun) {
  util::Result<std::string> text = util::ReadOwnFile(path, kMaxTokenFileBytes);
  if (!text.ok()) return util::Wrap(flag, text.error());
  std::string secret = std::move(text.value());
  // One trailing line end is the file's, not the secret's.
  if (secret.ends_with('\n')) secret.pop_back();
  // Taking "\n" off first lets a "\r\n" ending go whole: "abc\r\n" becomes "abc", while "abc\n\n"
  // keeps one "\n" and fails the single-line check.
  if (secret.ends_with('\r')) secret.pop_back();
  const std::string where = std::string(flag) + " " + path;
  if (secret.empty()) return util::Error(where + ": the file holds no " + std::string(noun));
  if (secret.find_first_of("\r\n") != std::string::npos) {
    return util::Error(where + ": the " + std::string(noun) + " must be a single line");
  }
  return secret;
}

util::Result<std::string> readTokenFile(const std::string& path) {
  return readSecretFile("--forgejo-token-file", path, "token");
}

}  // namespace forgejo
