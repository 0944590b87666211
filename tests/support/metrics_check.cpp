/*
 * Reads a Prometheus text exposition into a map from series to value, recording bad lines as test
 * failures and reading on, so one call reports them all. The promtool half is separate: the path
 * found by PromtoolPath is what PromtoolProblems runs, with the exposition on standard input.
 */
#include "support/metrics_check.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"

namespace test_support {

std::map<std::string, double> ParseMetrics(const std::string& text) {
  // Group 1, the name with its labels, becomes the key and group 3 the value. A blank line, a
  // trailing timestamp or a } inside a label value does not match.
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+)$)");
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    std::smatch match;
    if (!std::regex_match(line, match, sample)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    const std::string value = match[3];
    const double number = value == "+Inf" ? HUGE_VAL : std::strtod(value.c_str(), nullptr);
    // When a series repeats, emplace keeps the first value.
    EXPECT_TRUE(samples.emplace(match[1], number).second) << "twice: " << line;
  }
  return samples;
}

std::optional<std::string> PromtoolPath() {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Searched last, so a promtool on PATH wins.
  path += ":/usr/bin";
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/promtool";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string PromtoolProblems(const std::string& promtool, const std::string& text) {
  const ProcessResult run =
      RunProcess({promtool, "check", "metrics"}, {.stdin_text = text, .timeout = std::chrono::seconds(60)});
  if (run.exit_code == 0) return "";
  return "promtool check metrics: exit " + std::to_string(run.exit_code) + "\n" + run.out + run.err;
}

}  // namespace test_support
