#include "agent/notification_kind.h"

#include "util/ascii.h"

namespace agent {
namespace {

constexpr std::size_t kOther = kNotificationKinds - 1;
constexpr std::size_t kEnd = std::string_view::npos;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  return at;
}

// Just past the string whose opening quote is at `at`; kEnd when it does not
// end. `escaped` is set when it holds an escape.
std::size_t StringEnd(std::string_view text, std::size_t at, bool& escaped) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      escaped = true;
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return kEnd;
}

// Just past the value that starts at `at`; kEnd when it does not end.
std::size_t ValueEnd(std::string_view text, std::size_t at) {
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      bool escaped = false;
      at = StringEnd(text, at, escaped);
      if (at == kEnd || depth == 0) return at;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return at;  // a scalar ended by its object's close
      if (--depth == 0) return at + 1;
    } else if (depth == 0 && (c == ',' || IsJsonSpace(c))) {
      return at;
    }
    ++at;
  }
  return depth == 0 ? at : kEnd;
}

std::size_t KindOf(std::string_view event) {
  for (std::size_t i = 0; i < kOther; ++i) {
    if (event == kNotificationEvents[i]) return i;
  }
  return kOther;
}

}  // namespace

std::size_t NotificationKind(std::string_view body) {
  std::size_t at = SkipSpace(body, 0);
  if (at == body.size() || body[at] != '{') return kOther;
  at = SkipSpace(body, at + 1);
  while (at < body.size() && body[at] == '"') {
    bool key_escaped = false;
    const std::size_t key_end = StringEnd(body, at, key_escaped);
    if (key_end == kEnd) return kOther;
    const std::string_view key = body.substr(at + 1, key_end - at - 2);
    at = SkipSpace(body, key_end);
    if (at == body.size() || body[at] != ':') return kOther;
    at = SkipSpace(body, at + 1);
    const bool event = !key_escaped && util::EqualFoldAscii(key, "event");
    if (event && at < body.size() && body[at] == '"') {
      bool escaped = false;
      const std::size_t end = StringEnd(body, at, escaped);
      // No known name needs an escape.
      if (end == kEnd || escaped) return kOther;
      return KindOf(body.substr(at + 1, end - at - 2));
    }
    const std::size_t end = ValueEnd(body, at);
    // As the event filter reads it: null names no event, another value
    // makes the body name none.
    if (event && body.substr(at, end == kEnd ? 0 : end - at) != "null") return kOther;
    if (end == kEnd) return kOther;
    at = SkipSpace(body, end);
    if (at == body.size() || body[at] != ',') return kOther;
    at = SkipSpace(body, at + 1);
  }
  return kOther;
}

}  // namespace agent
