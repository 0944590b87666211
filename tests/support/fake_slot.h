// A slot's wakeup listener as the dispatcher sees it: answers /healthz with
// its name, as a real listener does, and accepts every message, recording
// each call. Its port is one the kernel picked.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/fake_peer.h"

namespace test_support {

class FakeSlot {
 public:
  explicit FakeSlot(std::string name);

  const std::string& name() const { return name_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return peer_.url(); }
  // The --slot value naming this listener.
  std::string flag() const { return name_ + "=" + url(); }
  // For replies, delays and holds of the test's choosing.
  FakePeer& peer() { return peer_; }

  // Every call so far: "GET /healthz", "POST /wakeup BODY".
  std::vector<std::string> calls() const;
  // The calls after the first `mark`.
  std::vector<std::string> calls(std::size_t mark) const;
  // The bodies POSTed to /wakeup, oldest first.
  std::vector<std::string> messages() const;

 private:
  std::string name_;
  FakePeer peer_;
};

}  // namespace test_support
