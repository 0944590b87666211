// The endpoints for agents and the operator on the same machine: releasing
// a slot, the slot and queue listings, broadcasts, and how the router
// answers wrong methods, unknown paths and callers from the LAN.
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/loopback_socket.h"

namespace {

using service_test::CommentCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::ExpectJson;
using service_test::ExpectTextError;
using service_test::FakeSlot;
using service_test::kEmDash;
using service_test::PickedUp;
using service_test::Queued;
using service_test::RawReply;
using service_test::Since;

// Splices title, comment and intent into the JSON as they are, so callers must pass text that
// needs no escaping. The member order is part of the expectation, because the listings are
// compared as strings and not as parsed JSON.
std::string Entry(int64_t issue, const std::string& title, const std::string& comment,
                  const std::string& intent) {
  return R"({"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":)" +
         std::to_string(issue) + R"(,"title":")" + title + R"(","user":"someone","comment":")" +
         comment + R"("},"intent":")" + intent + "\"}";
}

// Slot listing entries; `at` is the assigned_at value.
std::string FreeSlot(const FakeSlot& slot, const std::string& at = "0001-01-01T00:00:00Z") {
  // The entry starts with its own key, so callers only join entries with commas inside
  // "slots":{...}, in name order. A free slot has no assigned_issue or assigned_repo member, yet
  // assigned_at is still there.
  return "\"" + slot.name() + R"(":{"Config":{"Name":")" + slot.name() + R"(","URL":")" +
         slot.url() + R"("},"status":"free","assigned_at":")" + at + "\"}";
}
// Unlike a free entry, a busy one names its issue and repository. The repository is fixed to the
// one these tests use, and callers pass "AT" for the time because they compare against MaskTimes
// output.
std::string BusySlot(const FakeSlot& slot, int64_t issue, const std::string& at) {
  return "\"" + slot.name() + R"(":{"Config":{"Name":")" + slot.name() + R"(","URL":")" +
         slot.url() + R"("},"status":"busy","assigned_issue":)" + std::to_string(issue) +
         R"(,"assigned_repo":"ambrel/orvane","assigned_at":")" + at + "\"}";
}

// Checks that every assigned_at in `json` is a time of today's kind (RFC
// 3339, fraction without trailing zeros, an offset or Z) or the zero time,
// and replaces the non-zero ones with "AT".
std::string MaskTimes(const std::string& json) {
  // Captures whatever stands between the quotes, so a malformed time is still found and then fails
  // the check below instead of slipping through unmasked.
  static const std::regex member(R"re("assigned_at":"([^"]*)")re");
  // The fraction is optional, has at most nine digits and must end in 1 to 9: ".12" matches,
  // ".120" and a bare "." do not.
  static const std::regex time(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2}))");
  std::string masked;
  // Marks the start of the text not yet copied. Each match copies what lies before it and moves
  // this mark past the match, so everything except the times comes through byte for byte.
  auto rest = json.cbegin();
  for (std::sregex_iterator it(json.begin(), json.end(), member), end; it != end; ++it) {
    const std::string value = (*it)[1];
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. A
    // bad time is reported and the masking carries on.
    EXPECT_TRUE(std::regex_match(value, time)) << value;
    masked.append(rest, json.cbegin() + it->position());
    // The zero time stays readable so that a test can tell a slot with no assignment time from one
    // that still carries one. Masking both would hide whether a release cleared the time.
    masked += value == "0001-01-01T00:00:00Z" ? it->str() : R"("assigned_at":"AT")";
    rest = json.cbegin() + it->position() + it->length();
  }
  // Adds the tail after the last match. When there is no assigned_at at all, this copies the whole
  // input unchanged.
  return masked.append(rest, json.cend());
}

// gtest builds a new fixture for each test, so one_ and two_ start every test with empty call
// lists. Several tests here rely on that when they compare full lists or totals.
class OperatorEndpointsTest : public service_test::ServiceTest {
 protected:
  // Gives issue 1 and 2 to the two slots and queues issues 3 (its intent
  // updated while it waits) and 4; returns the slots in the order they
  // took the issues.
  std::pair<FakeSlot*, FakeSlot*> Fill(DispatcherProcess& dispatcher) {
    // Which of the two free slots takes issue 1 is not assumed. The code below finds out from the
    // messages, so tests must work with the returned pair and not with one_ and two_ directly.
    dispatcher.Deliver(CommentEvent(1, "/claude one", "T1"));
    dispatcher.Deliver(CommentEvent(2, "/claude two", "T2"));
    // The size test comes first so that element 0 is read only when it exists. The comma in
    // "issue":1, keeps a longer number such as 10 from matching.
    FakeSlot* first = one_.messages().size() == 1 && one_.messages()[0].find("\"issue\":1,") !=
                                                             std::string::npos
                          ? &one_
                          : &two_;
    FakeSlot* second = first == &one_ ? &two_ : &one_;
    // Comparing the whole list also proves that the slot got exactly one message, so neither slot
    // was given both issues.
    EXPECT_EQ(first->messages(),
              std::vector<std::string>{DispatchMessage(SelfURL(dispatcher), "one", 1, "T1")});
    EXPECT_EQ(second->messages(),
              std::vector<std::string>{DispatchMessage(SelfURL(dispatcher), "two", 2, "T2")});

    // Both marks are taken once the two slots are busy, so what follows is measured without the
    // log lines and calls of the first two assignments.
    const std::size_t log = dispatcher.Log().size();
    const std::size_t calls = one_.calls().size() + two_.calls().size();
    dispatcher.Deliver(CommentEvent(3, "/claude three", "T3"));
    dispatcher.Deliver(CommentEvent(4, "/claude four", "T4"));
    // Issue 3 is already waiting, so this event changes its entry and adds none: the log reports
    // an update, and the queue length stays at 2.
    dispatcher.Deliver(CommentEvent(3, "/claude three again", "T3 renamed"));
    EXPECT_EQ(Since(dispatcher.Log(), log),
              (std::vector<std::string>{
                  "dispatcher: queued issue=3 repo=ambrel/orvane (queue len=1)",
                  "dispatcher: queued issue=4 repo=ambrel/orvane (queue len=2)",
                  "dispatcher: updated queued intent for issue=3 repo=ambrel/orvane"}));
    // Busy slots are not asked.
    EXPECT_EQ(one_.calls().size() + two_.calls().size(), calls);
    // Five events lead to five comments in delivery order. The last one goes to issue 3 again and
    // quotes the new intent without the "/claude " prefix.
    EXPECT_EQ(Comments(),
              (std::vector<std::string>{
                  CommentCall(1, PickedUp(first->name(), "one")),
                  CommentCall(2, PickedUp(second->name(), "two")), CommentCall(3, Queued()),
                  CommentCall(4, Queued()),
                  CommentCall(3, std::string("Your request is already queued ") + kEmDash +
                                     " updated the intent to: three again")}));
    // Ordered by issue and not by name: the first element holds issue 1 and may well be slot-2.
    return {first, second};
  }

  FakeSlot one_{"slot-1"};
  FakeSlot two_{"slot-2"};
};

TEST_F(OperatorEndpointsTest, ListingsFollowAssignmentsAndTheQueue) {
  // A later --slot of the same name replaces the earlier one.
  DispatcherProcess& dispatcher =
      Start({"slot-2=http://127.0.0.1:1", one_.flag(), two_.flag()});
  const std::string idle =
      R"({"queue_length":0,"slots":{)" + FreeSlot(one_) + "," + FreeSlot(two_) + "}}\n";
  ExpectJson(dispatcher.Call("GET", "/slots"), idle);
  ExpectJson(dispatcher.Call("GET", "/slots?verbose=1", "ignored"), idle);
  ExpectJson(dispatcher.Call("GET", "/queue"), "[]\n");

  const auto [first, second] = Fill(dispatcher);
  ExpectJson(dispatcher.Call("GET", "/queue"),
             "[" + Entry(3, "T3 renamed", "/claude three again", "three again") + "," +
                 Entry(4, "T4", "/claude four", "four") + "]\n");
  const RawReply busy = dispatcher.Call("GET", "/slots");
  ExpectJson(busy, busy.body);
  EXPECT_EQ(MaskTimes(busy.body),
            R"({"queue_length":2,"slots":{)" +
                (first == &one_ ? BusySlot(one_, 1, "AT") + "," + BusySlot(two_, 2, "AT")
                                : BusySlot(one_, 2, "AT") + "," + BusySlot(two_, 1, "AT")) +
                "}}\n");
  // Asked for their details, the listings add when each request was queued
  // and whether each slot last answered as itself.
  auto detailed = [](std::string entry, const std::string& member) {
    return entry.insert(entry.size() - 1, member);
  };
  ExpectJson(dispatcher.ListedQueue(),
             "[" + detailed(Entry(3, "T3 renamed", "/claude three again", "three again"),
                            R"(,"queued_at":"AT")") +
                 "," + detailed(Entry(4, "T4", "/claude four", "four"), R"(,"queued_at":"AT")") +
                 "]\n");
  const std::string up = R"(,"up":true)";
  EXPECT_EQ(MaskTimes(dispatcher.Call("GET", "/slots?details=1").body),
            R"({"queue_length":2,"slots":{)" +
                (first == &one_
                     ? detailed(BusySlot(one_, 1, "AT"), up) + "," + detailed(BusySlot(two_, 2, "AT"), up)
                     : detailed(BusySlot(one_, 2, "AT"), up) + "," +
                           detailed(BusySlot(two_, 1, "AT"), up)) +
                "}}\n");

  // Stopping keeps the time of the last assignment; releasing clears it.
  // Each stop frees the second slot, and the drain that follows hands it
  // the oldest queued request.
  dispatcher.Deliver(CommentEvent(2, "/claude stop"));
  ASSERT_TRUE(dispatcher.WaitForLog("dispatcher: queue drain: assigned issue=3 "
                                    "repo=ambrel/orvane to slot=" +
                                    second->name()));
  ExpectJson(dispatcher.Call("GET", "/queue"), "[" + Entry(4, "T4", "/claude four", "four") + "]\n");
  dispatcher.Deliver(CommentEvent(3, "/claude stop"));
  ASSERT_TRUE(dispatcher.WaitForLog("dispatcher: queue drain: assigned issue=4 "
                                    "repo=ambrel/orvane to slot=" +
                                    second->name()));
  dispatcher.Deliver(CommentEvent(4, "/claude stop"));
  ASSERT_EQ(dispatcher.Call("POST", "/slot/free", "{\"slot\":\"" + first->name() + "\"}").status,
            200);
  EXPECT_EQ(MaskTimes(dispatcher.Call("GET", "/slots").body),
            R"({"queue_length":0,"slots":{)" +
                (first == &one_ ? FreeSlot(one_) + "," + FreeSlot(two_, "AT")
                                : FreeSlot(one_, "AT") + "," + FreeSlot(two_)) +
                "}}\n");
  ExpectJson(dispatcher.Call("GET", "/queue"), "[]\n");
}

TEST_F(OperatorEndpointsTest, ReleaseAnswersAndHandsTheQueueOn) {
  DispatcherProcess& dispatcher = Start({one_.flag(), two_.flag()});
  const auto [first, second] = Fill(dispatcher);
  // Kept unmasked, so the comparison after the refused calls would notice even a changed
  // assigned_at.
  const std::string slots = dispatcher.Call("GET", "/slots").body;
  const std::string queue = dispatcher.Call("GET", "/queue").body;
  std::size_t log = dispatcher.Log().size();
  std::size_t calls = one_.calls().size() + two_.calls().size();

  // A body that is not an object, or whose slot is missing, empty or not a string, counts as
  // naming no slot and gives 400. A name that is given must match exactly: other capitals or a
  // trailing space give 404. The method is judged even when the body is valid, hence 405 for GET
  // and PUT.
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {"POST", "{}", 400, "slot is required"},
      {"POST", R"({"slot":""})", 400, "slot is required"},
      {"POST", "slot-1", 400, "slot is required"},
      {"POST", "", 400, "slot is required"},
      {"POST", "null", 400, "slot is required"},
      {"POST", R"({"slot":1})", 400, "slot is required"},
      {"POST", R"({"name":"slot-1"})", 400, "slot is required"},
      {"POST", R"({"slot":"slot-9"})", 404, "unknown slot"},
      {"POST", R"({"slot":"Slot-1"})", 404, "unknown slot"},
      {"POST", R"({"slot":"slot-1 "})", 404, "unknown slot"},
      {"GET", R"({"slot":"slot-1"})", 405, "method not allowed"},
      {"PUT", R"({"slot":"slot-1"})", 405, "method not allowed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.body);
    ExpectTextError(dispatcher.Call(c.method, "/slot/free", c.body), c.status, c.error);
  }
  // None of them changed anything.
  EXPECT_EQ(dispatcher.Call("GET", "/slots").body, slots);
  EXPECT_EQ(dispatcher.Call("GET", "/queue").body, queue);
  // Refusals leave no log line either. The mark stays valid for the successful release below
  // because nothing was added after it.
  EXPECT_EQ(Since(dispatcher.Log(), log), std::vector<std::string>{});

  // The member name matches without regard to case; the oldest queued
  // request goes to the freed slot, with its updated intent and title.
  const std::size_t comments = Comments().size();
  // The first slot is busy with issue 1 here, and the endpoint frees it regardless. The answer is
  // an empty 200; the queued work follows separately.
  RawReply freed = dispatcher.Call("POST", "/slot/free", "{\"SLOT\":\"" + first->name() + "\"}");
  EXPECT_EQ(freed.status, 200) << freed;
  EXPECT_EQ(freed.body, "");
  ASSERT_TRUE(dispatcher.WaitForLog("dispatcher: queue drain: assigned issue=3 "
                                    "repo=ambrel/orvane to slot=" +
                                    first->name()));
  // The comment on the issue is awaited on its own, since the log line alone does not show that
  // the comment has arrived.
  ASSERT_TRUE(WaitForComments(comments + 1));
  EXPECT_EQ(Since(dispatcher.Log(), log),
            (std::vector<std::string>{"dispatcher: slot " + first->name() + " marked free",
                                      "dispatcher: queue drain: assigned issue=3 "
                                      "repo=ambrel/orvane to slot=" +
                                          first->name()}));
  // Only the last two calls matter, as Fill already caused earlier ones. A freed slot gets the
  // health check before the message, just like a slot chosen for a new event.
  EXPECT_EQ(Since(first->calls(), first->calls().size() - 2),
            (std::vector<std::string>{
                "GET /healthz", "POST /wakeup " + DispatchMessage(SelfURL(dispatcher),
                                                                  "three again", 3, "T3 renamed")}));
  EXPECT_EQ(Since(Comments(), comments),
            std::vector<std::string>{CommentCall(3, PickedUp(first->name(), "three again"))});
  ExpectJson(dispatcher.Call("GET", "/queue"), "[" + Entry(4, "T4", "/claude four", "four") + "]\n");
  // Two more calls in total, both already seen on the first slot, so the other slot, still busy,
  // was not contacted.
  EXPECT_EQ(one_.calls().size() + two_.calls().size(), calls + 2);

  // Only the first JSON value of the body is read.
  freed = dispatcher.Call("POST", "/slot/free", "{\"slot\":\"" + second->name() + "\"} and more");
  EXPECT_EQ(freed.status, 200) << freed;
  ASSERT_TRUE(dispatcher.WaitForLog("dispatcher: queue drain: assigned issue=4 "
                                    "repo=ambrel/orvane to slot=" +
                                    second->name()));
  // The slot has its message from Fill as well, so only the newest one is compared.
  EXPECT_EQ(second->messages().back(), DispatchMessage(SelfURL(dispatcher), "four", 4, "T4"));
  ExpectJson(dispatcher.Call("GET", "/queue"), "[]\n");

  // With nothing queued a release tells the slot nothing, clears its
  // assignment, and may be repeated.
  log = dispatcher.Log().size();
  calls = one_.calls().size() + two_.calls().size();
  // The first pass frees a slot that holds work and the second one a slot that is already free.
  // Both must give the same answer and the same log line.
  for (int i = 0; i < 2; ++i) {
    freed = dispatcher.Call("POST", "/slot/free", R"({"slot":"slot-1"})");
    EXPECT_EQ(freed.status, 200) << freed;
    EXPECT_EQ(freed.body, "");
  }
  // The first slot now has issue 3 and the second issue 4, and slot-1 was just released. So slot-2
  // shows issue 3 if it was the first of the pair, and issue 4 otherwise.
  EXPECT_EQ(MaskTimes(dispatcher.Call("GET", "/slots").body),
            R"({"queue_length":0,"slots":{)" + FreeSlot(one_) + "," +
                BusySlot(two_, two_.name() == first->name() ? 3 : 4, "AT") + "}}\n");
  EXPECT_EQ(Since(dispatcher.Log(), log),
            (std::vector<std::string>{"dispatcher: slot slot-1 marked free",
                                      "dispatcher: slot slot-1 marked free"}));
  EXPECT_EQ(one_.calls().size() + two_.calls().size(), calls);
}

TEST_F(OperatorEndpointsTest, BroadcastReachesEverySlot) {
  DispatcherProcess& dispatcher = Start({one_.flag(), two_.flag()});
  const struct {
    std::string body;
    std::string message;  // empty: refused as invalid JSON
  } cases[] = {
      {R"({"message":"hi"})", R"({"event":"broadcast","message":"hi"})"},
      {R"({"event":"restart","note":"x"})", R"({"event":"restart","note":"x"})"},
      {"{}", R"({"event":"broadcast"})"},
      // Present is present, whatever the value.
      {R"({"message":"a && <b>","event":null})", R"({"event":null,"message":"a \u0026\u0026 \u003cb\u003e"})"},
      // Keys sorted at every level, numbers as doubles.
      {R"({"z":1.0,"a":[1e2,2.50,0.1,-3,12345678901234567890,9007199254740993],"m":{"b":true,"a":null,"c":"\u00e9\t"}})",
       R"({"a":[100,2.5,0.1,-3,12345678901234567000,9007199254740992],"event":"broadcast","m":{"a":null,"b":true,"c":"é\t"},"z":1})"},
      {"[1,2]", ""},
      {"\"text\"", ""},
      {"42", ""},
      {"", ""},
      {"{", ""},
      {"not json", ""},
      {R"({"message":")" + std::string(65536, 'x') + "\"}", ""},
  };
  for (const auto& c : cases) {
    // Cut to 100 characters so that the very long last body does not flood the failure output.
    SCOPED_TRACE(c.body.substr(0, 100));
    // The dispatcher and both slots are shared by all cases, so each case looks only at what was
    // added after these marks.
    const std::size_t log = dispatcher.Log().size();
    const std::size_t one = one_.calls().size();
    const std::size_t two = two_.calls().size();
    const RawReply reply = dispatcher.Call("POST", "/broadcast", c.body);
    if (c.message.empty()) {
      ExpectTextError(reply, 400, "invalid JSON");
      EXPECT_EQ(Since(dispatcher.Log(), log), std::vector<std::string>{});
      EXPECT_EQ(one_.calls(one), std::vector<std::string>{});
      EXPECT_EQ(two_.calls(two), std::vector<std::string>{});
    } else {
      ExpectJson(reply, "{\"failed\":0,\"sent\":2}\n");
      EXPECT_EQ(Since(dispatcher.Log(), log),
                std::vector<std::string>{"dispatcher: broadcast sent=2 failed=0"});
      // No identity check: just the message.
      EXPECT_EQ(one_.calls(one), std::vector<std::string>{"POST /wakeup " + c.message});
      EXPECT_EQ(two_.calls(two), std::vector<std::string>{"POST /wakeup " + c.message});
      EXPECT_EQ(one_.peer().requests().back().Header("Content-Type"), "application/json");
    }
  }
  ExpectTextError(dispatcher.Call("GET", "/broadcast"), 405, "method not allowed");

  // Busy or free makes no difference; a refusing slot is counted and named.
  dispatcher.Deliver(CommentEvent(7, "/claude busy"));
  // Set only after the delivery, so the assignment's own /wakeup call still succeeds and the 500
  // meets just the broadcast.
  one_.peer().SetReply("/wakeup", 500, " boom \n");
  std::size_t log = dispatcher.Log().size();
  ExpectJson(dispatcher.Call("POST", "/broadcast", R"({"message":"m"})"),
             "{\"failed\":1,\"sent\":1}\n");
  std::vector<std::string> lines = Since(dispatcher.Log(), log);
  // Sorted so that the check does not depend on the order of the lines; "broadcast sent" sorts
  // before "broadcast to". The slot's reply " boom \n" appears in the log without its surrounding
  // white space.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dispatcher: broadcast sent=1 failed=1",
                       "dispatcher: broadcast to slot slot-1 failed: slot returned HTTP 500: boom"}));
  // The refusal by slot-1 did not keep the message from slot-2.
  EXPECT_EQ(two_.messages().back(), R"({"event":"broadcast","message":"m"})");

  // No listener running: still 200, one line per slot.
  const test_support::LoopbackSocket closed_one(test_support::LoopbackSocket::Mode::kRefusing);
  const test_support::LoopbackSocket closed_two(test_support::LoopbackSocket::Mode::kRefusing);
  const std::string url_one = closed_one.url();
  const std::string url_two = closed_two.url();
  // This is a new process with a log of its own, so the whole log is read below and no mark is
  // needed.
  DispatcherProcess& down = Start({"slot-1=" + url_one, "slot-2=" + url_two});
  ExpectJson(down.Call("POST", "/broadcast", R"({"message":"m"})"), "{\"failed\":2,\"sent\":0}\n");
  lines = down.Log();
  // The start-up lines: the open-access warning, registered, listening.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], service_test::kOpenAccessWarning);
  EXPECT_EQ(lines[5], "dispatcher: broadcast sent=0 failed=2");
  // Sorts just the two failure lines, which may come in either order. The summary is expected last
  // and stays outside the sorted range.
  std::sort(lines.begin() + 3, lines.begin() + 5);
  // rfind with position 0 tests for a prefix. The text after the last colon is the reason for the
  // failed connection, which is left open here.
  EXPECT_EQ(lines[3].rfind("dispatcher: broadcast to slot slot-1 failed: Post \"" + url_one +
                               "/wakeup\": ",
                           0),
            0u)
      << lines[3];
  EXPECT_EQ(lines[4].rfind("dispatcher: broadcast to slot slot-2 failed: Post \"" + url_two +
                               "/wakeup\": ",
                           0),
            0u)
      << lines[4];
}

TEST_F(OperatorEndpointsTest, RoutesMethodsAndCallers) {
  DispatcherProcess& dispatcher = Start({one_.flag(), two_.flag()});
  // /healthz answers every method tried, even an invented one, and ignores the query. Paths match
  // exactly, so a trailing slash or a capital letter gives 404. Method names are case-sensitive
  // too, which is why "get" on /slots gives 405.
  const struct {
    std::string method;
    std::string target;
    std::string host;
    int status;
    std::string error;  // for replies other than 200
  } cases[] = {
      {"GET", "/healthz", "127.0.0.1", 200, ""},
      {"POST", "/healthz", "127.0.0.1", 200, ""},
      {"PUT", "/healthz", "127.0.0.1", 200, ""},
      {"DELETE", "/healthz", "127.0.0.1", 200, ""},
      {"HEAD", "/healthz", "127.0.0.1", 200, ""},
      {"BREW", "/healthz?x=1", "127.0.0.1", 200, ""},
      {"GET", "/slots/", "127.0.0.1", 404, "404 page not found"},
      {"GET", "/", "127.0.0.1", 404, "404 page not found"},
      {"GET", "/Slots", "127.0.0.1", 404, "404 page not found"},
      {"POST", "/wakeup/", "127.0.0.1", 404, "404 page not found"},
      {"GET", "/healthz/", "127.0.0.1", 404, "404 page not found"},
      {"GET", "/slot", "127.0.0.1", 404, "404 page not found"},
      {"HEAD", "/slots", "127.0.0.1", 405, "method not allowed"},
      {"POST", "/slots", "127.0.0.1", 405, "method not allowed"},
      {"get", "/slots", "127.0.0.1", 405, "method not allowed"},
      {"HEAD", "/queue", "127.0.0.1", 405, "method not allowed"},
      {"DELETE", "/queue", "127.0.0.1", 405, "method not allowed"},
      // Callers from other hosts: see wakeup_allow_test.cpp, which makes
      // one in a network namespace of its own.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " from " + c.host);
    const std::string body = c.target == "/slot/free" ? R"({"slot":"slot-1"})"
                             : c.target == "/broadcast" ? R"({"message":"x"})"
                             : c.target == "/wakeup"    ? "null"
                                                        : "";
    const RawReply reply = dispatcher.Call(c.method, c.target, body, c.host);
    if (c.status == 200) {
      EXPECT_EQ(reply.status, 200) << reply;
      EXPECT_EQ(reply.body, "");
    } else {
      // A HEAD reply carries no body in HTTP, so the error text cannot be expected there; the last
      // argument tells the check so.
      ExpectTextError(reply, c.status, c.error, c.method == "HEAD");
    }
  }
  // The refused broadcast reached no slot.
  EXPECT_EQ(one_.calls(), std::vector<std::string>{});
  EXPECT_EQ(two_.calls(), std::vector<std::string>{});
}

// Assignment holds the dispatcher's lock across its calls to slots; what
// needs no lock must still be answered meanwhile, and what needs the lock
// must wait without holding up anything else.
TEST_F(OperatorEndpointsTest, NothingWaitsForAnAssignmentsSlotCalls) {
  FakeSlot slow("slot-1");
  // Well inside the dispatcher's 5-second slot time-out, so the identity
  // check passes in the end.
  slow.peer().SetDelay("/healthz", std::chrono::seconds(3));
  DispatcherProcess& dispatcher = Start({slow.flag()});
  auto assignment = std::async(std::launch::async, [&] {
    return dispatcher.Call("POST", "/wakeup", CommentEvent(1, "/claude go"));
  });
  ASSERT_TRUE(slow.peer().WaitForRequests(1));

  const std::string assigned = "dispatcher: assigned issue=1 repo=ambrel/orvane to slot=slot-1";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(dispatcher.Call("GET", "/healthz").status, 200);
    ExpectTextError(dispatcher.Call("GET", "/wakeup"), 405, "method not allowed");
    EXPECT_EQ(dispatcher.Call("POST", "/wakeup", R"({"event":"action_run"})").status, 200);
  }
  // The listings answer at once too: the slot is still free (offered, not
  // yet taken) and the request is neither queued nor on a slot.
  ExpectJson(dispatcher.Call("GET", "/queue"), "[]\n");
  const std::string listing = dispatcher.Call("GET", "/slots").body;
  EXPECT_NE(listing.find(R"("queue_length":0,)"), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"("status":"free")"), std::string::npos) << listing;
  // All of that came back while the assignment still waited for its slot.
  const std::vector<std::string> log = dispatcher.Log();
  EXPECT_EQ(std::find(log.begin(), log.end(), assigned), log.end());
  EXPECT_EQ(assignment.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_EQ(assignment.get().status, 200);
  EXPECT_NE(dispatcher.Call("GET", "/slots").body.find(R"("status":"busy","assigned_issue":1,)"),
            std::string::npos);
  EXPECT_TRUE(dispatcher.WaitForLog(assigned));
}

}  // namespace
