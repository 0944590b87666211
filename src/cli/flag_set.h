// The flags of one command and the parser that reads them from the command
// line: "--name value", "--name=value", a bool alone or as "--name=false",
// "-h", "--" ending the flags, flags and positional arguments in any order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.h"
#include "util/error.h"

namespace cli {

class FlagSet {
 public:
  // Each Add* stores the default into `target` and binds the flag to it.
  // A name may be declared only once per set.
  void String(std::string name, std::string* target, std::string default_value,
              std::string help);
  void StringArray(std::string name, std::vector<std::string>* target,
                   std::string help);
  void Int(std::string name, int64_t* target, int64_t default_value,
           std::string help);
  void Int64(std::string name, int64_t* target, int64_t default_value,
             std::string help);
  void Duration(std::string name, std::chrono::nanoseconds* target,
                std::chrono::nanoseconds default_value, std::string help);
  void Bool(std::string name, bool* target, bool default_value,
            std::string help);
  // A bool flag that also answers to "-<shorthand>".
  void Bool(std::string name, char shorthand, bool* target, bool default_value,
            std::string help);

  // Returns the flag, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(char shorthand) const;

  // Whether the flag was given on the command line; false for unknown names.
  bool Changed(std::string_view name) const;

  // The flags sorted by name, as help lists them.
  std::vector<const Flag*> Sorted() const;

  // Sets the flags found in `args` and returns the other arguments in order,
  // including everything after a "--". Stops at the first malformed or
  // unknown flag or unparsable value.
  util::Result<std::vector<std::string>> Parse(
      const std::vector<std::string>& args);

 private:
  void Add(std::unique_ptr<Flag> flag);
  Flag* Find(std::string_view name);
  Flag* FindShorthand(char shorthand);
  util::Error ParseLong(const std::string& arg,
                        std::vector<std::string>::const_iterator& next,
                        std::vector<std::string>::const_iterator end);
  util::Error ParseShorts(const std::string& arg,
                          std::vector<std::string>::const_iterator& next,
                          std::vector<std::string>::const_iterator end);

  std::vector<std::unique_ptr<Flag>> flags_;  // in declaration order
};

}  // namespace cli
