/*
 * Validates JSON and copies it without the white space between tokens, in one pass from left to
 * right. Value drives the walk and calls Key, Scalar, String, Escape and Number, which share the
 * read position pos_ and the output out_. Each returns false at the first violation, and the
 * failure travels up to Run, which then drops the partial output.
 */
#include "util/json_compact.h"

#include <vector>

#include "util/hex.h"
#include "util/utf8.h"

namespace util {
namespace {

// Deeper nesting than this is refused rather than followed.
constexpr std::size_t kMaxDepth = 10000;

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Good for a single Run, since that call consumes the input and moves the output away. The view
// in_ must stay valid until then.
class Compactor {
 public:
  explicit Compactor(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  std::optional<std::string> Run() {
    if (!Value()) return std::nullopt;
    SkipSpace();
    // Anything but white space after the value makes the whole input invalid, as in "1 2".
    if (pos_ != in_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  // Scans one value. Containers are walked with an explicit stack so that
  // deep nesting cannot exhaust the thread's stack.
  bool Value() {
    std::vector<char> open;  // '{' or '[' per level
    // Each turn of this loop expects a value at pos_. For {"a":[1]} the first turn opens "{" and
    // reads the key, the second opens "[", and the third reads 1 and then closes both levels.
    for (;;) {
      SkipSpace();
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        // 10000 open levels are accepted; the next opening bracket fails.
        if (open.size() >= kMaxDepth) return false;
        open.push_back(c);
        out_ += c;
        ++pos_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        // An empty container must be recognised here, because after this point a key or a value is
        // required. It then counts as a finished value and falls through to the loop below.
        if (pos_ < in_.size() && in_[pos_] == close) {
          out_ += close;
          ++pos_;
          open.pop_back();
        } else {
          if (c == '{' && !Key()) return false;
          continue;  // the first member's value
        }
      } else if (!Scalar()) {
        return false;
      }
      // After a value: close containers or move on to the next member.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (pos_ >= in_.size()) return false;
        const char next = in_[pos_++];
        if (next == ',') {
          out_ += ',';
          if (open.back() == '{' && !Key()) return false;
          // Leaves only the inner loop, so the outer one demands another value. That is why "[1,]"
          // fails: "]" is no scalar.
          break;
        }
        if ((next == '}' && open.back() == '{') ||
            (next == ']' && open.back() == '[')) {
          out_ += next;
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // A member name and its colon.
  bool Key() {
    SkipSpace();
    // The quote is checked first because String skips its opening character without looking at it.
    if (pos_ >= in_.size() || in_[pos_] != '"' || !String()) return false;
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != ':') return false;
    out_ += ':';
    ++pos_;
    return true;
  }

  // Expects pos_ to be inside the input. Only the literal's own letters are matched; in "truex"
  // the "x" is refused afterwards by Value or Run.
  bool Scalar() {
    const char c = in_[pos_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    for (std::string_view literal : {"true", "false", "null"}) {
      if (in_.substr(pos_, literal.size()) == literal) {
        out_ += literal;
        pos_ += literal.size();
        return true;
      }
    }
    return false;
  }

  bool String() {
    out_ += '"';
    ++pos_;
    while (pos_ < in_.size()) {
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        out_ += '"';
        ++pos_;
        return true;
      }
      // JSON forbids raw control characters inside strings; they must come as escapes.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        // These characters can only occur inside strings in valid JSON, so the escape changes the
        // spelling and not the value. Each grows from one byte to six, which may take out_ past
        // the reserved size.
        out_ += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out_ += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const DecodedRune decoded = DecodeRune(in_, pos_);
      // A size of 1 marks a byte that is not valid UTF-8. A real U+FFFD is three bytes long and is
      // copied by the last branch.
      if (decoded.rune == kRuneError && decoded.size == 1) {
        out_ += "\\ufffd";
      } else if (decoded.rune == U'\u2028') {
        out_ += "\\u2028";
      } else if (decoded.rune == U'\u2029') {
        out_ += "\\u2029";
      } else {
        out_.append(in_, pos_, decoded.size);
      }
      pos_ += decoded.size;
    }
    return false;
  }

  // An escape sequence inside a string, copied as written.
  bool Escape() {
    if (pos_ + 1 >= in_.size()) return false;
    const char kind = in_[pos_ + 1];
    std::size_t length = 2;
    if (kind == 'u') {
      // The backslash, the "u" and four hex digits make six bytes, all of which must be present
      // before the loop reads them.
      if (pos_ + 6 > in_.size()) return false;
      for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
        if (!IsHexDigit(in_[i])) return false;
      }
      length = 6;
    } else if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) {
      return false;
    }
    out_.append(in_, pos_, length);
    pos_ += length;
    return true;
  }

  bool Number() {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return false;
    // A leading zero stands alone, so "01" stops after the "0" and the "1" is then refused by the
    // caller.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      SkipDigits();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return false;
      SkipDigits();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return false;
      SkipDigits();
    }
    // Copies the number's characters instead of converting them, so "1.0" and "1e2" keep their
    // spelling and no precision is lost.
    out_.append(in_, start, pos_ - start);
    return true;
  }

  void SkipDigits() {
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
  }

  void SkipSpace() {
    while (pos_ < in_.size() && IsJsonSpace(in_[pos_])) ++pos_;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> CompactJson(std::string_view json) {
  return Compactor(json).Run();
}

}  // namespace util
