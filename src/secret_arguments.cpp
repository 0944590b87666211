/*
 * Walks argv once and overwrites secret values in place, in both the "--flag value" and the
 * "--flag=value" form.
 */
#include "secret_arguments.h"

#include <cstring>
#include <string_view>

namespace orvane {
namespace {

constexpr std::string_view kSecretFlags[] = {"--forgejo-token"};

// Keeps the length, so the terminator stays put: "abc" becomes "xxx".
void Blank(char* value) { std::memset(value, 'x', std::strlen(value)); }

}  // namespace

void HideSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;  // the rest are not flags
    for (std::string_view flag : kSecretFlags) {
      if (arg == flag) {
        if (i + 1 < argc) Blank(argv[++i]);
      } else if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
        Blank(argv[i] + flag.size() + 1);
      }
    }
  }
}

}  // namespace orvane
