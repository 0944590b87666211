// HMAC-SHA256 from libcrypto as the program loads it, against digests
// computed elsewhere (RFC 4231's and `openssl dgst -sha256 -hmac`).
#include "util/hmac_sha256.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/hex.h"

namespace {

std::string Hex(const util::Sha256Digest& digest) {
  std::string hex;
  for (const unsigned char byte : digest) util::AppendHex(hex, byte, 2);
  return hex;
}

TEST(HmacSha256Test, MatchesKnownDigests) {
  util::Result<const util::HmacSha256*> loaded = util::HmacSha256::Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const util::HmacSha256& hmac = *loaded.value();
  const struct {
    std::string key;
    std::string data;
    std::string hex;
  } cases[] = {
      // RFC 4231, test cases 2 and 6 (a key longer than SHA-256's block).
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Raw bytes, a NUL and one that is not UTF-8 among them.
      {"Jefe", std::string("a\0b\xff", 4),
       "5bf498b8d33c6bf3082794b7e7d7d04a35ba35c822c5bf519dfead05b87ca434"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::optional<util::Sha256Digest> digest = hmac.Of(c.key, c.data);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(Hex(*digest), c.hex);
  }
  const util::Sha256Digest a = *hmac.Of("Jefe", "x");
  util::Sha256Digest b = a;
  EXPECT_TRUE(hmac.Equal(a, b));
  b.back() ^= 1;
  EXPECT_FALSE(hmac.Equal(a, b));
}

}  // namespace
