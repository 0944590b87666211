// printf-style formatting for messages and log lines, type-safe and exact
// to the byte: %s and %v print text or a number, %d a number, %q quoted
// text, %% a percent sign. A verb that does not fit its argument prints
// "%!verb(...)" instead of guessing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util {

class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text), is_text_(true) {}
  FormatArg(const std::string& text) : text_(text), is_text_(true) {}
  FormatArg(const char* text) : text_(text), is_text_(true) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  FormatArg(T number) : number_(static_cast<int64_t>(number)) {}

  bool is_text() const { return is_text_; }
  std::string_view text() const { return text_; }
  int64_t number() const { return number_; }

 private:
  std::string_view text_;
  int64_t number_ = 0;
  bool is_text_ = false;
};

std::string FormatWith(std::string_view format, const std::vector<FormatArg>& args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatWith(format, {FormatArg(args)...});
}

}  // namespace util
