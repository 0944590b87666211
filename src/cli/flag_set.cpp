/*
 * Declares a command's flags and parses arguments into them. Each declaring method writes the
 * default into the caller's variable and hands a Flag to Add; Parse then splits arguments into
 * flags and positional words, with ParseLong and ParseShorts finding the flag and calling its Set.
 * The set keeps bare pointers to the variables, so these must outlive any parsing.
 */
#include "cli/flag_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "util/go_duration.h"
#include "util/go_quote.h"

namespace cli {

void FlagSet::Add(std::unique_ptr<Flag> flag) {
  if (Lookup(flag->name()) != nullptr) {
    // Two flags of one name are a programming error, never a user's.
    std::fprintf(stderr, "flag redefined: %s\n", flag->name().c_str());
    std::abort();
  }
  // Each flag has its own heap allocation, so pointers from Lookup and Sorted stay valid while the
  // vector grows.
  flags_.push_back(std::move(flag));
}

void FlagSet::String(std::string name, std::string* target,
                     std::string default_value, std::string help) {
  *target = default_value;
  // The target already has its own copy of the default, so the original can be moved into the help
  // text.
  Add(std::make_unique<Flag>(std::move(name), '\0', std::move(help),
                             FlagType::kString, target,
                             std::move(default_value)));
}

void FlagSet::StringArray(std::string name, std::vector<std::string>* target,
                          std::string help) {
  target->clear();
  // "[]" is the text that DefaultIsZero takes for an empty list.
  Add(std::make_unique<Flag>(std::move(name), '\0', std::move(help),
                             FlagType::kStringArray, target, "[]"));
}

void FlagSet::Int(std::string name, int64_t* target, int64_t default_value,
                  std::string help) {
  *target = default_value;
  Add(std::make_unique<Flag>(std::move(name), '\0', std::move(help),
                             FlagType::kInt, target,
                             std::to_string(default_value)));
}

void FlagSet::Int64(std::string name, int64_t* target, int64_t default_value,
                    std::string help) {
  *target = default_value;
  Add(std::make_unique<Flag>(std::move(name), '\0', std::move(help),
                             FlagType::kInt64, target,
                             std::to_string(default_value)));
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds default_value, std::string help) {
  *target = default_value;
  Add(std::make_unique<Flag>(std::move(name), '\0', std::move(help),
                             FlagType::kDuration, target,
                             util::FormatDuration(default_value)));
}

void FlagSet::Bool(std::string name, bool* target, bool default_value,
                   std::string help) {
  Bool(std::move(name), '\0', target, default_value, std::move(help));
}

void FlagSet::Bool(std::string name, char shorthand, bool* target,
                   bool default_value, std::string help) {
  *target = default_value;
  Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(help),
                             FlagType::kBool, target,
                             default_value ? "true" : "false"));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name() == name) return flag.get();
  }
  return nullptr;
}

const Flag* FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& flag : flags_) {
    // '\0' marks a flag without a shorthand, so it must not match even when '\0' is looked up.
    if (flag->shorthand() != '\0' && flag->shorthand() == shorthand) {
      return flag.get();
    }
  }
  return nullptr;
}

// The cast is sound because this method is not const and the flags themselves are not const
// objects.
Flag* FlagSet::Find(std::string_view name) {
  return const_cast<Flag*>(Lookup(name));
}

Flag* FlagSet::FindShorthand(char shorthand) {
  return const_cast<Flag*>(LookupShorthand(shorthand));
}

// An undeclared name gives false, just like a flag that was not given.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* flag = Lookup(name);
  return flag != nullptr && flag->changed();
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(flag.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) {
    return a->name() < b->name();
  });
  return sorted;
}

// Flags and positional words may mix: "a -v b" with a bool v returns a and b. Parsing stops at the
// first error, and flags set before it keep their new values.
util::Result<std::vector<std::string>> FlagSet::Parse(
    const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto next = args.begin();
  while (next != args.end()) {
    const std::string& arg = *next++;
    // An empty argument and a lone "-" are positional words.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // `next` is already past the "--", so the marker is dropped and the rest is kept verbatim.
      positional.insert(positional.end(), next, args.end());
      break;
    }
    // Both helpers take `next` by reference and move it on when a flag uses the following
    // argument, so the loop does not see that value again.
    util::Error error = arg[1] == '-' ? ParseLong(arg, next, args.end())
                                      : ParseShorts(arg, next, args.end());
    if (error) return error;
  }
  return positional;
}

util::Error FlagSet::ParseLong(const std::string& arg,
                               std::vector<std::string>::const_iterator& next,
                               std::vector<std::string>::const_iterator end) {
  const std::string_view body = std::string_view(arg).substr(2);
  // Rejects "---x" and "--=x". Parse handles a bare "--" before it gets here.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return util::Error("bad flag syntax: " + arg);
  }
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  Flag* flag = Find(name);
  if (flag == nullptr) {
    return util::Error("unknown flag: --" + std::string(name));
  }
  // Only the first "=" splits, so "--set=a=b" gives "a=b", and "--set=" gives an empty value.
  if (equals != std::string_view::npos) return flag->Set(body.substr(equals + 1));
  // A bool never takes the next argument: in "--v false" the second word stays positional.
  if (!flag->NeedsValue()) return flag->Set("true");
  if (next == end) return util::Error("flag needs an argument: " + arg);
  // The next argument is taken whatever it looks like, even if it starts with "-".
  return flag->Set(*next++);
}

util::Error FlagSet::ParseShorts(const std::string& arg,
                                 std::vector<std::string>::const_iterator& next,
                                 std::vector<std::string>::const_iterator end) {
  // "-abc" is a run of one-letter flags; one needing a value takes the rest
  // of the run ("-pVALUE", "-p=VALUE") or else the next argument.
  std::string_view shorts = std::string_view(arg).substr(1);
  while (!shorts.empty()) {
    const char letter = shorts[0];
    Flag* flag = FindShorthand(letter);
    if (flag == nullptr) {
      return util::Error("unknown shorthand flag: " + util::QuoteChar(letter) +
                         " in -" + std::string(shorts));
    }
    util::Error error;
    // Tested before the bool case so that "-v=false" hands "false" to a bool instead of setting it
    // to true.
    if (shorts.size() > 2 && shorts[1] == '=') {
      error = flag->Set(shorts.substr(2));
      shorts = {};
    } else if (!flag->NeedsValue()) {
      error = flag->Set("true");
      // Moves on to the next letter: with a bool v, "-vp80" goes on as "p80", and p then takes
      // "80".
      shorts.remove_prefix(1);
    } else if (shorts.size() > 1) {
      error = flag->Set(shorts.substr(1));
      shorts = {};
    } else if (next != end) {
      error = flag->Set(*next++);
      shorts = {};
    } else {
      // The letter ends the run and no argument follows, so there is nowhere left to find a value.
      return util::Error("flag needs an argument: " + util::QuoteChar(letter) +
                         " in -" + std::string(shorts));
    }
    if (error) return error;
  }
  return util::Error();
}

}  // namespace cli
