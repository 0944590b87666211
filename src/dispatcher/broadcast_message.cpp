#include "dispatcher/broadcast_message.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "util/json_writer.h"
#include "util/utf8.h"

namespace dispatcher {
namespace {

// Objects are std::maps: sorted by key byte for byte, later duplicates win.
using Json = nlohmann::json;

util::Error Encode(const Json& value, int depth, std::string& out) {
  if (depth > kMaxBroadcastDepth) return util::Error("exceeded max depth");
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return util::Error();
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return util::Error();
    case Json::value_t::number_unsigned:
      out += formatJsonNumber(static_cast<double>(value.get<uint64_t>()));
      return util::Error();
    case Json::value_t::number_integer: {
      // Only integers written with a minus sign are stored signed, so a
      // signed zero was written "-0".
      const int64_t integer = value.get<int64_t>();
      out += formatJsonNumber(integer == 0 ? -0.0 : static_cast<double>(integer));
      return util::Error();
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return util::Error("number out of range");
      out += formatJsonNumber(number);
      return util::Error();
    }
    case Json::value_t::string:
      util::AppendJsonString(out, value.get_ref<const std::string&>());
      return util::Error();
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        if (util::Error failed = Encode(element, depth + 1, out)) return failed;
      }
      out += ']';
      return util::Error();
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        util::AppendJsonString(out, key);
        out += ':';
        if (util::Error failed = Encode(member, depth + 1, out)) return failed;
      }
      out += '}';
      return util::Error();
    }
    default:
      return util::Error("unsupported JSON value");
  }
}

}  // namespace

std::string formatJsonNumber(double value) {
  // The shortest digits that read back as `value`, as d.ddde±x.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string text(scientific);
    // A one-digit exponent is written without a leading zero: 1e-7.
    if (exponent > -10 && exponent < 0) text.erase(e + 2, 1);
    return text;
  }
  // Plain notation from the same digits, padded with zeros as needed.
  std::string_view mantissa = scientific.substr(0, e);
  std::string text;
  if (mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {
    text += digits;
    text.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    text += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    text += '.';
    text += digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  }
  return text;
}

util::Result<std::string> broadcastMessage(std::string_view body) {
  const std::optional<std::string> repaired = util::ReplaceInvalidUtf8(body);
  if (repaired) body = *repaired;
  Json object = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return util::Error("not a JSON object");
  if (!object.contains("event")) object["event"] = "broadcast";
  std::string out;
  out.reserve(body.size() + 32);
  if (util::Error failed = Encode(object, 1, out)) return failed;
  return out;
}

}  // namespace dispatcher
