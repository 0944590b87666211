// `agent wakeup` run for real: a listener process between a fake relay and
// a fake dispatcher, driven over HTTP and stopped with signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <thread>

#include <gtest/gtest.h>

#include "relay/lan_ip.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/fake_peer.h"
#include "support/local_call.h"
#include "support/netns.h"
#include "support/planted_files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/loopback_socket.h"

namespace {

using test_support::CallLocal;
using test_support::ChildProcess;
using test_support::FakePeer;
using test_support::OrvaneArgv;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::UnusedPort;

// The same prefix builds the expected ready line in Ready and finds the printed port in ReadyPort,
// so a change of wording in the listener is followed here once.
constexpr char kReady[] = "wakeup listener ready on :";
// Ready(20001) gives "wakeup listener ready on :20001" and a newline. The newline matters when
// waiting: without it, a port that merely begins with the same digits would match too.
std::string Ready(int port) { return kReady + std::to_string(port) + "\n"; }

// The port a listener started with --port 0 bound, from its ready line; 0
// when no such line came.
int ReadyPort(ChildProcess& listener) { return listener.WaitForPrintedPort(kReady).value_or(0); }

// A slot worktree whose slot number puts the listener on a free port, and
// the default log file that goes with it (removed afterwards).
struct SlotWorktree {
  // Each member's initialiser reads the ones above it: the name comes from the port, the directory
  // from temp and the name, the log from the name. Members are initialised in declaration order,
  // so reordering them would read unset values.
  TempDir temp;
  int port = UnusedPort();
  // The inverse of the listener's mapping from slot number to port: port 20001 gives
  // "orvane-slot-3", and a listener started in that worktree without --port is expected on 20001
  // again.
  std::string name = "orvane-slot-" + std::to_string(port - 19998);
  std::string dir = temp.MakeDirs("work/" + name + "/src");
  std::string log = "/tmp/wakeup-" + name + ".log";
  // The log lies directly in /tmp, outside temp, so it needs its own removal. A file that was
  // never created is fine: remove then just returns false.
  ~SlotWorktree() { std::filesystem::remove(log); }
};

// Follows one listener through its whole life with nothing but --all and the two peer addresses
// given. Slot name, port, log path and advertised URL must all come from the working directory and
// the host. The steps build on each other: what is posted early is looked for later in /pending,
// in the log file and in the exit output.
TEST(WakeupTest, ServesASlotFromItsWorktree) {
  const util::Result<std::string> ip = relay::lanIP();
  if (!ip.ok()) GTEST_SKIP() << "no LAN address here: " << ip.error().message();
  SlotWorktree slot;
  FakePeer relay({"/register"});
  FakePeer dispatcher({"/slot/free"});
  ChildProcess listener(
      OrvaneArgv({"agent", "wakeup", "--all", "--relay", relay.url(), "--dispatcher-url",
                  dispatcher.url()}),
      {.cwd = slot.dir});
  // Everything below relies on this wait. Once the ready line is out, the port is bound and the
  // registration has been made, so the requests can be checked without polling.
  ASSERT_TRUE(listener.WaitForStderr(Ready(slot.port))) << listener.Stderr();

  const std::string url = test_support::AdvertisedURL(ip.value(), slot.port) + "/wakeup";
  // With --all the registration has no issue field. The same string is compared again after
  // shutdown, because the DELETE must carry exactly the body that the POST did.
  const std::string registration = R"({"repo":"ambrel/orvane","url":")" + url + "\"}";
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].method, "POST");
  EXPECT_EQ(relay.requests()[0].body, registration);

  const net::HttpResponse health = CallLocal(slot.port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"slot\":\"" + slot.name + "\",\"status\":\"ok\"}\n");

  // The blank after the comma is deliberate: /pending returns the JSON in compact form, without
  // it, while the log file keeps the body as it was sent.
  EXPECT_EQ(CallLocal(slot.port, "POST", "/wakeup", R"({"event":"dispatch", "n":1})").status, 200);
  // Not JSON, and with a line break inside: /pending must turn it into a JSON string with an
  // escaped \n, while the log gets the raw text over two lines.
  EXPECT_EQ(CallLocal(slot.port, "POST", "/wakeup", "line one\nline two").status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/wakeup"}, {"POST", "/pending"}, {"HEAD", "/pending"}}) {
    const net::HttpResponse refused = CallLocal(slot.port, method, path);
    EXPECT_EQ(refused.status, 405) << method << " " << path;
    // A reply to HEAD carries no body by the rules of HTTP, so only the status can tell of the
    // refusal there.
    EXPECT_EQ(refused.body, method == "HEAD" ? "" : "method not allowed\n");
  }
  // Callers from other hosts: see the namespace tests below.
  const net::HttpResponse pending = CallLocal(slot.port, "GET", "/pending");
  EXPECT_EQ(pending.body, "[{\"event\":\"dispatch\",\"n\":1},\"line one\\nline two\"]\n");
  // Reading the list empties it: the second GET finds nothing, although no notification was taken
  // out by any other call. The refused POST and HEAD above must not have emptied it either.
  EXPECT_EQ(CallLocal(slot.port, "GET", "/pending").body, "[]\n");
  EXPECT_EQ(CallLocal(slot.port, "GET", "/elsewhere").status, 404);

  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
  // The whole of standard error is compared, so an extra or reordered line fails too. On the way
  // out the relay is told first and the dispatcher second; the log file is announced before
  // registration.
  EXPECT_EQ(listener.Stderr(),
            "logging to " + slot.log + "\n" +
                "registered: relay=" + relay.url() + " repo=ambrel/orvane url=" + url + "\n" +
                Ready(slot.port) + "shutting down...\n" + "deregistered\n" +
                "notified dispatcher: slot=" + slot.name + " free\n");
  // Once a log file is in use, the WAKEUP lines go there and not to standard output as well.
  EXPECT_EQ(listener.Stdout(), "");
  EXPECT_EQ(ReadFile(slot.log),
            "WAKEUP {\"event\":\"dispatch\", \"n\":1}\nWAKEUP line one\nline two\n");

  // Two requests in all: the POST from start-up and one DELETE from shutdown. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");
  EXPECT_EQ(relay.requests()[1].body, registration);
  ASSERT_EQ(dispatcher.requests().size(), 1u);
  EXPECT_EQ(dispatcher.requests()[0].body, "{\"slot\":\"" + slot.name + "\"}");
}

// With --port 0 the kernel picks the port, and the listener names that
// port in its ready line and in the URL it registers, and serves on it.
TEST(WakeupTest, PortZeroTakesAPortTheKernelPicksAndNamesIt) {
  const util::Result<std::string> ip = relay::lanIP();
  if (!ip.ok()) GTEST_SKIP() << "no LAN address here: " << ip.error().message();
  FakePeer relay({"/register"});
  ChildProcess listener(
      OrvaneArgv({"agent", "wakeup", "--issue", "7", "--port", "0", "--relay", relay.url()}));
  // The port is unknown until the listener prints it, so the expected URL and registration can
  // only be put together after this line.
  const int port = ReadyPort(listener);
  ASSERT_NE(port, 0) << listener.Stderr();
  const std::string url = test_support::AdvertisedURL(ip.value(), port) + "/wakeup";
  // No "logging to" line here: without a slot name there is no default log file, and the WAKEUP
  // line is looked for on standard output below.
  EXPECT_EQ(listener.Stderr(),
            "registered: relay=" + relay.url() + " repo=ambrel/orvane url=" + url + "\n" +
                Ready(port));
  // Unlike with --all, the registration names the issue, and as a JSON number rather than a
  // string.
  const std::string registration = R"({"repo":"ambrel/orvane","issue":7,"url":")" + url + "\"}";
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].method, "POST");
  EXPECT_EQ(relay.requests()[0].body, registration);

  EXPECT_EQ(CallLocal(port, "POST", "/wakeup", "hello").status, 200);
  // The bare word is no JSON value, so it is listed as a JSON string; the log line further down
  // shows it without quotes.
  EXPECT_EQ(CallLocal(port, "GET", "/pending").body, "[\"hello\"]\n");
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
  EXPECT_EQ(listener.Stdout(), "WAKEUP hello\n");
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");
  EXPECT_EQ(relay.requests()[1].body, registration);
}

// The filter decides only which notifications get a WAKEUP line. Those it holds back are still
// answered with 200 and still listed by /pending.
TEST(WakeupTest, EventFilterHoldsBackOnlyTheLine) {
  FakePeer relay({"/register"});
  ChildProcess listener(OrvaneArgv({"agent", "wakeup", "--issue", "144", "--port", "0", "--url",
                                    "U", "--relay", relay.url(), "--events",
                                    " dispatch ,  , stop,dispatch"}));
  const int port = ReadyPort(listener);
  ASSERT_NE(port, 0) << listener.Stderr();
  // The list given has stray blanks, an empty entry and a repeat. After trimming and dropping
  // those, " dispatch ,  , stop,dispatch" is reported as "dispatch,stop".
  EXPECT_NE(listener.Stderr().find("event filter: dispatch,stop\n"), std::string::npos);
  // One body per outcome: an event that is not in the list, a body with no event at all, and a
  // listed event whose key is written with a capital E.
  for (const std::string body : {R"({"event":"broadcast"})", "not json", R"({"Event":"stop"})"}) {
    EXPECT_EQ(CallLocal(port, "POST", "/wakeup", body).status, 200);
  }
  EXPECT_EQ(CallLocal(port, "GET", "/pending").body,
            "[{\"event\":\"broadcast\"},\"not json\",{\"Event\":\"stop\"}]\n");
  // Outside a slot: no name, so no log file and no dispatcher notice.
  EXPECT_EQ(CallLocal(port, "GET", "/healthz").body, "");
  listener.Signal(SIGINT);
  ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
  // Only the third body passes: the key "Event" is accepted in place of "event", and its value
  // stop is on the list. The text logged is the original, capital letter included.
  EXPECT_EQ(listener.Stdout(), "WAKEUP {\"Event\":\"stop\"}\n");
  // The value of --url is registered as given. Tests that pass "U" therefore need no LAN address
  // and have no skip for it.
  EXPECT_EQ(relay.requests()[0].body, R"({"repo":"ambrel/orvane","issue":144,"url":"U"})");
  const std::string err = listener.Stderr();
  // Cutting at "shutting down" leaves the start-up lines out of the comparison but still requires
  // that nothing follows "deregistered".
  EXPECT_EQ(err.substr(err.find("shutting down")), "shutting down...\nderegistered\n");
}

// Standard output is a pipe that nobody reads: once it is full, writes to it
// block for good. The listener must go on answering and must still end.
TEST(WakeupTest, StalledOutputHoldsUpNeitherRequestsNorShutdown) {
  FakePeer relay({"/register"});
  FakePeer dispatcher({"/slot/free"});
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The empty --log-file matters here: a slot name alone would bring in a default log file, and
  // the lines would never reach the blocked pipe. The slot is named so that the dispatcher notice
  // is part of the shutdown under test.
  ChildProcess listener(
      OrvaneArgv({"agent", "wakeup", "--all", "--slot", "s", "--port", "0", "--url", "U",
                  "--log-file", "", "--relay", relay.url(), "--dispatcher-url",
                  dispatcher.url()}),
      {.stdout_fd = out[1]});
  // The listener has its own copy of the write end by now, so the test drops this one and keeps
  // only the read end.
  close(out[1]);
  const int port = ReadyPort(listener);
  ASSERT_NE(port, 0) << listener.Stderr();

  // Twelve 20 KB lines are far more than a pipe holds.
  std::string expected = "[";
  // Each body is a quoted JSON string of a little over 20,000 bytes, about 240 KB in all against
  // the 64 KiB a Linux pipe holds by default. Being valid JSON, the bodies come back from /pending
  // unchanged, so the expected list is simply the bodies joined with commas.
  for (int i = 0; i < 12; ++i) {
    std::string body = "\"";
    body += std::to_string(i);
    body.append(20000, 'x');
    body += '"';
    ASSERT_EQ(CallLocal(port, "POST", "/wakeup", body).status, 200) << i;
    if (i > 0) expected += ',';
    expected += body;
  }
  EXPECT_EQ(CallLocal(port, "GET", "/healthz").status, 200);
  // The list must be complete although most of the log lines could not be written: what /pending
  // holds does not wait for the log.
  EXPECT_EQ(CallLocal(port, "GET", "/pending").body, expected + "]\n");
  EXPECT_EQ(CallLocal(port, "POST", "/wakeup", "one more").status, 200);

  listener.Signal(SIGTERM);
  // The 5-second grace, then the exit sequence.
  ASSERT_EQ(listener.Wait(std::chrono::seconds(9)), 0) << listener.Stderr();
  const std::string err = listener.Stderr();
  // The relay and the dispatcher are both told before the listener gives up on the log, so a
  // reader that never reads costs log lines but not the clean-up calls.
  EXPECT_EQ(err.substr(err.find("shutting down")),
            "shutting down...\nderegistered\nnotified dispatcher: slot=s free\n"
            "warning: WAKEUP log still blocked at exit; unwritten lines are lost\n");
  // The read end stays open until the listener is gone. Closed earlier, it would make the writes
  // fail at once with a broken pipe instead of blocking, and the test would no longer cover the
  // stall.
  close(out[0]);
}

TEST(WakeupTest, RefusesOversizedNotifications) {
  FakePeer relay({"/register"});
  ChildProcess listener(
      OrvaneArgv({"agent", "wakeup", "--all", "--port", "0", "--url", "U", "--relay",
                  relay.url()}));
  const int port = ReadyPort(listener);
  ASSERT_NE(port, 0) << listener.Stderr();
  // Two quotes and 1,048,574 letters make exactly 1 MiB, the largest body accepted. The blank
  // added below makes it one byte more and changes nothing in the JSON, so size alone explains the
  // 413.
  const std::string largest = "\"" + std::string((1 << 20) - 2, 'x') + "\"";
  const net::HttpResponse too_large = CallLocal(port, "POST", "/wakeup", largest + " ");
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "request body too large\n");
  EXPECT_EQ(CallLocal(port, "POST", "/wakeup", largest).status, 200);
  // Only the accepted body is listed, and the log line at the end shows the same: a refused
  // notification leaves no trace in either.
  EXPECT_EQ(CallLocal(port, "GET", "/pending").body, "[" + largest + "]\n");
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
  EXPECT_EQ(listener.Stdout(), "WAKEUP " + largest + "\n");
}

// Resident memory of process `pid` in KiB, or -1.
long RssKib(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  // The newline in front ties the match to the start of a line. The match is 7 characters long, so
  // adding 8 also steps over the tab after the colon; strtol then skips the padding and stops at "
  // kB".
  const std::size_t at = status.find("\nVmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 8, nullptr, 10);
}

TEST(WakeupTest, PendingKeepsTheNewest64MiB) {
  FakePeer relay({"/register"});
  // Filtered out of the log, so only /pending holds them.
  ChildProcess listener(OrvaneArgv({"agent", "wakeup", "--all", "--events", "stop", "--port", "0",
                                    "--url", "U", "--relay", relay.url()}));
  const int port = ReadyPort(listener);
  ASSERT_NE(port, 0) << listener.Stderr();
  // The baseline is taken before any notification. In sanitizer builds the comparison that uses it
  // is compiled out, hence the attribute on both readings.
  [[maybe_unused]] const long fresh = RssKib(listener.pid());
  // Pads every body to the same size whatever the digits of n: the text is filled up to 1 MiB less
  // 100 bytes, and the closing quote and brace add two.
  const auto body = [](int n) {
    std::string text = "{\"event\":\"x\",\"n\":" + std::to_string(n) + ",\"pad\":\"";
    text.append((1 << 20) - 100 - text.size(), 'p');
    return text + "\"}";
  };
  constexpr int kBodies = 200;
  for (int n = 0; n < kBodies; ++n) ASSERT_EQ(CallLocal(port, "POST", "/wakeup", body(n)).status, 200) << n;
  // The bound checked next, 120 MiB above the fresh reading, lies between the 64 MiB kept and the
  // 200 MiB sent. It catches a listener that holds on to dropped bodies and still leaves room for
  // allocator overhead.
  [[maybe_unused]] const long full = RssKib(listener.pid());
  // 200 MiB came in; 64 MiB of it is kept.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(full, fresh + 120 * 1024) << "fresh " << fresh << " KiB";
#endif
  const std::string pending = CallLocal(port, "GET", "/pending").body;
  // Bodies of 1 MiB less 98 bytes: the newest 64 fit.
  const std::string first_kept = "{\"event\":\"x\",\"n\":" + std::to_string(kBodies - 64) + ",";
  // Checked on its own first, so that a list of the wrong shape can be told from one that merely
  // starts at the wrong number.
  EXPECT_EQ(pending.find("{\"event\":\"x\",\"n\":"), 1u);
  // Of the bodies 0 to 199 the last 64 remain, so the list begins with n = 136. Position 1 is
  // right after the opening bracket. 64 bodies of 1,048,478 bytes come to 67,102,592, which is
  // 6,272 under the limit; a 65th would not fit.
  EXPECT_EQ(pending.find(first_kept), 1u);
  // Each body holds exactly one opening brace, so counting braces counts the entries.
  EXPECT_EQ(std::count(pending.begin(), pending.end(), '{'), 64);
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
  // 200 less 64 makes 136 dropped. The count in the warning runs on from one report to the next,
  // so the final total must turn up in one of them.
  const std::string last_report = "warning: /pending full (64 MiB): " +
                                  std::to_string(kBodies - 64) +
                                  " oldest notifications dropped from it so far; the WAKEUP log has them\n";
  EXPECT_NE(listener.Stderr().find(last_report), std::string::npos) << listener.Stderr();
  EXPECT_EQ(listener.Stdout(), "");
}

TEST(WakeupTest, FlagsGivenWinOverTheWorktree) {
  SlotWorktree slot;
  FakePeer relay({"/register"});
  const int other_port = UnusedPort();
  // Each case overrides one of the two values that the worktree supplies and expects the other to
  // stay: --slot keeps the port from the slot number, --port keeps the name from the directory.
  const struct {
    std::vector<std::string> flags;
    std::string name;
    int port;
  } cases[] = {
      {{"--slot", "custom"}, "custom", slot.port},
      {{"--port", std::to_string(other_port)}, slot.name, other_port},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "wakeup", "--all", "--url", "U", "--relay",
                                     relay.url(), "--log-file", ""};
    // Added after the common flags, in the listener's own command line; the working directory is
    // the same slot in both rounds.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ChildProcess listener(OrvaneArgv(args), {.cwd = slot.dir});
    ASSERT_TRUE(listener.WaitForStderr(Ready(c.port))) << listener.Stderr();
    EXPECT_EQ(CallLocal(c.port, "GET", "/healthz").body,
              "{\"slot\":\"" + c.name + "\",\"status\":\"ok\"}\n");
    listener.Signal(SIGTERM);
    EXPECT_EQ(listener.Wait(), 0);
    // An explicitly empty --log-file means no log file, even in a slot.
    EXPECT_EQ(listener.Stderr().find("logging to"), std::string::npos);
  }
  // Neither round may create the default log, whose path is still derivable from the worktree in
  // the --port case. This has to run before slot is destroyed, since its destructor removes the
  // file.
  EXPECT_FALSE(std::filesystem::exists(slot.log));
}

// Both clean-up calls fail in different ways, one with an error status and one without a
// connection. Each becomes a warning, the first does not keep the second from being tried, and the
// exit status stays 0.
TEST(WakeupTest, ExitWarningsKeepStatusZero) {
  FakePeer relay({"/register"});
  const test_support::LoopbackSocket closed(test_support::LoopbackSocket::Mode::kRefusing);
  const std::string gone = closed.url();
  ChildProcess listener(OrvaneArgv({"agent", "wakeup", "--all", "--slot", "s", "--port", "0",
                                    "--url", "U", "--log-file", "", "--relay", relay.url(),
                                    "--dispatcher-url", gone}));
  ASSERT_NE(ReadyPort(listener), 0) << listener.Stderr();
  // Changed only after the ready line, so the registering POST has had its normal answer and just
  // the DELETE meets the 500.
  relay.SetReply("/register", 500, "gone away\n");
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
  const std::string err = listener.Stderr();
  // The relay's body ends in a newline of its own and the warning adds another, which is why an
  // empty line stands between the two. The text after the dispatcher's URL is left open, as it
  // only has to be there with its prefix.
  EXPECT_NE(err.find("shutting down...\nwarning: deregister failed: relay returned HTTP 500: "
                     "gone away\n\nwarning: dispatcher notify failed: Post \"" +
                     gone + "/slot/free\": "),
            std::string::npos)
      << err;
}

TEST(WakeupTest, ReplyBodiesInWarningsCannotForgeLinesAndAreCut) {
  // The first body holds a line break and an escape character, both of which must be shown as
  // visible text; only the newline at its very end stays. The second is cut after 1024 of its 3000
  // bytes, with a note of the full length.
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      {"x\nwarning: forged\x1b[2J\n", "x\\nwarning: forged\\x1b[2J\n"},
      {std::string(3000, 'b'), std::string(1024, 'b') + " \u2026 (3000 bytes in all)"},
  };
  for (const auto& c : cases) {
    // A new relay for each case: the one from the round before would still answer /register with
    // 500, and the next listener could not start.
    FakePeer relay({"/register"});
    ChildProcess listener(OrvaneArgv({"agent", "wakeup", "--all", "--port", "0", "--url", "U",
                                      "--log-file", "", "--relay", relay.url()}));
    ASSERT_NE(ReadyPort(listener), 0) << listener.Stderr();
    relay.SetReply("/register", 500, c.body);
    listener.Signal(SIGTERM);
    ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
    const std::string err = listener.Stderr();
    EXPECT_EQ(err.substr(err.find("shutting down")),
              "shutting down...\nwarning: deregister failed: relay returned HTTP 500: " + c.shown +
                  "\n");
  }
}

TEST(WakeupTest, SignalsAfterTheFirstAreAbsorbed) {
  FakePeer relay({"/register"});
  ChildProcess listener(
      OrvaneArgv({"agent", "wakeup", "--all", "--port", "0", "--url", "U", "--relay",
                  relay.url()}));
  ASSERT_NE(ReadyPort(listener), 0) << listener.Stderr();
  relay.SetDelay("/register", std::chrono::milliseconds(500));  // a slow DELETE
  listener.Signal(SIGTERM);
  // The second request is the DELETE, the first having been the registration. Waiting for it
  // places the next two signals inside the half second in which the listener is still waiting for
  // the reply.
  ASSERT_TRUE(relay.WaitForRequests(2));
  listener.Signal(SIGINT);
  listener.Signal(SIGTERM);
  // A signal left to its default action would kill the process, and Wait would not give 0. The
  // output below also shows that the shutdown was not begun a second time.
  ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
  const std::string err = listener.Stderr();
  EXPECT_EQ(err.substr(err.find("shutting down")), "shutting down...\nderegistered\n");
}

// A taken port fails start-up before "ready" and before the relay hears of
// it, so no registration sends this slot's events to whoever holds the port.
TEST(WakeupTest, BusyPortFailsBeforeRegistering) {
  FakePeer relay({"/register"});
  FakePeer holder({"/"});  // holds the port
  ChildProcess listener(OrvaneArgv({"agent", "wakeup", "--all", "--port",
                                    std::to_string(holder.port()), "--url", "U", "--relay",
                                    relay.url()}));
  ASSERT_EQ(listener.Wait(), 1);
  const std::string err = listener.Stderr();
  const std::string message =
      "listen tcp 0.0.0.0:" + std::to_string(holder.port()) + ": bind: address already in use";
  EXPECT_EQ(err.find(Ready(holder.port())), std::string::npos) << err;
  EXPECT_EQ(err.find("registered"), std::string::npos) << err;
  // The message must be the last line of the output. The tail compared is two characters longer
  // than the message, for the newline on either side.
  EXPECT_EQ(err.substr(err.size() - message.size() - 2), "\n" + message + "\n");
  EXPECT_EQ(relay.requests().size(), 0u);
}

TEST(WakeupTest, StartUpFailures) {
  TempDir temp;
  FakePeer relay({"/register"});
  relay.SetReply("/register", 502, "bad gateway");
  const std::string missing = temp.path() + "/no/such/dir/w.log";
  // The cases follow the order of start-up: the scope flags are checked first, then the log file
  // is opened, then the relay is called. Only the last gets as far as the 502; an empty --branch
  // counts as not given.
  const struct {
    std::vector<std::string> args;
    std::string error;
    std::size_t relay_calls;
  } cases[] = {
      {{"--branch", ""}, "one of --issue, --branch, or --all is required", 0},
      {{"--all", "--log-file", missing},
       "opening log file " + missing + ": open " + missing + ": no such file or directory", 0},
      {{"--all", "--slot", "s", "--log-file", ""},
       "registering with relay: relay returned HTTP 502: bad gateway", 1},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "wakeup", "--url", "U", "--port", "0",
                                     "--relay", relay.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = test_support::RunOrvane(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Error: " + c.error + "\n"), std::string::npos) << run.err;
    // One relay serves all cases and its list only grows, so the expected count is a running
    // total: 0, 0, then 1.
    calls += c.relay_calls;
    EXPECT_EQ(relay.requests().size(), calls);
  }
}

TEST(WakeupTest, PlantedLogFilesStopStartUpBeforeRegistering) {
  FakePeer relay({"/register"});
  for (const test_support::PlantCase& c : test_support::PlantCases()) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string log = test_support::MakeSharedDir(temp.path()) + "/wakeup.log";
    // Plant returns why it could not set the case up, or nothing on success. GTEST_SKIP would end
    // the whole test, so a case that cannot be made is noted by hand and the loop goes on.
    if (const std::string why = test_support::Plant(c.kind, log); !why.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
      continue;
    }
    const auto run = test_support::RunOrvane({"agent", "wakeup", "--all", "--port", "0", "--url",
                                              "U", "--relay", relay.url(), "--log-file", log});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Error: opening log file " + log + ": " + c.reason), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(choose another path with --log-file)\n"), std::string::npos) << run.err;
    // The relay is shared by all the cases, so this also holds for those already run: none of them
    // may have registered.
    EXPECT_EQ(relay.requests().size(), 0u);
    // Being refused is not enough: the file must not have been emptied or written to on the way.
    // The same goes for the target of the symlink below.
    if (c.kind == test_support::Planted::kWorldWritable) {
      EXPECT_EQ(ReadFile(log), "{}");
    }
    if (c.kind == test_support::Planted::kSymlinkToOwnFile) {
      EXPECT_EQ(ReadFile(log + ".target"), "{}");
    }
  }
}

TEST(WakeupTest, LogFileIsAppendedNeverTruncated) {
  TempDir temp;
  const std::string log = temp.path() + "/w.log";
  // The stream is a temporary, closed and flushed at the end of this statement, so the text is on
  // disk before the listener opens the file.
  std::ofstream(log) << "earlier\n";
  FakePeer relay({"/register"});
  ChildProcess listener(OrvaneArgv({"agent", "wakeup", "--all", "--port", "0", "--url", "U",
                                    "--relay", relay.url(), "--log-file", log}));
  const int port = ReadyPort(listener);
  ASSERT_NE(port, 0) << listener.Stderr();
  // The line reaches the file from the log's own writer thread, shortly
  // after the POST is answered.
  EXPECT_EQ(CallLocal(port, "POST", "/wakeup", "{}").status, 200);
  const std::string expected = "earlier\nWAKEUP {}\n";
  // Polls for up to 5 seconds, 500 rounds of 10 ms, and leaves as soon as the text matches. The
  // check after the loop then fails with the real content if it never did.
  for (int i = 0; i < 500 && ReadFile(log) != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(log), expected);
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);

  const std::string fresh = temp.path() + "/fresh.log";
  ChildProcess second(OrvaneArgv({"agent", "wakeup", "--all", "--port", "0", "--url", "U",
                                  "--relay", relay.url(), "--log-file", fresh}));
  ASSERT_NE(ReadyPort(second), 0) << second.Stderr();
  struct stat info {};
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  // The mask can only be read by setting it, so it is set to 0 and put straight back. The listener
  // inherits it from the test; with the common 022 the expected mode stays 0600.
  const mode_t mask = umask(0);
  umask(mask);
  // Private: the log holds every dispatch.
  EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}


// Callers from another host, made in a network namespace of the test's own.
class WakeupFromOutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    // A skip here keeps the test body from running, so the tests and FromOutside may use ns_
    // without checking it.
    ns_ = test_support::NetNamespace::Create(why_not);
    if (!ns_) GTEST_SKIP() << "no network namespace for a caller from another host: " << why_not;
  }
  test_support::PlainReply FromOutside(int port, const std::string& method,
                                       const std::string& target, const std::string& body = "") {
    test_support::PlainReply reply;
    // The call is made from inside the namespace, which has a loopback of its own. It therefore
    // has to use the host's address, and the listener sees a caller that is not local.
    ns_->Run([&] {
      reply = test_support::PlainHttpCall(ns_->host_address(), port, method, target, body);
    });
    return reply;
  }
  // A listener with `extra` flags on a port the kernel picks (set in
  // `port`), ready to serve.
  std::unique_ptr<ChildProcess> StartListener(const std::vector<std::string>& extra, int& port) {
    std::vector<std::string> args = {"agent", "wakeup", "--issue", "1", "--port", "0",
                                      "--url", "U", "--relay", relay_.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto listener = std::make_unique<ChildProcess>(OrvaneArgv(args));
    port = ReadyPort(*listener);
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // A test goes on after a failure here, with port 0.
    EXPECT_NE(port, 0) << listener->Stderr();
    EXPECT_EQ(CallLocal(port, "GET", "/healthz").status, 200);  // bound by now
    return listener;
  }

  // Belongs to the fixture and so outlives the listeners, which are locals of the test bodies.
  FakePeer relay_{{"/register"}};
  std::unique_ptr<test_support::NetNamespace> ns_;
};

TEST_F(WakeupFromOutsideTest, OtherHostsMayDeliverButNotTakeThePendingList) {
  int port = 0;
  auto listener = StartListener({}, port);
  const test_support::PlainReply delivered = FromOutside(port, "POST", "/wakeup", "from afar");
  EXPECT_EQ(delivered.status, 200) << delivered.body;
  const test_support::PlainReply taken = FromOutside(port, "GET", "/pending");
  EXPECT_EQ(taken.status, 403);
  EXPECT_EQ(taken.body, "forbidden\n");
  EXPECT_EQ(FromOutside(port, "GET", "/healthz").status, 200);
  // The refused GET must not have emptied the list: the notification from outside is still there
  // for a local caller.
  EXPECT_EQ(CallLocal(port, "GET", "/pending").body, "[\"from afar\"]\n");
}

TEST_F(WakeupFromOutsideTest, WakeupAllowRefusesCallersOutsideTheList) {
  int port = 0;
  auto listener = StartListener({"--wakeup-allow", "192.0.2.0/24"}, port);
  for (int i = 0; i < 3; ++i) {
    const test_support::PlainReply refused = FromOutside(port, "POST", "/wakeup", "nope");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.body, "forbidden\n");
  }
  EXPECT_EQ(FromOutside(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(CallLocal(port, "POST", "/wakeup", "local").status, 200);  // loopback always
  // The three refused deliveries left nothing behind; only the loopback one, allowed although it
  // is not in the list, is there.
  EXPECT_EQ(CallLocal(port, "GET", "/pending").body, "[\"local\"]\n");
  const std::string line =
      "refused /wakeup from " + ns_->inside_address() + " (not in --wakeup-allow)\n";
  const std::string err = listener->Stderr();
  ASSERT_NE(err.find(line), std::string::npos) << err;
  // Searches again from one character past the first match. Three refusals came from the same
  // address and only one may have been reported.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;  // once a minute
  listener->Signal(SIGTERM);
  EXPECT_EQ(listener->Wait(), 0);

  int other_port = 0;
  // A /32 covers a single address, so the same caller that was refused above is now let in by
  // naming exactly it.
  auto allowing = StartListener({"--wakeup-allow", ns_->inside_address() + "/32"}, other_port);
  EXPECT_EQ(FromOutside(other_port, "POST", "/wakeup", "listed").status, 200);
  EXPECT_EQ(CallLocal(other_port, "GET", "/pending").body, "[\"listed\"]\n");
  allowing->Signal(SIGTERM);
  EXPECT_EQ(allowing->Wait(), 0);
}

// The flag may be repeated, and every value is checked: "::1" is a valid address, while 40 is more
// than the 32 bits of an IPv4 address, so the message names the second value.
TEST(WakeupTest, MalformedWakeupAllowFailsStartUp) {
  const test_support::ProcessResult run = test_support::RunOrvane(
      {"agent", "wakeup", "--issue", "1", "--port", "0", "--url", "U",
       "--relay", "http://127.0.0.1:1", "--wakeup-allow", "::1", "--wakeup-allow", "10.1.2.3/40"});
  const std::string message = "--wakeup-allow: invalid network \"10.1.2.3/40\" (want an address or CIDR)";
  EXPECT_EQ(run.exit_code, 1);
  // The output begins with the message behind "Error: " and ends with it bare on the last line.
  // Nothing may come before it, such as a line about registering.
  EXPECT_TRUE(run.err.starts_with("Error: " + message + "\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

}  // namespace
