/*
 * Reads JSON objects into C++ variables by a list of fields. Each field maker pairs a member name
 * with a function that checks the value's type and stores it; ReadJsonObject finds the field for
 * each member and runs that function. The fields hold references to their targets and views of
 * their names, so both must outlive them.
 */
#include "dispatcher/json_fields.h"

#include <limits>

#include "util/ascii.h"
#include "util/go_quote.h"

namespace dispatcher {

util::Result<nlohmann::json> ParseJson(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return util::Error("unexpected end of JSON input");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return util::Error("invalid JSON at byte " + std::to_string(e.byte));
  }
}

util::Error WrongTypeError(std::string_view name, std::string_view want, const nlohmann::json& got) {
  std::string kind = got.type_name();
  // type_name() says just "number" for every numeric kind, which would not explain why an integer
  // member refused it.
  if (got.is_number_float()) kind = "number with a fraction";
  return util::Error("json: member " + util::Quote(name) + " wants " + std::string(want) +
                     ", got " + kind);
}

util::Error ReadJsonObject(const nlohmann::json& object, std::initializer_list<JsonField> fields) {
  // null stands for "nothing here", at the top as inside.
  if (object.is_null()) return util::Error();
  if (!object.is_object()) {
    return util::Error(std::string("json: want an object, got ") + object.type_name());
  }
  for (const auto& [key, value] : object.items()) {
    const JsonField* match = nullptr;
    for (const JsonField& field : fields) {
      if (field.name == key) {
        match = &field;
        break;
      }
    }
    // Letter case is ignored only after no field matched exactly, so with fields "Name" and "name"
    // the key "name" reaches the second.
    if (match == nullptr) {
      for (const JsonField& field : fields) {
        if (util::EqualFoldAscii(field.name, key)) {
          match = &field;
          break;
        }
      }
    }
    // Unknown members are skipped, and a null leaves its target as it was.
    if (match == nullptr || value.is_null()) continue;
    // Targets filled before a failure keep their new values. Members come in key order, not text
    // order: if "Name" and "name" both match one field, "name" is read later and wins.
    if (util::Error failed = match->read(value)) return failed;
  }
  return util::Error();
}

JsonField StringField(std::string_view name, std::string& target) {
  return {name, [name, &target](const nlohmann::json& value) {
            if (!value.is_string()) return WrongTypeError(name, "a string", value);
            target = value.get<std::string>();
            return util::Error();
          }};
}

JsonField Int64Field(std::string_view name, int64_t& target) {
  return {name, [name, &target](const nlohmann::json& value) {
            // The parser stores non-negative integers as unsigned, so this branch takes the
            // negative ones. The next accepts up to 9223372036854775807; one more is refused
            // rather than wrapped to a negative.
            if (value.is_number_integer() && !value.is_number_unsigned()) {
              target = value.get<int64_t>();
            } else if (value.is_number_unsigned() &&
                       value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              target = static_cast<int64_t>(value.get<uint64_t>());
            } else {
              return WrongTypeError(name, "a 64-bit integer", value);
            }
            return util::Error();
          }};
}

JsonField TimeField(std::string_view name, util::Timestamp& target) {
  return {name, [name, &target](const nlohmann::json& value) {
            if (!value.is_string()) return WrongTypeError(name, "a time string", value);
            const std::string text = value.get<std::string>();
            const auto time = util::ParseRFC3339(text);
            if (!time) {
              return util::Error("json: member " + util::Quote(name) + ": " + util::Quote(text) +
                                 " is not an RFC 3339 time");
            }
            // Written only once the text has parsed, so a bad time leaves the target alone.
            target = *time;
            return util::Error();
          }};
}

}  // namespace dispatcher
