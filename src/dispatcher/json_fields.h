// Reading JSON objects into records with the rules every peer relies on: a
// member name matches a field exactly or else without regard to case,
// unknown members are ignored, null leaves a field as it is, and a member of
// the wrong type fails the whole read.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/timestamp.h"

namespace dispatcher {

// Parses `text` as one JSON value; the error describes where it went wrong.
util::Result<nlohmann::json> ParseJson(std::string_view text);

// One field of a record: its member name and how to read a non-null value.
struct JsonField {
  std::string_view name;
  std::function<util::Error(const nlohmann::json&)> read;
};

// Reads the members of `object` into `fields`; fails when `object` is not
// an object or a member has the wrong type.
util::Error ReadJsonObject(const nlohmann::json& object, std::initializer_list<JsonField> fields);

// Field readers for the common types.
JsonField StringField(std::string_view name, std::string& target);
JsonField Int64Field(std::string_view name, int64_t& target);
JsonField TimeField(std::string_view name, util::Timestamp& target);

// The error for a member of the wrong type: `want` names the expected kind.
util::Error WrongTypeError(std::string_view name, std::string_view want, const nlohmann::json& got);

}  // namespace dispatcher
