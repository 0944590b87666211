// What the dispatcher tests share: slot listeners on loopback, a commenter
// that records, a logger whose lines can be read back, and a dispatcher
// wired to them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/dispatcher.h"
#include "support/fake_peer.h"
#include "support/fake_slot.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace dispatcher_test {

// A slot's wakeup listener, named to the dispatcher as its configuration.
class FakeSlot : public test_support::FakeSlot {
 public:
  using test_support::FakeSlot::FakeSlot;
  dispatcher::SlotConfig config() const { return {.Name = name(), .URL = url()}; }
};

// A slot whose listener is not running: every call is refused.
inline dispatcher::SlotConfig DownSlot(const std::string& name) {
  return {.Name = name, .URL = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort())};
}

struct PostedComment {
  std::string repo;
  int64_t issue;
  std::string body;
  bool operator==(const PostedComment&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PostedComment& c) {
  return out << c.repo << "#" << c.issue << ": " << c.body;
}

class RecordingCommenter : public dispatcher::ForgejoCommenter {
 public:
  util::Error PostComment(const std::string& repo, int64_t issue, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu_);
    comments_.push_back({repo, issue, body});
    return failure_.empty() ? util::Error() : util::Error(failure_);
  }
  void FailWith(std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(message);
  }
  std::vector<PostedComment> comments() const {
    std::lock_guard<std::mutex> lock(mu_);
    return comments_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PostedComment> comments_;
  std::string failure_;
};

// A logger writing to a file of the test's own.
class LogCapture {
 public:
  LogCapture()
      : path_(dir_.path() + "/log"),
        fd_(open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
        logger_(fd_) {}
  ~LogCapture() { close(fd_); }

  util::Logger& logger() { return logger_; }
  std::string text() const { return test_support::ReadFile(path_); }
  // The messages, without the date and time in front.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      lines.push_back(all.substr(start + 20, end - start - 20));
      start = end + 1;
    }
    return lines;
  }

 private:
  test_support::TempDir dir_;
  std::string path_;
  int fd_;
  util::Logger logger_;
};

// Expected lists: List("a", "b") is a vector of strings, List(work, ...)
// a vector of that type.
template <typename... T>
std::vector<std::string> List(const char* first, const T&... rest) {
  return {first, rest...};
}
template <typename First, typename... T>
std::vector<First> List(const First& first, const T&... rest) {
  return {first, rest...};
}

// The elements after the first `mark`.
// The requests with their arrival times checked (set, and not in the
// future) and then left out, to compare with expected requests.
inline std::vector<dispatcher::queuedWork> Untimed(std::vector<dispatcher::queuedWork> works) {
  const util::Timestamp now = util::Timestamp::Now();
  for (dispatcher::queuedWork& work : works) {
    EXPECT_FALSE(work.QueuedAt.IsZero()) << work.Intent;
    EXPECT_LE(work.QueuedAt.unix_seconds, now.unix_seconds) << work.Intent;
    work.QueuedAt = {};
  }
  return works;
}

template <typename T>
std::vector<T> Since(const std::vector<T>& all, std::size_t mark) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

inline constexpr char kRepo[] = "ambrel/orvane";
inline constexpr char kSelfURL[] = "http://192.0.2.10:18081";

inline dispatcher::wakeupEvent CommentEvent(int64_t issue, std::string comment = "/claude go",
                                            std::string repo = kRepo) {
  return {.Event = "issue_comment",
          .Repo = std::move(repo),
          .Issue = issue,
          .Title = "Issue " + std::to_string(issue),
          .User = "someone",
          .Comment = std::move(comment)};
}

class DispatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<dispatcher::Dispatcher> Make(std::vector<dispatcher::SlotConfig> slots,
                                               bool persist = true) {
    return std::make_unique<dispatcher::Dispatcher>(
        dispatcher::DispatcherConfig{.repo = kRepo,
                                     .selfURL = kSelfURL,
                                     .stateFile = persist ? stateFile() : "",
                                     .slots = std::move(slots),
                                     .followUpRetry = followUpRetry_},
        commenter_, log_.logger());
  }

  std::string stateFile() const { return dir_.path() + "/state.json"; }
  std::string stateText() const { return test_support::ReadFile(stateFile()); }
  // The file's text without the memory of posted comments, which every
  // acknowledgement adds to: the slots and the queue alone.
  std::string slotsAndQueueText() const {
    const std::string text = stateText();
    const std::size_t own = text.find(",\n  \"own_comments\": ");
    return own == std::string::npos ? text : text.substr(0, own) + "\n}";
  }

  // Long unless a test waits for the retry: its steps then see only the
  // deliveries they make.
  std::chrono::milliseconds followUpRetry_ = std::chrono::minutes(10);
  test_support::TempDir dir_;
  RecordingCommenter commenter_;
  LogCapture log_;
};

// The dispatch message a slot receives for `event` with `intent`.
inline std::string DispatchMessage(const dispatcher::wakeupEvent& event, const std::string& intent) {
  return R"({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch","intent":")" + intent +
         R"(","issue":)" + std::to_string(event.Issue) + R"(,"repo":")" + event.Repo +
         R"(","title":")" + event.Title + R"(","user":")" + event.User + "\"}";
}

}  // namespace dispatcher_test
