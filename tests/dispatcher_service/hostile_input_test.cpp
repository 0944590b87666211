// Outside text that tries to steer a request or forge a log line, against a
// real `dispatcher run` (and the other commands' --repo flags) with the
// relay and Forgejo stand-ins watching what reaches them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace {

using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::kRepo;
using service_test::ServiceTest;
using service_test::Since;
using test_support::ProcessResult;
using test_support::TempDir;

// Repository names that must never reach a request path, each as JSON
// string content and as the dispatcher's %q shows it.
struct HostileRepo {
  // Inserted between quotes as it stands. In the backslash row the C++ literal holds four, the
  // JSON two and the name itself one, which the log again shows as two.
  std::string json;
  std::string quoted;
};

// The rows cover dot segments, too few or too many parts, empty parts, and characters that would
// end or re-encode a URL path, such as ?, # and %. A newline is logged as \n, while a printable
// letter like é is shown as itself.
const std::vector<HostileRepo>& HostileRepos() {
  static const std::vector<HostileRepo> repos = {
      {"victim/secret/../../../admin/users#", R"("victim/secret/../../../admin/users#")"},
      {"other/repo/issues/9/comments?", R"("other/repo/issues/9/comments?")"},
      {"ambrel/..", R"("ambrel/..")"},
      {"../orvane", R"("../orvane")"},
      {"./orvane", R"("./orvane")"},
      {"ambrel", R"("ambrel")"},
      {"ambrel/", R"("ambrel/")"},
      {"/orvane", R"("/orvane")"},
      {"", R"("")"},
      {"ambrel/orvane/", R"("ambrel/orvane/")"},
      {"ambrel/orv ane", R"("ambrel/orv ane")"},
      {"ambrel/orvane%2f..", R"("ambrel/orvane%2f..")"},
      {"ambrel/orvane?x=1", R"("ambrel/orvane?x=1")"},
      {"ambrel\\\\orvane", R"("ambrel\\orvane")"},
      {"ambrel/orvane\\n", R"("ambrel/orvane\n")"},
      {"ambr\\u00e9l/orvane", R"("ambrél/orvane")"},
      {"@ambrel/orvane", R"("@ambrel/orvane")"},
  };
  return repos;
}

// An event in the relay's flat form, unlike Forgejo's nested payload. Both strings are inserted
// unescaped, so callers pass JSON string content.
std::string Comment(int64_t issue, const std::string& repo_json, const std::string& text) {
  return R"({"event":"issue_comment","repo":")" + repo_json + R"(","issue":)" +
         std::to_string(issue) + R"(,"title":"t","user":"someone","comment":")" + text + "\"}";
}

std::string Closed(int64_t issue, const std::string& repo_json) {
  return R"({"event":"pull_request_closed","repo":")" + repo_json + R"(","issue":)" +
         std::to_string(issue) + R"(,"status":"merged"})";
}

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class HostileInputTest : public ServiceTest {};

TEST_F(HostileInputTest, InvalidRepositoryNamesReachForgejoAsNothing) {
  FakeSlot slot("slot-1");
  // Access control on: without the name check, a lookup of the commenter's
  // permission would be the first request the name steers.
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--allow-writers"});
  // Taken after the start, so calls made while starting are not held against the events below.
  const std::size_t slot_calls = slot.calls().size();
  for (const HostileRepo& repo : HostileRepos()) {
    const std::size_t mark = dispatcher.Log().size();
    // Three kinds of event, since a start command, a stop command and a closing each have their
    // own way to a request; the name must be refused on all of them.
    dispatcher.Deliver(Comment(3, repo.json, "/claude fix it"));
    dispatcher.Deliver(Comment(3, repo.json, "/claude stop"));
    dispatcher.Deliver(Closed(3, repo.json));
    // Exactly one line per event, in order. Anything further would mean that handling went on
    // after the refusal.
    EXPECT_EQ(Since(dispatcher.Log(), mark),
              (std::vector<std::string>{
                  "dispatcher: ignoring issue_comment event with invalid repo=" + repo.quoted,
                  "dispatcher: ignoring issue_comment event with invalid repo=" + repo.quoted,
                  "dispatcher: ignoring pull_request_closed event with invalid repo=" +
                      repo.quoted}))
        << repo.json;
  }
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(forgejo_.requests().empty()) << forgejo_.targets().front();
  EXPECT_EQ(slot.calls().size(), slot_calls);
}

TEST_F(HostileInputTest, InvalidRepositoryNamesNeverReachTheCommentPath) {
  // Open access: the acknowledgement comment is the request a name would
  // steer. A valid event afterwards shows the path is otherwise open.
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  for (const HostileRepo& repo : HostileRepos()) {
    // A stop is acknowledged with a comment even when no slot is busy, so this would send a
    // request straight away if the name got through.
    dispatcher.Deliver(Comment(4, repo.json, "/claude stop"));
    dispatcher.Deliver(Comment(4, repo.json, "/claude go"));
  }
  EXPECT_TRUE(forgejo_.requests().empty()) << forgejo_.targets().front();
  dispatcher.Deliver(Comment(4, kRepo, "/claude stop"));
  // The list holds every request since the start, so a single entry also shows that none of the
  // refused events sent something late.
  EXPECT_EQ(forgejo_.targets(),
            std::vector<std::string>{"/api/v1/repos/ambrel/orvane/issues/4/comments"});
}

// Each command is run with each bad name, 7 times 6 or 42 runs, and none of them may send a
// request to the relay or Forgejo.
TEST_F(HostileInputTest, EveryRepoFlagRefusesAnInvalidNameBeforeAnyRequest) {
  const std::vector<std::vector<std::string>> commands = {
      {"agent", "register", "--relay", relay_.url(), "--issue", "1", "--url", "http://127.0.0.1:9/"},
      {"agent", "deregister", "--relay", relay_.url(), "--issue", "1", "--url",
       "http://127.0.0.1:9/"},
      {"agent", "wakeup", "--relay", relay_.url(), "--issue", "1", "--url", "http://127.0.0.1:9/",
       "--port", "0", "--log-file", ""},
      {"dispatcher", "run", "--relay", relay_.url(), "--forgejo-url", forgejo_.url(), "--slot",
       "s=http://127.0.0.1:9", "--state-file", "", "--port", "0"},
      {"ci", "logs", "--host", forgejo_.host()},
      {"ci", "workflow", "list", "--host", forgejo_.host()},
      {"ci", "workflow", "run", "--host", forgejo_.host(), "ci.yml"},
  };
  // These are raw arguments and not JSON content, so the last row holds a real newline, which the
  // message must show as \n.
  const std::vector<std::pair<std::string, std::string>> repos = {
      {"victim/secret/../../../admin/users#", R"("victim/secret/../../../admin/users#")"},
      {"a/b/c", R"("a/b/c")"},
      {"a/..", R"("a/..")"},
      {".", R"(".")"},
      {"", R"("")"},
      {"a\nb/c", R"("a\nb/c")"},
  };
  for (const auto& command : commands) {
    for (const auto& [repo, quoted] : repos) {
      std::vector<std::string> args = command;
      // The flag goes at the end, except for `ci workflow run`, where it goes one place earlier so
      // that the file name stays the last argument: "--repo NAME ci.yml". The comparison with
      // "workflow" comes first, so the third word is looked at only for those commands.
      args.insert(args.end() - (command[1] == "workflow" && command[2] == "run" ? 1 : 0),
                  {"--repo", repo});
      const ProcessResult run = test_support::RunOrvane(args, Options());
      const std::string message = "--repo: invalid repository name " + quoted +
                                  ": want owner/name, each of A-Z a-z 0-9 . _ - and neither . "
                                  "nor ..";
      EXPECT_EQ(run.exit_code, 1) << command[0] << " " << command[1] << " " << repo;
      // Searches for the message rather than comparing all of stderr, so other output is allowed;
      // the newline makes sure that nothing follows the message on its line.
      EXPECT_NE(run.err.find("Error: " + message + "\n"), std::string::npos)
          << command[0] << " " << command[1] << "\n"
          << run.err;
    }
  }
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_TRUE(forgejo_.requests().empty());
}

TEST_F(HostileInputTest, OutsideTextCannotForgeALogLine) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  // Looks like a genuine log line, timestamp included. If a newline before it were written raw, it
  // would stand in the log as an entry of its own.
  const std::string forged = "2026/12/16 12:00:00 dispatcher: assigned issue=1 repo=x to slot=evil";
  const std::size_t mark = dispatcher.Log().size();
  dispatcher.Deliver(R"({"event":"action_run","repo":"ambrel/orvane","branch":"main\n)" + forged +
                     R"(","status":"ok\u001b[2J\u0085\u007f\r"})");
  // Title and user carry the forged line too, but the expected assignment line shows neither; it
  // names only the issue, the repository and the slot.
  dispatcher.Deliver(R"({"event":"issue_comment","repo":"ambrel/orvane","issue":8,)"
                     R"("title":"t\n)" + forged + R"(","user":"u\n)" + forged +
                     R"(","comment":"/claude go"})");
  dispatcher.Deliver(R"({"event":"pull_request_closed","repo":"ambrel/orvane","issue":9,)"
                     R"("status":"merged\n)" + forged + R"("})");
  const std::vector<std::string> lines = Since(dispatcher.Log(), mark);
  // The forged text may appear, but only inside the line of the event that brought it. Each
  // control character is written as an escape, such as \x1b for the escape character and \x7f for
  // DEL.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "dispatcher: action_run event repo=ambrel/orvane branch=main\\n" + forged +
                    " status=ok\\x1b[2J\\u0085\\x7f\\r (no action)",
                "dispatcher: assigned issue=8 repo=ambrel/orvane to slot=slot-1",
                "dispatcher: PR#9 merged\\n" + forged +
                    " in repo=ambrel/orvane \u2014 stopping any assigned slot",
                "dispatcher: no busy slot found for stop: repo=ambrel/orvane issue=9",
            }));
  // The whole log holds no raw escape or C1 character either.
  const std::string text = dispatcher.child().Stderr();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The two bytes are the UTF-8 form of U+0085, which some terminals treat as a line break.
  EXPECT_EQ(text.find("\xc2\x85"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(HostileInputTest, AHugeErrorReplyIsQuotedShort) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  // 50 MiB, that is 52,428,800 bytes; the same number is expected in the shortened message.
  const std::size_t size = 50 << 20;
  std::string body(size, 'x');
  // Overwrites the first 12 bytes with the 12 characters of {"message":" so the total size stays
  // exact. The string is never closed, so the body is not valid JSON and has to be quoted as raw
  // text.
  body.replace(0, 12, "{\"message\":\"");
  forgejo_.SetReply("/api/v1/repos/ambrel/orvane/issues/12/comments", 500, std::move(body));
  const std::size_t mark = dispatcher.Log().size();
  // With no slot busy, the stop leads straight to the acknowledgement comment, whose post gets the
  // huge reply.
  dispatcher.Deliver(Comment(12, kRepo, "/claude stop"));
  // 1024 bytes of the reply are quoted: the 12 of the opening and 1012 of filler. The ellipsis and
  // the full size follow, so a reader can tell that the text was cut.
  const std::string expected = "dispatcher: post stop-ack comment failed: Forgejo returned HTTP "
                               "500: {\"message\":\"" +
                               std::string(1024 - 12, 'x') + " \u2026 (" + std::to_string(size) +
                               " bytes in all)";
  EXPECT_EQ(Since(dispatcher.Log(), mark),
            (std::vector<std::string>{
                "dispatcher: no busy slot found for stop: repo=ambrel/orvane issue=12",
                expected,
            }));
}

}  // namespace

namespace {

// Counts lines by their beginning, because the rest of each line, such as the issue number,
// varies.
std::size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.starts_with(start) ? 1 : 0;
  return count;
}

// Every `<` of a queued comment is saved as six bytes, and each entry keeps
// the comment and its intent: long requests of them once made a state file
// larger than a start reads, so the dispatcher could not start again. An
// intent is cut, saying so, and the queue is bounded in bytes as it is in
// entries.
TEST_F(HostileInputTest, AQueueOfHugeCommentsStaysReloadable) {
  // Declared outside the inner block so that the directory outlives the first dispatcher and the
  // second one finds the file it left.
  TempDir state;
  const std::string path = state.path() + "/state.json";
  FakeSlot slot("slot-1");
  const std::string full_ack = std::string("All slots are currently busy and the queue is full ") +
                               service_test::kEmDash +
                               " your request has not been queued; please ask again later.";
  // Holds the escaped form \n, because the expected comment is compared as JSON text.
  const std::string cut_note =
      "\\n\\n(Your request was longer than 16 KiB; only its first 16 KiB were kept.)";
  // Kept outside the block because the second start is checked against this count.
  std::size_t queued = 0;
  {
    DispatcherProcess& dispatcher = Start({slot.flag()}, {"--state-file", path});
    // Takes the only slot, so each of the 120 requests that follow has to wait in the queue or be
    // refused.
    dispatcher.Deliver(service_test::CommentEvent(1, "/claude take the slot"));
    for (int issue = 2; issue <= 121; ++issue) {
      // 60,000 characters are far more than the 16,384 that are kept, so every intent is cut. At
      // six bytes for each `<`, a kept intent still takes 98,304 bytes in the file.
      dispatcher.Deliver(service_test::CommentEvent(issue, "/claude " + std::string(60000, '<')));
    }
    const std::vector<std::string> log = dispatcher.Log();
    queued = CountStarting(log, "dispatcher: queued issue=");
    const std::size_t refused = CountStarting(log, "dispatcher: queue full, not queued issue=");
    // Each request is either queued or refused with a log line; none may vanish silently.
    EXPECT_EQ(queued + refused, 120u);
    EXPECT_GT(queued, 50u);  // far from a thousand entries, yet full
    EXPECT_GT(refused, 0u);
    // One comment for each event delivered: the pick-up and 120 answers about the queue.
    ASSERT_TRUE(WaitForComments(121));
    const std::vector<std::string> comments = Comments();
    // Index 1 belongs to issue 2, the first to be queued, whose author is told of the cut. The
    // last comment goes to issue 121, by which time the queue is full, and says plainly that
    // nothing was kept.
    EXPECT_EQ(comments[1], service_test::CommentCall(2, service_test::Queued() + cut_note));
    EXPECT_EQ(comments.back(), service_test::CommentCall(121, full_ack));
    ASSERT_EQ(dispatcher.Stop(), 0);
  }
  // The word `struct` is needed here because `stat` also names the function called below.
  struct stat file {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  // The size is compared with 64 MiB, or 67,108,864 bytes.
  EXPECT_LT(file.st_size, off_t{64} << 20);

  DispatcherProcess& again = Start({slot.flag()}, {"--state-file", path});
  // The number must equal what the first run said it queued, so neither the cutting nor the byte
  // bound lost an entry that had been accepted.
  ASSERT_TRUE(again.WaitForLog("dispatcher: load: restored " + std::to_string(queued) +
                               " queued items"))
      << again.child().Stderr();
  // What was kept of each request is its intent's first 16 KiB.
  const std::string listed = again.Call("GET", "/queue").body;
  std::string kept_intent;
  for (int i = 0; i < 16384; ++i) kept_intent += "\\u003c";
  // The closing quote right after the kept text shows that the note about the cut is not part of
  // the stored intent. The next check rules out any entry with even one character more.
  EXPECT_NE(listed.find("\"intent\":\"" + kept_intent + "\""), std::string::npos);
  EXPECT_EQ(listed.find("\"intent\":\"" + kept_intent + "\\u003c"), std::string::npos);
  EXPECT_EQ(again.Stop(), 0);
}

}  // namespace
