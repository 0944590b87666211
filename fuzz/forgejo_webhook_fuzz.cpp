// A delivery to /forgejo: its signature header and body, then, as if the
// signature held, its payload as an issue_comment and as a pull_request.
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/forgejo_payload.h"
#include "forgejo/webhook_signature.h"
#include "fuzz_check.h"
#include "util/ascii.h"
#include "util/hex.h"
#include "util/hmac_sha256.h"

namespace {

constexpr char kSecret[] = "fuzz-secret";

std::string Hex(const util::Sha256Digest& digest) {
  std::string hex;
  for (const unsigned char byte : digest) util::AppendHex(hex, byte, 2);
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const util::HmacSha256* const hmac = util::HmacSha256::Load().value();
  const std::string_view text = fuzz::Text(data, size);

  // The first line is the header's value, the rest the body.
  const std::size_t line_end = text.find('\n');
  const std::string_view value = text.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  const std::string right = Hex(*hmac->Of(kSecret, body));
  const std::vector<std::pair<std::string, std::string>> given = {
      {"X-Forgejo-Signature", std::string(value)}};
  const forgejo::SignatureCheck check =
      forgejo::CheckWebhookSignature(given, body, kSecret, *hmac);
  // Only the body's own digest, in either case, passes.
  FUZZ_CHECK((check == forgejo::SignatureCheck::kValid) ==
             util::EqualFoldAscii(util::TrimBlanks(value), right));
  FUZZ_CHECK((check == forgejo::SignatureCheck::kMissing) == util::TrimBlanks(value).empty());
  FUZZ_CHECK(forgejo::CheckWebhookSignature({{"X-Hub-Signature-256", "sha256=" + right}}, body,
                                            kSecret, *hmac) == forgejo::SignatureCheck::kValid);

  // What the payload stands for, if anything.
  const struct {
    std::string_view event;
    std::string_view action;
    std::string_view becomes;
  } kinds[] = {
      {"issue_comment", "created", "issue_comment"},
      {"pull_request", "closed", "pull_request_closed"},
  };
  for (const auto& kind : kinds) {
    const util::Result<dispatcher::forgejoPayload> read =
        dispatcher::readForgejoPayload(kind.event, text);
    if (!read.ok()) continue;
    const dispatcher::forgejoPayload& payload = read.value();
    FUZZ_CHECK(payload.Event.has_value() == (payload.Action == kind.action));
    if (!payload.Event) continue;
    FUZZ_CHECK(payload.Event->Event == kind.becomes);
    if (kind.becomes == "pull_request_closed") {
      FUZZ_CHECK(payload.Event->Status == "merged" || payload.Event->Status == "closed");
    }
  }
  // Events of no use are not even parsed.
  const util::Result<dispatcher::forgejoPayload> other =
      dispatcher::readForgejoPayload("push", text);
  FUZZ_CHECK(other.ok() && !other.value().Event && other.value().Action.empty());
  return 0;
}
