// A loopback Forgejo stand-in for tests, served over HTTPS with a
// throw-away certificate for 127.0.0.1: the program under test reaches it
// exactly as it reaches a real server, trusting the certificate through
// SSL_CERT_FILE.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_forgejo_repo.h"
#include "support/fake_peer.h"
#include "support/temp_dir.h"

namespace test_support {

class FakeForgejo {
 public:
  // Listens on 127.0.0.1 at a free port; every target answers 404 until
  // SetReply says otherwise.
  FakeForgejo();
  ~FakeForgejo();
  FakeForgejo(const FakeForgejo&) = delete;
  FakeForgejo& operator=(const FakeForgejo&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", the form --host takes.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // "https://127.0.0.1:PORT"
  std::string url() const { return "https://" + host(); }
  // The certificate in PEM form, for SSL_CERT_FILE.
  const std::string& cert_file() const { return cert_file_; }

  // Answers requests for exactly `target` (path and query as sent).
  void SetReply(const std::string& target, int status, std::string body);
  // Answers requests for exactly `target` with a redirect to `location`.
  void SetRedirect(const std::string& target, int status, std::string location);
  // Answers every target without a reply of its own (404 until set).
  void SetDefaultReply(int status, std::string body);
  // Drops every SetReply, so that the repository answers those targets.
  void ClearReplies();
  // While down, every connection is closed before a request is answered:
  // a server that cannot be reached.
  void SetDown(bool down);
  // Runs `before` on the stand-in's thread when the next request for
  // exactly `target` arrives, before it is answered: for a test that acts
  // while the program waits for that answer.
  void SetBeforeReply(const std::string& target, std::function<void()> before);

  // Answers the repository's endpoints (and /api/v1/version) as the
  // repository's Forgejo version does; SetReply targets still come first.
  void SetRepo(FakeRepo repo);
  // Changes the repository under the stand-in's lock.
  void UpdateRepo(const std::function<void(FakeRepo&)>& change);
  // FakeRepo::AddComment and EditComment under the lock (a repository must
  // be set).
  int64_t AddComment(int64_t issue, const std::string& user, const std::string& body,
                     int64_t created = 0);
  void EditComment(int64_t id, const std::string& body, int64_t at = 0);

  // The account the token belongs to: GET /api/v1/user answers 200 with
  // it (a SetReply for that target still comes first). Empty: answered like
  // any other target. Those requests are kept apart from requests(), so
  // that tests of what a program asks about the repository need not skip
  // its one question about itself.
  void SetOwnUser(std::string login);
  std::vector<RecordedRequest> own_user_requests() const;

  std::vector<RecordedRequest> requests() const;
  // The targets of all requests so far, in order.
  std::vector<std::string> targets() const;

 private:
  struct Server;
  friend struct Server;
  FakeReply Answer(RecordedRequest request);
  std::function<void()> TakeBeforeReply(const std::string& target);

  TempDir dir_;
  std::string cert_file_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::atomic<bool> down_{false};
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedRequest> own_user_requests_;
  std::string own_user_ = "orvane-bot";
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::map<std::string, std::function<void()>> before_reply_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::pair<int, std::string> default_reply_{404, R"({"message":"Not Found"})"};
  std::optional<FakeRepo> repo_;
  std::unique_ptr<Server> server_;
};

}  // namespace test_support
