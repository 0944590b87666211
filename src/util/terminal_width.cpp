/*
 * Takes the output width from the environment first, then from the terminal, and gives 0 when
 * neither has one.
 */
#include "util/terminal_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace util {

std::size_t TerminalWidth(std::FILE* out) {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    std::size_t value = 0;
    bool digits = *columns != '\0';
    for (const char c : std::string_view(columns)) {
      // Checked before the multiplication, so value never exceeds 1000009 and cannot overflow;
      // larger numbers fall back to the terminal.
      if (c < '0' || c > '9' || value > 100000) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits && value > 0) return value;
  }
  const int fd = fileno(out);
  winsize size{};
  if (fd >= 0 && isatty(fd) && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 0;
}

}  // namespace util
