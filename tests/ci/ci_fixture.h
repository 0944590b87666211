// Running `orvane ci ...` against a loopback Forgejo over HTTPS and the
// kubectl stand-in, with an empty home directory and a known token.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_forgejo.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ci_test {

using test_support::FakeForgejo;
using test_support::ProcessResult;
using test_support::TempDir;

// Distinct enough that finding it anywhere in output means it leaked.
inline constexpr char kToken[] = "tok-secret-7c41e0b9";
inline constexpr char kNoToken[] = "no token found; set FORGEJO_TOKEN or configure tea";

inline constexpr char kVersionTarget[] = "/api/v1/version";

class CiCommandTest : public ::testing::Test {
 protected:
  // A v15 server unless a test says otherwise: the newest version whose
  // logs are read out of the pod.
  CiCommandTest() { server_.SetReply(kVersionTarget, 200, R"({"version":"15.0.0+gitea-1.22.0"})"); }

  // Runs orvane with `args`, --host pointing at the stand-in unless
  // `with_host` is false; `env` adds to or overrides the test environment
  // (std::nullopt removes a variable).
  ProcessResult Run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {},
                    bool with_host = true) {
    if (with_host) args.insert(args.end(), {"--host", server_.host()});
    test_support::ProcessOptions options;
    const char* path = std::getenv("PATH");
    options.env = {
        {"SSL_CERT_FILE", server_.cert_file()},
        {"HOME", home_.path()},
        {"FORGEJO_TOKEN", kToken},
        {"PATH", std::string(FIXTURE_BIN_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"FAKE_KUBECTL_ROOT", pod_.path()},
        {"FAKE_KUBECTL_LOG", work_.path() + "/kubectl.log"},
    };
    for (auto& [name, value] : env) options.env[name] = value;
    ProcessResult run = test_support::RunOrvane(args, options);
    if (const auto& token = options.env["FORGEJO_TOKEN"]; token && !token->empty()) {
      EXPECT_EQ(run.out.find(*token), std::string::npos) << "token on standard output";
      EXPECT_EQ(run.err.find(*token), std::string::npos) << "token on standard error";
    }
    return run;
  }

  // Stores `text` zstd-compressed as the pod's log file `pod_path`.
  void PutLog(const std::string& pod_path, const std::string& text) {
    const std::string plain = work_.path() + "/plain.log";
    WriteFile(plain, text);
    pod_.MakeDirs(pod_path.substr(1, pod_path.rfind('/') - 1));
    const ProcessResult zstd =
        test_support::RunProcess({"zstd", "-q", "-f", plain, "-o", pod_.path() + pod_path});
    ASSERT_EQ(zstd.exit_code, 0) << zstd.err;
  }

  // The argument lists of every kubectl call so far.
  std::vector<std::vector<std::string>> KubectlCalls() const {
    std::vector<std::vector<std::string>> calls;
    const std::string log = test_support::ReadFile(work_.path() + "/kubectl.log");
    std::vector<std::string> call;
    std::string arg;
    for (const char c : log) {
      if (c == '\n' && arg.empty()) {
        calls.push_back(std::move(call));
        call.clear();
      } else if (c == '\0') {
        call.push_back(std::move(arg));
        arg.clear();
      } else {
        arg += c;
      }
    }
    return calls;
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  FakeForgejo server_;
  TempDir home_;  // no tea configuration unless a test writes one
  TempDir pod_;   // the pod's file system, as the kubectl stand-in serves it
  TempDir work_;
};

// The entry point's report of a failed command: anything the command wrote
// before (`before`), the framework's "Error:" line and usage, then the
// message once more.
inline void ExpectFailure(const ProcessResult& run, const std::string& message,
                          const std::string& before = "") {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind(before + "Error: " + message + "\nUsage:", 0), 0u) << run.err;
  const std::string tail = "\n" + message + "\n";
  ASSERT_GE(run.err.size(), tail.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
}

}  // namespace ci_test
