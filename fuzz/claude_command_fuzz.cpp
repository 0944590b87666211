// The /claude command inside a Forgejo comment: any text a commenter writes.
#include <algorithm>
#include <string>

#include "dispatcher/claude_command.h"
#include "fuzz_check.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view comment = fuzz::Text(data, size);
  const dispatcher::claudeCommand command = dispatcher::parseClaudeCommand(comment);

  std::string lower(comment);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  FUZZ_CHECK(command.found == (lower.find("/claude") != std::string::npos));
  if (!command.found) FUZZ_CHECK(!command.stop && command.intent.empty());
  if (command.stop) FUZZ_CHECK(command.intent.empty());
  // The intent is one trimmed line of the comment, taken as written.
  FUZZ_CHECK(command.intent.find('\n') == std::string::npos);
  FUZZ_CHECK(util::TrimSpace(command.intent) == command.intent);
  FUZZ_CHECK(comment.find(command.intent) != std::string_view::npos);
  return 0;
}
