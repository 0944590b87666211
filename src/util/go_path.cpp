/*
 * Works on path names purely as text, splitting them at slashes. CleanPath keeps a stack of
 * elements that ".." pops and joins what is left. PathDir cuts after the last slash and hands the
 * front part to CleanPath, while PathBase trims and cuts on its own.
 */
#include "util/go_path.h"

#include <vector>

namespace util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t leading_dotdots = 0;  // ".." that a relative path cannot drop
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // The first leading_dotdots entries are unresolved "..", which a further ".." must not
      // cancel: "a/../../b" becomes "../b".
      if (elements.size() > leading_dotdots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leading_dotdots;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string PathDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/a" yield "/" instead of ".". After a trailing slash the last element
  // is empty, so "/a/b/" gives "/a/b".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace util
