// `dispatcher run` from start to exit: what stops it before it serves,
// where its token comes from, its state file, and its shutdown.
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/planted_files.h"

namespace {

using service_test::CommentCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::ExpectFailure;
using service_test::FakePeer;
using service_test::FakeSlot;
using service_test::kToken;
using service_test::LogMessages;
using service_test::PickedUp;
using service_test::ProcessResult;
using service_test::TempDir;
using service_test::UnusedPort;

// The same text is expected when the variable is unset, when it is empty, and when a tea login
// exists but does not match the host.
constexpr char kNoToken[] =
    "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea "
    "(set --forgejo-token or FORGEJO_TOKEN, or configure tea)";

// Besides the shared fixture this adds a way to plant a tea login. Tests use it by pointing HOME
// at the directory it was written to.
class RunCommandTest : public service_test::ServiceTest {
 protected:
  // A home whose tea configuration has one login for `url`.
  static void WriteTeaLogin(const TempDir& home, const std::string& url, const std::string& token) {
    const std::string dir = home.MakeDirs(".config/tea");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read by a process started right after it.
    std::ofstream(dir + "/config.yml")
        << "logins:\n- name: local\n  url: " << url << "\n  token: " << token
        << "\n  default: true\n  user: me\n";
  }
};

TEST_F(RunCommandTest, StartUpFailuresComeBeforeServing) {
  TempDir tea_home;
  WriteTeaLogin(tea_home, forgejo_.url(), "tok-from-tea");
  const std::string slot = "slot-1=http://127.0.0.1:" + std::to_string(UnusedPort());
  // An empty optional takes the variable out of the child's environment, while "" leaves it set
  // but empty. The table has both, and both must end in the same message.
  const std::optional<std::string> unset;
  // relay_calls is a running total, because relay_ keeps its requests across cases: the 500 case
  // brings it to 1 and the 404 case to 2. New cases that reach the relay must raise the numbers of
  // those after them.
  const struct {
    std::vector<std::string> slots;
    std::map<std::string, std::optional<std::string>> env;
    int relay_status;
    std::string error;
    std::size_t relay_calls;
  } cases[] = {
      // The flags are checked before the token is looked for.
      {{}, {{"FORGEJO_TOKEN", unset}}, 200, "at least one --slot is required", 0},
      {{"slot-1"}, {{"FORGEJO_TOKEN", unset}}, 200,
       R"(invalid --slot "slot-1": expected name=URL)", 0},
      {{"=http://127.0.0.1:19999"}, {{"FORGEJO_TOKEN", unset}}, 200,
       R"(invalid --slot "=http://127.0.0.1:19999": expected name=URL)", 0},
      {{slot, "slot-1="}, {{"FORGEJO_TOKEN", unset}}, 200,
       R"(invalid --slot "slot-1=": expected name=URL)", 0},
      {{"we\"ird\tname", slot}, {}, 200, R"(invalid --slot "we\"ird\tname": expected name=URL)", 0},
      {{slot}, {{"FORGEJO_TOKEN", unset}}, 200, kNoToken, 0},
      {{slot}, {{"FORGEJO_TOKEN", ""}}, 200, kNoToken, 0},
      // The host handed to the token lookup keeps the URL's port, and a
      // host with a port never matches a tea login.
      {{slot}, {{"FORGEJO_TOKEN", unset}, {"HOME", tea_home.path()}}, 200, kNoToken, 0},
      {{slot}, {}, 500, "registering with relay: relay returned HTTP 500: down", 1},
      {{slot}, {}, 404, "registering with relay: relay returned HTTP 404: down", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Only the last two cases get far enough to see this reply. In the others it is 200, so a
    // failure there cannot come from the relay.
    relay_.SetReply("/register", c.relay_status, "down");
    const ProcessResult run =
        test_support::RunOrvane(RunArgs(0, c.slots), Options(c.env));
    ExpectFailure(run, c.error);
    EXPECT_EQ(relay_.requests().size(), c.relay_calls);
    // A refused registration must also end the run before the listening line is printed.
    EXPECT_EQ(run.err.find("dispatcher: listening"), std::string::npos) << run.err;
  }
  // A failed registration is not followed by a DELETE; there is nothing to take back.
  for (const auto& request : relay_.requests()) EXPECT_EQ(request.method, "POST");
  // None of these runs, whether refused for its flags, its token or its relay, contacted Forgejo.
  EXPECT_EQ(forgejo_.requests().size(), 0u);
}

// The largest duration the parser reads (about 292 years) would overflow
// the first back-off's deadline and its doubling, and have the prober
// probe in a tight loop: every duration flag stops at a year, by name.
TEST_F(RunCommandTest, DurationsBeyondAYearAreRefusedByName) {
  for (const std::string flag : {"--slot-backoff", "--duplicate-window"}) {
    for (const std::string value : {"2562047h", "8761h"}) {
      SCOPED_TRACE(flag + " " + value);
      const ProcessResult run = test_support::RunOrvane(
          RunArgs(0, {"slot-1=http://127.0.0.1:1"}, {flag, value}), Options());
      ExpectFailure(run, "invalid argument \"" + value + "\" for \"" + flag +
                             "\" flag: longer than the most a duration flag takes, 8760h0m0s");
    }
  }
  EXPECT_EQ(relay_.requests().size(), 0u);
}

// A taken port fails start-up before the relay hears of it, so the relay
// never sends the repository's events to whoever holds the port.
TEST_F(RunCommandTest, BusyPortFailsBeforeRegistering) {
  // This peer listens on its port for the whole test, so the dispatcher's own bind on that port
  // has to fail.
  FakePeer holder({"/"});
  const ProcessResult run = test_support::RunOrvane(
      RunArgs(holder.port(), {"slot-1=http://127.0.0.1:1"}), Options());
  const std::string port = std::to_string(holder.port());
  ExpectFailure(run, "listen tcp 0.0.0.0:" + port + ": bind: address already in use");
  // Cuts the output before the final error message, so that only the log lines are left to
  // compare.
  const std::vector<std::string> log = LogMessages(run.err.substr(0, run.err.find("Error: ")));
  EXPECT_EQ(log, (std::vector<std::string>{service_test::kOpenAccessWarning}));
  EXPECT_EQ(relay_.requests().size(), 0u);
  // The dispatcher did not talk to the holder of the port either.
  EXPECT_EQ(holder.requests().size(), 0u);
}

TEST_F(RunCommandTest, SignalDeregistersAndExitsZero) {
  // The second case covers the other signal, a repository name full of punctuation and a relay
  // that refuses the deregistration. That refusal is only logged; the exit code is still expected
  // to be 0.
  const struct {
    int signo;
    std::vector<std::string> extra;
    std::string repo_json;
    std::string repo;
    int delete_status;
    std::vector<std::string> after;  // what shutting down logs
  } cases[] = {
      {SIGTERM, {}, "ambrel/orvane", "ambrel/orvane", 200, {"dispatcher: shutting down..."}},
      {SIGINT,
       {"--repo", "Own.er-_/re_po.9"},
       "Own.er-_/re_po.9",
       "Own.er-_/re_po.9",
       500,
       {"dispatcher: shutting down...", "dispatcher: deregister failed: relay returned HTTP 500: gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signo);
    // A new relay for each case makes the exact count of two requests below possible.
    FakePeer relay({"/register"});
    const int port = UnusedPort();
    std::vector<std::string> args = RunArgs(port, {"slot-1=http://127.0.0.1:1"}, c.extra);
    // This case's own relay: the last --relay wins.
    args.insert(args.end(), {"--relay", relay.url()});
    DispatcherProcess dispatcher(port, args, Options());
    ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
    const std::string url = test_support::AdvertisedURL(lan_ip_, port) + "/wakeup";
    // Changed only once the dispatcher is ready, so the registration has already succeeded and
    // this status meets just the DELETE. Set earlier, the 500 would end start-up instead.
    relay.SetReply("/register", c.delete_status, "gone");
    EXPECT_EQ(dispatcher.Stop(c.signo), 0) << dispatcher.child().Stderr();

    std::vector<std::string> log = {service_test::kOpenAccessWarning,
                                    "dispatcher: registered wildcard with relay relay=" +
                                        relay.url() + " repo=" + c.repo + " url=" + url,
                                    "dispatcher: listening on :" + std::to_string(port)};
    log.insert(log.end(), c.after.begin(), c.after.end());
    // The full log is compared, so an unexpected extra line fails the test too.
    EXPECT_EQ(dispatcher.Log(), log);
    EXPECT_EQ(dispatcher.child().Stdout(), "");
    // One string serves for both requests: the DELETE must carry the same repository and URL as
    // the POST did.
    const std::string registration = R"({"repo":")" + c.repo_json + R"(","url":")" + url + "\"}";
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "DELETE");
    for (const auto& request : requests) {
      EXPECT_EQ(request.target, "/register");
      EXPECT_EQ(request.Header("Content-Type"), "application/json");
      EXPECT_EQ(request.body, registration);
    }
  }
  // The fixture's relay heard nothing, which shows that a later --relay replaces the earlier one
  // and does not add to it.
  EXPECT_EQ(relay_.requests().size(), 0u);
}

// With --port 0 the kernel picks the port, and the dispatcher names that
// port wherever it names its own: the listening line, the registration and
// the dispatcher_url that slots are given.
TEST_F(RunCommandTest, PortZeroTakesAPortTheKernelPicksAndNamesIt) {
  FakeSlot slot("slot-1");
  DispatcherProcess dispatcher(0, RunArgs(0, {slot.flag()}), Options());
  // The port is not known beforehand, so it is read from the line the dispatcher prints. All later
  // expectations are built from this value.
  const std::optional<int> port = dispatcher.child().WaitForPrintedPort(service_test::kListening);
  ASSERT_TRUE(port.has_value()) << dispatcher.child().Stderr();
  const std::string self = test_support::AdvertisedURL(lan_ip_, *port);
  EXPECT_EQ(dispatcher.Log(),
            (std::vector<std::string>{
                service_test::kOpenAccessWarning,
                "dispatcher: registered wildcard with relay relay=" + relay_.url() +
                    " repo=ambrel/orvane url=" + self + "/wakeup",
                "dispatcher: listening on :" + std::to_string(*port)}));
  const auto registrations = relay_.requests();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].method, "POST");
  EXPECT_EQ(registrations[0].body, R"({"repo":"ambrel/orvane","url":")" + self + "/wakeup\"}");

  // That port is the dispatcher's: an event sent there becomes work for the
  // slot, which is told the same URL.
  const service_test::RawReply reply =
      service_test::RawCall(*port, "POST", "/wakeup", CommentEvent(7, "/claude go"));
  EXPECT_EQ(reply.status, 200) << reply;
  // Waits for the slot to have its message before the list is compared; the comparison below then
  // gives the readable failure.
  EXPECT_TRUE(service_test::WaitUntil([&] { return slot.messages().size() == 1; }));
  EXPECT_EQ(slot.messages(),
            std::vector<std::string>{service_test::DispatchMessage(self, "go", 7)});
  EXPECT_EQ(dispatcher.Stop(), 0) << dispatcher.child().Stderr();
}

TEST_F(RunCommandTest, TokenSources) {
  FakeSlot slot("slot-1");
  // The flag wins over the environment, and its value is what Forgejo sees.
  {
    // The two sources hold different tokens on purpose, so taking the wrong one would show up in
    // the check of the comment calls.
    DispatcherProcess& dispatcher =
        Start({slot.flag()}, {"--forgejo-token", kToken}, {{"FORGEJO_TOKEN", "tok-env-unused"}});
    dispatcher.Deliver(CommentEvent(5, "/claude go"));
    EXPECT_EQ(Comments(), std::vector<std::string>{CommentCall(5, PickedUp("slot-1", "go"))});
    EXPECT_EQ(dispatcher.Stop(), 0);
  }
  // A tea login for the bare host is found once the URL has no port. The
  // commenter keeps the URL as given, so here it reaches nothing.
  TempDir tea_home;
  WriteTeaLogin(tea_home, forgejo_.url(), "tok-from-tea");
  // FORGEJO_TOKEN is removed, which leaves the tea login as the only source. The login was written
  // for a URL with a port, yet it matches the bare host 127.0.0.1.
  DispatcherProcess& dispatcher =
      Start({slot.flag()}, {"--forgejo-url", "https://127.0.0.1"},
            {{"FORGEJO_TOKEN", std::nullopt}, {"HOME", tea_home.path()}});
  dispatcher.Deliver(CommentEvent(6, "/claude go"));
  const std::vector<std::string> log = dispatcher.Log();
  ASSERT_FALSE(log.empty());
  // Getting as far as posting a comment proves that a token was found, because without one the
  // dispatcher would have stopped at start-up. The reason after the colon is left open, so only
  // the prefix is compared.
  EXPECT_EQ(log.back().rfind("dispatcher: post ack comment failed: Post "
                             "\"https://127.0.0.1/api/v1/repos/ambrel/orvane/issues/6/comments\": ",
                             0),
            0u)
      << log.back();
  // The failure message must name the URL without giving away the token.
  EXPECT_EQ(log.back().find("tok-from-tea"), std::string::npos);
  EXPECT_EQ(dispatcher.Stop(), 0);
}

// What other users see of the process: /proc/<pid>/cmdline, NUL-separated.
std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  // Built from iterators and not from a C string, so the text does not end at the first NUL and a
  // search covers all the arguments.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(RunCommandTest, TokenLeavesTheCommandLineOrComesFromAFile) {
  FakeSlot slot("slot-1");
  const std::string file = home_.path() + "/token";
  std::ofstream(file) << kToken << "\n";
  // The first two cases put the token itself on the command line, joined to the flag or as a
  // separate argument. The third passes only a path, whose file ends in a newline that is not part
  // of the token.
  const struct {
    std::string name;
    std::vector<std::string> extra;
  } cases[] = {
      {"flag", {"--forgejo-token", kToken}},
      {"flag with =", {std::string("--forgejo-token=") + kToken}},
      {"file", {"--forgejo-token-file", file}},
  };
  // Each case gets its own issue number, 20 to 22, so a comment from one case cannot pass for that
  // of another.
  int issue = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = Comments().size();
    // With FORGEJO_TOKEN removed, the token can come only from the case's own arguments.
    DispatcherProcess& dispatcher = Start({slot.flag()}, c.extra, {{"FORGEJO_TOKEN", std::nullopt}});
    const std::string cmdline = CommandLineOf(dispatcher.child().pid());
    // Makes sure that the command line was really read and still shows the flag. An empty read
    // would otherwise satisfy the next check without proving anything.
    EXPECT_NE(cmdline.find("--forgejo-"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(kToken), std::string::npos) << cmdline;
    dispatcher.Deliver(CommentEvent(issue, "/claude go"));
    // Comments() checks that each call carries the token, trailing newline gone.
    EXPECT_EQ(service_test::Since(Comments(), mark),
              std::vector<std::string>{CommentCall(issue, PickedUp("slot-1", "go"))});
    ASSERT_EQ(dispatcher.Call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
    EXPECT_EQ(dispatcher.Stop(), 0);
    ++issue;
  }

  const std::string empty = home_.path() + "/empty";
  // The file exists but holds only a newline. That is an error of its own, with a different
  // message from the one for a missing file.
  std::ofstream(empty) << "\n";
  const std::string missing = home_.path() + "/missing";
  // In the last case both options carry the same token and are refused all the same: giving both
  // is the error, not a difference between them.
  const struct {
    std::vector<std::string> extra;
    std::string error;
  } failures[] = {
      {{"--forgejo-token-file", missing},
       "--forgejo-token-file: open " + missing + ": no such file or directory"},
      {{"--forgejo-token-file", empty}, "--forgejo-token-file " + empty + ": the file holds no token"},
      {{"--forgejo-token-file", file, "--forgejo-token", kToken},
       "--forgejo-token and --forgejo-token-file: give only one"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error);
    const ProcessResult run = test_support::RunOrvane(
        RunArgs(0, {slot.flag()}, c.extra), Options({{"FORGEJO_TOKEN", std::nullopt}}));
    ExpectFailure(run, c.error);
  }
}

// A token or webhook secret file anyone else could have planted or
// changed, or one that would never end, stops start-up at once, before
// anything is registered, naming the path and the reason.
TEST_F(RunCommandTest, PlantedTokenAndSecretFilesStopStartUpAtOnce) {
  FakeSlot slot("slot-1");
  struct Case {
    std::string name;
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases;
  TempDir temp;
  const std::string shared = test_support::MakeSharedDir(temp.path());
  int serial = 0;
  for (const test_support::PlantCase& c : test_support::PlantCases()) {
    const std::string path = shared + "/token" + std::to_string(serial++);
    if (const std::string why = test_support::Plant(c.kind, path); !why.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
      continue;
    }
    cases.push_back({c.name, path, c.reason});
  }
  cases.push_back({"/dev/zero itself", "/dev/zero", "not a regular file (a character device)"});
  const std::string huge = shared + "/huge";
  std::ofstream(huge) << kToken;
  ASSERT_EQ(truncate(huge.c_str(), 64 * 1024 + 1), 0);
  cases.push_back({"a file too big to be a token", huge, "larger than 64 KiB"});
  for (const std::string flag : {"--forgejo-token-file", "--webhook-secret-file"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(flag + " " + c.name);
      const std::size_t registrations = relay_.requests().size();
      const auto started = std::chrono::steady_clock::now();
      const ProcessResult run = test_support::RunOrvane(
          RunArgs(0, {slot.flag()}, {flag, c.path}),
          Options({{"FORGEJO_TOKEN", flag == "--forgejo-token-file"
                                         ? std::nullopt
                                         : std::optional<std::string>(kToken)}}));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_NE(run.err.find("\n" + flag + ": " + c.path + ": " + c.reason), std::string::npos)
          << run.err;
      EXPECT_EQ(relay_.requests().size(), registrations);
    }
  }
}

TEST_F(RunCommandTest, PlantedStateFilesStopStartUpBeforeRegistering) {
  FakeSlot slot("slot-1");
  for (const test_support::PlantCase& c : test_support::PlantCases()) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string path = test_support::MakeSharedDir(temp.path()) + "/state.json";
    // A non-empty result tells why this file could not be planted here. The case is then printed
    // as skipped and the rest go on.
    if (const std::string why = test_support::Plant(c.kind, path); !why.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
      continue;
    }
    // relay_ is shared by all cases, so the count is taken just before the run and must be the
    // same after it.
    const std::size_t registrations = relay_.requests().size();
    const ProcessResult run = test_support::RunOrvane(
        RunArgs(0, {slot.flag()}, {"--state-file", path}), Options());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // The newline in front requires the message to start a line of its own. The reason that
    // follows differs with the kind of planted file.
    EXPECT_NE(run.err.find("\nstate file " + path + ": " + c.reason), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("(choose another path with --state-file)\n")) << run.err;
    EXPECT_EQ(relay_.requests().size(), registrations);
    // Here the link points to a file of the user's own, so the run could have written through it.
    // The target must still hold its original "{}".
    if (c.kind == test_support::Planted::kSymlinkToOwnFile) {
      EXPECT_EQ(test_support::ReadFile(path + ".target"), "{}");
    }
  }
  // Our own file, but far larger than any state: not read to its end.
  TempDir temp;
  const std::string huge = temp.path() + "/state.json";
  std::ofstream(huge) << "{}";
  // Extends the file to 67108865 bytes, one more than 64 MiB, without writing that much data. A
  // limit that is off by one would let it through.
  ASSERT_EQ(truncate(huge.c_str(), (off_t{64} << 20) + 1), 0);
  const ProcessResult run = test_support::RunOrvane(
      RunArgs(0, {slot.flag()}, {"--state-file", huge}), Options());
  ExpectFailure(run, "state file " + huge +
                         ": larger than 64 MiB (choose another path with --state-file)");
}

TEST_F(RunCommandTest, StateSavesThroughAFreshPrivateTemporaryFile) {
  FakeSlot slot("slot-1");
  TempDir temp;
  const std::string dir = test_support::MakeSharedDir(temp.path());
  const std::string path = dir + "/state.json";
  // Whatever waits at the old fixed temporary name is neither followed nor
  // in the way.
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious";
  // If the dispatcher wrote its state to this name and followed the link, the text in victim would
  // be overwritten.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--state-file", path});
  dispatcher.Deliver(CommentEvent(8, "/claude go"));
  // The process is stopped before the state file is read, so nothing can change it during the
  // checks.
  EXPECT_EQ(dispatcher.Stop(), 0);
  EXPECT_NE(test_support::ReadFile(path).find(R"("assigned_issue": 8)"), std::string::npos)
      << test_support::ReadFile(path);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else, which matters in a shared directory.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(test_support::ReadFile(victim), "precious");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  // Exactly three names: the state file and the two planted ones. A temporary file left over from
  // saving would show up as a fourth.
  EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.json.tmp", "victim"}));
}

TEST_F(RunCommandTest, StateFileOnlyWhenNamed) {
  const std::string default_file = "/tmp/orvane-dispatcher-state.json";
  // Recorded before any dispatcher of this test runs, so the check at the end can tell a new file
  // from one that was already there.
  const bool existed = std::filesystem::exists(default_file);
  FakeSlot slot("slot-1");
  const std::string named = home_.path() + "/state.json";
  // The order matters. The first case needs the named file to be absent, and the second one
  // creates it.
  const struct {
    std::string state_file;
    bool written;
  } cases[] = {{"", false}, {named, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_file);
    DispatcherProcess& dispatcher = Start({slot.flag()}, {"--state-file", c.state_file});
    // Assigning and then releasing the slot changes the state twice, so there is something to save
    // if a file was named.
    dispatcher.Deliver(CommentEvent(8, "/claude go"));
    ASSERT_EQ(dispatcher.Call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
    EXPECT_EQ(dispatcher.Stop(), 0);
    EXPECT_EQ(std::filesystem::exists(named), c.written);
  }
  // Nothing landed in the working directory, nor at the default path. (A
  // dispatcher of the machine's own may keep its file there, so only a file
  // that appears is telling.)
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
  // When the file was there beforehand, its presence proves nothing and the check is left out.
  if (!existed) {
    EXPECT_FALSE(std::filesystem::exists(default_file));
  }
}

}  // namespace
