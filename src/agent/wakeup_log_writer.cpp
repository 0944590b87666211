#include "agent/wakeup_log_writer.h"

#include <unistd.h>

#include <cerrno>

#include "util/format.h"

namespace agent {

WakeupLogWriter::WakeupLogWriter(int out_fd, int err_fd, std::size_t max_queued_bytes)
    : out_fd_(out_fd),
      err_fd_(err_fd),
      max_queued_bytes_(max_queued_bytes),
      thread_([this] { Run(); }) {}

WakeupLogWriter::~WakeupLogWriter() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WakeupLogWriter::Write(std::string line) {
  {
    util::MutexLock lock(mu_);
    if (queued_bytes_ + line.size() > max_queued_bytes_) {
      ++dropped_;
      dropped_bytes_ += line.size();
      return;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void WakeupLogWriter::Warn(std::string message) {
  {
    util::MutexLock lock(mu_);
    warning_ = std::move(message);
  }
  wake_.notify_one();
}

bool WakeupLogWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  util::MutexLock lock(mu_);
  while (!queue_.empty() || !warning_.empty() || writing_) {
    if (written_.wait_until(mu_, deadline) == std::cv_status::timeout) {
      return queue_.empty() && warning_.empty() && !writing_;
    }
  }
  return true;
}

std::uint64_t WakeupLogWriter::dropped() const {
  util::MutexLock lock(mu_);
  return dropped_;
}

void WakeupLogWriter::Run() {
  util::MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty() && warning_.empty()) wake_.wait(mu_);
    if (queue_.empty() && warning_.empty()) return;  // stopping, and everything is written
    std::string warning = std::move(warning_);
    warning_.clear();
    std::string line;
    if (!queue_.empty()) {
      line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= line.size();
    }
    writing_ = true;
    const std::uint64_t dropped = dropped_;
    const std::uint64_t dropped_bytes = dropped_bytes_;
    lock.Unlock();

    // Reported from here, not where lines are dropped, so that a stalled
    // standard error too holds up nothing but this thread.
    if (dropped != reported_dropped_) {
      reported_dropped_ = dropped;
      WriteOut(err_fd_, util::Format("warning: WAKEUP log not keeping up: %d lines (%d bytes) "
                                     "left out of it so far; /pending still holds them\n",
                                     dropped, dropped_bytes));
    }
    if (!warning.empty()) WriteOut(err_fd_, warning);
    if (!line.empty()) WriteOut(out_fd_, line);

    lock.Lock();
    writing_ = false;
    if (queue_.empty() && warning_.empty()) written_.notify_all();
  }
}

// Writes `text` with as few writes as the system allows: one, normally, so
// that a reader following the file never sees half a line.
void WakeupLogWriter::WriteOut(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it; the body is still in /pending
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace agent
