// Writing JSON the way every peer of orvane expects it: compact, members in
// the order they are written, and strings escaped so that the text is safe
// to embed in HTML ("<", ">", "&" as \u003c, \u003e, \u0026).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Appends `text` as a quoted JSON string. Control characters, quotes,
// backslashes, "<", ">", "&", U+2028 and U+2029 are escaped; bytes that are
// not valid UTF-8 become \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// Builds one compact JSON object, member by member, in call order.
class JsonObjectWriter {
 public:
  JsonObjectWriter& String(std::string_view key, std::string_view value);
  JsonObjectWriter& Int(std::string_view key, int64_t value);
  JsonObjectWriter& Bool(std::string_view key, bool value);
  // A member whose value is already JSON text.
  JsonObjectWriter& Raw(std::string_view key, std::string_view json);

  // The finished object, "{}" when no member was written; call once.
  std::string Finish();

 private:
  void Key(std::string_view key);

  std::string out_ = "{";
};

// Returns compact JSON text spread over lines: one member or element per
// line, each nesting level indented by `indent`, ": " after a key. Empty
// objects and arrays stay "{}" and "[]"; nothing follows the last brace.
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace util
