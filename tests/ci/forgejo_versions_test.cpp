// `orvane ci ...` against a Forgejo stand-in that answers as v8, v11, v12-v14,
// v15 or v16 would: the same repository history must give the same listing
// on every version, logs come over REST where the server has them, and the
// commands say what an older server cannot do.
#include <nlohmann/json.hpp>

#include "ci_fixture.h"

namespace {

using ci_test::CiCommandTest;
using ci_test::ExpectFailure;
using ci_test::kVersionTarget;
using test_support::FakeJob;
using test_support::FakeRepo;
using test_support::FakeRun;
using test_support::FakeTask;
using test_support::ProcessResult;

constexpr int64_t kIdBase = int64_t{1} << 32;

// Run n's branch: pull request 7's own runs every fifth, feat/x every
// third, main otherwise; every tenth run after the first on main is a
// manual dispatch.
std::string RefOf(int64_t n) {
  if (n % 5 == 0) return "#7";
  if (n % 3 == 0) return "feat/x";
  return "main";
}

// Sixty runs with two tasks each (ids growing with the run), and two
// re-runs of old runs' jobs, which are the newest tasks of all.
FakeRepo History(int major, std::string version) {
  FakeRepo repo;
  repo.major = major;
  repo.version = std::move(version);
  for (int64_t n = 1; n <= 60; ++n) {
    FakeRun run;
    run.id = kIdBase + 7 * n;
    run.number = n;
    run.ref = RefOf(n);
    run.event = run.ref == "#7" ? "pull_request" : n % 10 == 1 ? "workflow_dispatch" : "push";
    run.status = n == 60 ? "running" : n % 4 == 0 ? "failure" : "success";
    run.title = "change " + std::to_string(n);
    repo.runs.push_back(run);
    for (int j = 0; j < 2; ++j) {
      repo.tasks.push_back(FakeTask{.id = 1000 + 2 * n + j, .run_number = n,
                                    .name = j == 0 ? "build" : "test", .status = run.status});
    }
  }
  repo.tasks.push_back(FakeTask{.id = 2000, .run_number = 3, .name = "test", .status = "success"});
  repo.tasks.push_back(FakeTask{.id = 2001, .run_number = 45, .name = "build", .status = "failure"});
  repo.pulls[7] = {"refs/pull/7/head", "feat/x"};  // merged, branch deleted
  return repo;
}

struct Version {
  int major;
  std::string text;
};

const std::vector<Version> kVersions = {
    {8, "8.0.3+gitea-1.21.0"},   {11, "v11.0.1+gitea-1.22.0"}, {12, "12.0.0+gitea-1.22.0"},
    {13, "13.0.2+gitea-1.22.0"}, {14, "14.0.5+gitea-1.22.0"},  {15, "15.0.0+gitea-1.22.0"},
    {16, "16.0.1+gitea-1.22.0"}};

class VersionsTest : public CiCommandTest {
 protected:
  void Serve(FakeRepo repo) {
    server_.SetReply(kVersionTarget, 200, R"({"version":")" + repo.version + R"("})");
    server_.SetRepo(std::move(repo));
  }

  nlohmann::json RunJson(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"ci", "logs", "--json"};
    full.insert(full.end(), args.begin(), args.end());
    const ProcessResult run = Run(full);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out, nullptr, false);
  }
};

std::vector<int64_t> Numbers(const nlohmann::json& listing) {
  std::vector<int64_t> numbers;
  for (const auto& run : listing.at("runs")) numbers.push_back(run.at("run_number").get<int64_t>());
  return numbers;
}

// What the runs of `ref` are, newest first, at most `limit`, above `above`.
std::vector<int64_t> Expected(const std::string& ref, std::size_t limit, int64_t above = 0) {
  std::vector<int64_t> numbers;
  for (int64_t n = 60; n > above && numbers.size() < limit; --n) {
    if (RefOf(n) == ref) numbers.push_back(n);
  }
  return numbers;
}

TEST_F(VersionsTest, SameHistoryGivesTheSameListingOnEveryVersion) {
  std::vector<int64_t> pr = Expected("feat/x", 20);
  for (int64_t n : Expected("#7", 50, 10)) pr.push_back(n);
  const struct {
    std::vector<std::string> args;
    std::vector<int64_t> numbers;
  } queries[] = {
      {{}, Expected("main", 20)},
      {{"--branch", "feat/x"}, Expected("feat/x", 20)},
      {{"--pr", "7"}, pr},
  };
  // Each version twice: serving 50 items a page, and 20 (MAX_RESPONSE_ITEMS),
  // where the pull request's query is left out: it asks the runs listing for
  // 50 on v15 on, and such a server answers with 20.
  for (const auto& [version, max_items] : [] {
         std::vector<std::pair<Version, int>> all;
         for (const Version& v : kVersions) all.insert(all.end(), {{v, 50}, {v, 20}});
         return all;
       }()) {
    FakeRepo repo = History(version.major, version.text);
    repo.max_items = max_items;
    Serve(repo);
    for (const auto& query : queries) {
      if (max_items < 50 && query.args.size() == 2 && query.args[0] == "--pr") continue;
      const nlohmann::json listing = RunJson(query.args);
      ASSERT_TRUE(listing.is_object()) << version.text;
      EXPECT_EQ(Numbers(listing), query.numbers) << version.text << " " << ::testing::PrintToString(query.args);
      for (const auto& run : listing.at("runs")) {
        const int64_t n = run.at("run_number").get<int64_t>();
        EXPECT_EQ(run.at("branch"), RefOf(n));
        EXPECT_EQ(run.at("title"), "change " + std::to_string(n));
        EXPECT_EQ(run.at("workflow"), "ci.yml");
        if (version.major >= 12) {
          // Ids beyond 32 bits, apart from the numbers.
          EXPECT_EQ(run.at("id").get<int64_t>(), kIdBase + 7 * n) << version.text;
          EXPECT_EQ(run.at("status"), n == 60 ? "running" : n % 4 == 0 ? "failure" : "success");
          EXPECT_EQ(run.at("created"), "2026-12-15T10:00:00+01:00");
        } else {
          EXPECT_TRUE(run.at("id").is_null()) << version.text;
          EXPECT_TRUE(run.at("status").is_null()) << version.text;
          EXPECT_TRUE(run.at("created").is_null()) << version.text;
        }
        const std::string url = run.at("url").get<std::string>();
        EXPECT_TRUE(url.ends_with("/ambrel/orvane/actions/runs/" + std::to_string(n))) << url;
      }
    }
  }
}

TEST_F(VersionsTest, OldServersSayWhatTheTableCannotKnow) {
  const struct {
    Version version;
    std::string status_of_59;
    std::string note;
  } cases[] = {
      {kVersions[1], "?",
       "This Forgejo (v11.0.1) has no runs listing; the runs were read from their tasks: STATUS ? "
       "is not known, and a run that no runner has picked up yet is missing.\n"},
      {kVersions[3], "success",
       "This Forgejo (v13.0.2) cannot list a branch's runs; they were found through their tasks, "
       "so a run that no runner has picked up yet is missing unless it is the newest.\n"},
      {kVersions[5], "success", ""},
  };
  for (const auto& c : cases) {
    Serve(History(c.version.major, c.version.text));
    const ProcessResult run = Run({"ci", "logs", "--branch", "main"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string row = "59     " + c.status_of_59;
    EXPECT_NE(run.out.find("\n" + row + std::string(13 - c.status_of_59.size(), ' ') + "main"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("\nThis Forgejo") != std::string::npos, !c.note.empty()) << run.out;
    if (!c.note.empty()) {
      EXPECT_NE(run.out.find("\n\n" + c.note + "\nUse --run"), std::string::npos) << run.out;
    }
  }
}

TEST_F(VersionsTest, ANewRunWithoutTasksIsFoundOnV12ToV14) {
  FakeRepo repo = History(13, "13.0.2+gitea-1.22.0");
  repo.runs.push_back(FakeRun{.id = kIdBase + 7 * 61, .number = 61, .ref = "main",
                              .status = "waiting", .title = "queued"});
  Serve(repo);
  const nlohmann::json listing = RunJson({});
  ASSERT_FALSE(listing.at("runs").empty());
  EXPECT_EQ(listing.at("runs")[0].at("run_number"), 61);
  EXPECT_EQ(listing.at("runs")[0].at("status"), "waiting");
}

TEST_F(VersionsTest, TheTasksOfARunOnEveryVersionWithShortPages) {
  for (const Version& version : kVersions) {
    FakeRepo repo = History(version.major, version.text);
    repo.max_items = 20;
    Serve(repo);
    const std::size_t before = server_.targets().size();
    const nlohmann::json tasks = RunJson({"--run", "3"});
    std::vector<int64_t> ids;
    for (const auto& task : tasks.at("tasks")) ids.push_back(task.at("id").get<int64_t>());
    // The re-run's task is the newest of all; the originals are six pages on.
    EXPECT_EQ(ids, (std::vector<int64_t>{2000, 1007, 1006})) << version.text;
    EXPECT_EQ(tasks.at("tasks")[0].at("branch"), "feat/x");
    EXPECT_EQ(tasks.at("tasks")[0].at("created"), "2026-12-15T10:00:00+01:00");
    // Listing tasks needs no version.
    const auto targets = server_.targets();
    for (std::size_t i = before; i < targets.size(); ++i) EXPECT_NE(targets[i], kVersionTarget);
  }
}

TEST_F(VersionsTest, VersionsOutsideTheSupportedRange) {
  const struct {
    std::string version;  // "" answers 404
    std::string error;    // "" when the listing works as on the newest
  } cases[] = {
      {"7.0.5+gitea-1.21.0",
       "this Forgejo (v7.0.5) is older than v8, the oldest version the ci commands support"},
      {"1.21.4", "this Forgejo (v1.21.4) is older than v8, the oldest version the ci commands support"},
      {"development", ""},
      {"17.0.0-dev-12-abc123+gitea-1.22.0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    FakeRepo repo = History(16, c.version);
    server_.SetRepo(repo);
    server_.SetReply(kVersionTarget, c.version.empty() ? 404 : 200,
                     c.version.empty() ? R"({"message":"Not Found"})"
                                       : R"({"version":")" + c.version + R"("})");
    const ProcessResult run = Run({"ci", "logs", "--json"});
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_code, 0) << c.version << run.err;
      EXPECT_EQ(Numbers(nlohmann::json::parse(run.out)), Expected("main", 20)) << c.version;
    } else {
      ExpectFailure(run, c.error);
    }
  }
}

TEST_F(VersionsTest, AMissingEndpointIsExplained) {
  // The server does not say its version, so it is taken for the newest,
  // but it is an old one without a runs listing.
  FakeRepo repo = History(11, "");
  server_.SetRepo(repo);
  server_.SetReply(kVersionTarget, 403, R"({"message":"sign in required"})");
  ExpectFailure(Run({"ci", "logs"}),
                "fetching runs: this Forgejo (unknown version) has no runs listing (it came with "
                "v12): HTTP 404: {\"message\":\"\",\"url\":\"https://forgejo/api/swagger\","
                "\"errors\":[]}\n");
}

}  // namespace
