// The signature check of Forgejo's webhook deliveries, with libcrypto's
// HMAC-SHA256 as the program loads it.
#include "forgejo/webhook_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/hmac_sha256.h"

namespace {

using forgejo::SignatureCheck;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Loads libcrypto's HMAC on the first call and hands the same object to every check after it. A
// load error is recorded with EXPECT because ASSERT returns without a value and would not compile
// in a lambda that returns a pointer.
const util::HmacSha256& Hmac() {
  static const util::HmacSha256* hmac = [] {
    util::Result<const util::HmacSha256*> loaded = util::HmacSha256::Load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? loaded.value() : nullptr;
  }();
  return *hmac;
}

// Key, text and digest are a published HMAC-SHA256 test vector, so the expected digits do not
// depend on the code under test.
TEST(WebhookSignatureTest, TheHeadersAndFormsThatPassAndThoseThatDoNot) {
  const std::string secret = "Jefe";
  const std::string body = "what do ya want for nothing?";
  const std::string hex = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  const std::string upper = "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843";
  std::string one_off = hex;
  // Changes the last of the 64 digits from 3 to 2, so a comparison that ended early would let it
  // pass.
  one_off[63] = '2';
  // kMissing covers a delivery without a usable signature header, kMismatch a value that is
  // present but wrong or malformed. An empty Forgejo header counts as missing even with a right
  // Gitea one beside it. Precedence is by header name and not by position: in the last case the
  // Gitea header is listed first, yet the wrong Forgejo one decides.
  const struct {
    std::string name;
    Headers headers;
    SignatureCheck expected;
  } cases[] = {
      {"Forgejo's header", {{"X-Forgejo-Signature", hex}}, SignatureCheck::kValid},
      {"in capitals, name in small letters", {{"x-forgejo-signature", upper}},
       SignatureCheck::kValid},
      {"Gitea's header", {{"X-Gitea-Signature", hex}}, SignatureCheck::kValid},
      {"GitHub's header", {{"X-Hub-Signature-256", "sha256=" + hex}}, SignatureCheck::kValid},
      {"GitHub's header in capitals", {{"X-HUB-SIGNATURE-256", "sha256=" + upper}},
       SignatureCheck::kValid},
      {"blanks around the value", {{"X-Forgejo-Signature", " " + hex + "\t"}},
       SignatureCheck::kValid},
      {"beside the other headers Forgejo sends",
       {{"X-Forgejo-Event", "issue_comment"}, {"X-Hub-Signature", "sha1=0123"},
        {"X-Gitea-Signature", hex}, {"X-Forgejo-Signature", hex},
        {"X-Hub-Signature-256", "sha256=" + hex}},
       SignatureCheck::kValid},

      {"no header", {{"X-Forgejo-Event", "issue_comment"}}, SignatureCheck::kMissing},
      {"empty, as from a hook without secret",
       {{"X-Forgejo-Signature", ""}, {"X-Gitea-Signature", hex}}, SignatureCheck::kMissing},
      {"SHA-1 alone", {{"X-Hub-Signature", "sha1=" + hex.substr(0, 40)}},
       SignatureCheck::kMissing},

      {"one digit off", {{"X-Forgejo-Signature", one_off}}, SignatureCheck::kMismatch},
      {"63 digits", {{"X-Forgejo-Signature", hex.substr(0, 63)}}, SignatureCheck::kMismatch},
      {"65 digits", {{"X-Forgejo-Signature", hex + "0"}}, SignatureCheck::kMismatch},
      {"32 digits", {{"X-Forgejo-Signature", hex.substr(0, 32)}},
       SignatureCheck::kMismatch},
      {"not hex", {{"X-Forgejo-Signature", "g" + hex.substr(1)}}, SignatureCheck::kMismatch},
      {"GitHub's header without its prefix", {{"X-Hub-Signature-256", hex}},
       SignatureCheck::kMismatch},
      {"GitHub's header with Forgejo's prefix", {{"X-Hub-Signature-256", "sha1=" + hex}},
       SignatureCheck::kMismatch},
      // The first header present decides; a right one behind it does not.
      {"a wrong Forgejo header before a right Gitea one",
       {{"X-Gitea-Signature", hex}, {"X-Forgejo-Signature", one_off}}, SignatureCheck::kMismatch},
  };
  for (const auto& c : cases) {
    // Puts the case's name into a failure message, since all cases share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forgejo::CheckWebhookSignature(c.headers, body, secret, Hmac()), c.expected);
  }
  // The right digits for another body or another secret.
  const Headers good = {{"X-Forgejo-Signature", hex}};
  // One added blank must change the result, so the body has to be checked byte for byte as
  // received, without trimming or reformatting.
  EXPECT_EQ(forgejo::CheckWebhookSignature(good, body + " ", secret, Hmac()),
            SignatureCheck::kMismatch);
  // The secret differs in the case of one letter: capitals are accepted in the hex digits, but
  // they matter in the secret.
  EXPECT_EQ(forgejo::CheckWebhookSignature(good, body, "jefe", Hmac()), SignatureCheck::kMismatch);
}

}  // namespace
