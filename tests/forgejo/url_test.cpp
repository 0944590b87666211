// Escaping for Forgejo request URLs.
#include "forgejo/url.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlTest, QueryEscape) {
  EXPECT_EQ(forgejo::QueryEscape("refs/heads/feat/ä b+c&d=e?f#g%h~i_j-k.l"),
            "refs%2Fheads%2Ffeat%2F%C3%A4+b%2Bc%26d%3De%3Ff%23g%25h~i_j-k.l");
}

}  // namespace
