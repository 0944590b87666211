/*
 * Builds the exposition text by appending to one string. Family writes a family's opening lines,
 * and the sample methods turn their value into text and pass it to Line, which lays out name,
 * labels and value. Nothing checks the order of calls, so the caller has to start a family before
 * adding its samples.
 */
#include "util/metrics_text.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "util/utf8.h"

namespace util {
namespace {

// HELP text escapes the backslash and the line feed; a label value also
// the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // The optional owns the repaired copy for as long as the loop reads it; when it is empty, the
  // loop walks the caller's text and nothing is copied.
  const std::optional<std::string> valid = ReplaceInvalidUtf8(text);
  for (const char c : valid ? std::string_view(*valid) : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string FormatMetricValue(double value) {
  // NaN and the infinities go first because to_chars would spell them in lower case, and the
  // integer cast below is undefined for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 2^53 are exact as integers, and read best so.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return std::to_string(static_cast<int64_t>(value));
  }
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // and its error code is not looked at.
  char text[64];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

MetricsText& MetricsText::Family(std::string_view name, std::string_view type,
                                 std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, /*quote=*/false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
  return *this;
}

void MetricsText::Line(std::string_view name, std::string_view suffix, MetricLabels labels,
                       const MetricLabel* extra, std::string_view value) {
  out_ += name;
  out_ += suffix;
  // With no labels the braces are left out altogether. The extra label follows the caller's own,
  // as in `x_bucket{a="b",le="5"} 3`.
  if (labels.size() > 0 || extra != nullptr) {
    out_ += '{';
    bool first = true;
    auto label = [&](const MetricLabel& one) {
      if (!first) out_ += ',';
      first = false;
      out_ += one.name;
      out_ += "=\"";
      AppendEscaped(out_, one.value, /*quote=*/true);
      out_ += '"';
    };
    for (const MetricLabel& one : labels) label(one);
    if (extra != nullptr) label(*extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

MetricsText& MetricsText::Sample(std::string_view name, MetricLabels labels, double value) {
  Line(name, "", labels, nullptr, FormatMetricValue(value));
  return *this;
}

MetricsText& MetricsText::Count(std::string_view name, MetricLabels labels, uint64_t value) {
  // Formatted as an integer, not through FormatMetricValue, so that counts above 2^53 keep every
  // digit.
  Line(name, "", labels, nullptr, std::to_string(value));
  return *this;
}

MetricsText& MetricsText::HistogramSamples(std::string_view name, MetricLabels labels,
                                           const Histogram::Snapshot& histogram) {
  // There is one more cumulative entry than bounds, and that last index becomes the +Inf bucket.
  for (std::size_t i = 0; i < histogram.cumulative.size(); ++i) {
    // The label holds a view, so the bound's text needs a variable that lives until Line has
    // written it.
    const std::string bound =
        i < histogram.bounds.size() ? FormatMetricValue(histogram.bounds[i]) : "+Inf";
    const MetricLabel le{"le", bound};
    Line(name, "_bucket", labels, &le, std::to_string(histogram.cumulative[i]));
  }
  Line(name, "_sum", labels, nullptr, FormatMetricValue(histogram.sum));
  Line(name, "_count", labels, nullptr, std::to_string(histogram.count()));
  return *this;
}

}  // namespace util
