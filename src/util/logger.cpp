#include "util/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/control_escape.h"

namespace util {

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  // Whatever outside text a message carries, it stays one line: a line
  // feed or escape sequence inside it is shown escaped.
  std::string line = prefix;
  line += EscapeControlsInMessage(message);
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::Log(std::string_view message) {
  const std::string line = FormatLogLine(std::time(nullptr), message);
  MutexLock lock(mu_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Logger& StderrLogger() {
  // Never destroyed: threads of a service may still log while it exits.
  static Logger& logger = *new Logger(STDERR_FILENO);
  return logger;
}

}  // namespace util
