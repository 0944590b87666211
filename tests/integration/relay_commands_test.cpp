// The one-shot agent commands that call out: `agent register`,
// `agent deregister` and `agent done`, against loopback fakes.
#include <gtest/gtest.h>

#include "support/fake_peer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/loopback_socket.h"

namespace {

using test_support::FakePeer;
using test_support::ProcessResult;
using test_support::RunOrvane;
using test_support::TempDir;

// The entry point's report of a failed command: the framework's "Error:"
// line and usage, then the message once more.
void ExpectFailure(const ProcessResult& run, const std::string& message) {
  // A failed command must leave stdout empty, so the whole report is looked for on stderr. That
  // report is checked at both ends, and the usage text between them is left open.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // With a start position of 0, rfind can match only at index 0, so this is a "starts with" check.
  EXPECT_EQ(run.err.rfind("Error: " + message + "\nUsage:", 0), 0u) << run.err;
  // The leading newline makes the repeated message start on a line of its own; a longer line that
  // merely ends in the same words does not pass.
  const std::string tail = "\n" + message + "\n";
  // Guards the subtraction below: with output shorter than the tail, the unsigned difference would
  // wrap around and substr would throw.
  ASSERT_GE(run.err.size(), tail.size());
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
}

TEST(RegisterCommandTest, SendsTheRegistration) {
  const struct {
    std::vector<std::string> args;
    std::string method;
    std::string body;
    // RELAY stands for the fake's address, which is known only once the loop has created the fake.
    std::string out;
  } cases[] = {
      {{"register", "--issue", "7", "--url", "http://192.0.2.10:19999/wakeup"},
       "POST",
       R"({"repo":"ambrel/orvane","issue":7,"url":"http://192.0.2.10:19999/wakeup"})",
       "registered: relay=RELAY repo=ambrel/orvane url=http://192.0.2.10:19999/wakeup\n"},
      {{"register", "--branch", "feat/<x>&", "--issue", "7", "--url", "U", "--repo", "o/n"},
       "POST",
       R"({"repo":"o/n","issue":7,"branch":"feat/\u003cx\u003e\u0026","url":"U"})",
       "registered: relay=RELAY repo=o/n url=U\n"},
      {{"deregister", "--branch", "main", "--url", "U", "--all", "extra"},
       "DELETE",
       R"({"repo":"ambrel/orvane","branch":"main","url":"U"})",
       "deregistered: relay=RELAY repo=ambrel/orvane url=U\n"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that the count of one request below covers this run alone.
    FakePeer relay({"/register"});
    std::vector<std::string> args = {"agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Appended last, so in the deregister case the flag follows the stray word `extra` and must
    // still be read.
    args.insert(args.end(), {"--relay", relay.url()});
    const ProcessResult run = RunOrvane(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string out = c.out;
    // 5 is the length of "RELAY". Each expected output has to contain that word, since replace
    // throws when find returns npos.
    out.replace(out.find("RELAY"), 5, relay.url());
    EXPECT_EQ(run.out, out);
    const auto requests = relay.requests();
    // Fatal, because the checks below index requests[0].
    ASSERT_EQ(requests.size(), 1u) << c.args[0];
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, "/register");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(RegisterCommandTest, BaseURLIsJoinedAsWritten) {
  FakePeer relay({"//register"});
  const ProcessResult run = RunOrvane(
      {"agent", "register", "--issue", "1", "--url", "U", "--relay", relay.url() + "/"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].target, "//register");
}

// Any of the 2xx codes tried here passes whatever the body says, even `{"ok":false}`. For the
// others the body is copied into the message unchanged: the 404 keeps its newline, and the 500
// with an empty body leaves the message ending in a colon and a space.
TEST(RegisterCommandTest, StatusDecidesSuccess) {
  const struct {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {204, "", ""},
      {200, "{\"ok\":false}", ""},
      {299, "odd", ""},
      {404, "no such route\n", "registering: relay returned HTTP 404: no such route\n"},
      {500, "", "registering: relay returned HTTP 500: "},
  };
  for (const auto& c : cases) {
    FakePeer relay({"/register"});
    relay.SetReply("/register", c.status, c.body);
    const ProcessResult run =
        RunOrvane({"agent", "register", "--issue", "3", "--url", "U", "--relay", relay.url()});
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_code, 0) << c.status << ": " << run.err;
    } else {
      ExpectFailure(run, c.error);
    }
  }
}

// On register, --all does not stand in for --issue or --branch. A bare `register` lacks the URL as
// well, yet the missing issue or branch is what gets reported, which pins the order of the two
// checks.
TEST(RegisterCommandTest, ValidatesBeforeAnyRequest) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"register", "--all", "--url", "U"}, "one of --issue or --branch is required"},
      {{"register"}, "one of --issue or --branch is required"},
      {{"deregister", "--issue", "7"}, "--url is required for deregister"},
      {{"register", "--branch", "b"}, "--url is required for register"},
  };
  for (const auto& c : cases) {
    FakePeer relay({"/register"});
    std::vector<std::string> args = {"agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--relay", relay.url()});
    ExpectFailure(RunOrvane(args), c.error);
    // The relay was up and its address was passed, so an empty list shows that the arguments were
    // rejected before anything was sent.
    EXPECT_TRUE(relay.requests().empty());
  }
}

TEST(RegisterCommandTest, UnreachableRelayNamesTheCall) {
  const test_support::LoopbackSocket closed(test_support::LoopbackSocket::Mode::kRefusing);
  const std::string url = closed.url();
  const ProcessResult run =
      RunOrvane({"agent", "deregister", "--issue", "2", "--url", "U", "--relay", url});
  EXPECT_EQ(run.exit_code, 1);
  // Matches only up to the colon after the URL; the reason for the failed connection follows and
  // is not pinned down.
  EXPECT_NE(run.err.find("Error: deregistering: Delete \"" + url + "/register\": "),
            std::string::npos)
      << run.err;
}

// The slot is taken from the working directory unless --slot gives it. slot_dir ends in `src`, so
// the name has to be found in a parent directory, while the --slot case runs in the bare temporary
// directory, where only the flag can supply it. `--issue 0` must still be sent: what counts is
// that the flag was given, not that its value is nonzero.
TEST(DoneCommandTest, FreesTheSlot) {
  TempDir temp;
  const std::string slot_dir = temp.MakeDirs("home/dev/orvane-slot-2/src");
  const struct {
    std::vector<std::string> args;
    std::string cwd;
    std::string slot;
    std::string named;  // what the release names besides the slot
  } cases[] = {
      {{}, slot_dir, "orvane-slot-2", ""},
      {{"--slot", "slot-9"}, temp.path(), "slot-9", ""},
      {{"--issue", "144"}, slot_dir, "orvane-slot-2", R"(,"issue":144)"},
      {{"--issue", "0"}, slot_dir, "orvane-slot-2", R"(,"issue":0)"},
      {{"--issue", "7", "--repo", "ambrel/other"}, slot_dir, "orvane-slot-2",
       R"(,"issue":7,"repo":"ambrel/other")"},
  };
  for (const auto& c : cases) {
    FakePeer dispatcher({"/slot/free"});
    std::vector<std::string> args = {"agent", "done", "--dispatcher-url", dispatcher.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = RunOrvane(args, {.cwd = c.cwd});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "slot " + c.slot + " marked free\n");
    const auto requests = dispatcher.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    // `named` brings its own leading comma, so an empty one leaves valid JSON:
    // `{"slot":"slot-9"}`. The last case gives
    // `{"slot":"orvane-slot-2","issue":7,"repo":"ambrel/other"}`.
    EXPECT_EQ(requests[0].body, "{\"slot\":\"" + c.slot + "\"" + c.named + "}");
  }
  // A repository alone names no work.
  FakePeer dispatcher({"/slot/free"});
  // Run inside the slot directory, so that the slot can be detected and the lone --repo is the
  // only thing left to complain about.
  ExpectFailure(RunOrvane({"agent", "done", "--repo", "ambrel/orvane", "--dispatcher-url",
                           dispatcher.url()},
                          {.cwd = slot_dir}),
                "--repo needs --issue");
  EXPECT_TRUE(dispatcher.requests().empty());
}

TEST(DoneCommandTest, ReportsRefusalsAndFailures) {
  TempDir temp;
  FakePeer dispatcher({"/slot/free"});
  dispatcher.SetReply("/slot/free", 404, "unknown slot\n");
  // The body's newline stays in the message, so the report ends in an empty
  // line.
  ExpectFailure(
      RunOrvane({"agent", "done", "--slot", "x", "--dispatcher-url", dispatcher.url()}),
      "notifying dispatcher: HTTP 404: unknown slot\n");

  const test_support::LoopbackSocket closed(test_support::LoopbackSocket::Mode::kRefusing);
  const std::string gone = closed.url();
  const ProcessResult refused = RunOrvane({"agent", "done", "--slot", "x", "--dispatcher-url", gone});
  EXPECT_EQ(refused.exit_code, 1);
  // As with the relay, the message names the method and the full URL; the connection error after
  // it is left open.
  EXPECT_NE(refused.err.find("Error: notifying dispatcher: Post \"" + gone + "/slot/free\": "),
            std::string::npos)
      << refused.err;

  // With neither --slot nor a slot-shaped directory in the path there is nothing to free, so the
  // command has to stop before calling the dispatcher.
  const ProcessResult outside = RunOrvane(
      {"agent", "done", "--dispatcher-url", dispatcher.url()}, {.cwd = temp.path()});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("Error: --slot not set and could not auto-detect from path: "),
            std::string::npos)
      << outside.err;
  // The one request is the 404 from the first run. The second run went to another address, and the
  // third must not have sent anything.
  EXPECT_EQ(dispatcher.requests().size(), 1u);
}

}  // namespace
