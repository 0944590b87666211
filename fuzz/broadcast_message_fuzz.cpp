// The body of an operator's POST /broadcast, re-encoded for every slot, and
// the number formatting it uses.
#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatcher/broadcast_message.h"
#include "fuzz_check.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  const util::Result<std::string> message = dispatcher::broadcastMessage(body);
  if (message.ok()) {
    const std::string& text = message.value();
    // Strict JSON (no repair of bad UTF-8 or lone surrogates), an object
    // with an "event", and already in the canonical form.
    FUZZ_CHECK(!util::ReplaceInvalidUtf8(text));
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(parsed.is_object() && parsed.contains("event"));
    const util::Result<std::string> again = dispatcher::broadcastMessage(text);
    FUZZ_CHECK(again.ok() && again.value() == text);
  }

  // Any eight bytes as a double: the shortest form reads back exactly.
  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof value);
    if (std::isfinite(value)) {
      const std::string number = dispatcher::formatJsonNumber(value);
      FUZZ_CHECK(std::strtod(number.c_str(), nullptr) == value);
      FUZZ_CHECK(std::signbit(std::strtod(number.c_str(), nullptr)) == std::signbit(value));
      FUZZ_CHECK(nlohmann::json::accept(number));
    }
  }
  return 0;
}
