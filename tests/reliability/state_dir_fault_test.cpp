// The state file's directory stops taking writes while the dispatcher runs:
// every save is logged as failed, work goes on from memory, and the file
// keeps the last state that was saved whole.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"
#include "reliability_fixture.h"

namespace {

using service_test::CommentEvent;
using service_test::FakeSlot;
using service_test::LogMessages;
using service_test::RawCall;
using test_support::ChildProcess;
using test_support::ReadFile;
using test_support::TempDir;

using StateDirFaultTest = service_test::ServiceTest;

// The busy slots of a state file's text, as "name:issue".
std::vector<std::string> Busy(const std::string& text) {
  const auto state = dispatcher::decodeState(text);
  EXPECT_TRUE(state.ok()) << text;
  std::vector<std::string> busy;
  if (!state.ok()) return busy;
  for (const auto& [name, slot] : state.value().Slots) {
    if (slot.Status == "busy") busy.push_back(name + ":" + std::to_string(slot.AssignedIssue));
  }
  return busy;
}

TEST_F(StateDirFaultTest, UnwritableDirectoryKeepsTheLastWholeState) {
  // Root writes into a read-only directory anyway; without the capability
  // to override permissions it is held to them like anyone else.
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    argv = {"/usr/bin/setpriv", "--inh-caps=-all",
            "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
  }
  TempDir dir;
  const std::string state_dir = dir.MakeDirs("state");
  const std::string state_file = state_dir + "/state.json";
  FakeSlot one("slot-1");
  FakeSlot two("slot-2");
  argv.push_back(test_support::OrvaneBinary());
  for (const std::string& arg :
       RunArgs(0, {one.flag(), two.flag()}, {"--state-file", state_file})) {
    argv.push_back(arg);
  }
  ChildProcess dispatcher(argv, Options());
  const int port = dispatcher.WaitForPrintedPort(service_test::kListening).value_or(0);
  ASSERT_NE(port, 0) << dispatcher.Stderr();
  const auto deliver = [&](int64_t issue) {
    const auto reply = RawCall(port, "POST", "/wakeup", CommentEvent(issue, "/claude go"));
    EXPECT_EQ(reply.status, 200) << reply;
  };

  deliver(1);
  const std::string saved = ReadFile(state_file);
  ASSERT_EQ(Busy(saved).size(), 1u) << saved;

  ASSERT_EQ(chmod(state_dir.c_str(), 0555), 0);
  deliver(2);
  deliver(3);
  // The temporary file has a unique name; its start and the reason are known.
  const std::string failed = "dispatcher: save: write failed: open " + state_file + ".tmp.";
  const std::vector<std::string> log = LogMessages(dispatcher.Stderr());
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& line) {
                            return line.starts_with(failed) && line.ends_with(": permission denied");
                          }),
            2)
      << dispatcher.Stderr();
  // Work went on from memory; the file is still the whole earlier state.
  EXPECT_NE(RawCall(port, "GET", "/slots").body.find(R"("queue_length":1,)"), std::string::npos);
  EXPECT_NE(RawCall(port, "GET", "/queue").body.find(R"("issue":3,)"), std::string::npos);
  EXPECT_EQ(RawCall(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(ReadFile(state_file), saved);
  for (const auto& entry : std::filesystem::directory_iterator(state_dir)) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }

  // Writable again, the next change saves everything, the queued request's
  // hand-over included.
  ASSERT_EQ(chmod(state_dir.c_str(), 0755), 0);
  const std::string first_slot = Busy(saved)[0].substr(0, 6);
  EXPECT_EQ(RawCall(port, "POST", "/slot/free", "{\"slot\":\"" + first_slot + "\"}").status, 200);
  ASSERT_TRUE(service_test::WaitUntil([&] {
    const std::vector<std::string> busy = Busy(ReadFile(state_file));
    return busy.size() == 2 && (busy[0] == first_slot + ":3" || busy[1] == first_slot + ":3");
  })) << ReadFile(state_file);
  const auto state = dispatcher::decodeState(ReadFile(state_file));
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state.value().Queue.empty());
}

}  // namespace
