#include "agent/event_filter.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/utf8.h"

namespace agent {
namespace {

// Reads only the top-level "event" members, in document order, without
// building the document.
class EventNameReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string name;
  bool type_mismatch = false;

  bool key(string_t& member) override {
    at_event_ = depth_ == 1 && util::EqualFoldAscii(member, "event");
    return true;
  }
  bool string(string_t& value) override {
    if (Takes()) name = value;
    return true;
  }
  bool null() override {
    Takes();  // null leaves the name as it was
    return true;
  }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t) override { return Other(); }
  bool number_unsigned(number_unsigned_t) override { return Other(); }
  bool number_float(number_float_t, const string_t&) override { return Other(); }
  bool binary(binary_t&) override { return Other(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    Other();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Other();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

  bool top_is_object() const { return top_is_object_; }

 private:
  // Whether the value now being read belongs to an "event" member.
  bool Takes() {
    const bool takes = depth_ == 1 && at_event_;
    at_event_ = false;
    return takes;
  }
  bool Other() {
    if (Takes()) type_mismatch = true;
    return true;
  }

  int depth_ = 0;
  bool at_event_ = false;
  bool top_is_object_ = false;
};

}  // namespace

std::set<std::string> parseEventFilter(std::string_view events) {
  std::set<std::string> filter;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = events.find(',', start);
    const std::string_view piece = util::TrimSpace(events.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) filter.emplace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

std::string joinEventFilter(const std::set<std::string>& filter) {
  std::string joined;
  for (const std::string& name : filter) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

std::string notificationEventName(std::string_view body) {
  EventNameReader reader;
  const bool parsed = nlohmann::json::sax_parse(body, &reader);
  // The parser stops at a NUL byte as if the input ended there; a body with
  // one after its object is not JSON.
  if (!parsed || !reader.top_is_object() || reader.type_mismatch ||
      body.find('\0') != std::string_view::npos) {
    return "";
  }
  return reader.name;
}

}  // namespace agent

