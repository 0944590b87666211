// Reading JSON text into records with the rules every reader in orvane
// shares: a member name matches a field exactly, else without regard to
// ASCII case; members the record lacks are ignored; null leaves a field as
// it was; a value of the wrong type (a string for a number, a fraction or an
// out-of-range number for an integer) fails the whole read.
//
// A record type T becomes readable by declaring, in its own namespace,
//
//   util::Error ReadJson(const util::JsonValue& json, T& record) {
//     return util::JsonObjectReader(json)
//         .Field("id", record.ID)
//         .Field("name", record.Name)
//         .Read();
//   }
//
// and is then read with DecodeJson(text, record), alone or inside vectors
// and other records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

// A position inside a parsed document, with the member names that lead to
// it for error messages. Cheap to copy; valid while its document lives.
class JsonValue {
 public:
  enum class Kind { kNull, kBool, kInteger, kNumber, kString, kArray, kObject };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors for the matching kind only.
  bool boolean() const;
  const std::string& string() const;
  // Stores the number if it is written as an integer and fits int64.
  bool ToInt64(int64_t* out) const;
  // Any number as the nearest double (-0 keeps its sign); infinite when it
  // lies beyond the double range.
  double number() const;
  std::size_t array_size() const;
  JsonValue element(std::size_t index) const;
  std::size_t member_count() const;
  // The index-th member in document order.
  std::string_view member_name(std::size_t index) const;
  JsonValue member(std::size_t index) const;

  // The error for a value that does not fit a field of `type_name`:
  // "json: cannot unmarshal string into field head.ref of type int64".
  Error TypeError(std::string_view type_name) const;

 private:
  friend class JsonDocument;
  JsonValue(const void* node, const JsonValue* parent, std::string_view name)
      : node_(node), parent_(parent), name_(name) {}

  std::string FieldPath() const;

  const void* node_;
  const JsonValue* parent_;  // the enclosing object's value, for the path
  std::string_view name_;    // the member name under the parent, if any
};

// How deep text from outside may nest when it is read into a tree.
inline constexpr std::size_t kMaxJsonDepth = 512;

// One parsed JSON text.
class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;

  // Parses `text`, which must hold exactly one JSON value (white space
  // around it allowed). Bytes that are not UTF-8, and \u escapes of UTF-16
  // surrogates that are not half of a pair, read as U+FFFD. Errors read "unexpected end of JSON input" or
  // "invalid character 'x' looking for beginning of value". Arrays and
  // objects nested deeper than `max_depth` are refused before parsing
  // ("JSON nested deeper than 512 levels"): each level costs a node, and a
  // body of nothing but `[` would build a tree many times its own size.
  static Result<JsonDocument> Parse(std::string_view text,
                                    std::size_t max_depth = kMaxJsonDepth);

  JsonValue root() const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

Error ReadJson(const JsonValue& json, std::string& out);
Error ReadJson(const JsonValue& json, int64_t& out);
Error ReadJson(const JsonValue& json, bool& out);

struct Timestamp;
// An RFC 3339 time string.
Error ReadJson(const JsonValue& json, Timestamp& out);

// A JSON object read as a table keyed by member name; a later member of the
// same name wins.
template <typename T>
Error ReadJson(const JsonValue& json, std::map<std::string, T>& out) {
  if (json.is_null()) return Error();
  if (json.kind() != JsonValue::Kind::kObject) return json.TypeError("object");
  std::map<std::string, T> table;
  for (std::size_t i = 0; i < json.member_count(); ++i) {
    T value{};
    if (Error failed = ReadJson(json.member(i), value)) return failed;
    table[std::string(json.member_name(i))] = std::move(value);
  }
  out = std::move(table);
  return Error();
}

// A JSON array replaces the vector's content, element by element.
template <typename T>
Error ReadJson(const JsonValue& json, std::vector<T>& out) {
  if (json.is_null()) return Error();
  if (json.kind() != JsonValue::Kind::kArray) return json.TypeError("array");
  std::vector<T> elements(json.array_size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (Error failed = ReadJson(json.element(i), elements[i])) return failed;
  }
  out = std::move(elements);
  return Error();
}

// Reads one JSON object into the fields named with Field(). Fields must
// outlive the reader; Read() does the work.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const JsonValue& json) : json_(json) {}

  template <typename T>
  JsonObjectReader& Field(std::string_view name, T& target) {
    fields_.push_back({name, &target, &ReadInto<T>});
    return *this;
  }

  // Walks the object's members in document order, each into the field it
  // names, so a later member for the same field wins. Null leaves every
  // field as it was; a value that is not an object is a type error.
  Error Read() const;

 private:
  struct Slot {
    std::string_view name;
    void* target;
    Error (*read)(const JsonValue&, void*);
  };

  template <typename T>
  static Error ReadInto(const JsonValue& json, void* target) {
    return ReadJson(json, *static_cast<T*>(target));
  }

  JsonValue json_;
  std::vector<Slot> fields_;
};

// Parses `text` as one JSON value and reads it into `out`. On failure `out`
// may be partly filled and should not be used.
template <typename T>
Error DecodeJson(std::string_view text, T& out) {
  Result<JsonDocument> document = JsonDocument::Parse(text);
  if (!document.ok()) return document.error();
  return ReadJson(document.value().root(), out);
}

// The first JSON value of `text`, found by scanning only as far as its end,
// for callers that read a stream's first value and leave the rest unread.
// Whatever follows it is not looked at; text without a complete first value
// is returned whole, so that parsing it reports the fault.
std::string_view FirstJsonValue(std::string_view text);

// Reads the first JSON value of `text` into `out`; see FirstJsonValue.
template <typename T>
Error DecodeFirstJson(std::string_view text, T& out) {
  return DecodeJson(FirstJsonValue(text), out);
}

}  // namespace util
