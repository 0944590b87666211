// The pure parts of --ci-details: which statuses are failures, cutting a
// log's tail, removing Forgejo's time stamps, and the message itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/ci_failure_report.h"
#include "ci/failed_run.h"
#include "util/json_writer.h"

namespace {

// Two predicates with different ideas of failure are pinned side by side. "skipped" counts as a
// failure word for isCiFailureWord, which also accepts upper case, but is not a failed task for
// ci::IsFailedStatus. The empty string is a failure for neither.
TEST(CiFailureReportTest, FailureWords) {
  for (const char* word : {"failure", "cancelled", "skipped", "unknown", "FAILURE"}) {
    EXPECT_TRUE(agent::isCiFailureWord(word)) << word;
  }
  for (const char* word : {"success", "recover", ""}) {
    EXPECT_FALSE(agent::isCiFailureWord(word)) << word;
  }
  // Tasks: finished and not good.
  for (const char* status : {"failure", "cancelled"}) EXPECT_TRUE(ci::IsFailedStatus(status));
  for (const char* status : {"success", "skipped", "running", "waiting", "blocked", ""}) {
    EXPECT_FALSE(ci::IsFailedStatus(status)) << status;
  }
}

TEST(CiFailureReportTest, StampsRemoved) {
  // The fraction after the seconds may be missing, but a dot needs digits behind it. Exactly one
  // blank after the Z goes with the stamp, so a second one stays in the text. A line that departs
  // from the form in one place, such as a missing Z or T, comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-15T09:00:01.1234567Z text", "text"},
      {"2026-12-15T09:00:01Z text", "text"},
      {"2026-12-15T09:00:01.5Z ", ""},
      {"2026-12-15T09:00:01.1234567Z  two blanks", " two blanks"},
      {"2026-12-15T09:00:01.Z text", "2026-12-15T09:00:01.Z text"},
      {"2026-12-15T09:00:01.1234567 text", "2026-12-15T09:00:01.1234567 text"},
      {"2026-12-15 09:00:01.1234567Z text", "2026-12-15 09:00:01.1234567Z text"},
      {"2026-12-15T09:00:01.1234567Ztext", "2026-12-15T09:00:01.1234567Ztext"},
      {"x026-12-15T09:00:01Z text", "x026-12-15T09:00:01Z text"},
      {"plain line", "plain line"},
      {"", ""},
  };
  for (const auto& [line, stripped] : cases) EXPECT_EQ(ci::StripLogStamp(line), stripped) << line;
}

TEST(CiFailureReportTest, TailCutting) {
  struct Case {
    std::string log;
    std::size_t lines;
    std::string tail;
  };
  // A final newline ends the last line and does not start another, so both forms of a, b, c, d
  // give the same tail. Empty lines do count: "a\n\nb\n\n" holds a, "", b and "", and its last two
  // joined by a newline are "b\n".
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"\n", 3, ""},
      {"a\nb\nc\nd\n", 3, "b\nc\nd"},
      {"a\nb\nc\nd", 3, "b\nc\nd"},
      {"a\nb\n", 3, "a\nb"},
      {"a\n\nb\n\n", 2, "b\n"},
      {"a\nb\nc\n", 0, ""},
      {"2026-12-15T09:00:01.1Z a\n2026-12-15T09:00:02.1Z b\n", 1, "b"},
      {"2026-12-15T09:00:01.1Z a\nno stamp\n", 5, "a\nno stamp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ci::LogTail(c.log, c.lines), c.tail) << c.log;
    // Fed in pieces of every size, the keeper ends with the same tail.
    for (std::size_t piece = 1; piece <= c.log.size(); ++piece) {
      ci::LogTailKeeper keeper(c.lines);
      for (std::size_t at = 0; at < c.log.size(); at += piece) keeper.Append(c.log.substr(at, piece));
      EXPECT_EQ(keeper.Tail(), c.tail) << c.log << " in pieces of " << piece;
    }
  }
  // A row is at most 33 bytes, so a 4096-byte piece holds over a hundred of them and may end
  // inside a stamp or a number.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "2026-12-15T09:00:01.1Z row " + std::to_string(i) + "\n";
  ci::LogTailKeeper keeper(2);
  for (std::size_t at = 0; at < big.size(); at += 4096) keeper.Append(big.substr(at, 4096));
  EXPECT_EQ(keeper.Tail(), "row 99998\nrow 99999");
  EXPECT_EQ(ci::LogTail(big, 2), "row 99998\nrow 99999");
}

// What a tail takes as written in the message.
std::size_t JsonSize(const std::string& text) {
  std::string written;
  util::AppendJsonString(written, text);
  return written.size() - 2;
}

// Bounded in bytes, a long line keeps its start and end around a mark that
// says how much was cut, without splitting a character; lines that do not
// fit are let go from the oldest; short logs come out as without a bound.
TEST(CiFailureReportTest, TailBoundedInBytes) {
  constexpr std::size_t kMax = 16 << 10;  // an edge of 1 KiB
  const std::string stamp = "2026-12-15T09:00:01.1234567Z ";
  struct Case {
    std::string name;
    std::string log;
    std::size_t piece;  // fed in pieces of this size
    std::string tail;   // "" when only the bounds are checked
  };
  // A long line of "é" starting one byte off, so that an edge falls inside
  // a character.
  std::string accented = "x";
  for (int i = 0; i < 3000; ++i) accented += "\xc3\xa9";
  const std::vector<Case> cases = {
      {"short lines are whole", "a\nb\nc\n", 1, "a\nb\nc"},
      {"a long line", stamp + "S" + std::string(3000, 'm') + "E\n", 100,
       // The stamp counts among the first 1 KiB and the bytes cut.
       "S" + std::string(994, 'm') + "[\u2026 983 bytes cut \u2026]" + std::string(1023, 'm') + "E"},
      {"a long last line without a line feed", "before\n" + stamp + std::string(5000, 'z'), 7,
       "before\n" + std::string(995, 'z') + "[\u2026 2981 bytes cut \u2026]" +
           std::string(1024, 'z')},
      {"characters are not split", accented + "\n", 4096, ""},
      {"markup costs six bytes a character", std::string(80 * 2000, '<'), 65536, ""},
      {"many long lines", [] {
         std::string log;
         for (int i = 0; i < 200; ++i) log += std::to_string(i) + std::string(5000, '&') + "\n";
         return log;
       }(), 1 << 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ci::LogTailKeeper keeper(80, kMax);
    for (std::size_t at = 0; at < c.log.size(); at += c.piece) keeper.Append(c.log.substr(at, c.piece));
    const std::string tail = keeper.Tail();
    EXPECT_LE(JsonSize(tail), kMax);
    EXPECT_FALSE(tail.empty());
    if (!c.tail.empty()) {
      EXPECT_EQ(tail, c.tail);
    }
    // Valid UTF-8 all through: nothing turns into U+FFFD when written.
    std::string written;
    util::AppendJsonString(written, tail);
    EXPECT_EQ(written.find("\\ufffd"), std::string::npos);
  }
  // The newest of many long lines are kept, in order, the oldest let go.
  ci::LogTailKeeper keeper(80, kMax);
  for (int i = 0; i < 200; ++i) keeper.Append(std::to_string(i) + std::string(5000, '-') + "\n");
  const std::string tail = keeper.Tail();
  const auto kept = std::count(tail.begin(), tail.end(), '\n') + 1;
  EXPECT_GE(kept, 7);
  EXPECT_TRUE(tail.starts_with(std::to_string(200 - kept) + "-")) << tail.substr(0, 40);
  EXPECT_NE(tail.rfind("\n199-"), std::string::npos);
}

TEST(CiFailureReportTest, MessageMembersSortedUnknownOnesLeftOut) {
  agent::ciFailure failure;
  failure.branch = "feat/<x>";
  failure.error = "HTTP 500: down";
  EXPECT_EQ(agent::ciFailureBody(failure),
            R"({"branch":"feat/\u003cx\u003e","error":"HTTP 500: down","event":"ci_failure"})");

  failure = agent::ciFailure();
  failure.branch = "b";
  failure.run_found = true;
  failure.run.IndexInRepo = 7;
  failure.run.HTMLURL = "https://h/o/r/actions/runs/7";
  failure.failed.push_back({.task = {.ID = 12, .Name = "build", .Status = "failure"},
                            .log_tail = "one\n\"two\"\t",
                            .error = ""});
  failure.failed.push_back(
      {.task = {.ID = 13, .Name = "test", .Status = "cancelled"}, .log_tail = "", .error = "gone"});
  EXPECT_EQ(agent::ciFailureBody(failure),
            R"({"branch":"b","event":"ci_failure","failed":[)"
            R"({"log_tail":"one\n\"two\"\t","name":"build","status":"failure","task_id":12},)"
            R"({"error":"gone","name":"test","status":"cancelled","task_id":13}],)"
            R"("run_number":7,"url":"https://h/o/r/actions/runs/7"})");

  failure.failed.clear();
  failure.run.ID = int64_t{1} << 40;
  failure.run.WorkflowID = "ci.yml";
  EXPECT_EQ(agent::ciFailureBody(failure),
            R"({"branch":"b","event":"ci_failure","failed":[],"run_id":1099511627776,)"
            R"("run_number":7,"url":"https://h/o/r/actions/runs/7","workflow":"ci.yml"})");
}

}  // namespace
