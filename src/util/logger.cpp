#include "util/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "util/control_escape.h"
#include "util/process_end.h"

namespace util {
namespace {

void WriteAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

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

Logger::Logger(int fd, Mode mode, std::size_t max_queued_bytes)
    : fd_(fd), mode_(mode), max_queued_bytes_(max_queued_bytes) {}

Logger::~Logger() {
  {
    MutexLock lock(mu_);
    if (!writer_started_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  writer_.join();
}

void Logger::Log(std::string_view message) {
  std::string line = FormatLogLine(std::time(nullptr), message);
  if (mode_ == Mode::kDirect) {
    WriteDirect(line);
    return;
  }
  Enqueue(std::move(line));
}

void Logger::WriteRaw(std::string text) {
  if (text.empty()) return;
  if (mode_ == Mode::kDirect) {
    WriteDirect(text);
    return;
  }
  Enqueue(std::move(text));
}

void Logger::WriteDirect(std::string_view line) {
  MutexLock lock(write_mu_);
  WriteAll(fd_, line);
}

void Logger::Enqueue(std::string line) {
  MutexLock lock(mu_);
  if (!writer_started_ && !writer_failed_) {
    try {
      // The process-wide logger is never destroyed, so its thread is never
      // joined: it may be inside a write that never returns when the
      // process ends, and nothing waits for it then.
      writer_ = std::thread([this] { RunWriter(); });
      writer_started_ = true;
    } catch (const std::exception&) {
      writer_failed_ = true;
    }
  }
  if (writer_failed_ || stopping_ || queued_bytes_ + line.size() > max_queued_bytes_) {
    ++dropped_;
    return;
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  const std::uint64_t mine = ++queued_lines_;
  cv_.notify_all();
  if (stalled_) return;
  const auto until = std::chrono::steady_clock::now() + kLogHandOffWait;
  while (written_lines_ < mine && !stalled_) {
    if (cv_.wait_until(mu_, until) == std::cv_status::timeout) {
      if (written_lines_ < mine) stalled_ = true;
      return;
    }
  }
}

void Logger::RunWriter() {
  MutexLock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) cv_.wait(mu_);
    if (queue_.empty()) break;  // stopping, and everything is written
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= line.size();
    writing_ = true;
    lock.Unlock();
    WriteAll(fd_, line);
    lock.Lock();
    writing_ = false;
    ++written_lines_;
    if (queue_.empty()) stalled_ = false;
    if (queue_.empty() && dropped_ != reported_dropped_) {
      // The output is being read again: say once what it missed.
      const std::uint64_t missed = dropped_ - reported_dropped_;
      reported_dropped_ = dropped_;
      writing_ = true;
      const std::string warning = FormatLogLine(
          std::time(nullptr), "warning: standard error was not read; " + std::to_string(missed) +
                                  " log lines were dropped");
      lock.Unlock();
      WriteAll(fd_, warning);
      lock.Lock();
      writing_ = false;
    }
    cv_.notify_all();
  }
}

bool Logger::Flush(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!queue_.empty() || writing_) {
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) {
      return queue_.empty() && !writing_;
    }
  }
  return true;
}

std::uint64_t Logger::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

Logger& StderrLogger() {
  // Never destroyed: threads of a service may still log while it exits.
  static Logger& logger = *new Logger(STDERR_FILENO, Logger::Mode::kQueued);
  return logger;
}

void FlushStderrLogger(std::chrono::milliseconds grace) {
  if (!StderrLogger().Flush(std::chrono::steady_clock::now() + grace)) LeaveThreadsRunning();
}

}  // namespace util
