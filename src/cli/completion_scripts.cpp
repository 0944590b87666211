/*
 * Holds one completion script per shell as a template and fills in the program's name and options
 * on request. ScriptHelp and CompletionScript both pick a text by shell and run it through
 * ReplaceAll. The scripts pass the words before the cursor and the current word to `__complete`,
 * then read back what FormatCompletions wrote: a tab parts a value from its description, and a
 * line starting with a colon is no candidate. A change to that format has to reach all four
 * templates.
 */
#include "cli/completion_scripts.h"

namespace cli {
namespace {

// In the templates below, @PROGRAM@ stands for the program's name, @FUNC@
// for a shell-function-safe form of it, and @DESCRIPTIONS@ for 1 or 0.

constexpr std::string_view kBash = R"SCRIPT(# bash completion for @PROGRAM@
# Load it with:  source <(@PROGRAM@ completion bash)

__@FUNC@_complete() {
    # Read the words up to the cursor from the line itself: COMP_WORDS would
    # split "--flag=value" at the "=".
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    read -r -a words <<< "$line"
    local current=""
    if [[ -n $line && $line != *[[:space:]] ]]; then
        current=${words[${#words[@]}-1]}
        unset 'words[${#words[@]}-1]'
    fi
    local program=${words[0]/#\~/$HOME}

    local out
    out=$("$program" __complete "${words[@]:1}" "$current" 2>/dev/null) || return 0

    local entry files=0
    COMPREPLY=()
    while IFS= read -r entry; do
        case $entry in
            :*) files=$(( ${entry#:} == 0 )) ;;
            '') ;;
            *) COMPREPLY+=("${entry%%$'\t'*}") ;;
        esac
    done <<< "$out"

    # Fall back to file names only where the program allows it.
    if (( ! files )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F __@FUNC@_complete @PROGRAM@
)SCRIPT";

// The Q flag removes one level of shell quoting from the words before the program sees them.
// _describe splits its items at the first unescaped colon, so a name like "a:b" is stored as
// "a\:b" before its description is added. The closing test covers both ways of loading: autoloaded
// from $fpath, the file's body runs in place of the function and has to call it; sourced, it only
// registers the function with compdef.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
# Load it with:  source <(@PROGRAM@ completion zsh)
# or save it as _@PROGRAM@ in a directory of $fpath.

_@FUNC@() {
    local program=${~words[1]}
    local -a entries described
    local entry name description files=0
    entries=("${(@f)$("$program" __complete "${(@Q)words[2,CURRENT-1]}" "${(Q)words[CURRENT]}" 2>/dev/null)}")
    for entry in "${entries[@]}"; do
        case $entry in
            :*) (( ${entry#:} == 0 )) && files=1 ;;
            '') ;;
            *)
                name=${entry%%$'\t'*}
                name=${name//:/\\:}
                description=""
                [[ $entry == *$'\t'* ]] && description=${entry#*$'\t'}
                if [[ @DESCRIPTIONS@ == 1 && -n $description ]]; then
                    described+=("$name:$description")
                else
                    described+=("$name")
                fi
                ;;
        esac
    done

    if (( ${#described} )); then
        _describe -t values '@PROGRAM@' described
    elif (( files )); then
        _files
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROGRAM@
fi
)SCRIPT";

// fish itself reads a value, a tab and a description from each line, so with descriptions on an
// entry is echoed unchanged. `-f` turns off fish's own file completion, which is why the function
// calls __fish_complete_path when there was no candidate and the program answered ":0". The `-e`
// line erases earlier completions for the program, so it must stay ahead of the line that
// registers this one.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @PROGRAM@
# Load it with:  @PROGRAM@ completion fish | source
# or save it as ~/.config/fish/completions/@PROGRAM@.fish

function __@FUNC@_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    set -l files 0
    set -l count 0
    for entry in ($program __complete $words $current 2>/dev/null)
        switch $entry
            case ':*'
                test "$entry" = ":0"; and set files 1
            case ''
            case '*'
                set count (math $count + 1)
                if test @DESCRIPTIONS@ = 1
                    echo $entry
                else
                    string split -f1 \t -- $entry
                end
        end
    end
    if test $count -eq 0 -a $files -eq 1
        __fish_complete_path $current
    end
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -a '(__@FUNC@_complete)'
)SCRIPT";

// For "app se" with the cursor at the end, the elements are "app" and "se"; "se" is being
// completed, so it is cut off and sent separately. The count check prevents a range of 0..-1,
// which would pick the first and last elements instead of none. CompletionResult refuses an empty
// tooltip, so the name stands in for a missing description.
constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for @PROGRAM@
# Load it with:  @PROGRAM@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@PROGRAM@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, without the one being completed.
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -le $CursorPosition } |
        ForEach-Object { $_.ToString() })
    if ($WordToComplete -ne '' -and $words.Count -gt 1) {
        $words = $words[0..($words.Count - 2)]
    }
    $program = $words[0]
    $rest = @($words | Select-Object -Skip 1)

    # Windows PowerShell and older pwsh drop empty arguments to native
    # programs; an explicit pair of quotes survives as an empty word.
    $current = $WordToComplete
    if ($current -eq '' -and ($PSVersionTable.PSVersion -lt [version]'7.3' -or
            $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }

    $entries = @(& $program __complete @rest $current 2>$null)
    foreach ($entry in $entries) {
        if ($entry -eq '' -or $entry.StartsWith(':')) { continue }
        $name, $description = $entry -split "`t", 2
        if (@DESCRIPTIONS@ -ne 1 -or -not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new(
            $name, $name, 'ParameterValue', $description)
    }
}
)SCRIPT";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again: with "app" put in at 0 it goes on at 3. `from` must not be empty, or it would
// match at every position.
std::string ReplaceAll(std::string text, std::string_view from,
                       const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Shell function names: letters, digits and underscores only.
std::string FunctionName(const std::string& program) {
  std::string name = program;
  // Plain ranges keep the result independent of the locale: "my-app" becomes "my_app", and each
  // byte of a non-ASCII letter becomes an underscore.
  for (char& c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9');
    if (!word) c = '_';
  }
  return name;
}

}  // namespace

// The views point at literals, so they stay valid. The names also become the subcommands' names,
// which the help texts spell out as in "completion bash", so the two must agree.
std::string_view ShellName(Shell shell) {
  switch (shell) {
    case Shell::kBash: return "bash";
    case Shell::kZsh: return "zsh";
    case Shell::kFish: return "fish";
    case Shell::kPowerShell: return "powershell";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string ScriptHelp(Shell shell, const std::string& program) {
  const std::string name(ShellName(shell));
  std::string text = "Generate the autocompletion script for " + name + ".\n\n";
  switch (shell) {
    case Shell::kBash:
      text +=
          "To load completions in the current shell session:\n\n"
          "  source <(@PROGRAM@ completion bash)\n\n"
          "To load them in every new session, add that command to ~/.bashrc,\n"
          "or, with the bash-completion package installed, run once:\n\n"
          "  mkdir -p ~/.local/share/bash-completion/completions\n"
          "  @PROGRAM@ completion bash > ~/.local/share/bash-completion/completions/@PROGRAM@\n";
      break;
    // compinit finds the script by the leading underscore of its file name and its "#compdef"
    // first line.
    case Shell::kZsh:
      text +=
          "To load completions in the current shell session:\n\n"
          "  source <(@PROGRAM@ completion zsh)\n\n"
          "To load them in every new session, run once:\n\n"
          "  @PROGRAM@ completion zsh > \"${fpath[1]}/_@PROGRAM@\"\n\n"
          "Completion must be enabled first (\"autoload -U compinit; compinit\" "
          "in ~/.zshrc).\n";
      break;
    case Shell::kFish:
      text +=
          "To load completions in the current shell session:\n\n"
          "  @PROGRAM@ completion fish | source\n\n"
          "To load them in every new session, run once:\n\n"
          "  @PROGRAM@ completion fish > ~/.config/fish/completions/@PROGRAM@.fish\n";
      break;
    case Shell::kPowerShell:
      text +=
          "To load completions in the current shell session:\n\n"
          "  @PROGRAM@ completion powershell | Out-String | Invoke-Expression\n\n"
          "To load them in every new session, add the output of the command "
          "above to your PowerShell profile.\n";
      break;
  }
  return ReplaceAll(std::move(text), "@PROGRAM@", program);
}

// The bash template has no @DESCRIPTIONS@ and cuts each entry at the tab, so `descriptions`
// changes nothing there.
std::string CompletionScript(Shell shell, const std::string& program,
                             bool descriptions) {
  std::string_view script;
  switch (shell) {
    case Shell::kBash: script = kBash; break;
    case Shell::kZsh: script = kZsh; break;
    case Shell::kFish: script = kFish; break;
    case Shell::kPowerShell: script = kPowerShell; break;
  }
  std::string text(script);
  text = ReplaceAll(std::move(text), "@PROGRAM@", program);
  // Function names need the safe form while registration keeps the real name: in zsh "my-app" is
  // completed by "_my_app".
  text = ReplaceAll(std::move(text), "@FUNC@", FunctionName(program));
  return ReplaceAll(std::move(text), "@DESCRIPTIONS@", descriptions ? "1" : "0");
}

}  // namespace cli
