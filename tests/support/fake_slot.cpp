/*
 * Wraps a FakePeer as a named slot and turns its request log into strings a test can compare.
 * Nothing is stored besides the name: each query reads the peer's log afresh, so its result grows
 * as calls arrive.
 */
#include "support/fake_slot.h"

#include <algorithm>
#include <utility>

namespace test_support {

FakeSlot::FakeSlot(std::string name)
    : name_(std::move(name)), peer_({"/healthz", "/wakeup"}) {
  // The name goes into the JSON unescaped, so it must hold no quotes or backslashes.
  peer_.SetReply("/healthz", 200, R"({"slot":")" + name_ + R"(","status":"ok"})" "\n");
}

std::vector<std::string> FakeSlot::calls() const {
  std::vector<std::string> calls;
  for (const RecordedRequest& request : peer_.requests()) {
    std::string call = request.method + " " + request.target;
    if (request.method != "GET") call += " " + request.body;
    calls.push_back(call);
  }
  return calls;
}

std::vector<std::string> FakeSlot::calls(std::size_t mark) const {
  const auto all = calls();
  // A mark beyond the end is clamped: with 3 calls and mark 5 the range starts at the end and the
  // result is empty.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

std::vector<std::string> FakeSlot::messages() const {
  std::vector<std::string> bodies;
  for (const RecordedRequest& request : peer_.requests()) {
    if (request.target == "/wakeup") bodies.push_back(request.body);
  }
  return bodies;
}

}  // namespace test_support
