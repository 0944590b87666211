#include "agent/wakeup_log_writer.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/format.h"

namespace agent {
namespace {

// A batch buffer grown past this by a burst is given back once written.
constexpr std::size_t kKeepBatchCapacity = 256 << 10;

}  // namespace

WakeupLogWriter::WakeupLogWriter(int out_fd, int err_fd, std::size_t max_queued_bytes,
                                 std::chrono::milliseconds release_after)
    : out_fd_(out_fd),
      err_fd_(err_fd),
      max_queued_bytes_(max_queued_bytes),
      release_after_(release_after) {}

WakeupLogWriter::~WakeupLogWriter() {
  std::thread thread;
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

bool WakeupLogWriter::StartLocked() {
  if (thread_.joinable() || stopping_) return asleep_;
  try {
    thread_ = std::thread([this] { Run(); });
    idle_.store(false);
  } catch (const std::system_error&) {
    // No thread to be had now: what is queued waits for the next try.
    idle_.store(true);
  }
  return false;
}

void WakeupLogWriter::Wake() {
  {
    util::MutexLock lock(mu_);
    kicked_ = true;
    if (!StartLocked()) return;
  }
  wake_.notify_one();
}

void WakeupLogWriter::SetSource(std::function<void()> pull) {
  util::MutexLock lock(source_mu_);
  source_ = std::move(pull);
}

void WakeupLogWriter::Pull() {
  util::MutexLock lock(source_mu_);
  if (source_) source_();
}

void WakeupLogWriter::SetRelease(std::function<void()> release) {
  util::MutexLock lock(source_mu_);
  release_ = std::move(release);
}

void WakeupLogWriter::Release() {
  util::MutexLock lock(source_mu_);
  if (release_) release_();
}

void WakeupLogWriter::Write(std::string_view line) {
  bool wake;
  {
    util::MutexLock lock(mu_);
    wake = WriteLocked({line});
  }
  if (wake) Wake();
}

bool WakeupLogWriter::WriteLocked(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  if (queue_.size() + size > max_queued_bytes_) {
    ++dropped_;
    dropped_bytes_ += size;
    return false;
  }
  for (std::string_view part : parts) queue_.append(part);
  return StartLocked();
}

void WakeupLogWriter::Warn(std::string message) {
  bool wake;
  {
    util::MutexLock lock(mu_);
    warning_ = std::move(message);
    wake = StartLocked();
  }
  if (wake) wake_.notify_one();
}

bool WakeupLogWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  Pull();
  util::MutexLock lock(mu_);
  while (!DoneLocked()) {
    if (!thread_.joinable()) return false;  // it could not be started
    if (written_.wait_until(mu_, deadline) == std::cv_status::timeout) return DoneLocked();
  }
  return true;
}

std::uint64_t WakeupLogWriter::dropped() const {
  util::MutexLock lock(mu_);
  return dropped_;
}

void WakeupLogWriter::Run() {
  bool wrote = false;
  for (;;) {
    Pull();
    util::MutexLock lock(mu_);
    if (queue_.empty() && warning_.empty()) {
      if (stopping_) return;  // everything is written
      if (wrote) {
        // Lines tend to come in runs: giving the I/O threads a moment before
        // going to sleep saves a wake-up per line, and delays none (the
        // thread is not asleep while it waits).
        wrote = false;
        lock.Unlock();
        sched_yield();
        continue;
      }
      // Said before the source is looked at once more: a line left there
      // after that look finds the thread idle and wakes it.
      idle_.store(true);
      asleep_ = true;
      lock.Unlock();
      Pull();
      lock.Lock();
      while (!stopping_ && !kicked_ && queue_.empty() && warning_.empty()) {
        if (!holding_) {
          wake_.wait(mu_);
          continue;
        }
        if (wake_.wait_for(mu_, release_after_) == std::cv_status::no_timeout) continue;
        if (stopping_ || kicked_ || !queue_.empty() || !warning_.empty()) break;
        // Quiet since the last write: what a burst grew goes back, once.
        holding_ = false;
        std::string().swap(queue_);
        lock.Unlock();
        std::string().swap(batch_);
        Release();
        lock.Lock();
      }
      kicked_ = false;
      asleep_ = false;
      idle_.store(false);
      continue;
    }
    std::string warning = std::move(warning_);
    warning_.clear();
    // Everything that waits goes in one write; the emptied buffer of the
    // last batch becomes the queue, so steady use allocates nothing.
    batch_.swap(queue_);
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
    if (!batch_.empty() && !WriteOut(out_fd_, batch_)) {
      write_failures_.fetch_add(1, std::memory_order_relaxed);
    }
    batch_.clear();
    if (batch_.capacity() > kKeepBatchCapacity) std::string().swap(batch_);

    wrote = true;
    holding_ = true;
    lock.Lock();
    writing_ = false;
    if (queue_.empty() && warning_.empty()) written_.notify_all();
  }
}

// Writes `text` with as few writes as the system allows: one, normally, so
// that a reader following the file never sees part of a line.
bool WakeupLogWriter::WriteOut(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;  // counted, not reported: the bodies are still in /pending
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace agent
