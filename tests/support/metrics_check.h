// Reading a Prometheus text exposition in tests: the samples by series,
// and `promtool check metrics` (the Debian package prometheus) on it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace test_support {

// The samples of `text`, keyed by the series as written
// (`name{label="value",...}`, or the name alone); fails the test on a line
// that is neither a comment nor a sample, or a series given twice.
std::map<std::string, double> ParseMetrics(const std::string& text);

// The path of promtool, std::nullopt when it is not installed (on PATH or
// in /usr/bin).
std::optional<std::string> PromtoolPath();

// Runs `promtool check metrics` on `text`: "" when it passes, else its
// exit status and output.
std::string PromtoolProblems(const std::string& promtool, const std::string& text);

}  // namespace test_support
