// The completion scripts for each shell. Every script asks the program
// itself for candidates (`PROGRAM __complete WORDS... CURRENT`), so the
// scripts never go stale when commands or flags change.
#pragma once

#include <string>
#include <string_view>

namespace cli {

enum class Shell { kBash, kZsh, kFish, kPowerShell };

// "bash", "zsh", "fish" or "powershell".
std::string_view ShellName(Shell shell);

// The long help of `completion <shell>`: how to load the script.
std::string ScriptHelp(Shell shell, const std::string& program);

// The script for `program`, showing candidate descriptions where the shell
// can when `descriptions` is set.
std::string CompletionScript(Shell shell, const std::string& program,
                             bool descriptions);

}  // namespace cli
