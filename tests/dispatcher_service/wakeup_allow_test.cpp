// Who may call the dispatcher's endpoints from another host, tried from a
// network namespace of the test's own: /wakeup under --wakeup-allow, the
// operator endpoints that answer this machine alone, and /forgejo, which
// answers whoever signs.
#include <gtest/gtest.h>

#include <fstream>

#include "forgejo_delivery.h"
#include "service_fixture.h"
#include "support/netns.h"

namespace {

using service_test::DispatcherProcess;
using service_test::ServiceTest;
using test_support::NetNamespace;
using test_support::PlainHttpCall;
using test_support::PlainReply;

class WakeupAllowTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // GTEST_SKIP in the base's SetUp returns from that function alone. Without this check the
    // namespace would still be set up for a test that is not going to run.
    if (IsSkipped()) return;
    std::string why_not;
    ns_ = NetNamespace::Create(why_not);
    // A skip in SetUp keeps the test body from running, so the tests can use ns_ without a null
    // check.
    if (!ns_) GTEST_SKIP() << "no network namespace for a caller from another host: " << why_not;
  }

  // One call from inside the namespace to the dispatcher.
  PlainReply FromOutside(const DispatcherProcess& dispatcher, const std::string& method,
                         const std::string& target, const std::string& body = "") {
    PlainReply reply;
    ns_->Run([&] {
      reply = PlainHttpCall(ns_->host_address(), dispatcher.port(), method, target, body);
    });
    return reply;
  }

  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(WakeupAllowTest, CallersOutsideTheListAreRefusedAndLoggedOncePerAddress) {
  DispatcherProcess& dispatcher =
      Start({"slot-1=http://127.0.0.1:1"},
            {"--wakeup-allow", "192.0.2.128/25", "--wakeup-allow", "2001:db8::/32"});
  // Three refusals from one address, so that the count of one below tells logging once per address
  // from logging each refusal.
  for (int i = 0; i < 3; ++i) {
    const PlainReply refused = FromOutside(dispatcher, "POST", "/wakeup", "null");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.body, "forbidden\n");
  }
  // Health checks are not events, and loopback is always let in.
  EXPECT_EQ(FromOutside(dispatcher, "GET", "/healthz").status, 200);
  // Deliver calls over loopback, which neither listed network contains, and expects a 200.
  dispatcher.Deliver("null");
  const std::string line =
      "dispatcher: refused /wakeup from " + ns_->inside_address() + " (not in --wakeup-allow)";
  // Whole messages are compared, with the time prefix already taken off by Log().
  int count = 0;
  for (const std::string& logged : dispatcher.Log()) count += logged == line ? 1 : 0;
  EXPECT_EQ(count, 1) << ::testing::PrintToString(dispatcher.Log());
}

TEST_F(WakeupAllowTest, ListedCallersAndEveryoneWithoutAListAreServed) {
  // No list admits everyone. The third set matches through its second flag, so a miss on the first
  // must not end the search. The last writes the IPv4 address in its IPv6-mapped form, where /128
  // covers that single address.
  const std::vector<std::vector<std::string>> flag_sets = {
      {},
      {"--wakeup-allow", ns_->inside_address()},
      {"--wakeup-allow", "192.0.2.1", "--wakeup-allow", "10.200.0.0/16"},
      {"--wakeup-allow", "::ffff:" + ns_->inside_address() + "/128"},
  };
  for (const auto& flags : flag_sets) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    // Dispatchers of earlier rounds stay in started_ until the fixture goes; each gets a port from
    // the kernel, so they do not collide.
    DispatcherProcess& dispatcher = Start({"slot-1=http://127.0.0.1:1"}, flags);
    const PlainReply reply = FromOutside(dispatcher, "POST", "/wakeup", "null");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    // A listed caller still cannot use what is for this machine only.
    EXPECT_EQ(FromOutside(dispatcher, "GET", "/slots").status, 403);
  }
}

// The operator's endpoints are for this machine only; events and health
// checks come from other hosts.
TEST_F(WakeupAllowTest, OtherHostsReachOnlyWakeupAndHealthz) {
  service_test::FakeSlot one("slot-1");
  DispatcherProcess& dispatcher = Start({one.flag()});
  // The refused POSTs carry well-formed bodies, one naming a slot that exists, so the 403 comes
  // from the caller's address and not from bad input.
  const struct {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/slots", "", 403, "forbidden\n"},
      {"GET", "/queue", "", 403, "forbidden\n"},
      {"POST", "/slot/free", R"({"slot":"slot-1"})", 403, "forbidden\n"},
      {"POST", "/broadcast", R"({"message":"x"})", 403, "forbidden\n"},
      {"GET", "/healthz", "", 200, ""},
      {"POST", "/wakeup", "null", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const PlainReply reply = FromOutside(dispatcher, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.reply);
  }
  // The refused broadcast reached no slot.
  EXPECT_EQ(one.calls(), std::vector<std::string>{});
}

// Forgejo calls from an address of its own, which --wakeup-allow need not
// list: on /forgejo the signature decides.
TEST_F(WakeupAllowTest, ASignedForgejoDeliveryIsServedFromAnyHost) {
  service_test::FakeSlot slot("slot-1");
  const std::string secret_file = home_.path() + "/webhook-secret";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the dispatcher starts and reads it.
  std::ofstream(secret_file) << "s3cret-from-forgejo";
  DispatcherProcess& dispatcher = Start(
      {slot.flag()}, {"--wakeup-allow", "192.0.2.1", "--webhook-secret-file", secret_file});
  // Shows that this caller is outside the list, so the 200 on /forgejo below must come from the
  // signature.
  EXPECT_EQ(FromOutside(dispatcher, "POST", "/wakeup", "null").status, 403);
  const std::string body = service_test::CommentPayload({.body_json = "/claude fix it"});
  // Signs the same body with whichever secret is given, so the two deliveries differ in nothing
  // but the signature. Both carry the id d-1, and the refused one must not keep the second from
  // being served.
  const auto post = [&](const std::string& secret) {
    test_support::RawReply reply;
    ns_->Run([&] {
      reply = service_test::PostToForgejoRoute(
          dispatcher.port(),
          service_test::ForgejoHeaders("issue_comment", "issue_comment", "d-1", body, secret),
          body, ns_->host_address());
    });
    return reply;
  };
  EXPECT_EQ(post("a guess").status, 401);
  EXPECT_EQ(slot.calls(), std::vector<std::string>{});
  const test_support::RawReply served = post("s3cret-from-forgejo");
  EXPECT_EQ(served.status, 200) << served;
  // Read without waiting, so the work has to reach the slot before the delivery is answered. The
  // intent is the comment without its "/claude " prefix.
  EXPECT_EQ(slot.messages(),
            std::vector<std::string>{service_test::DispatchMessage(
                SelfURL(dispatcher), "fix it", 7, "Login broken", "alice")});
}

using WakeupAllowStartTest = ServiceTest;

// Uses the plain service fixture, as no outside caller is needed; it runs even where a namespace
// cannot be created.
TEST_F(WakeupAllowStartTest, MalformedNetworkFailsStartUp) {
  // Prefix lengths one past the 32 and 128 bits of their address families, a host name, and a
  // slash with no length after it. Each follows a valid network, so one good entry must not hide a
  // bad one.
  for (const std::string bad : {"10.0.0.0/33", "2001:db8::/129", "example.com", "10.0.0.1/"}) {
    SCOPED_TRACE(bad);
    const test_support::ProcessResult run = test_support::RunOrvane(
        RunArgs(0, {"slot-1=http://127.0.0.1:1"},
                {"--wakeup-allow", "192.0.2.0/24", "--wakeup-allow", bad}),
        Options());
    service_test::ExpectFailure(
        run, "--wakeup-allow: invalid network \"" + bad + "\" (want an address or CIDR)");
  }
  // Over all four runs nothing reached the relay: the flags are checked before the dispatcher
  // registers.
  EXPECT_EQ(relay_.requests().size(), 0u);
}

}  // namespace
