/*
 * Turns a posted JSON object into canonical text. broadcastMessage parses the body and insists on
 * an object at the root, then EncodeObject and Encode call each other down the tree, and finite
 * numbers go through formatJsonNumber. Nested values are appended to a string the caller owns, and
 * the first error travels straight back up. Text half written by then is dropped, because
 * broadcastMessage returns either the error or the finished string.
 */
#include "dispatcher/broadcast_message.h"

#include <charconv>
#include <cmath>
#include <map>

#include "util/json_read.h"
#include "util/json_writer.h"

namespace dispatcher {
namespace {

// `depth` is the level of `value` itself, with the root object at 1.
util::Error Encode(const util::JsonValue& value, int depth, std::string& out);

// An object's members sorted by key byte for byte, the last of duplicates
// winning, with `extra` added when its key is not there.
util::Error EncodeObject(const util::JsonValue& object, int depth, std::string& out,
                         std::pair<std::string_view, std::string_view> extra = {}) {
  std::map<std::string_view, std::size_t> members;
  // Indexing before encoding means that an overwritten duplicate is never encoded: for
  // {"a":1,"a":2} only index 1 is kept, so just the 2 is written.
  for (std::size_t i = 0; i < object.member_count(); ++i) members[object.member_name(i)] = i;
  std::map<std::string_view, std::string> encoded;
  for (const auto& [name, index] : members) {
    std::string text;
    // Each member goes into a text of its own, so a failure here leaves `out` as this call found
    // it.
    if (util::Error failed = Encode(object.member(index), depth + 1, text)) return failed;
    encoded.emplace(name, std::move(text));
  }
  // A member already present stays whatever its value, even null. Nested objects come here with
  // the default, empty key, so only the root can gain a member.
  if (!extra.first.empty() && !encoded.contains(extra.first)) {
    std::string text;
    util::AppendJsonString(text, extra.second);
    encoded.emplace(extra.first, std::move(text));
  }
  out += '{';
  bool first = true;
  // The map is walked in key order, which puts an added member at its sorted place and not at the
  // end.
  for (const auto& [name, text] : encoded) {
    if (!first) out += ',';
    first = false;
    util::AppendJsonString(out, name);
    out += ':';
    out += text;
  }
  out += '}';
  return util::Error();
}

util::Error Encode(const util::JsonValue& value, int depth, std::string& out) {
  // Scalars count as a level too: an array at depth 10000 may be empty, but an element in it would
  // be at 10001 and fails.
  if (depth > kMaxBroadcastDepth) return util::Error("exceeded max depth");
  switch (value.kind()) {
    case util::JsonValue::Kind::kNull:
      out += "null";
      return util::Error();
    case util::JsonValue::Kind::kBool:
      out += value.boolean() ? "true" : "false";
      return util::Error();
    // Integers take the same path through double, so 9007199254740993 is written as
    // 9007199254740992.
    case util::JsonValue::Kind::kInteger:
    case util::JsonValue::Kind::kNumber: {
      const double number = value.number();
      // JSON has no spelling for infinity or NaN, and formatJsonNumber needs digits and an
      // exponent to work on.
      if (!std::isfinite(number)) return util::Error("number out of range");
      out += formatJsonNumber(number);
      return util::Error();
    }
    case util::JsonValue::Kind::kString:
      util::AppendJsonString(out, value.string());
      return util::Error();
    case util::JsonValue::Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < value.array_size(); ++i) {
        if (i > 0) out += ',';
        if (util::Error failed = Encode(value.element(i), depth + 1, out)) return failed;
      }
      out += ']';
      return util::Error();
    case util::JsonValue::Kind::kObject:
      return EncodeObject(value, depth, out);
  }
  return util::Error("unsupported JSON value");
}

}  // namespace

// Takes the digits and exponent from the scientific form and lays them out again. `value` must be
// finite, since the text of an infinity has no exponent to split off.
std::string formatJsonNumber(double value) {
  // The shortest digits that read back as `value`, as d.ddde±x.
  char buffer[64];
  // The longest such text, like -1.7976931348623157e+308, has 24 characters, so the buffer cannot
  // run out. No terminator is written; the length comes from `result.ptr`.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
  const double magnitude = std::fabs(value);
  // Zero is below 1e-6 as well, but belongs in plain notation.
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
  // The exponent tells where the point falls among the digits. 1500 is 1.5e+03: digits 15,
  // exponent 3, so two zeros follow. 12.5 has digits 125 and exponent 1, so the point goes after
  // two digits. 0.0015 has exponent -3 and gets two zeros after "0.".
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
  // An operator's message may nest as deep as it is walked below; its size
  // is bounded by the endpoint.
  const util::Result<util::JsonDocument> document =
      util::JsonDocument::Parse(body, kMaxBroadcastDepth + 1);
  if (!document.ok()) return document.error();
  const util::JsonValue root = document.value().root();
  if (root.kind() != util::JsonValue::Kind::kObject) return util::Error("not a JSON object");
  std::string out;
  // The spare bytes cover the added member, which takes 20 with its comma.
  out.reserve(body.size() + 32);
  if (util::Error failed = EncodeObject(root, 1, out, {"event", "broadcast"})) return failed;
  return out;
}

}  // namespace dispatcher
