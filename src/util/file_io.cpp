/*
 * Reads and writes whole files through POSIX descriptors, in loops because one call may move fewer
 * bytes than asked. A call interrupted by a signal before moving data is repeated. When a read or
 * write fails, errno is saved before the descriptor is closed, since close may change it.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/system_error.h"

namespace util {

Result<std::string> ReadWholeFile(const std::string& path, int* errnum) {
  auto fail = [&](std::string_view operation, int fd) {
    const int saved = errno;
    if (fd >= 0) close(fd);
    if (errnum != nullptr) *errnum = saved;
    return SystemError(operation, path, saved);
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", fd);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

Error WriteWholeFile(const std::string& path, std::string_view text, int mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SystemError("open", path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      return SystemError("write", path, saved);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result decides success too.
  if (close(fd) != 0) return SystemError("close", path, errno);
  return Error();
}

}  // namespace util
