// Notification bodies as anyone on the LAN may POST them to a slot's
// /wakeup, and the /pending reply that hands them to the agent. The input
// is split at NUL bytes into bodies; the whole input is one more body.
#include <fcntl.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/wakeup_listener.h"
#include "agent/wakeup_log_writer.h"
#include "fuzz_check.h"
#include "json_numbers.h"
#include "util/json_compact.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace {

// Whether `text` holds a \u escape of a UTF-16 surrogate, which the strict
// parser below refuses when unpaired while JSON's grammar allows it.
bool HasSurrogateEscape(std::string_view text) {
  for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// CompactJson is checked against an independent parser: both must agree on
// what is JSON, and the compact form must mean the same.
void CheckCompact(std::string_view body) {
  // The other parser also takes a NUL for the end of the input.
  if (util::ReplaceInvalidUtf8(body) || HasSurrogateEscape(body) ||
      body.find('\0') != std::string_view::npos) {
    return;
  }
  const std::optional<std::string> compact = util::CompactJson(body);
  if (compact && fuzz::HasOutOfRangeNumber(*compact)) return;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(compact.has_value() == !parsed.is_discarded());
  if (compact) FUZZ_CHECK(nlohmann::json::parse(*compact, nullptr, false) == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int devnull = open("/dev/null", O_WRONLY);
  const std::string_view input = fuzz::Text(data, size);
  std::vector<std::string> bodies;
  for (std::string_view rest = input;;) {
    const size_t nul = rest.find('\0');
    bodies.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (bodies.size() > 1) bodies.emplace_back(input);

  static agent::WakeupLogWriter log(devnull, devnull);
  agent::WakeupListener listener("orvane-slot-1", {"dispatch"}, log);
  for (const std::string& body : bodies) {
    CheckCompact(body);
    FUZZ_CHECK(listener.HandleWakeup({.method = "POST", .path = "/wakeup", .body = body}).status ==
               200);
  }
  const net::ServerResponse reply =
      listener.HandlePending({.method = "GET", .path = "/pending", .from_loopback = true});
  FUZZ_CHECK(reply.status == 200);
  const std::string& text = reply.body;
  FUZZ_CHECK(text.ends_with("]\n"));
  // Valid JSON in valid UTF-8, one element per body in arrival order; a
  // body that is not JSON comes back as a string holding it.
  FUZZ_CHECK(!util::ReplaceInvalidUtf8(text));
  FUZZ_CHECK(util::CompactJson(text) == text.substr(0, text.size() - 1));
  if (fuzz::HasOutOfRangeNumber(text)) return 0;
  const util::Result<util::JsonDocument> document = util::JsonDocument::Parse(text);
  FUZZ_CHECK(document.ok());
  const util::JsonValue array = document.value().root();
  FUZZ_CHECK(array.kind() == util::JsonValue::Kind::kArray);
  FUZZ_CHECK(array.array_size() == bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (util::CompactJson(bodies[i]) || util::ReplaceInvalidUtf8(bodies[i])) continue;
    FUZZ_CHECK(array.element(i).kind() == util::JsonValue::Kind::kString);
    FUZZ_CHECK(array.element(i).string() == bodies[i]);
  }
  // What was taken is gone.
  FUZZ_CHECK(listener.HandlePending({.method = "GET", .from_loopback = true}).body == "[]\n");
  return 0;
}
