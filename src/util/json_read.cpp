/*
 * Parses JSON text into a tree and reads typed values out of it. JsonDocument::Parse repairs the
 * text, checks its nesting, runs nlohmann's parser and rewrites its errors; the document then owns
 * the tree. JsonValue is a light view of one node with a pointer to its parent view, from which
 * TypeError builds the field path. The ReadJson overloads fill plain variables, and
 * JsonObjectReader dispatches members to such readers by name. FirstJsonValue works on raw text
 * alone, without a tree.
 */
#include "util/json_read.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/go_quote.h"
#include "util/hex.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace util {
namespace {

// Keeps members in document order, so that the last of two members that
// name the same field wins, as readers of streamed JSON expect.
using Json = nlohmann::ordered_json;

// Views carry their node as an untyped pointer, so it must point to a Json inside a tree that is
// still alive; nothing here can check that.
const Json& Node(const void* node) { return *static_cast<const Json*>(node); }

std::string_view KindName(const Json& node) {
  switch (node.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// An ordered object is a vector of members, so the index-th is found at once.
const std::pair<const std::string, Json>& Member(const void* node, std::size_t index) {
  const Json::object_t& members = Node(node).get_ref<const Json::object_t&>();
  return *(members.begin() + static_cast<std::ptrdiff_t>(index));
}

// The code unit of a "\uXXXX" escape at `text[pos]`, or -1.
int EscapedUnit(std::string_view text, std::size_t pos) {
  // The length test comes first, so a position at or past the end is harmless and simply yields
  // -1.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Returns `text` with every escaped surrogate that is not half of a pair
// written as \ufffd, or std::nullopt when there is none. The replacement
// has the escape's length, so error offsets stay true.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t pos = text.find('\\'); pos != std::string_view::npos;
       pos = text.find('\\', pos)) {
    const int unit = EscapedUnit(text, pos);
    if (unit < 0xD800 || unit > 0xDFFF) {
      pos += 2;  // any other escape, "\\" included, is skipped whole
      continue;
    }
    if (unit < 0xDC00) {
      const int low = EscapedUnit(text, pos + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos += 12;
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, pos - copied)).append("\\ufffd");
    // Moves past this escape only. After a high surrogate followed by another high one, the second
    // is examined afresh and may still open a pair.
    pos += 6;
    copied = pos;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

std::size_t FirstNonSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text of white space only gives its size, not npos, so callers can compare the result with
  // offsets directly.
  return first == std::string_view::npos ? text.size() : first;
}

// Counts brackets outside strings without checking that they match, which is left to the parser.
// With max_depth 2, "[[1]]" passes and "[[[1]]]" does not.
bool NestedTooDeep(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Lives on the heap behind tree_, so a move of the document does not move the nodes and views into
// them stay usable.
struct JsonDocument::Tree {
  Json root;
};

JsonDocument::JsonDocument() : tree_(std::make_unique<Tree>()) {}
// Defaulted here, where Tree is complete, because deleting it through a unique_ptr needs the full
// type. A moved-from document has no tree, so root() must not be called on it.
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

Result<JsonDocument> JsonDocument::Parse(std::string_view text, std::size_t max_depth) {
  // A server's stray Latin-1 byte in some title must not make the whole
  // answer unreadable: invalid UTF-8 reads as U+FFFD.
  const std::optional<std::string> repaired = ReplaceInvalidUtf8(text);
  // From here on text may point into repaired or, below, into paired, so both must live until the
  // last use of text. The parsed tree holds its own copies.
  if (repaired) text = *repaired;
  // The same for surrogates that other writers let through escaped.
  const std::optional<std::string> paired = ReplaceLoneSurrogates(text);
  if (paired) text = *paired;
  // Runs before the parser so that input nested too deep is refused before any tree is built.
  if (NestedTooDeep(text, max_depth)) {
    return Error("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  JsonDocument document;
  try {
    document.tree_->root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser counts the bytes it read, the offending one included.
    const std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
    // Has to precede the read of text[offset]. Empty or blank input ends up here as well.
    if (offset >= text.size()) return Error("unexpected end of JSON input");
    const std::string character = QuoteChar(text[offset]);
    // For "  x" the offending byte is also the first one that is not white space, so no value has
    // begun.
    if (offset == FirstNonSpace(text)) {
      return Error("invalid character " + character + " looking for beginning of value");
    }
    // Depends on the wording of nlohmann's message, which tells "{} x" from an error inside a
    // value. If that wording changed, such input would get the offset message below.
    if (std::string_view(e.what()).find("expected end of input") != std::string_view::npos) {
      return Error("invalid character " + character + " after top-level value");
    }
    return Error("invalid character " + character + " at offset " + std::to_string(offset));
  } catch (const std::exception& e) {
    // Catches failures that are not syntax errors, such as the number 1e999, which does not fit a
    // double.
    return Error(std::string("reading JSON: ") + e.what());
  }
  // The parser takes a NUL byte for the end of the input, so it stops there
  // without complaint. A NUL anywhere else fails above, so one left in the
  // text follows the value.
  if (text.find('\0') != std::string_view::npos) {
    return Error("invalid character " + QuoteChar('\0') + " after top-level value");
  }
  return document;
}

// The view points into this document's tree and must not outlive it. It has no parent and no name,
// so paths start below it.
JsonValue JsonDocument::root() const { return JsonValue(&tree_->root, nullptr, {}); }

JsonValue::Kind JsonValue::kind() const {
  switch (Node(node_).type()) {
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Kind::kInteger;
    // Anything written with a fraction or exponent is a float, so 1.0 is kNumber and not kInteger.
    // So is an integer too large for 64 bits.
    case Json::value_t::number_float:
      return Kind::kNumber;
    case Json::value_t::string:
      return Kind::kString;
    case Json::value_t::array:
      return Kind::kArray;
    case Json::value_t::object:
      return Kind::kObject;
    default:
      return Kind::kNull;
  }
}

// Throws a nlohmann type error when the node is no bool, so check kind() first, as ReadJson does.
bool JsonValue::boolean() const { return Node(node_).get<bool>(); }

// The reference points into the tree and lives as long as the document. A node of another kind
// throws.
const std::string& JsonValue::string() const { return Node(node_).get_ref<const std::string&>(); }

bool JsonValue::ToInt64(int64_t* out) const {
  const Json& node = Node(node_);
  // is_number_integer() is true for unsigned nodes too, and the parser stores integers without a
  // minus sign as unsigned; hence the second test.
  if (node.is_number_integer() && !node.is_number_unsigned()) {
    *out = node.get<int64_t>();
    return true;
  }
  if (node.is_number_unsigned()) {
    const uint64_t value = node.get<uint64_t>();
    // 9223372036854775808 and above have no int64_t form. On false, *out is left as it was.
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(value);
    return true;
  }
  return false;
}

double JsonValue::number() const {
  const Json& node = Node(node_);
  // Must come before the signed test, which unsigned nodes also satisfy; otherwise a plain 0 would
  // come out as -0.0.
  if (node.is_number_unsigned()) return static_cast<double>(node.get<uint64_t>());
  if (node.is_number_integer()) {
    // Only integers written with a minus sign are stored signed, so a
    // signed zero was written "-0".
    const int64_t value = node.get<int64_t>();
    return value == 0 ? -0.0 : static_cast<double>(value);
  }
  return node.get<double>();
}

// Meaningful for arrays only: nlohmann reports size 1 for a scalar and 0 for null.
std::size_t JsonValue::array_size() const { return Node(node_).size(); }

JsonValue JsonValue::element(std::size_t index) const {
  // The child keeps a pointer to this view, which must still exist when FieldPath or TypeError is
  // called on the child. The index is not checked and must be below array_size().
  return JsonValue(&Node(node_)[index], this, {});
}

std::size_t JsonValue::member_count() const { return Node(node_).size(); }

std::string_view JsonValue::member_name(std::size_t index) const {
  return Member(node_, index).first;
}

JsonValue JsonValue::member(std::size_t index) const {
  const auto& [name, value] = Member(node_, index);
  return JsonValue(&value, this, name);
}

std::string JsonValue::FieldPath() const {
  std::string path;
  for (const JsonValue* at = this; at != nullptr; at = at->parent_) {
    // The root and array elements have no name and leave no trace: the id of the third entry in
    // "items" is reported as "items.id".
    if (at->name_.empty()) continue;
    path.insert(0, path.empty() ? std::string(at->name_) : std::string(at->name_) + ".");
  }
  return path;
}

Error JsonValue::TypeError(std::string_view type_name) const {
  const Json& node = Node(node_);
  std::string message = "json: cannot unmarshal ";
  message += KindName(node);
  // Only numbers show their value, as in "json: cannot unmarshal number 1.5 into field limits.cpu
  // of type int64".
  if (node.is_number()) message.append(" ").append(node.dump());
  const std::string path = FieldPath();
  message.append(path.empty() ? " into value" : " into field ").append(path);
  message.append(" of type ").append(type_name);
  return Error(std::move(message));
}

Error ReadJson(const JsonValue& json, std::string& out) {
  // In all four overloads null succeeds and leaves out as it was, so a default set beforehand
  // survives. A failure does not touch out either.
  if (json.is_null()) return Error();
  if (json.kind() != JsonValue::Kind::kString) return json.TypeError("string");
  out = json.string();
  return Error();
}

Error ReadJson(const JsonValue& json, int64_t& out) {
  if (json.is_null()) return Error();
  int64_t value = 0;
  // Refuses fractions and values beyond int64_t alike; even 1.0 is a type error.
  if (!json.ToInt64(&value)) return json.TypeError("int64");
  out = value;
  return Error();
}

Error ReadJson(const JsonValue& json, bool& out) {
  if (json.is_null()) return Error();
  if (json.kind() != JsonValue::Kind::kBool) return json.TypeError("bool");
  out = json.boolean();
  return Error();
}

Error ReadJson(const JsonValue& json, Timestamp& out) {
  if (json.is_null()) return Error();
  if (json.kind() != JsonValue::Kind::kString) return json.TypeError("time");
  const std::optional<Timestamp> time = ParseRFC3339(json.string());
  if (!time) return Error("parsing time " + Quote(json.string()) + ": not an RFC 3339 time");
  out = *time;
  return Error();
}

// Walks the members in document order and writes straight into the targets. A failure stops the
// walk, but fields read before it keep their new values. A null object changes nothing.
Error JsonObjectReader::Read() const {
  if (json_.is_null()) return Error();
  if (json_.kind() != JsonValue::Kind::kObject) return json_.TypeError("object");
  const std::size_t count = json_.member_count();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = json_.member_name(i);
    const Slot* slot = nullptr;
    for (const Slot& field : fields_) {
      if (field.name == name) {
        slot = &field;
        break;
      }
    }
    // The case-insensitive pass runs only when no field matches exactly, so of two fields "id" and
    // "ID" each gets its own member.
    if (slot == nullptr) {
      for (const Slot& field : fields_) {
        if (EqualFoldAscii(field.name, name)) {
          slot = &field;
          break;
        }
      }
    }
    // Members that match no field are ignored.
    if (slot == nullptr) continue;
    if (Error failed = slot->read(json_.member(i), slot->target)) return failed;
  }
  return Error();
}

// Finds where the first value ends without validating it; the result keeps any leading white
// space. Text whose value is not finished, or that is blank, comes back whole.
std::string_view FirstJsonValue(std::string_view text) {
  const std::size_t start = FirstNonSpace(text);
  if (start == text.size()) return text;
  const char first = text[start];
  if (first != '{' && first != '[' && first != '"') {
    // A literal or number ends at the first byte that cannot continue it.
    const std::size_t end = text.find_first_of(" \t\r\n,:[]{}\"", start);
    return end == std::string_view::npos ? text : text.substr(0, end);
  }
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string was itself the value; inside a container it is only a part.
        if (depth == 0) return text.substr(0, i + 1);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Bracket kinds are not compared. The first character was an opening bracket if this is
      // reached, so depth is at least 1 before the decrement: for "[1] [2]" it returns to 0 at the
      // first "]" and the result is "[1]".
      if (--depth == 0) return text.substr(0, i + 1);
    }
  }
  return text;
}

}  // namespace util
