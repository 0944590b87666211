#include "forgejo/comment_page.h"

#include "util/ascii.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace forgejo {
namespace {

// ---------------------------------------------------------------------------
// The general reading, which the scanner must agree with

struct loginTarget {
  std::string* login;
};

util::Error ReadJson(const util::JsonValue& json, loginTarget& user) {
  return util::JsonObjectReader(json).Field("login", *user.login).Read();
}

}  // namespace

util::Error ReadJson(const util::JsonValue& json, commentMembers& comment) {
  loginTarget user{&comment.Login};
  return util::JsonObjectReader(json)
      .Field("id", comment.ID)
      .Field("issue_url", comment.IssueURL)
      .Field("pull_request_url", comment.PullRequestURL)
      .Field("user", user)
      .Field("body", comment.Body)
      .Field("created_at", comment.Created)
      .Field("updated_at", comment.Updated)
      .Read();
}

namespace {

// ---------------------------------------------------------------------------
// The scanner: a strict JSON reader for the one shape of a page. It
// declines (returns false) wherever the general reading could differ from
// a plain assignment of what it read, and leaves those pages to it.

// Pages nest three levels; deeper values go to the general reading, which
// has its own bound.
constexpr std::size_t kMaxScanDepth = 64;

enum Member { kID, kIssueURL, kPullURL, kUser, kBody, kCreated, kUpdated, kNoMember };
constexpr std::string_view kMemberNames[] = {"id",   "issue_url",  "pull_request_url", "user",
                                             "body", "created_at", "updated_at"};

class PageScanner {
 public:
  explicit PageScanner(std::string_view text) : text_(text) {}

  bool Page(std::vector<commentMembers>& out) {
    Blank();
    if (!Take('[')) return false;
    Blank();
    if (Take(']')) return AtEnd();
    for (;;) {
      Blank();
      commentMembers& comment = out.emplace_back();
      if (!Word("null") && !Comment(comment)) return false;
      Blank();
      if (Take(',')) continue;
      return Take(']') && AtEnd();
    }
  }

 private:
  bool AtEnd() {
    Blank();
    return pos_ == text_.size();
  }
  void Blank() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool Take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // The members of an object in turn: `each` gets each member's name, with
  // the value next in the text, and reads or skips it.
  template <typename Each>
  bool Members(Each each) {
    if (!Take('{')) return false;
    Blank();
    if (Take('}')) return true;
    std::string name;
    for (;;) {
      Blank();
      if (!String(&name)) return false;
      Blank();
      if (!Take(':')) return false;
      Blank();
      if (!each(name)) return false;
      Blank();
      if (Take(',')) continue;
      return Take('}');
    }
  }

  static Member MemberOf(std::string_view name) {
    // Exact, else without regard to case: the names differ either way.
    for (int i = 0; i < kNoMember; ++i) {
      if (util::EqualFoldAscii(kMemberNames[i], name)) return static_cast<Member>(i);
    }
    return kNoMember;
  }

  bool Comment(commentMembers& comment) {
    unsigned given = 0;
    return Members([&](const std::string& name) {
      const Member member = MemberOf(name);
      if (member == kNoMember) return Skip(2);
      // A member given twice is taken as the general reading takes it.
      if (given & (1u << member)) return false;
      given |= 1u << member;
      if (Word("null")) return true;  // leaves the field as it is
      switch (member) {
        case kID:
          return Number(&comment.ID);
        case kIssueURL:
          return String(&comment.IssueURL);
        case kPullURL:
          return String(&comment.PullRequestURL);
        case kUser:
          return User(comment.Login);
        case kBody:
          return String(&comment.Body);
        case kCreated:
          return Time(comment.Created);
        case kUpdated:
          return Time(comment.Updated);
        case kNoMember:
          break;
      }
      return false;
    });
  }

  bool User(std::string& login) {
    bool given = false;
    return Members([&](const std::string& name) {
      if (!util::EqualFoldAscii(name, "login")) return Skip(3);
      if (given) return false;
      given = true;
      return Word("null") || String(&login);
    });
  }

  bool Time(util::Timestamp& time) {
    std::string text;
    if (!String(&text)) return false;
    const std::optional<util::Timestamp> parsed = util::ParseRFC3339(text);
    if (!parsed) return false;
    time = *parsed;
    return true;
  }

  // Any value, read for its end only.
  bool Skip(std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return String(nullptr);
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    if (c == '{') {
      if (depth >= kMaxScanDepth) return false;
      return Members([&](const std::string&) { return Skip(depth + 1); });
    }
    if (c != '[') return Number(nullptr);
    if (depth >= kMaxScanDepth) return false;
    ++pos_;
    Blank();
    if (Take(']')) return true;
    for (;;) {
      Blank();
      if (!Skip(depth + 1)) return false;
      Blank();
      if (Take(',')) continue;
      return Take(']');
    }
  }

  // A number as JSON writes it; with `out`, one without fraction or
  // exponent that fits 64 bits, as an int64 field takes it.
  bool Number(int64_t* out) {
    const bool negative = Take('-');
    const std::size_t digits = pos_;
    if (!Digit()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    const std::size_t digits_end = pos_;
    bool integral = true;
    if (Take('.')) {
      integral = false;
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    if (Take('e') || Take('E')) {
      integral = false;
      if (!Take('+')) Take('-');
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    if (out == nullptr) return true;
    if (!integral || digits_end - digits > 19) return false;
    uint64_t value = 0;
    for (std::size_t i = digits; i < digits_end; ++i) value = value * 10 + (text_[i] - '0');
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (value > kMax + (negative ? 1 : 0)) return false;
    *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
  }

  bool Hex4(char32_t& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return false;
      value = value << 4 | static_cast<char32_t>(digit);
    }
    return true;
  }

  // A string, decoded into `out` unless that is null. Unpaired
  // surrogates, which the general reading replaces, are declined.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    if (out != nullptr) out->clear();
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (out != nullptr) out->append(text_.substr(run, pos_ - run));
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\' || pos_ >= text_.size()) return false;  // a control character
      char plain = 0;
      switch (text_[pos_++]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          char32_t rune = 0;
          if (!Hex4(rune)) return false;
          if (rune >= 0xDC00 && rune <= 0xDFFF) return false;
          if (rune >= 0xD800 && rune <= 0xDBFF) {
            char32_t low = 0;
            if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) util::AppendRune(*out, rune);
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

util::Result<std::vector<commentMembers>> DecodeCommentPage(std::string_view text) {
  std::vector<commentMembers> page;
  if (util::Error failed = util::DecodeJson(text, page)) return failed;
  return page;
}

std::optional<std::vector<commentMembers>> ScanCommentPage(std::string_view text) {
  // Bytes that are not UTF-8 become U+FFFD in the general reading.
  if (util::ReplaceInvalidUtf8(text)) return std::nullopt;
  std::vector<commentMembers> page;
  page.reserve(64);
  if (!PageScanner(text).Page(page)) return std::nullopt;
  return page;
}

util::Result<std::vector<commentMembers>> ReadCommentPage(std::string_view text) {
  if (std::optional<std::vector<commentMembers>> scanned = ScanCommentPage(text)) {
    return std::move(*scanned);
  }
  return DecodeCommentPage(text);
}

}  // namespace forgejo
