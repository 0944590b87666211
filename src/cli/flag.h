// One typed command-line flag, bound to a variable that the code declaring
// the flag owns and that its command's run function reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace cli {

enum class FlagType { kString, kStringArray, kInt, kInt64, kBool, kDuration };

// The longest duration any flag takes, either way of zero: a year. Longer
// ones only overflow the deadlines computed from them.
inline constexpr std::chrono::hours kMaxFlagDuration{24 * 365};

class Flag {
 public:
  using Target = std::variant<std::string*, std::vector<std::string>*,
                              int64_t*, bool*, std::chrono::nanoseconds*>;

  // Binds the flag to `target` and stores `default_text`, the default as
  // shown in help, which the caller has already written into `target`.
  Flag(std::string name, char shorthand, std::string help, FlagType type,
       Target target, std::string default_text);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // '\0' for none
  const std::string& help() const { return help_; }
  FlagType type() const { return type_; }
  const std::string& default_text() const { return default_text_; }

  // Whether the flag was given on the command line.
  bool changed() const { return changed_; }

  // A bool flag may stand alone, meaning "true"; every other flag needs a
  // value.
  bool NeedsValue() const { return type_ != FlagType::kBool; }

  // The type's name as help and completion show it: "string",
  // "stringArray", "int", "int64", "bool", "duration".
  std::string_view TypeName() const;

  // Whether help should leave the default unmentioned.
  bool DefaultIsZero() const;

  // Parses `value` into the bound variable and marks the flag changed. The
  // first value given to a string array replaces the default, later ones
  // append. On failure the variable is unchanged and the error names the
  // flag and the value.
  util::Error Set(std::string_view value);

 private:
  std::string name_;
  char shorthand_;
  std::string help_;
  FlagType type_;
  Target target_;
  std::string default_text_;
  bool changed_ = false;
};

}  // namespace cli
