#include "crowd_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace reliability {

int ConnectFrom(const std::string& source, int port, const std::string& destination) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd wait{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (poll(&wait, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PostWakeupFrom(const std::string& source, const std::string& destination, int port) {
  const int fd = ConnectFrom(source, port, destination);
  if (fd < 0) return 0;
  const std::string request =
      "POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    while (reply.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 100) != 1) continue;
      char buffer[512];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, n);
    }
  }
  close(fd);
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

int ClosedByPeer(const std::vector<int>& fds) {
  int closed = 0;
  for (const int fd : fds) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

StderrPipe::StderrPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  fcntl(read_fd_, F_SETFL, O_NONBLOCK);
  fcntl(write_fd_, F_SETPIPE_SZ, 4096);
}

StderrPipe::~StderrPipe() {
  CloseWriteEnd();
  close(read_fd_);
}

void StderrPipe::CloseWriteEnd() {
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = -1;
}

void StderrPipe::ReadAvailable() {
  char buffer[4096];
  ssize_t n;
  while ((n = read(read_fd_, buffer, sizeof buffer)) > 0) text_.append(buffer, n);
}

bool StderrPipe::ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ReadAvailable();
    if (text_.find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{read_fd_, POLLIN, 0};
    poll(&wait, 1, static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

}  // namespace reliability
