// A Forgejo stand-in on a free loopback port, over HTTPS with a throw-away
// certificate: accepts every comment (201), holds one failed CI run of
// demo/app on branch feat/login (served as Forgejo v16 serves it), and
// prints each request as it arrives. Its first lines give the URL and the certificate to trust
// (SSL_CERT_FILE); the certificate is removed when it stops.
#include <cstdio>

#include "serve_until_signal.h"
#include "support/fake_forgejo.h"

int main() {
  stand_in::BlockStopSignals();
  test_support::FakeForgejo forgejo;
  forgejo.SetDefaultReply(201, R"({"id":1})");
  test_support::FakeRepo repo;
  repo.name = "demo/app";
  repo.runs = {test_support::FakeRun{
      .id = 4101, .number = 41, .ref = "feat/login", .status = "failure", .title = "login form"}};
  repo.tasks = {
      test_support::FakeTask{.id = 880, .run_number = 41, .name = "build", .status = "success"},
      test_support::FakeTask{.id = 881, .run_number = 41, .name = "test", .status = "failure"}};
  repo.jobs = {test_support::FakeJob{.id = 9001, .run_id = 4101, .name = "build", .task_id = 880},
               test_support::FakeJob{
                   .id = 9002, .run_id = 4101, .name = "test", .task_id = 881, .status = "failure"}};
  repo.logs[{9002, 0}] =
      "2026-12-16T14:02:11.1000000Z running 12 tests\n"
      "2026-12-16T14:02:12.4000000Z test login_rejects_empty_password ... FAILED\n"
      "2026-12-16T14:02:12.5000000Z expected 401, got 200\n"
      "2026-12-16T14:02:12.6000000Z 1 failed, 11 passed\n";
  forgejo.SetRepo(std::move(repo));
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
