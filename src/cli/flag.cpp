/*
 * Turns the text given for a flag into a typed value in the variable the flag is bound to. Set
 * switches on the type, writes through the matching pointer, and gathers a failed conversion into
 * one error that is worded after the switch. The changed mark set on success also steers how later
 * string array values are stored. TypeName and DefaultIsZero read only the type and the stored
 * default text.
 */
#include "cli/flag.h"

#include "util/go_duration.h"
#include "util/go_quote.h"
#include "util/go_strconv.h"

namespace cli {

Flag::Flag(std::string name, char shorthand, std::string help, FlagType type,
           Target target, std::string default_text)
    : name_(std::move(name)),
      shorthand_(shorthand),
      help_(std::move(help)),
      type_(type),
      target_(target),
      default_text_(std::move(default_text)) {}

std::string_view Flag::TypeName() const {
  switch (type_) {
    case FlagType::kString: return "string";
    case FlagType::kStringArray: return "stringArray";
    case FlagType::kInt: return "int";
    case FlagType::kInt64: return "int64";
    case FlagType::kBool: return "bool";
    case FlagType::kDuration: return "duration";
  }
  return "";
}

// Compares text, not the bound variable, so a default must be spelled exactly as here: a duration
// default written "0" would count as non-zero.
bool Flag::DefaultIsZero() const {
  switch (type_) {
    case FlagType::kString: return default_text_.empty();
    case FlagType::kStringArray: return default_text_ == "[]";
    case FlagType::kInt:
    case FlagType::kInt64: return default_text_ == "0";
    case FlagType::kBool: return default_text_ == "false";
    case FlagType::kDuration: return default_text_ == "0s";
  }
  return false;
}

util::Error Flag::Set(std::string_view value) {
  util::Error failure;
  switch (type_) {
    case FlagType::kString:
      *std::get<std::string*>(target_) = std::string(value);
      break;
    case FlagType::kStringArray: {
      auto& list = *std::get<std::vector<std::string>*>(target_);
      // The mark is still false for the first value, so only that one drops the default: default
      // [a] with b, then c, ends as [b, c].
      if (!changed_) list.clear();
      list.emplace_back(value);
      break;
    }
    case FlagType::kInt:
    // Both integer types bind an int64_t, so they share this branch and differ only in the name
    // shown.
    case FlagType::kInt64: {
      const util::Result<int64_t> number = util::ParseInt(value, 0);
      if (number.ok()) {
        *std::get<int64_t*>(target_) = number.value();
      } else {
        failure = number.error();
      }
      break;
    }
    case FlagType::kBool: {
      const util::Result<bool> flag = util::ParseBool(value);
      if (flag.ok()) {
        *std::get<bool*>(target_) = flag.value();
      } else {
        failure = flag.error();
      }
      break;
    }
    case FlagType::kDuration: {
      const util::Result<std::chrono::nanoseconds> duration = util::ParseDuration(value);
      if (!duration.ok()) {
        failure = duration.error();
      } else if (duration.value() > kMaxFlagDuration || duration.value() < -kMaxFlagDuration) {
        failure = util::Error("longer than the most a duration flag takes, " +
                              util::FormatDuration(kMaxFlagDuration));
      } else {
        *std::get<std::chrono::nanoseconds*>(target_) = duration.value();
      }
      break;
    }
  }
  if (failure) {
    std::string shown = "--" + name_;
    // With name "help" and shorthand 'h' the error shows "-h, --help".
    if (shorthand_ != '\0') shown = std::string("-") + shorthand_ + ", " + shown;
    return util::Error("invalid argument " + util::Quote(value) + " for " +
                       util::Quote(shown) + " flag: " + failure.message());
  }
  // Reached only after a successful store, so a refused value leaves the mark as it was.
  changed_ = true;
  return util::Error();
}

}  // namespace cli
