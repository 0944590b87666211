// Values printed for a POSIX shell to read back with `eval`.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Returns `text` unchanged when it is made only of letters, digits and
// "-_.+"; otherwise returns it as one single-quoted shell word, each single
// quote inside written as '\''. Either way a shell reads it back as
// exactly one word holding `text` and expands or runs nothing in it.
std::string ShellWord(std::string_view text);

// Whether `text` is not empty and made only of letters, digits and "-_.+":
// a word that no shell splits, globs or expands, even unquoted.
bool IsPlainShellWord(std::string_view text);

}  // namespace util
