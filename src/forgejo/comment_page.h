// Reading one page of Forgejo's comment listing. A page is mostly what
// nobody here reads (a full user object per comment, URLs, assets), and a
// pass after an outage reads many pages, so the members that matter are
// picked out by a scanner that builds nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_read.h"
#include "util/timestamp.h"

namespace forgejo {

// The members of one listed comment that the catch-up uses.
struct commentMembers {
  int64_t ID = 0;
  std::string IssueURL{};
  std::string PullRequestURL{};
  std::string Login{};  // of "user"
  std::string Body{};
  util::Timestamp Created{};  // "created_at"
  util::Timestamp Updated{};  // "updated_at"

  bool operator==(const commentMembers&) const = default;
};

util::Error ReadJson(const util::JsonValue& json, commentMembers& comment);

// Reads a page (a JSON array of comment objects) by the rules of
// util/json_read.h, with the same result and the same errors as
// util::DecodeJson into a vector of these records. Ordinary pages take the
// scanner; anything it does not take on (invalid UTF-8, a member given
// twice, a value of the wrong type, JSON that does not parse) is read by
// util::DecodeJson instead.
util::Result<std::vector<commentMembers>> ReadCommentPage(std::string_view text);

// The scanner alone: the page, or std::nullopt where it leaves the page to
// util::DecodeJson.
std::optional<std::vector<commentMembers>> ScanCommentPage(std::string_view text);
// The page through util::DecodeJson alone: what the scanner agrees with.
util::Result<std::vector<commentMembers>> DecodeCommentPage(std::string_view text);

}  // namespace forgejo
