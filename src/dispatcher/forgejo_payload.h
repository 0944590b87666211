// What a webhook delivery of Forgejo's own means to the dispatcher: the
// relay event it stands for, when it stands for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/records.h"
#include "util/error.h"

namespace dispatcher {

struct forgejoPayload {
  std::string Action{};  // the payload's `action`, for the log
  // The event as the relay delivers it; nothing when the dispatcher has no
  // use for this one.
  std::optional<wakeupEvent> Event{};
};

// Reads the payload of a delivery whose `X-Forgejo-Event` is `event`. A new
// comment (`issue_comment`, action "created", on an issue or a pull
// request) becomes "issue_comment" with the comment's id, author and text
// and the number and title; a pull request closed or merged
// (`pull_request`, action "closed") becomes "pull_request_closed" with
// status "merged" or "closed". Other actions and other events stand for
// nothing; other events are not parsed at all. The error is the JSON
// reader's, for a payload that is not JSON or does not fit.
util::Result<forgejoPayload> readForgejoPayload(std::string_view event, std::string_view body);

}  // namespace dispatcher
