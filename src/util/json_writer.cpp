/*
 * Escapes strings, assembles JSON objects and spreads compact JSON over lines, all by appending to
 * a std::string. JsonObjectWriter holds an open object: each member call goes through Key for the
 * comma and name, then adds its value, and Finish closes the brace. IndentJson works on finished
 * text instead and tracks only nesting depth and whether it is inside a string, so it relies on
 * well-formed input.
 */
#include "util/json_writer.h"

#include "util/hex.h"
#include "util/utf8.h"

namespace util {
namespace {

void AppendUnicodeEscape(std::string& out, char32_t rune) {
  out += "\\u";
  AppendHex(out, rune, 4);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text, pos);
    // The size tells a malformed byte from a U+FFFD really present in the text: the latter takes
    // three bytes and is copied unchanged below.
    if (decoded.rune == kRuneError && decoded.size == 1) {
      out += "\\ufffd";
    } else if (decoded.rune == U'\u2028' || decoded.rune == U'\u2029') {
      AppendUnicodeEscape(out, decoded.rune);
    } else {
      out.append(text, pos, decoded.size);
    }
    pos += decoded.size;
  }
  out += '"';
}

void JsonObjectWriter::Key(std::string_view key) {
  // The text starts as "{", so a size above 1 means a member is already there and needs a comma
  // after it.
  if (out_.size() > 1) out_ += ',';
  AppendJsonString(out_, key);
  out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key,
                                           std::string_view value) {
  Key(key);
  AppendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Int(std::string_view key, int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Raw(std::string_view key,
                                        std::string_view json) {
  // The value is copied unchecked, so it must be one complete JSON value or the whole object
  // becomes invalid.
  Key(key);
  out_ += json;
  return *this;
}

std::string JsonObjectWriter::Finish() {
  out_ += '}';
  return std::move(out_);
}

std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto new_line = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        // The escaped character is taken together with its backslash, so \" does not end the
        // string.
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty pair is copied whole and its closer skipped, leaving depth untouched.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          new_line();
        }
        break;
      case '}':
      case ']':
        // Depth drops before the line break, so the closer lines up with the line that opened it.
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace util
