// A loopback HTTP peer for tests (a relay, a dispatcher, a slot): it
// records every request on its paths and answers with a reply the test
// sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "net/http_server.h"

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of header `name` (case ignored), "" when absent.
  std::string Header(const std::string& name) const;
};

class FakePeer {
 public:
  // Serves `paths` on 127.0.0.1 at `port` (0: any free port); each answers
  // 200 with an empty body until SetReply says otherwise.
  explicit FakePeer(std::vector<std::string> paths, int port = 0);
  ~FakePeer();

  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const;

  void SetReply(const std::string& path, int status, std::string body);
  // Holds back the replies on `path` for `delay` (a peer that hangs).
  void SetDelay(const std::string& path, std::chrono::milliseconds delay);

  // Requests on `path` from now on are recorded, then held without a reply
  // until Release(path) (or the peer's end): a call kept open on purpose.
  void Hold(const std::string& path);
  void Release(const std::string& path);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  net::ServerResponse Record(const net::ServerRequest& request);

  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, net::ServerResponse> replies_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::set<std::string> held_;
  bool closing_ = false;
  std::condition_variable released_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<std::thread> serving_;
};

}  // namespace test_support
