// A Forgejo stand-in on a free loopback port, over HTTPS with a throw-away
// certificate: accepts every comment (201) and prints each request as it
// arrives. Its first lines give the URL and the certificate to trust
// (SSL_CERT_FILE); the certificate is removed when it stops.
#include <cstdio>

#include "serve_until_signal.h"
#include "support/fake_forgejo.h"

int main() {
  stand_in::BlockStopSignals();
  test_support::FakeForgejo forgejo;
  forgejo.SetDefaultReply(201, R"({"id":1})");
  std::printf("forgejo stand-in listening on %s\ncertificate %s\n", forgejo.url().c_str(),
              forgejo.cert_file().c_str());
  std::fflush(stdout);
  stand_in::ServeUntilSignal([&](std::size_t reported) {
    const auto requests = forgejo.requests();
    for (std::size_t i = reported; i < requests.size(); ++i) stand_in::PrintRequest(requests[i]);
    return requests.size();
  });
  return 0;
}
