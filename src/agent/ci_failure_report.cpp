/*
 * Turns notifications of failed action runs into "ci_failure" messages. Notice filters each body
 * on the caller's thread and queues the branch; Run, on the reporter's own thread, takes one
 * branch at a time, has Lookup question the server, and delivers the body that ciFailureBody
 * builds. The queue and the stop flags are shared under mu_, which is released during a lookup.
 * Stop comes before destruction, because the destructor's join has no deadline.
 */
#include "agent/ci_failure_report.h"

#include <algorithm>

#include "agent/git_branch.h"
#include "forgejo/version.h"
#include "util/json_read.h"
#include "util/json_writer.h"

namespace agent {
namespace {

// The members of a relay event that decide whether to look.
struct runEvent {
  std::string Event;
  std::string Branch;
  std::string Status;
};

util::Error ReadJson(const util::JsonValue& json, runEvent& event) {
  return util::JsonObjectReader(json)
      .Field("event", event.Event)
      .Field("branch", event.Branch)
      .Field("status", event.Status)
      .Read();
}

// An entry carries either its error or its log tail, not both. Either name sorts before "name",
// which keeps the members in order.
std::string FailedTaskJson(const ci::failedTaskLog& entry) {
  util::JsonObjectWriter task;
  if (!entry.error.empty()) {
    task.String("error", entry.error);
  } else {
    task.String("log_tail", entry.log_tail);
  }
  return task.String("name", entry.task.Name)
      .String("status", entry.task.Status)
      .Int("task_id", entry.task.ID)
      .Finish();
}

}  // namespace

// A word not known here counts as a failure; Lookup later judges the run by its own status.
bool isCiFailureWord(std::string_view status) {
  return !status.empty() && status != "success" && status != "recover";
}

// The calls follow the alphabetical order of the member names, so a new member must be added at
// its sorted place.
std::string ciFailureBody(const ciFailure& failure) {
  util::JsonObjectWriter body;
  body.String("branch", failure.branch);
  if (!failure.error.empty()) body.String("error", failure.error);
  body.String("event", "ci_failure");
  if (!failure.run_found) return body.Finish();
  std::string failed = "[";
  for (const ci::failedTaskLog& entry : failure.failed) {
    // A size above 1 means an entry already follows the opening bracket.
    if (failed.size() > 1) failed += ',';
    failed += FailedTaskJson(entry);
  }
  failed += ']';
  body.Raw("failed", failed);
  if (failure.run.ID != 0) body.Int("run_id", failure.run.ID);
  body.Int("run_number", failure.run.IndexInRepo);
  if (!failure.run.HTMLURL.empty()) body.String("url", failure.run.HTMLURL);
  if (!failure.run.WorkflowID.empty()) body.String("workflow", failure.run.WorkflowID);
  return body.Finish();
}

// http_ is built from config_.call_timeout before client_ takes it, so the declaration order of
// these members matters.
CiFailureReporter::CiFailureReporter(CiDetailsConfig config,
                                     std::function<void(std::string)> deliver)
    : config_(std::move(config)),
      deliver_(std::move(deliver)),
      client_{config_.host, config_.repo, config_.token, http_},
      thread_([this] { Run(); }) {}

CiFailureReporter::~CiFailureReporter() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  // The lock is released by now: Run needs mu_ to see stopping_, and joining while holding it
  // would deadlock.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CiFailureReporter::Notice(std::string_view body) {
  runEvent event;
  if (util::DecodeJson(body, event)) return;
  if (event.Event != "action_run" || !isCiFailureWord(event.Status)) return;
  // The branch checked out now, not at start-up: the agent may have
  // switched since.
  std::string watched = config_.branch;
  if (watched.empty()) {
    util::Result<std::string> head = checkedOutBranch(config_.worktree);
    if (!head.ok()) return;
    watched = std::move(head).value();
  }
  if (event.Branch != watched) return;
  {
    util::MutexLock lock(mu_);
    if (stopping_) return;
    // Run removes a branch before looking it up, so an event arriving during that lookup queues
    // the branch again.
    if (std::find(queue_.begin(), queue_.end(), watched) != queue_.end()) return;
    queue_.push_back(std::move(watched));
  }
  wake_.notify_one();
}

bool CiFailureReporter::Stop(std::chrono::steady_clock::time_point deadline) {
  util::MutexLock lock(mu_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  while (!ended_flag_) {
    // The flag is read again after a timeout, since the thread may have ended just as the deadline
    // passed.
    if (ended_.wait_until(mu_, deadline) == std::cv_status::timeout && !ended_flag_) {
      // What the thread finds from now on goes nowhere: the listener it
      // would go to may be gone by then.
      detached_ = true;
      return false;
    }
  }
  lock.Unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void CiFailureReporter::Run() {
  util::MutexLock lock(mu_);
  while (true) {
    while (!stopping_ && queue_.empty()) wake_.wait(mu_);
    if (stopping_) break;
    const std::string branch = std::move(queue_.front());
    queue_.pop_front();
    // Notice and Stop can take the lock while the lookup waits on the network.
    lock.Unlock();
    const std::optional<ciFailure> found = Lookup(branch);
    lock.Lock();
    // Under the lock, so that nothing is delivered once Stop has given up.
    if (found && !detached_) {
      (found->error.empty() ? reported_ok_ : reported_error_).fetch_add(1, std::memory_order_relaxed);
      deliver_(ciFailureBody(*found));
    }
  }
  ended_flag_ = true;
  ended_.notify_all();
}

// A step that fails returns what was gathered so far with error set, which Run still delivers.
std::optional<ciFailure> CiFailureReporter::Lookup(const std::string& branch) {
  ciFailure failure{.branch = branch};
  util::Result<forgejo::ServerVersion> version = forgejo::DetectVersion(client_);
  if (!version.ok()) {
    failure.error = util::Wrap("fetching version", version.error()).message();
    return failure;
  }
  util::Result<ci::finishedRun> found = ci::newestFinishedRun(client_, version.value(), branch);
  if (!found.ok()) {
    failure.error = found.error().message();
    return failure;
  }
  const ci::workflowRun& run = found.value().run;
  if (told_.contains(run.IndexInRepo)) return std::nullopt;
  failure.run_found = true;
  failure.run = run;
  if (!ci::IsFailedStatus(run.Status)) {
    // The run that failed has been overtaken by one that did not.
    failure.error = "the newest finished run of the branch, " + std::to_string(run.IndexInRepo) +
                    ", ended with " + (run.Status.empty() ? "no status" : run.Status);
    // The run is not added to told_, so a later lookup that finds it again still yields a message.
    return failure;
  }
  // Recorded before the logs are fetched, so a run whose logs cannot be read is not looked up
  // again.
  told_.insert(run.IndexInRepo);
  failure.failed = ci::failedTaskLogs(client_, version.value(), found.value(), config_.pod,
                                      kCiFailureMaxTasks, kCiFailureTailLines, kCiFailureTailBytes,
                                      config_.call_timeout);
  if (failure.failed.empty()) {
    failure.error = "no failed task found in run " + std::to_string(run.IndexInRepo);
  }
  // The first task error also becomes the message's own: task 8 failing with "timeout" gives "task
  // 8: timeout". Run then counts the message under reported_error_.
  for (const ci::failedTaskLog& entry : failure.failed) {
    if (!entry.error.empty()) {
      failure.error = "task " + std::to_string(entry.task.ID) + ": " + entry.error;
      break;
    }
  }
  return failure;
}

}  // namespace agent
