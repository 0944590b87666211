/*
 * Decides whether a webhook body was signed with the shared secret. The header's hex text is
 * picked out, decoded to bytes and compared with an HMAC computed over the body, and each failure
 * on the way maps to missing or mismatch.
 */
#include "forgejo/webhook_signature.h"

#include <optional>

#include "util/ascii.h"
#include "util/hex.h"

namespace forgejo {
namespace {

// The signature header's value with its prefix taken off: nothing when
// none of the headers is there, a value that cannot be hex digits when the
// prefix is not there.
std::optional<std::string_view> SignatureHex(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // The order here is the precedence: the outer loop runs over the kinds, so the order of the
  // headers in the request does not matter between kinds.
  const struct {
    std::string_view name;
    std::string_view prefix;
  } kinds[] = {
      {"X-Forgejo-Signature", ""},
      {"X-Gitea-Signature", ""},
      {"X-Hub-Signature-256", "sha256="},
  };
  for (const auto& kind : kinds) {
    for (const auto& [name, value] : headers) {
      if (!util::EqualFoldAscii(name, kind.name)) continue;
      std::string_view hex = util::TrimBlanks(value);
      // An empty value ends the search as well, and the caller reports it as missing. The view
      // points into `headers`, which must outlive it.
      if (hex.empty() || kind.prefix.empty()) return hex;
      // One character can't pass DecodeDigest's length check, so a wrong prefix becomes a mismatch
      // rather than a missing signature.
      if (!hex.starts_with(kind.prefix)) return "?";
      hex.remove_prefix(kind.prefix.size());
      return hex;
    }
  }
  return std::nullopt;
}

std::optional<util::Sha256Digest> DecodeDigest(std::string_view hex) {
  util::Sha256Digest digest{};
  // The exact length keeps both indexes below in range.
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = util::HexDigitValue(hex[2 * i]);
    const int low = util::HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a7" gives 10 * 16 + 7 = 167.
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

}  // namespace

SignatureCheck CheckWebhookSignature(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
    std::string_view secret, const util::HmacSha256& hmac) {
  const std::optional<std::string_view> hex = SignatureHex(headers);
  if (!hex || hex->empty()) return SignatureCheck::kMissing;
  const std::optional<util::Sha256Digest> given = DecodeDigest(*hex);
  if (!given) return SignatureCheck::kMismatch;
  const std::optional<util::Sha256Digest> expected = hmac.Of(secret, body);
  // Without a computed digest nothing can be confirmed, so the delivery is refused.
  if (!expected) return SignatureCheck::kMismatch;
  return hmac.Equal(*given, *expected) ? SignatureCheck::kValid : SignatureCheck::kMismatch;
}

}  // namespace forgejo
