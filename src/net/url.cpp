/*
 * Two separate readings of a URL. ParseUrl cuts off the fragment and hands the rest to
 * ParseReference, which takes away scheme, query and authority in that order and checks the path
 * last; each cut must come before the next search, or a delimiter in a later part would be taken
 * for an earlier one. SplitUrl only looks for "://" and leaves host and port to SplitHostPort.
 * Both readings judge a port by ValidOptionalPort.
 */
#include "net/url.h"

#include <optional>

#include "util/ascii.h"
#include "util/go_quote.h"
#include "util/hex.h"

namespace net {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasControlByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte would be negative and pass for a control byte without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// ":" followed by digits only, or nothing at all.
bool ValidOptionalPort(std::string_view port) {
  // A lone ":" passes too, so "host:" is accepted, while ":80a" is not.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as they are; everything else in ASCII must be
// refused, since it would change how the URL is split.
bool AllowedInHost(char c) {
  // Brackets and colons are allowed because the host arrives here with its port and IPv6 brackets.
  // "%" is missing from the set because Unescape handles it earlier.
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

enum class Part { kHost, kOther };

// Decodes %XX escapes; a broken escape fails. In a host, an escape may only
// stand for a non-ASCII byte (or "%25"), and reserved characters may not
// appear at all.
util::Result<std::string> Unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the "%": for "%4" at the start, 0 + 2 reaches the size of 2 and
      // fails. The substr in the message stops at the end of the text by itself.
      if (i + 2 >= text.size() || !util::IsHexDigit(text[i + 1]) ||
          !util::IsHexDigit(text[i + 2])) {
        return util::Error("invalid URL escape " + util::Quote(text.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte: in a host "%41" is refused and "%C3" is
      // decoded.
      if (part == Part::kHost && util::HexDigitValue(text[i + 1]) < 8 &&
          text.substr(i, 3) != "%25") {
        return util::Error("invalid URL escape " + util::Quote(text.substr(i, 3)));
      }
      out += static_cast<char>(util::HexDigitValue(text[i + 1]) * 16 +
                              util::HexDigitValue(text[i + 2]));
      // The loop's own ++i steps over the last of the three characters.
      i += 2;
      continue;
    }
    if (part == Part::kHost && static_cast<unsigned char>(c) < 0x80 && !AllowedInHost(c)) {
      return util::Error("invalid character " + util::Quote(text.substr(i, 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

bool ValidUserinfo(std::string_view text) {
  for (const char c : text) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Checks the port but leaves it, and any brackets, in the result. With brackets the port is looked
// for only after the last "]", so the colons inside "[::1]:80" are not mistaken for its start.
util::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return util::Error("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return util::Error("invalid port " + util::Quote(port) + " after host");
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return util::Error("invalid port " + util::Quote(port) + " after host");
    }
  }
  return Unescape(host, Part::kHost);
}

// Splits off the scheme: letters first, then letters, digits, "+-.", up to
// the first ":". Anything else means the text has no scheme.
util::Result<std::optional<std::string_view>> SchemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // "1a:b" therefore has no scheme, and ParseReference then refuses it for the colon in its
      // first segment.
      if (i == 0) return std::optional<std::string_view>();
      continue;
    }
    if (c == ':') {
      if (i == 0) return util::Error("missing protocol scheme");
      return std::optional<std::string_view>(url.substr(0, i));
    }
    return std::optional<std::string_view>();
  }
  return std::optional<std::string_view>();
}

util::Result<ParsedUrl> ParseReference(std::string_view url) {
  if (HasControlByte(url)) return util::Error("invalid control character in URL");
  ParsedUrl parsed;
  util::Result<std::optional<std::string_view>> scheme = SchemeOf(url);
  if (!scheme.ok()) return scheme.error();
  std::string_view rest = url;
  if (scheme.value()) {
    for (const char c : *scheme.value()) {
      parsed.scheme += util::ToLowerAscii(c);
    }
    rest.remove_prefix(scheme.value()->size() + 1);
  }
  // The query goes before the authority is split, so a "/" or "@" inside it cannot move the host.
  // Its escapes are not checked.
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    // "mailto:x" style: an opaque rest, no host.
    if (!parsed.scheme.empty()) return parsed;
    // Only the first segment counts: "./a:b" is accepted, as its colon comes after a slash.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return util::Error("first path segment in URL cannot contain colon");
    }
  }
  // "//host/x" names a host even without a scheme; "///x" is a path.
  if (rest.starts_with("//") && (!parsed.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    // The path must be taken before the next line cuts the authority at the same slash.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the userinfo, so "a@b@h" names host "h"; ValidUserinfo lets the earlier
    // "@" through.
    const std::size_t at = authority.rfind('@');
    util::Result<std::string> host =
        ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.error();
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return util::Error("invalid userinfo");
      // Decoded only to find broken escapes, since ValidUserinfo accepts any "%"; the text itself
      // is dropped. The path below is treated the same way.
      if (util::Result<std::string> user = Unescape(userinfo, Part::kOther); !user.ok()) {
        return user.error();
      }
    }
    parsed.host = std::move(host).value();
  }
  if (util::Result<std::string> path = Unescape(rest, Part::kOther); !path.ok()) {
    return path.error();
  }
  return parsed;
}

}  // namespace

util::Result<ParsedUrl> ParseUrl(std::string_view url) {
  const std::size_t hash = url.find('#');
  // Errors found in this part quote the URL without its fragment; an error in the fragment quotes
  // it whole.
  const std::string_view reference = url.substr(0, hash);
  util::Result<ParsedUrl> parsed = ParseReference(reference);
  if (!parsed.ok()) {
    return util::Error("parse " + util::Quote(reference) + ": " + parsed.error().message());
  }
  if (hash != std::string_view::npos) {
    if (util::Result<std::string> fragment = Unescape(url.substr(hash + 1), Part::kOther);
        !fragment.ok()) {
      return util::Error("parse " + util::Quote(url) + ": " + fragment.error().message());
    }
  }
  return parsed;
}

// Both results are views into `host_port`, which must outlive them. "[::1]:80" splits into "[::1]"
// and "80", then loses its brackets; in "[::1]" the last colon is followed by "1]", which is not
// all digits, so no port is taken.
HostPort SplitHostPort(std::string_view host_port) {
  HostPort split{host_port, {}};
  const std::size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    split.host = host_port.substr(0, colon);
    split.port = host_port.substr(colon + 1);
  }
  if (split.host.size() >= 2 && split.host.starts_with('[') && split.host.ends_with(']')) {
    split.host = split.host.substr(1, split.host.size() - 2);
  }
  return split;
}

std::string Hostname(std::string_view host) { return std::string(SplitHostPort(host).host); }

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return parts;
  parts.scheme = util::ToLowerAscii(url.substr(0, scheme_end));
  // Set first, so it stays in place when the URL names no port or one that is not used below.
  parts.port = parts.scheme == "https" ? 443 : 80;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const HostPort split = SplitHostPort(authority);
  parts.host = util::ToLowerAscii(split.host);
  // SplitHostPort lets only digits through, and five of them fit a long, so stol cannot throw. A
  // longer port keeps the default.
  if (!split.port.empty() && split.port.size() <= 5) {
    parts.port = std::stol(std::string(split.port));
  }
  return parts;
}

}  // namespace net
