// The Prometheus text exposition format, version 0.0.4: every family opens
// with its "# HELP" and "# TYPE" lines, then one sample a line,
// `name{label="value",...} value`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/metric_counters.h"

namespace util {

// The Content-Type of a reply that holds this text.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};
using MetricLabels = std::initializer_list<MetricLabel>;

class MetricsText {
 public:
  // Starts the family `name` of `type` ("counter", "gauge", "histogram").
  // Names and types are the program's own; `help` is escaped.
  MetricsText& Family(std::string_view name, std::string_view type, std::string_view help);

  // One sample of the family begun last. Label values are escaped, and
  // bytes that are not UTF-8 replaced, so any text may go into them.
  MetricsText& Sample(std::string_view name, MetricLabels labels, double value);
  MetricsText& Count(std::string_view name, MetricLabels labels, uint64_t value);

  // The samples of a histogram family `name`: `name_bucket` for each bound
  // and +Inf, `name_sum` and `name_count`.
  MetricsText& HistogramSamples(std::string_view name, MetricLabels labels,
                                const Histogram::Snapshot& histogram);

  // The text; call once.
  std::string Finish() { return std::move(out_); }

 private:
  void Line(std::string_view name, std::string_view suffix, MetricLabels labels,
            const MetricLabel* extra, std::string_view value);

  std::string out_;
};

// A sample value as the format writes it: integers without a fraction,
// other numbers in their shortest exact form, "+Inf", "-Inf" and "NaN".
std::string FormatMetricValue(double value);

}  // namespace util
