// URLs from tea's configuration and from flags: ParseUrl and Hostname, and
// QueryEscape of branch names and other values put into queries.
#include <string>

#include "forgejo/url.h"
#include "net/url.h"
#include "fuzz_check.h"

namespace {

int Hex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Undoes QueryEscape, which writes upper-case hex only.
std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      FUZZ_CHECK(i + 2 < text.size());
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const util::Result<net::ParsedUrl> url = net::ParseUrl(text);
  if (url.ok()) {
    for (const char c : url.value().scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    const std::string host = net::Hostname(url.value().host);
    FUZZ_CHECK(url.value().host.find(host) != std::string::npos);
  } else {
    FUZZ_CHECK(url.error().message().starts_with("parse \""));
  }

  const std::string escaped = forgejo::QueryEscape(text);
  for (const char c : escaped) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.~+%").find(c) != std::string_view::npos);
  }
  FUZZ_CHECK(QueryUnescape(escaped) == text);
  return 0;
}
