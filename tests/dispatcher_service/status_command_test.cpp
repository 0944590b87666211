// `dispatcher status`: the tables for a fixed state served by a stand-in,
// --json against a running dispatcher, and a dispatcher that is not there.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "util/timestamp.h"

namespace {

using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::ExpectFailure;
using service_test::FakePeer;
using service_test::FakeSlot;
using service_test::ProcessResult;

// The time `seconds` ago, as the dispatcher writes times.
std::string Ago(int64_t seconds) {
  // The clock is read at each call and only whole seconds are taken off, so an age measured later
  // is never shorter than `seconds`, just longer by the time the test has taken since.
  util::Timestamp at = util::Timestamp::Now();
  at.unix_seconds -= seconds;
  return util::FormatRFC3339(at);
}

// Status runs the real command to its end against either a canned peer or a dispatcher from Start.
// The base fixture supplies the child's environment and working directory, and its SetUp can skip
// these tests on a host without a LAN address.
class StatusCommandTest : public service_test::ServiceTest {
 protected:
  // `flags` go after the URL, and `env` is laid over the fixture's environment by Options, so an
  // entry given here wins over a default of the same name.
  ProcessResult Status(const std::string& url, std::vector<std::string> flags = {},
                       std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args = {"dispatcher", "status", "--dispatcher-url", url};
    args.insert(args.end(), flags.begin(), flags.end());
    // COLUMNS decides where intents are cut. Unless a test names a width it is passed as nullopt,
    // so that the terminal the tests happen to run in does not change the expected tables.
    if (!env.contains("COLUMNS")) env["COLUMNS"] = std::nullopt;
    return test_support::RunOrvane(args, Options(env));
  }

  // A stand-in answering /slots and /queue for a fixed state: one slot busy
  // for 1h2m5s, one free whose check failed, one never checked; two
  // requests, waiting 2d5h and for a time not known, one with control
  // characters.
  void ServeFixedState() {
    // 3725 s is 1h2m5s and the table drops the seconds, so "1h2m" holds for another 55 s of slow
    // running. The year 1 time of the free slots stands for no assignment, and slot-10 has no "up"
    // member at all, which must come out differently from false.
    dispatcher_.SetReply(
        "/slots", 200,
        R"({"queue_length":2,"slots":{)"
        R"("orvane-slot-1":{"Config":{"Name":"orvane-slot-1","URL":"http://127.0.0.1:19999"},"status":"busy","assigned_issue":101,"assigned_repo":"ambrel/orvane","assigned_at":")" +
            Ago(3725) + R"(","up":true},)"
            R"("orvane-slot-2":{"Config":{"Name":"orvane-slot-2","URL":"http://127.0.0.1:20000"},"status":"free","assigned_at":"0001-01-01T00:00:00Z","up":false},)"
            R"("slot-10":{"Config":{"Name":"slot-10","URL":"http://127.0.0.1:20008"},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})"
            "\n");
    dispatcher_.SetReply(
        "/queue", 200,
        R"([{"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":7,"user":"alice","comment":"/claude fix the login page"},"intent":"fix the login page and the logout button too","queued_at":")" +
            Ago(2 * 86400 + 5 * 3600 + 30) + R"("},)"
            R"({"evt":{"event":"issue_comment","repo":"other/app","issue":12,"user":"bob\nby","comment":"/claude x"},"intent":"paint it \u001b[31mred"}])"
            "\n");
  }

  // Each test sets its replies before it runs the command; setting a path again replaces the
  // earlier reply.
  FakePeer dispatcher_{{"/slots", "/queue"}};
};

// Compares whole output, so column widths count too: each column is as wide as its longest cell
// plus two spaces. Control characters have to appear as visible text, since a raw line feed in a
// user name would break the row.
TEST_F(StatusCommandTest, TablesOfAFixedState) {
  ServeFixedState();
  const ProcessResult run = Status(dispatcher_.url());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "NAME           STATUS  ISSUE  REPO           SINCE  UP\n"
            "orvane-slot-1  busy    101    ambrel/orvane  1h2m   yes\n"
            "orvane-slot-2  free    -      -              -      no\n"
            "slot-10        free    -      -              -      -\n"
            "\n"
            "POSITION  ISSUE            USER     WAITING  INTENT\n"
            "1         ambrel/orvane#7  alice    2d5h     fix the login page and the logout button too\n"
            "2         other/app#12     bob\\nby  -        paint it \\x1b[31mred\n");
  // On a narrower terminal the intents are cut to fit; the rest stays.
  const ProcessResult narrow = Status(dispatcher_.url(), {}, {{"COLUMNS", "64"}});
  // The columns before INTENT take 10 + 17 + 9 + 9 = 45 of the 64, leaving 19. "fix the login
  // page" is 18 and the ellipsis, three bytes but one column, fills the last. The second intent is
  // 20 wide once its escape character is written as \x1b and is cut too; unescaped its 17
  // characters would have fitted, so the width is taken after escaping.
  EXPECT_EQ(narrow.exit_code, 0) << narrow.err;
  // The slots table comes first and is skipped here. Were the heading missing, find would give
  // npos and substr would throw, failing the test.
  const std::string queue = narrow.out.substr(narrow.out.find("POSITION"));
  EXPECT_EQ(queue,
            "POSITION  ISSUE            USER     WAITING  INTENT\n"
            "1         ambrel/orvane#7  alice    2d5h     fix the login page\xe2\x80\xa6\n"
            "2         other/app#12     bob\\nby  -        paint it \\x1b[31mr\xe2\x80\xa6\n");
  // Two runs with two requests each. This is an ASSERT because the lines below index into the
  // list; they also fix the order, /slots before /queue.
  ASSERT_EQ(dispatcher_.requests().size(), 4u);
  // The listings are asked for their details.
  EXPECT_EQ(dispatcher_.requests()[0].target, "/slots?details=1");
  EXPECT_EQ(dispatcher_.requests()[1].target, "/queue?details=1");
}

TEST_F(StatusCommandTest, JsonOfAFixedState) {
  ServeFixedState();
  const ProcessResult run = Status(dispatcher_.url(), {"--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  // Being const, `status` does not grow members when indexed, and nlohmann's operator[] requires
  // the key to exist. The is_null checks below therefore rely on unknown values being written as
  // explicit nulls and not left out.
  const nlohmann::json status = nlohmann::json::parse(run.out);
  ASSERT_EQ(status["slots"].size(), 3u);
  const nlohmann::json& busy = status["slots"][0];
  EXPECT_EQ(busy["name"], "orvane-slot-1");
  EXPECT_EQ(busy["url"], "http://127.0.0.1:19999");
  EXPECT_EQ(busy["status"], "busy");
  EXPECT_EQ(busy["issue"], 101);
  EXPECT_EQ(busy["repo"], "ambrel/orvane");
  // The age can only have grown since the state was set up, so 3725 is a firm lower bound; the
  // upper one allows 30 s for a slow machine.
  EXPECT_GE(busy["busy_seconds"].get<int64_t>(), 3725);
  EXPECT_LE(busy["busy_seconds"].get<int64_t>(), 3725 + 30);
  EXPECT_EQ(busy["up"], true);
  EXPECT_EQ(status["slots"][1]["up"], false);
  // A free slot has no issue and no busy time, although the listing does carry a year 1
  // "assigned_at" for it; counting from that would give a huge number.
  EXPECT_TRUE(status["slots"][1]["issue"].is_null());
  EXPECT_TRUE(status["slots"][1]["busy_seconds"].is_null());
  // Never checked is null, distinct from the false of a failed check.
  EXPECT_TRUE(status["slots"][2]["up"].is_null());
  ASSERT_EQ(status["queue"].size(), 2u);
  EXPECT_EQ(status["queue"][0]["position"], 1);
  EXPECT_EQ(status["queue"][0]["issue"], 7);
  EXPECT_EQ(status["queue"][0]["user"], "alice");
  EXPECT_EQ(status["queue"][0]["intent"], "fix the login page and the logout button too");
  EXPECT_GE(status["queue"][0]["waiting_seconds"].get<int64_t>(), 2 * 86400 + 5 * 3600 + 30);
  // The intent whole and as it was: JSON escapes what a terminal would obey.
  EXPECT_EQ(status["queue"][1]["intent"], "paint it \x1b[31mred");
  EXPECT_TRUE(status["queue"][1]["queued_at"].is_null());
  EXPECT_TRUE(status["queue"][1]["waiting_seconds"].is_null());
}

// Against the real thing: a slot at work, one request waiting.
TEST_F(StatusCommandTest, JsonOfARunningDispatcher) {
  // With a single slot the order of deliveries settles the outcome: issue 1 takes the slot and
  // issue 2 has to queue. Deliver returns once the event is answered, so the state is in place
  // when the command asks.
  FakeSlot one("slot-1");
  DispatcherProcess& dispatcher = Start({one.flag()});
  dispatcher.Deliver(CommentEvent(1, "/claude one"));
  dispatcher.Deliver(CommentEvent(2, "/claude two"));
  const ProcessResult run = Status("http://127.0.0.1:" + std::to_string(dispatcher.port()), {"--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json status = nlohmann::json::parse(run.out);
  ASSERT_EQ(status["slots"].size(), 1u);
  EXPECT_EQ(status["slots"][0]["name"], "slot-1");
  EXPECT_EQ(status["slots"][0]["status"], "busy");
  EXPECT_EQ(status["slots"][0]["issue"], 1);
  EXPECT_EQ(status["slots"][0]["up"], true);
  // Under a minute shows that the age is counted from the assignment just made.
  EXPECT_LT(status["slots"][0]["busy_seconds"].get<int64_t>(), 60);
  ASSERT_EQ(status["queue"].size(), 1u);
  EXPECT_EQ(status["queue"][0]["issue"], 2);
  EXPECT_EQ(status["queue"][0]["intent"], "two");
  EXPECT_LT(status["queue"][0]["waiting_seconds"].get<int64_t>(), 60);
}

TEST_F(StatusCommandTest, DispatcherNotThereOrFailing) {
  // Nothing listens on this port, so the connection is refused at once. The whole message is
  // compared, with the URL and the cause in it.
  const int port = service_test::UnusedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ExpectFailure(Status(url),
                "no dispatcher answering at " + url +
                    " (is `orvane dispatcher run` running there?): Get \"" + url +
                    "/slots?details=1\": dial tcp 127.0.0.1:" + std::to_string(port) +
                    ": connect: connection refused");
  // The reply's body is quoted in the error without its trailing line feed.
  dispatcher_.SetReply("/slots", 500, "boom\n");
  ExpectFailure(Status(dispatcher_.url()), "/slots: dispatcher returned HTTP 500: boom");
  // /slots has to answer properly now, or the command would fail there and not get as far as the
  // garbled /queue.
  dispatcher_.SetReply("/slots", 200, "{\"slots\":{}}\n");
  dispatcher_.SetReply("/queue", 200, "not json");
  const ProcessResult garbled = Status(dispatcher_.url());
  EXPECT_EQ(garbled.exit_code, 1);
  // Just the start of the message is checked, as what follows is the JSON parser's own wording.
  EXPECT_NE(garbled.err.find("reading the dispatcher's /queue: "), std::string::npos) << garbled.err;
  // The slots were read successfully, yet nothing is printed: output waits until both listings are
  // understood.
  EXPECT_EQ(garbled.out, "");
}

}  // namespace
