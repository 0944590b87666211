/*
 * Decides between the caller's name for the current directory and the kernel's by comparing device
 * and inode numbers.
 */
#include "util/working_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/system_error.h"

namespace util {

Result<std::string> WorkingDirectory() {
  struct stat dot;
  if (stat(".", &dot) != 0) return SystemError("stat", ".", errno);

  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat named;
    if (stat(pwd, &named) == 0 && named.st_dev == dot.st_dev &&
        named.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }

  std::vector<char> buffer(4096);
  // getcwd sets ERANGE while the path does not fit, so the buffer doubles, from 4096 to 8192 and
  // on.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return SystemError("getwd", errno);
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace util
