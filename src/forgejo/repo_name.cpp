/*
 * Splits a repository name at its first slash and holds both parts to a small ASCII set, then
 * words the error for a name that fails.
 */
#include "forgejo/repo_name.h"

#include "util/go_quote.h"

namespace forgejo {
namespace {

bool ValidPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (const char c : part) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

bool ValidRepoName(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // A second slash stays in the right-hand part and is refused there as a character: "a/b/c"
  // splits into "a" and "b/c".
  return ValidPart(repo.substr(0, slash)) && ValidPart(repo.substr(slash + 1));
}

util::Error CheckRepoName(std::string_view repo) {
  if (ValidRepoName(repo)) return util::Error();
  return util::Error("invalid repository name " + util::Quote(repo) +
                     ": want owner/name, each of A-Z a-z 0-9 . _ - and neither . nor ..");
}

}  // namespace forgejo
