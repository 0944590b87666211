#include "util/own_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "util/owned_fd.h"
#include "util/system_error.h"

namespace util {
namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

std::string OpenFailure(int errnum) {
  // O_NOFOLLOW reports a link at the last step as ELOOP.
  if (errnum == ELOOP) return "a symbolic link";
  if (errnum == ENXIO) return "not a regular file (a named pipe or socket)";
  if (errnum == EISDIR) return "not a regular file (a directory)";
  return ErrnoText(errnum);
}

// "64 MiB", "64 KiB", "100 bytes": the cap as a reader would write it.
std::string SizeText(std::size_t bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error Untrusted(const std::string& path, const std::string& reason) {
  return Error(path + ": " + reason);
}

}  // namespace

std::string UntrustedReason(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return "stat: " + ErrnoText(errno);
  // The kind is tested first, so a directory or pipe is reported as such whoever owns it.
  if (!S_ISREG(info.st_mode)) return "not a regular file (" + KindOf(info.st_mode) + ")";
  if (info.st_uid != geteuid()) {
    return "owned by uid " + std::to_string(info.st_uid) + ", not uid " +
           std::to_string(geteuid());
  }
  // Mode 0664 has the group write bit 0020 and is refused; 0644 has neither bit and passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode + ")";
  }
  return "";
}

Result<std::string> ReadOwnFile(const std::string& path, std::size_t max_bytes, int* errnum) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    if (saved != ELOOP && saved != ENXIO) {
      if (errnum != nullptr) *errnum = saved;
      return SystemError("open", path, saved);
    }
    return Untrusted(path, OpenFailure(saved));
  }
  const OwnedFd closer(fd);
  if (std::string reason = UntrustedReason(fd); !reason.empty()) return Untrusted(path, reason);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errnum != nullptr) *errnum = errno;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Untrusted(path, "larger than " + SizeText(max_bytes));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// On success the caller owns the descriptor and must close it.
Result<int> OpenOwnFileForAppend(const std::string& path, int* errnum) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int saved = errno;
    // EISDIR joins the list here because opening a directory for writing fails, whereas
    // ReadOwnFile can open one and leaves it to UntrustedReason.
    if (saved != ELOOP && saved != ENXIO && saved != EISDIR) {
      if (errnum != nullptr) *errnum = saved;
      return SystemError("open", path, saved);
    }
    return Untrusted(path, OpenFailure(saved));
  }
  if (std::string reason = UntrustedReason(fd); !reason.empty()) {
    close(fd);
    return Untrusted(path, reason);
  }
  // Writes to a regular file never block; the flag only kept the open from
  // waiting on a planted pipe.
  fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

namespace {

// The directory holding `path`: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Straight from the kernel: a generator kept per thread would take its
    // 5 kB of state in every thread of every process, used or not. Without
    // it the pid and the counter still tell the names apart.
    unsigned random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u.%08x", static_cast<int>(getpid()),
                  counter.fetch_add(1), random);
    temporary = path + suffix;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return SystemError("open", temporary, errno);
  auto fail = [&](std::string_view operation, int saved) {
    if (fd >= 0) close(fd);
    unlink(temporary.c_str());
    return SystemError(operation, temporary, saved);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  // On disk before it takes the old file's place: after a power cut the
  // path holds the old text or the new, never an empty file.
  if (fsync(fd) != 0) return fail("fsync", errno);
  const int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    return SystemError("rename", temporary + " " + path, saved);
  }
  // The rename itself lives in the directory, which is forced too.
  const std::string directory = DirectoryOf(path);
  const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return SystemError("open", directory, errno);
  const int synced = fsync(dir_fd);
  const int saved = errno;
  close(dir_fd);
  if (synced != 0) return SystemError("fsync", directory, saved);
  return Error();
}

}  // namespace util
