// The signature Forgejo puts on a webhook delivery: the hex HMAC-SHA256 of
// the raw body under the hook's secret. Checked before anything of the body
// is read, since without it anyone who reaches the endpoint could post
// made-up events under any user's name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/hmac_sha256.h"

namespace forgejo {

enum class SignatureCheck {
  kValid,
  kMissing,    // no signature header, or an empty one (a hook without secret)
  kMismatch,   // a signature, but not this body's under this secret
};

// Checks the delivery's signature. The first of these headers that is
// present (names in any case) counts: `X-Forgejo-Signature` and
// `X-Gitea-Signature` hold the 64 hex digits (either case),
// `X-Hub-Signature-256` holds them after "sha256=". The digests are
// compared in constant time; a value of the wrong form is a mismatch.
SignatureCheck CheckWebhookSignature(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
    std::string_view secret, const util::HmacSha256& hmac);

}  // namespace forgejo
