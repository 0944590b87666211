// Outside text on its way into request paths and log lines: ValidRepoName,
// PathSegmentEscape, EscapeControls(InMessage), FormatLogLine and
// CapQuotedBody.
#include <string>
#include <vector>

#include "forgejo/repo_name.h"
#include "forgejo/url.h"
#include "net/url.h"
#include "fuzz_check.h"
#include "util/control_escape.h"
#include "util/logger.h"
#include "util/utf8.h"

namespace {

bool PlainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The repository rule written out a second way, by counting.
bool ReferenceRepoName(std::string_view text) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '/') {
      parts.emplace_back();
    } else if (PlainByte(c)) {
      parts.back() += c;
    } else {
      return false;
    }
  }
  if (parts.size() != 2) return false;
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

int Hex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const bool valid = forgejo::ValidRepoName(text);
  FUZZ_CHECK(valid == ReferenceRepoName(text));
  FUZZ_CHECK(valid == !forgejo::CheckRepoName(text));
  if (valid) {
    // A valid name adds exactly two segments to a request path.
    const std::string url = "https://h/api/v1/repos/" + std::string(text) + "/issues/1/comments";
    FUZZ_CHECK(net::ParseUrl(url).ok());
  }

  // One path segment: unreserved bytes and %XX only, never "." or "..",
  // and it decodes to the input.
  const std::string segment = forgejo::PathSegmentEscape(text);
  FUZZ_CHECK(segment != "." && segment != "..");
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%') {
      FUZZ_CHECK(i + 2 < segment.size());
      decoded += static_cast<char>(Hex(segment[i + 1]) * 16 + Hex(segment[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(PlainByte(segment[i]));
      decoded += segment[i];
    }
  }
  FUZZ_CHECK(decoded == text);

  // Escaped text is valid UTF-8 without C0, DEL or C1 characters, and text
  // that needed nothing comes back unchanged.
  const std::string escaped = util::EscapeControls(text);
  FUZZ_CHECK(!util::ReplaceInvalidUtf8(escaped).has_value());
  bool clean = !util::ReplaceInvalidUtf8(text).has_value();
  for (size_t pos = 0; pos < escaped.size();) {
    FUZZ_CHECK(!IsControlByte(static_cast<unsigned char>(escaped[pos])));
    const util::DecodedRune d = util::DecodeRune(escaped, pos);
    FUZZ_CHECK(!(d.rune >= 0x80 && d.rune <= 0x9f));
    pos += d.size;
  }
  for (size_t pos = 0; pos < text.size() && clean;) {
    const util::DecodedRune d = util::DecodeRune(text, pos);
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f)) clean = false;
    pos += d.size;
  }
  FUZZ_CHECK(clean == (escaped == text));

  // A message keeps the line feeds that end it and nothing else raw; a log
  // line is one line, followed only by such closing line feeds.
  const std::string message = util::EscapeControlsInMessage(text);
  const size_t body_end = text.find_last_not_of('\n') + 1;
  FUZZ_CHECK(message == util::EscapeControls(text.substr(0, body_end)) +
                            std::string(text.size() - body_end, '\n'));
  const std::string line = util::FormatLogLine(0, text);
  const size_t first_feed = line.find('\n');
  FUZZ_CHECK(first_feed != std::string::npos);
  FUZZ_CHECK(line.find_first_not_of('\n', first_feed) == std::string::npos);

  const std::string capped = util::CapQuotedBody(text);
  if (text.size() <= util::kMaxQuotedBody) {
    FUZZ_CHECK(capped == text);
  } else {
    const std::string note = " \u2026 (" + std::to_string(text.size()) + " bytes in all)";
    FUZZ_CHECK(capped.ends_with(note));
    const std::string_view kept = std::string_view(capped).substr(0, capped.size() - note.size());
    FUZZ_CHECK(kept.size() <= util::kMaxQuotedBody && kept.size() + 4 > util::kMaxQuotedBody);
    FUZZ_CHECK(text.starts_with(kept));
  }
  return 0;
}
