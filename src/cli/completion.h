// Shell completion: the candidates for a partly typed command line, the
// hidden `__complete` command that prints them for the shell scripts, and
// the `completion` command that writes those scripts.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {

struct CompletionCandidate {
  std::string value;
  std::string description;  // one line, may be empty
};

struct Completions {
  std::vector<CompletionCandidate> candidates;
  // Whether the shell may fall back to completing file names when no
  // candidate fits: only for the value of a text flag.
  bool files = false;
};

// Returns the completions for `words`, the command-line words after the
// program name, of which the last is the partial word under the cursor
// (empty after a blank). Hidden commands are never offered.
Completions Complete(Command& root, const std::vector<std::string>& words);

// Formats completions as the scripts read them: one "value\tdescription"
// line per candidate, then ":0" (files allowed) or ":1" (no files).
std::string FormatCompletions(const Completions& completions);

// Adds the `completion` group with one command per shell, and the hidden
// `__complete` command that the scripts call.
void AddCompletionCommands(Command& root);

}  // namespace cli
