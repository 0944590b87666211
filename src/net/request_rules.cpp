/*
 * Pure functions that keep no state: each answer follows from the request, the split URL or the
 * environment lookup passed in. The two checks return a message on refusal and nothing on success.
 * ChooseProxy and SameOrigin work on UrlParts, whose scheme and host are already lower-case, so
 * they compare plainly. HeaderLines then drops the headers tied to the first host once a hop
 * leaves that origin.
 */
#include "net/request_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/ascii.h"
#include "util/http_token.h"

namespace net {
namespace {

// Headers that belong to the host the caller addressed: credentials, cookies,
// and a Host override.
bool IsBoundToFirstHost(std::string_view name) {
  for (std::string_view sensitive :
       {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Host"}) {
    if (util::EqualFoldAscii(name, sensitive)) return true;
  }
  return false;
}

// The first of the two variables that is set and not empty.
std::string Env(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

std::string MethodForErrors(std::string_view method) {
  if (method.empty()) return "Get";
  std::string text = util::ToLowerAscii(method);
  text[0] = util::ToUpperAscii(text[0]);
  return text;
}

std::optional<std::string> CheckRequest(const HttpRequest& request) {
  // An empty method passes, as it stands for GET; MethodForErrors reads it the same way.
  if (!request.method.empty() && !util::IsHttpToken(request.method)) {
    return "invalid method \"" + request.method + "\"";
  }
  for (const auto& [name, value] : request.headers) {
    if (!util::IsHttpToken(name)) return "invalid header field name \"" + name + "\"";
    // CR or LF would end the header line early, and NUL would cut it short wherever it is read as
    // a C string. The explicit length 3 keeps the NUL in the search set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid header field value for \"" + name + "\"";
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckScheme(const UrlParts& parts) {
  if (parts.scheme == "http" || parts.scheme == "https") return std::nullopt;
  return "unsupported protocol scheme \"" + parts.scheme + "\"";
}

std::string EscapeBlanks(std::string_view url) {
  std::string escaped;
  escaped.reserve(url.size());
  for (const char c : url) {
    if (c == ' ') {
      escaped += "%20";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Expects a lower-case host without brackets, as SplitUrl gives it.
bool IsLoopbackHost(std::string host) {
  // A final dot only marks a fully qualified name, so "localhost." must match like "localhost".
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // inet_aton also takes the short forms curl accepts, such as 127.1.
  in_addr v4{};
  // In host byte order the first octet is on top: 127.1 becomes 0x7F000001, and shifting by 24
  // leaves 127.
  if (inet_aton(host.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

ProxyChoice ChooseProxy(const UrlParts& parts, const EnvLookup& env) {
  ProxyChoice choice;
  // Loopback never goes through a proxy, whatever the environment says.
  if (IsLoopbackHost(parts.host)) return choice;
  choice.proxy = parts.scheme == "https" ? Env(env, "HTTPS_PROXY", "https_proxy")
                                         : Env(env, "HTTP_PROXY", "http_proxy");
  choice.no_proxy = Env(env, "NO_PROXY", "no_proxy");
  return choice;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool RedirectBecomesGet(long status, std::string_view method) {
  // Meant for a status that IsRedirect accepts, as the bare comparison would also hold for 200.
  return status <= 303 && method != "GET" && method != "HEAD";
}

bool SameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::vector<std::string> HeaderLines(const HttpRequest& request, bool to_original_origin,
                                     bool body_mode) {
  std::vector<std::string> lines;
  bool has_accept = false, has_expect = false, has_type = false;
  for (const auto& [name, value] : request.headers) {
    // curl frames the body itself; a length of the caller's could disagree.
    if (util::EqualFoldAscii(name, "Content-Length") ||
        util::EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    if (!to_original_origin && IsBoundToFirstHost(name)) continue;
    // Noted after the skips above, so that only headers which really go out hold back the removal
    // lines below.
    has_accept = has_accept || util::EqualFoldAscii(name, "Accept");
    has_expect = has_expect || util::EqualFoldAscii(name, "Expect");
    has_type = has_type || util::EqualFoldAscii(name, "Content-Type");
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) lines.push_back("Accept:");
  if (!has_expect) lines.push_back("Expect:");
  if (body_mode && !has_type) lines.push_back("Content-Type:");
  return lines;
}

}  // namespace net
