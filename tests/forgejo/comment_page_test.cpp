// The comment page scanner checked against the general JSON reading: on
// every page it takes, the same records; every page it declines, the
// general reading's result or error.
#include "forgejo/comment_page.h"

#include <gtest/gtest.h>

namespace {

using forgejo::commentMembers;

// A comment as Forgejo writes it, with `body_json` already escaped.
std::string ForgejoComment(int64_t id, const std::string& body_json) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"html_url":"https://f.example/a/b/issues/3#issuecomment-1","pull_request_url":"",)"
         R"("issue_url":"https://f.example/a/b/issues/3","user":{"id":-1,"login":"al\u00efce",)"
         R"("login_name":"","full_name":"A \"B\"","is_admin":false,"last_login":"0001-01-01T00:00:00Z",)"
         R"("followers_count":0,"score":-1.5e+3,"ratio":0.25,"zero":-0,"tags":[[],[{}],[1,"x",null,true]]},)"
         R"("original_author":"","original_author_id":0,"body":")" +
         body_json + R"(","assets":[],"created_at":"2027-01-15T09:00:00+01:00",)"
                     R"("updated_at":"2027-01-15T09:05:00+01:00"})";
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void ExpectAgree(const std::string& page) {
  const util::Result<std::vector<commentMembers>> general = forgejo::DecodeCommentPage(page);
  const util::Result<std::vector<commentMembers>> read = forgejo::ReadCommentPage(page);
  ASSERT_EQ(read.ok(), general.ok()) << page;
  if (general.ok()) {
    EXPECT_EQ(read.value(), general.value()) << page;
  } else {
    EXPECT_EQ(read.error().message(), general.error().message()) << page;
  }
}

TEST(CommentPageTest, TakesForgejosPagesAsTheGeneralReadingDoes) {
  const std::string pages[] = {
      "[" + ForgejoComment(4294967400, R"(/claude fix \u003cit\u003e \/ \n\t\"now\" \u00e9 \ud83d\ude00)") +
          "," + ForgejoComment(2, "plain") + "]\n",
      "[]",
      " \r\n\t[ null , " + ForgejoComment(3, "") + " ] \n",
      // Names in another case, nulls that leave fields alone, and a member
      // of ours inside an object of its own.
      R"([{"ID":7,"Body":"b","USER":{"Login":"x","user":{"login":"y"}},"issue_url":null,"user_id":5}])",
      R"([{"id":8,"user":null,"created_at":null,"extra":{"id":"not ours","body":1}}])",
      R"([{"id":-9223372036854775808},{"id":9223372036854775807},{"id":-0}])",
      R"([{"body":"caf)" "\xc3\xa9" R"( \u0000 end"}])",
      "[{\"skip\":" + Nested(60) + ",\"id\":1}]",
  };
  for (const std::string& page : pages) {
    EXPECT_TRUE(forgejo::ScanCommentPage(page).has_value()) << page;
    ExpectAgree(page);
  }
  const std::optional<std::vector<commentMembers>> first = forgejo::ScanCommentPage(pages[0]);
  ASSERT_TRUE(first && first->size() == 2);
  EXPECT_EQ((*first)[0].ID, 4294967400);
  EXPECT_EQ((*first)[0].Login, "al\xc3\xaf" "ce");
  EXPECT_EQ((*first)[0].Body, "/claude fix <it> / \n\t\"now\" \xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ((*first)[0].IssueURL, "https://f.example/a/b/issues/3");
  EXPECT_EQ(util::FormatRFC3339((*first)[0].Updated), "2027-01-15T09:05:00+01:00");
}

TEST(CommentPageTest, LeavesEveryOtherPageToTheGeneralReading) {
  const std::string pages[] = {
      // Read differently by the general reading: a member given twice, an
      // unpaired surrogate, bytes that are not UTF-8, a byte order mark.
      R"([{"id":1,"id":2}])",
      R"([{"id":1,"ID":2,"id":3}])",
      R"([{"user":{"login":"a"},"user":{"x":1}}])",
      R"([{"user":{"login":"a"},"user":null}])",
      R"([{"user":{"login":"a","LOGIN":"b"}}])",
      R"([{"body":"\ud800 alone"}])",
      R"([{"body":"\udc00"}])",
      "[{\"body\":\"bad \xff byte\"}]",
      "\xef\xbb\xbf[]",
      // Values of the wrong type.
      R"([{"id":"12"}])",
      R"([{"id":1.5}])",
      R"([{"id":1e3}])",
      R"([{"id":9223372036854775808}])",
      R"([{"id":18446744073709551616}])",
      R"([{"body":5}])",
      R"([{"user":"alice"}])",
      R"([{"user":{"login":7}}])",
      R"([{"created_at":"yesterday"}])",
      R"([5])",
      R"({"message":"not a list"})",
      "null",
      // Not JSON, or not all of it.
      "<html>maintenance</html>",
      "[] x",
      "[",
      R"([{"id":1,}])",
      R"([{"id":01}])",
      R"([{"x":-}])",
      R"([{"x":1.}])",
      R"([{"x":tru}])",
      "[{\"body\":\"raw\ttab\"}]",
      std::string("[]\0", 3),
      R"([{"body":"\q"}])",
      R"([{"body":"\u12"}])",
      // Deeper than the scanner goes, shallower than the general bound,
      // and deeper than that.
      "[{\"skip\":" + Nested(100) + "}]",
      "[{\"skip\":" + Nested(600) + "}]",
  };
  for (const std::string& page : pages) {
    EXPECT_FALSE(forgejo::ScanCommentPage(page).has_value()) << page;
    ExpectAgree(page);
  }
}

}  // namespace
