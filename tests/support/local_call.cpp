/*
 * Sends one request through a client shared by all calls, waiting out the start-up of the program
 * under test, and reports a lasting failure to the running test.
 */
#include "support/local_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace test_support {

net::HttpResponse CallLocal(int port, const std::string& method, const std::string& path,
                            const std::string& body, const std::string& host) {
  static net::HttpClient client({.timeout = std::chrono::seconds(60)});
  const net::HttpRequest request{.method = method,
                                 .url = "http://" + host + ":" + std::to_string(port) + path,
                                 .headers = {},
                                 .body = body};
  auto reply = client.Do(request);
  // Only a refused connection is retried, 100 times at 20 ms. It never reached a program, so
  // sending again cannot repeat the request's effect.
  for (int i = 0; i < 100 && !reply.ok() &&
                  reply.error().message().find("connection refused") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply = client.Do(request);
  }
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  EXPECT_TRUE(reply.ok()) << reply.error().message();
  return reply.ok() ? reply.value() : net::HttpResponse{};
}

}  // namespace test_support
