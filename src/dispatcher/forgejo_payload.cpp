/*
 * Turns the JSON body of a Forgejo webhook into the dispatcher's own event. readForgejoPayload
 * picks a payload struct by the event name, and util::DecodeJson fills it through the ReadJson
 * overloads, the outer payload's leading to those of the structs nested in it. Only after the
 * whole struct is read is the action looked at, and a wanted one has its fields copied into a
 * wakeupEvent. Nothing is kept between calls.
 */
#include "dispatcher/forgejo_payload.h"

#include <cstdint>

#include "util/json_read.h"

namespace dispatcher {
namespace {

// The members of Forgejo's payloads that the events are made of; Forgejo
// sends many more, which are passed over.
struct payloadUser {
  std::string Login;
};
struct payloadRepository {
  std::string FullName;
};
struct payloadIssue {
  int64_t Number = 0;
  std::string Title;
};
struct payloadComment {
  int64_t ID = 0;
  std::string Body;
  payloadUser User;
};
struct payloadPullRequest {
  int64_t Number = 0;
  std::string Title;
  // Stays false unless the payload sets it, so a closing counts as unmerged by default.
  bool Merged = false;
};
struct commentPayload {
  std::string Action;
  payloadIssue Issue;
  payloadComment Comment;
  payloadRepository Repository;
};
struct pullRequestPayload {
  std::string Action;
  int64_t Number = 0;
  payloadPullRequest PullRequest;
  payloadRepository Repository;
};

util::Error ReadJson(const util::JsonValue& json, payloadUser& user) {
  return util::JsonObjectReader(json).Field("login", user.Login).Read();
}
util::Error ReadJson(const util::JsonValue& json, payloadRepository& repository) {
  return util::JsonObjectReader(json).Field("full_name", repository.FullName).Read();
}
util::Error ReadJson(const util::JsonValue& json, payloadIssue& issue) {
  return util::JsonObjectReader(json)
      .Field("number", issue.Number)
      .Field("title", issue.Title)
      .Read();
}
util::Error ReadJson(const util::JsonValue& json, payloadComment& comment) {
  return util::JsonObjectReader(json)
      .Field("id", comment.ID)
      .Field("body", comment.Body)
      .Field("user", comment.User)
      .Read();
}
util::Error ReadJson(const util::JsonValue& json, payloadPullRequest& pull) {
  return util::JsonObjectReader(json)
      .Field("number", pull.Number)
      .Field("title", pull.Title)
      .Field("merged", pull.Merged)
      .Read();
}
// The nested members are structs, which Field fills through their own overloads above; another
// nested struct would need one too.
util::Error ReadJson(const util::JsonValue& json, commentPayload& payload) {
  return util::JsonObjectReader(json)
      .Field("action", payload.Action)
      .Field("issue", payload.Issue)
      .Field("comment", payload.Comment)
      .Field("repository", payload.Repository)
      .Read();
}
util::Error ReadJson(const util::JsonValue& json, pullRequestPayload& payload) {
  return util::JsonObjectReader(json)
      .Field("action", payload.Action)
      .Field("number", payload.Number)
      .Field("pull_request", payload.PullRequest)
      .Field("repository", payload.Repository)
      .Read();
}

}  // namespace

util::Result<forgejoPayload> readForgejoPayload(std::string_view event, std::string_view body) {
  forgejoPayload out;
  if (event == "issue_comment") {
    commentPayload payload;
    if (util::Error failed = util::DecodeJson(body, payload)) return failed;
    // Set before the action is judged, so that a payload that yields no event still carries its
    // action to the webhook's log line.
    out.Action = payload.Action;
    // Edits and deletions are not new requests.
    if (payload.Action != "created") return out;
    // Repository, issue number and comment id together form the key by which HandledComments knows
    // a repeat; with an id of 0 it compares with the issue's last comment instead.
    out.Event = wakeupEvent{
        .Event = "issue_comment",
        .Repo = payload.Repository.FullName,
        .Issue = payload.Issue.Number,
        .Title = payload.Issue.Title,
        .User = payload.Comment.User.Login,
        .Comment = payload.Comment.Body,
        .CommentID = payload.Comment.ID,
    };
  } else if (event == "pull_request") {
    pullRequestPayload payload;
    if (util::Error failed = util::DecodeJson(body, payload)) return failed;
    out.Action = payload.Action;
    // A merge is a closing too: Forgejo sends it as "closed" with merged set.
    if (payload.Action != "closed") return out;
    // The outer number wins, and the pull request's own stands in when that is 0: outer 0 and
    // inner 7 give Issue 7. User, Comment and CommentID are left unset, as no comment lies behind
    // a closing.
    out.Event = wakeupEvent{
        .Event = "pull_request_closed",
        .Repo = payload.Repository.FullName,
        .Issue = payload.Number != 0 ? payload.Number : payload.PullRequest.Number,
        .Title = payload.PullRequest.Title,
        .Status = payload.PullRequest.Merged ? "merged" : "closed",
    };
  }
  // For an event name not handled above, both members are still empty here, and that is a success,
  // not an error.
  return out;
}

}  // namespace dispatcher
