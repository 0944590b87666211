// A webhook relay stand-in on loopback: it keeps the registrations it is
// sent and delivers each event POSTed to its /events to every registered
// URL of the event's repository, as the real relay does for Forgejo events.
// Registered URLs name the LAN address; deliveries go to 127.0.0.1 on the
// same port so that tests talk to loopback only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_server.h"
#include "support/fake_peer.h"

namespace test_support {

class FanOutRelay {
 public:
  FanOutRelay();
  ~FanOutRelay();
  FanOutRelay(const FanOutRelay&) = delete;
  FanOutRelay& operator=(const FanOutRelay&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const;

  // Every POST and DELETE on /register, in order.
  std::vector<RecordedRequest> registrations() const;
  // The URLs registered now, in registration order.
  std::vector<std::string> registered() const;

  // "http://H:P/path" with H replaced by 127.0.0.1.
  static std::string Loopback(const std::string& url);

 private:
  struct Registration {
    std::string body;  // as sent, to match its DELETE
    std::string repo;
    int64_t issue = 0;
    std::string branch;
    std::string url;
  };

  net::ServerResponse Register(const net::ServerRequest& request);
  // Answers 200 "delivered=N" when every delivery was accepted, else 502
  // naming the first that was not.
  net::ServerResponse Deliver(const net::ServerRequest& request);

  mutable std::mutex mu_;
  std::vector<RecordedRequest> calls_;
  std::vector<Registration> registered_;
  net::HttpClient client_{{.timeout = std::chrono::seconds(20)}};
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<std::thread> serving_;
};

}  // namespace test_support
