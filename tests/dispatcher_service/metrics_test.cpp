// The dispatcher's /metrics: checked by promtool, its values against what
// the test did, who may read it, and a real Prometheus server scraping it.
#include <chrono>
#include <fstream>
#include <numeric>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "support/metrics_check.h"
#include "support/netns.h"

namespace {

using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::ServiceTest;
using service_test::WaitUntil;
using test_support::ParseMetrics;

// Wall-clock seconds since the Unix epoch, with a fraction. The system clock is used because the
// results are compared with the exposition's own timestamps, such as process_start_time_seconds.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the key under which ParseMetrics files a sample, so label order and quoting must match
// the exposition exactly. Events("issue_comment", "queued") gives
// orvane_events_total{event="issue_comment",outcome="queued"}.
std::string Events(const std::string& event, const std::string& outcome) {
  return R"(orvane_events_total{event=")" + event + R"(",outcome=")" + outcome + "\"}";
}
std::string Refused(const std::string& reason) {
  return R"(orvane_requests_refused_total{reason=")" + reason + "\"}";
}
std::string OfSlot(const std::string& name, const FakeSlot& slot) {
  return name + R"({slot=")" + slot.name() + "\"}";
}

// `text` escaped for a JSON string, without the quotes.
std::string JsonEscaped(const std::string& text) {
  // dump() yields the string with its surrounding quotes, and the substr drops just those two: a"b
  // is dumped as the six characters "a\"b" and comes back as a\"b.
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// A comment event from `user` on issue `issue` of `repo`.
std::string CommentBy(const std::string& user, int64_t issue, const std::string& comment,
                      const std::string& repo = service_test::kRepo) {
  // The arguments go into the JSON as they are, so text that may hold quotes or line breaks must
  // go through JsonEscaped first.
  return R"({"event":"issue_comment","repo":")" + repo + R"(","issue":)" + std::to_string(issue) +
         R"(,"user":")" + user + R"(","comment":")" + comment + "\"}";
}

// Keeps two things from one scrape to the next: the last body, for failure messages, and whether
// promtool was missing, which the test turns into a skip only after its value checks have run.
class MetricsTest : public ServiceTest {
 protected:
  // The exposition, after promtool has passed it (where it is installed).
  std::map<std::string, double> Scrape(DispatcherProcess& dispatcher) {
    // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns a
    // value. A bad reply is therefore reported and still parsed.
    const service_test::RawReply reply = dispatcher.Call("GET", "/metrics");
    EXPECT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    if (const std::optional<std::string> promtool = test_support::PromtoolPath()) {
      EXPECT_EQ(test_support::PromtoolProblems(*promtool, reply.body), "") << reply.body;
    } else {
      promtool_missing_ = true;
    }
    last_body_ = reply.body;
    return ParseMetrics(reply.body);
  }

  // The comments Forgejo has been asked to post.
  double PostedComments() const {
    double count = 0;
    // Counts requests received, whatever Forgejo answered. That makes it an independent figure to
    // hold against the dispatcher's own count of successful comment calls.
    for (const test_support::RecordedRequest& request : forgejo_.requests()) {
      count += request.method == "POST" && request.target.ends_with("/comments") ? 1 : 0;
    }
    return count;
  }

  bool promtool_missing_ = false;
  std::string last_body_;
};

// Every event kind and refusal the test can cause, each counted where it
// belongs; the ledger's gauges agree with /slots; nothing is counted twice.
TEST_F(MetricsTest, CountsWhatBecameOfEveryEvent) {
  // Taken before the dispatcher starts, so that finished - started is an upper limit for every
  // wait and busy time it can report.
  const double started = Now();
  FakeSlot one("slot-1"), two("slot-2"), three("slot-3");
  FakeSlot* slots[] = {&one, &two, &three};
  DispatcherProcess& dispatcher =
      Start({one.flag(), two.flag(), three.flag()}, {"--allow-user", "someone"});

  // The maps are not const because operator[] is used on them. It reads a missing series as 0, so
  // a comparison with 0 does not prove that the series exists; where absence matters, count() is
  // used instead.
  std::map<std::string, double> before = Scrape(dispatcher);
  EXPECT_EQ(before["orvane_queue_length"], 0);
  EXPECT_EQ(before.count("orvane_last_event_timestamp_seconds"), 0u);
  for (FakeSlot* slot : slots) {
    // Never checked yet: no sample rather than a guess.
    EXPECT_EQ(before.count(OfSlot("orvane_slot_up", *slot)), 0u);
    EXPECT_EQ(before[OfSlot("orvane_slot_busy", *slot)], 0);
  }

  // Three issues take the three slots, which leaves issue 4 nowhere to go but the queue.
  for (int issue = 1; issue <= 3; ++issue) {
    dispatcher.Deliver(CommentEvent(issue, "/claude fix " + std::to_string(issue)));
  }
  dispatcher.Deliver(CommentEvent(4, "/claude four"));
  std::map<std::string, double> queued = Scrape(dispatcher);
  EXPECT_EQ(queued[Events("issue_comment", "assigned")], 3) << last_body_;
  EXPECT_EQ(queued[Events("issue_comment", "queued")], 1);
  EXPECT_EQ(queued["orvane_queue_length"], 1);
  EXPECT_GE(queued["orvane_queue_oldest_wait_seconds"], 0);
  // The request cannot have waited longer than the test has been running; the extra second is
  // slack.
  EXPECT_LT(queued["orvane_queue_oldest_wait_seconds"], Now() - started + 1);

  // Issue 4 is still queued, so a new command replaces its intent. The same text once more is
  // refused as a duplicate, while a command for issue 1, which is already on a slot, becomes a
  // follow-up.
  dispatcher.Deliver(CommentEvent(4, "/claude four again"));  // updated
  dispatcher.Deliver(CommentEvent(4, "/claude four again"));  // a duplicate
  dispatcher.Deliver(CommentEvent(1, "/claude also this"));   // a follow-up
  dispatcher.Deliver(CommentEvent(5, "looks good"));          // no command
  // Only "someone" is on the --allow-user list, so this is the one access refusal expected below.
  dispatcher.Deliver(CommentBy("mallory", 6, "/claude take over"));
  dispatcher.Deliver(CommentEvent(7, "/claude x", "", "a/b/../c"));
  dispatcher.Deliver(R"({"event":"action_run","repo":"ambrel/orvane","branch":"main","status":"failure"})");
  // An event kind without a label of its own is counted under event="other".
  dispatcher.Deliver(R"({"event":"push","repo":"ambrel/orvane"})");
  // The acknowledgement posted on issue 1, delivered back.
  ASSERT_TRUE(WaitForComments(6));
  const std::vector<std::string> comments = Comments();
  std::string first_ack;
  // Each recorded call is text with the JSON body last, so the body starts at the first brace. The
  // loop stops at the first comment on issue 1, before any later one about the follow-up.
  for (const std::string& call : comments) {
    if (call.find("/issues/1/comments") != std::string::npos) {
      first_ack = nlohmann::json::parse(call.substr(call.find('{')))["body"];
      break;
    }
  }
  ASSERT_NE(first_ack, "");
  // Sent as the allowed user, so that the refusal can only come from the text being the
  // dispatcher's own comment and not from the access check.
  dispatcher.Deliver(CommentBy("someone", 1, JsonEscaped(first_ack)));
  dispatcher.Deliver(CommentEvent(2, "/claude stop"));  // frees a slot for issue 4
  dispatcher.Deliver(CommentEvent(99, "/claude stop"));  // nothing to stop
  dispatcher.Deliver(R"({"event":"pull_request_closed","repo":"ambrel/orvane","issue":3,"status":"merged"})");

  std::map<std::string, double> after;
  // The queued request goes out on a drain of its own after the stop, and
  // is acknowledged after that.
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll replaces both the map and last_body_, so the checks below all read one and the
    // same scrape, the one that met the condition.
    after = Scrape(dispatcher);
    // Four waits are recorded: issues 1 to 3, assigned at once, and issue 4, assigned from the
    // queue. The follow-up adds none. The second condition asks that every comment Forgejo
    // received has also been counted as ok.
    return after["orvane_queue_wait_seconds_count"] == 4 &&
           after[R"(orvane_forgejo_calls_total{call="comment",outcome="ok"})"] == PostedComments();
  })) << last_body_;
  const double finished = Now();

  // The four refusals are the duplicate, mallory, the invalid repository and the dispatcher's own
  // comment. The two ignored comments are the one without a command and the stop for issue 99.
  const std::map<std::string, double> expected_events = {
      {Events("issue_comment", "assigned"), 3},  {Events("issue_comment", "queued"), 1},
      {Events("issue_comment", "updated"), 1},   {Events("issue_comment", "follow_up"), 1},
      {Events("issue_comment", "ignored"), 2},   {Events("issue_comment", "stopped"), 1},
      {Events("issue_comment", "refused"), 4},   {Events("pull_request_closed", "stopped"), 1},
      {Events("action_run", "ignored"), 1},      {Events("other", "ignored"), 1},
  };
  double total = 0;
  for (const auto& [series, value] : after) {
    if (!series.starts_with("orvane_events_total{")) continue;
    // A series missing from the table must be 0, so an event counted under an unexpected label
    // fails here by name.
    const auto found = expected_events.find(series);
    EXPECT_EQ(value, found == expected_events.end() ? 0 : found->second) << series;
    total += value;
  }
  // The loop visits only series that are present, so an expected one that is absent shows up only
  // in this sum: 13 comment events plus one each of pull_request_closed, action_run and push.
  EXPECT_EQ(total, 16);  // every delivery once
  EXPECT_EQ(after[Refused("access")], 1);
  EXPECT_EQ(after[Refused("duplicate")], 1);
  EXPECT_EQ(after[Refused("own_comment")], 1);
  EXPECT_EQ(after[Refused("invalid_repo")], 1);
  EXPECT_EQ(after[Refused("queue_full")], 0);
  EXPECT_EQ(after[Refused("busy")], 0);

  EXPECT_EQ(after["orvane_queue_length"], 0);
  EXPECT_EQ(after["orvane_queue_oldest_wait_seconds"], 0);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count of 4 awaited above.
  EXPECT_EQ(after[R"(orvane_queue_wait_seconds_bucket{le="+Inf"})"], 4);
  EXPECT_LE(after["orvane_queue_wait_seconds_sum"], finished - started);
  // Issue 1 (with its follow-up) and issue 4 are on slots; 2 was stopped
  // and 3 closed.
  double busy = 0;
  double ok_calls = 0;
  for (FakeSlot* slot : slots) {
    // Compared as raw text, so this depends on the listing's member order: Config with Name and
    // URL, then status. If that order changed, a busy slot would be taken for a free one.
    const bool listed_busy =
        dispatcher.Call("GET", "/slots").body.find("\"" + slot->name() + R"(":{"Config":{"Name":")" +
                                                   slot->name() + R"(","URL":")" + slot->url() +
                                                   R"("},"status":"busy")") != std::string::npos;
    EXPECT_EQ(after[OfSlot("orvane_slot_busy", *slot)], listed_busy ? 1 : 0) << slot->name();
    EXPECT_EQ(after[OfSlot("orvane_slot_up", *slot)], 1) << slot->name();
    const double age = after[OfSlot("orvane_slot_busy_seconds", *slot)];
    if (listed_busy) {
      EXPECT_GE(age, 0);
      EXPECT_LE(age, finished - started);
    } else {
      // A free slot must not go on ageing from its last assignment.
      EXPECT_EQ(age, 0);
    }
    busy += after[OfSlot("orvane_slot_busy", *slot)];
    ok_calls += after[R"(orvane_slot_calls_total{slot=")" + slot->name() + R"(",outcome="ok"})"];
    EXPECT_EQ(after[R"(orvane_slot_calls_total{slot=")" + slot->name() + R"(",outcome="error"})"], 0);
    // Each call the slot saw, counted.
    EXPECT_EQ(after[R"(orvane_slot_calls_total{slot=")" + slot->name() + R"(",outcome="ok"})"],
              slot->calls().size())
        << slot->name();
  }
  EXPECT_EQ(busy, 2);
  // Four assignments (a check and a dispatch each), a follow-up, two stops.
  EXPECT_EQ(ok_calls, 4 * 2 + 1 + 2);
  EXPECT_EQ(after[R"(orvane_forgejo_calls_total{call="comment",outcome="ok"})"], 9);
  EXPECT_EQ(after[R"(orvane_forgejo_calls_total{call="comment",outcome="error"})"], 0);
  EXPECT_EQ(after[R"(orvane_forgejo_calls_total{call="permission",outcome="ok"})"], 0);

  EXPECT_GE(after["orvane_last_event_timestamp_seconds"], started - 1);
  EXPECT_LE(after["orvane_last_event_timestamp_seconds"], finished + 1);
  EXPECT_NE(last_body_.find("orvane_build_info{version=\""), std::string::npos);
  // The search above also matches an empty version, so that case is excluded here.
  EXPECT_EQ(last_body_.find("orvane_build_info{version=\"\"}"), std::string::npos);
  EXPECT_GE(after["process_start_time_seconds"], started - 30);
  EXPECT_LE(after["process_start_time_seconds"], finished + 1);
  // Coarse plausibility limits, one MiB of memory and at least three descriptors, since the exact
  // figures vary by machine.
  EXPECT_GT(after["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(after["process_open_fds"], 2);
  // Must stay last: GTEST_SKIP returns from the test, and any check after it would not run.
  if (promtool_missing_) {
    GTEST_SKIP() << "the values were checked, the format not: promtool (Debian package "
                    "prometheus) is not installed; scripts/setup.sh --test installs it";
  }
}

// A slot whose identity check fails is down, and its calls count as
// errors; a Forgejo that refuses comments counts their errors.
TEST_F(MetricsTest, FailuresAreCountedAsErrors) {
  FakeSlot good("slot-a");
  const std::string down = "slot-b=http://127.0.0.1:1";
  // Only comments on issue 1 are refused. Issue 2's comment still succeeds, which gives exactly
  // one error and one ok below.
  forgejo_.SetReply("/api/v1/repos/ambrel/orvane/issues/1/comments", 500, "no");
  DispatcherProcess& dispatcher = Start({good.flag(), down});
  dispatcher.Deliver(CommentEvent(1, "/claude go"));
  dispatcher.Deliver(CommentEvent(2, "/claude go"));
  std::map<std::string, double> metrics = Scrape(dispatcher);
  // Both requests tried the dead slot at most once each; one of them is
  // on the good slot, the other waits.
  EXPECT_EQ(metrics[R"(orvane_slot_up{slot="slot-b"})"], 0) << last_body_;
  // A lower limit, because the order in which slots are tried is left open. If the first request
  // goes straight to slot-a, only the second one tries slot-b.
  EXPECT_GE(metrics[R"(orvane_slot_calls_total{slot="slot-b",outcome="error"})"], 1);
  EXPECT_EQ(metrics[R"(orvane_slot_calls_total{slot="slot-b",outcome="ok"})"], 0);
  EXPECT_EQ(metrics[R"(orvane_slot_up{slot="slot-a"})"], 1);
  EXPECT_EQ(metrics["orvane_queue_length"], 1);
  EXPECT_EQ(metrics[R"(orvane_forgejo_calls_total{call="comment",outcome="error"})"], 1);
  EXPECT_EQ(metrics[R"(orvane_forgejo_calls_total{call="comment",outcome="ok"})"], 1);
  // /slots with its details tells the same.
  const std::string listed = dispatcher.Call("GET", "/slots?details=1").body;
  // Slot-a is busy, so a free entry can only be slot-b: never assigned, hence the zero time, and
  // down.
  EXPECT_NE(listed.find(R"("status":"free","assigned_at":"0001-01-01T00:00:00Z","up":false})"),
            std::string::npos)
      << listed;
}

TEST_F(MetricsTest, OnlyGetIsServed) {
  DispatcherProcess& dispatcher = Start({"slot-1=http://127.0.0.1:1"});
  // A reply to HEAD carries no body, which the last argument tells the helper.
  for (const std::string method : {"HEAD", "POST", "DELETE"}) {
    service_test::ExpectTextError(dispatcher.Call(method, "/metrics"), 405, "method not allowed",
                                  method == "HEAD");
  }
}

// Other hosts, from a network namespace of the test's own: refused unless
// --metrics-allow names them.
class MetricsAllowTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked for here
    // before going on.
    if (IsSkipped()) return;
    std::string why_not;
    ns_ = test_support::NetNamespace::Create(why_not);
    // Skipping in SetUp keeps the test body from running, which is why the tests use ns_ without
    // checking it for null.
    if (!ns_) GTEST_SKIP() << "no network namespace for a caller from another host: " << why_not;
  }

  // Calls the dispatcher from inside the namespace. host_address() is where the caller reaches the
  // dispatcher, and inside_address() is the caller's own address, the one an allow list has to
  // name.
  test_support::PlainReply FromOutside(const DispatcherProcess& dispatcher,
                                       const std::string& method, const std::string& target) {
    test_support::PlainReply reply;
    ns_->Run([&] {
      reply = test_support::PlainHttpCall(ns_->host_address(), dispatcher.port(), method, target, "");
    });
    return reply;
  }

  std::unique_ptr<test_support::NetNamespace> ns_;
};

TEST_F(MetricsAllowTest, OtherHostsOnlyWhenListed) {
  const struct {
    std::vector<std::string> flags;
    int status;
  } cases[] = {
      {{}, 403},
      // --wakeup-allow opens /wakeup, not /metrics.
      {{"--wakeup-allow", ns_->inside_address()}, 403},
      {{"--metrics-allow", "192.0.2.0/24"}, 403},
      {{"--metrics-allow", "192.0.2.0/24", "--metrics-allow", ns_->inside_address() + "/32"}, 200},
      {{"--metrics-allow", "::ffff:" + ns_->inside_address()}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    DispatcherProcess& dispatcher = Start({"slot-1=http://127.0.0.1:1"}, c.flags);
    const test_support::PlainReply reply = FromOutside(dispatcher, "GET", "/metrics");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "forbidden\n");
    } else {
      EXPECT_NE(reply.body.find("# TYPE orvane_queue_length gauge\n"), std::string::npos);
    }
    // Listed or not, the other operator endpoints stay closed.
    EXPECT_EQ(FromOutside(dispatcher, "GET", "/slots").status, 403);
    // A caller on the same machine is served in every case, even when the list names only other
    // addresses.
    EXPECT_EQ(dispatcher.Call("GET", "/metrics").status, 200);
  }
}

// A /wakeup refused by --wakeup-allow counts as an access refusal.
TEST_F(MetricsAllowTest, WakeupRefusedByTheAllowListIsCounted) {
  DispatcherProcess& dispatcher =
      Start({"slot-1=http://127.0.0.1:1"}, {"--wakeup-allow", "192.0.2.1"});
  // The reply is dropped, since only the counter matters here.
  ns_->Run([&] {
    test_support::PlainHttpCall(ns_->host_address(), dispatcher.port(), "POST", "/wakeup", "null");
  });
  const std::map<std::string, double> metrics =
      ParseMetrics(dispatcher.Call("GET", "/metrics").body);
  // at() throws when the series is missing, so unlike operator[] it cannot mistake an absent
  // counter for 0.
  EXPECT_EQ(metrics.at(Refused("access")), 1);
}

using MetricsStartTest = ServiceTest;

// An IPv4 prefix has at most 32 bits, so /33 is malformed. Start-up must end with the message
// before anything is sent to the relay.
TEST_F(MetricsStartTest, MalformedMetricsAllowFailsStartUp) {
  const test_support::ProcessResult run = test_support::RunOrvane(
      RunArgs(0, {"slot-1=http://127.0.0.1:1"}, {"--metrics-allow", "10.0.0.0/33"}), Options());
  service_test::ExpectFailure(
      run, "--metrics-allow: invalid network \"10.0.0.0/33\" (want an address or CIDR)");
  EXPECT_EQ(relay_.requests().size(), 0u);
}

// The README's alert rules, as promtool reads rule files.
std::string ReadmeRules() {
  std::ifstream readme(std::string(ORVANE_SOURCE_DIR) + "/README.md");
  const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  const std::size_t start = text.find("```yaml\ngroups:\n");
  if (start == std::string::npos) return "";
  // Skips the fence line: three backticks, "yaml" and the line break make 8 characters, so the
  // rules begin at "groups:".
  const std::size_t body = start + 8;
  // Without a closing fence find() returns npos, and the oversized length makes substr take the
  // rest of the file.
  return text.substr(body, text.find("```", body) - body);
}

TEST(MetricsReadmeTest, AlertRulesAreValid) {
  const std::optional<std::string> promtool = test_support::PromtoolPath();
  if (!promtool) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  const std::string rules = ReadmeRules();
  ASSERT_NE(rules, "") << "no ```yaml block beginning with groups: in README.md";
  test_support::TempDir dir;
  const std::string path = dir.path() + "/rules.yml";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before promtool reads it.
  std::ofstream(path) << rules;
  const test_support::ProcessResult run =
      test_support::RunProcess({*promtool, "check", "rules", path}, {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err << rules;
}

// A real Prometheus server on loopback scrapes the dispatcher every second
// and answers a query for the queue's length; it also loads the README's
// rules. Bounded: at most a minute of polling, then the server is killed.
using PrometheusTest = ServiceTest;

TEST_F(PrometheusTest, ScrapesTheQueueLength) {
  const std::string prometheus = "/usr/bin/prometheus";
  if (access(prometheus.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "prometheus (Debian package prometheus) is not installed";
  }
  // One slot for two requests leaves exactly one waiting, the value the query must return.
  FakeSlot one("slot-1");
  DispatcherProcess& dispatcher = Start({one.flag()});
  dispatcher.Deliver(CommentEvent(1, "/claude one"));
  dispatcher.Deliver(CommentEvent(2, "/claude two"));  // waits

  test_support::TempDir dir;
  std::ofstream(dir.path() + "/rules.yml") << ReadmeRules();
  std::ofstream(dir.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
      << "rule_files:\n  - " << dir.path() << "/rules.yml\n"
      << "scrape_configs:\n  - job_name: orvane-dispatcher\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << dispatcher.port() << "']\n";
  const int port = test_support::UnusedPort();
  // Declared after dir and so destroyed before it, also when the test skips: the data directory
  // outlives the server.
  test_support::ChildProcess server(
      {prometheus, "--config.file=" + dir.path() + "/prometheus.yml",
       "--storage.tsdb.path=" + dir.path() + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
  // An empty result means there was no reply; the polls below take that as not yet, not as a
  // failure.
  auto get = [&](const std::string& target) -> std::optional<test_support::RawReply> {
    return test_support::RawHttpCall(port, "GET", target, "",
                                     {.address = "127.0.0.1", .wait = std::chrono::seconds(5)});
  };
  const bool ready = WaitUntil(
      [&] {
        const std::optional<test_support::RawReply> reply = get("/-/ready");
        return reply && reply->status == 200;
      },
      std::chrono::seconds(30));
  if (!ready) {
    GTEST_SKIP() << "prometheus did not start on 127.0.0.1:" << port << ": "
                 << server.Stderr().substr(0, 2000);
  }

  std::string answer;
  const bool scraped = WaitUntil(
      [&] {
        const std::optional<test_support::RawReply> reply =
            get("/api/v1/query?query=orvane_queue_length");
        if (!reply || reply->status != 200) return false;
        answer = reply->body;
        // With exceptions turned off, a malformed reply gives a discarded value and the poll
        // simply goes on. The result list stays empty until the first scrape has been stored.
        const nlohmann::json json = nlohmann::json::parse(answer, nullptr, false);
        if (json.is_discarded() || json["data"]["result"].empty()) return false;
        const nlohmann::json& series = json["data"]["result"][0];
        // Prometheus returns a sample as a pair of timestamp and value, with the value as a
        // string, hence "1" and not 1.
        return series["metric"]["job"] == "orvane-dispatcher" && series["value"][1] == "1";
      },
      std::chrono::seconds(60));
  // Not an ASSERT, so that the rules are still checked and the server still shut down after a
  // failure.
  EXPECT_TRUE(scraped) << answer << server.Stderr().substr(0, 2000);

  // The rules load and evaluate against what was scraped.
  std::string rules;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::optional<test_support::RawReply> reply = get("/api/v1/rules");
        if (!reply || reply->status != 200) return false;
        rules = reply->body;
        const nlohmann::json json = nlohmann::json::parse(rules, nullptr, false);
        if (json.is_discarded() || json["data"]["groups"].empty()) return false;
        std::size_t healthy = 0;
        for (const nlohmann::json& rule : json["data"]["groups"][0]["rules"]) {
          healthy += rule["health"] == "ok" ? 1 : 0;
        }
        // A rule's health becomes "ok" only once it has been evaluated without error. The 3 is the
        // number of rules in the README's first group, so adding or removing one there means
        // changing it here.
        return healthy == 3;
      },
      std::chrono::seconds(30)))
      << rules;
  // SIGTERM asks Prometheus for an orderly shutdown, and the wait checks that it exits within ten
  // seconds.
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.Wait(std::chrono::seconds(10)).has_value());
}

}  // namespace
