// Assignment latency of `orvane dispatcher run`, for bench/dispatcher.sh.
//
// Plays both ends of an assignment: the relay, posting `/claude bench`
// comments to the dispatcher's /wakeup, and the one slot, answering /healthz
// with its name and noting when each dispatch message arrives. The figure is
// arrival minus send: the Forgejo comment and the state save happen after
// the dispatch post, so they are outside it (the /wakeup reply, which waits
// for them, is timed separately). After each assignment the slot is freed
// through /slot/free, so every iteration finds it free again.
//
// Each iteration also times one trivial POST to nginx through the same
// client, so the yardstick sees the same machine at the same moment.
//
// With --slot-name/--slot-port given several times it plays that many
// healthy slots, and frees whichever took the request; --hung-port plays a
// slot whose /healthz never answers (the dispatcher gives up on it after its
// slot call time-out).
//
// Usage: assign_latency --dispatcher URL --slot-port N --anchor URL
//                       [--slot-name slot-1] [--hung-port N]
//                       [--iterations 500] [--warmup 50] [--first-issue 100000]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dispatcher;  // base URL, e.g. http://127.0.0.1:40001
  std::string anchor;      // full URL of nginx's trivial POST
  std::vector<std::string> slot_names;
  std::vector<int> slot_ports;
  int hung_port = 0;
  int iterations = 500;
  int warmup = 50;
  // Runs against one dispatcher start at different numbers, so that no
  // request repeats an earlier run's comment.
  int64_t first_issue = 100000;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "assign_latency: %s\n", message.c_str());
  // No clean-up: the slot's server threads may still be running.
  std::fflush(stdout);
  std::_Exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) Fail("missing value for " + std::string(flag));
    const char* value = argv[++i];
    if (flag == "--dispatcher") {
      options.dispatcher = value;
    } else if (flag == "--anchor") {
      options.anchor = value;
    } else if (flag == "--slot-name") {
      options.slot_names.push_back(value);
    } else if (flag == "--slot-port") {
      options.slot_ports.push_back(std::atoi(value));
    } else if (flag == "--hung-port") {
      options.hung_port = std::atoi(value);
    } else if (flag == "--iterations") {
      options.iterations = std::atoi(value);
    } else if (flag == "--warmup") {
      options.warmup = std::atoi(value);
    } else if (flag == "--first-issue") {
      options.first_issue = std::atoll(value);
    } else {
      Fail("unknown flag " + std::string(flag));
    }
  }
  if (options.slot_names.empty()) options.slot_names.push_back("slot-1");
  if (options.dispatcher.empty() || options.anchor.empty() || options.slot_ports.empty() ||
      options.slot_ports.size() != options.slot_names.size() ||
      options.iterations <= 0 || options.warmup < 0) {
    Fail("usage: assign_latency --dispatcher URL --slot-port N --anchor URL "
         "[--slot-name NAME] [--iterations N] [--warmup N]");
  }
  return options;
}

// What the slot has seen of the dispatch message being waited for.
class Arrivals {
 public:
  void Expect(int64_t issue) {
    std::lock_guard<std::mutex> lock(mu_);
    expected_ = issue;
    arrived_ = false;
  }

  // Called by the slot's handler for every POST /wakeup.
  void Record(Clock::time_point when, const std::string& body, const std::string& slot) {
    const nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
    int64_t issue = -1;
    if (message.is_object() && message.value("event", "") == "dispatch" &&
        message.contains("issue") && message["issue"].is_number_integer()) {
      issue = message["issue"].get<int64_t>();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (issue != expected_) {
      ++strays_;
      return;
    }
    arrived_ = true;
    when_ = when;
    slot_ = slot;
    cv_.notify_all();
  }

  // The arrival time of the expected message, waiting at most `limit`.
  // `slot` is set to the slot it reached.
  bool Wait(std::chrono::milliseconds limit, Clock::time_point& when, std::string& slot) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return arrived_; })) return false;
    when = when_;
    slot = slot_;
    return true;
  }

  int strays() {
    std::lock_guard<std::mutex> lock(mu_);
    return strays_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t expected_ = -1;
  bool arrived_ = false;
  Clock::time_point when_;
  std::string slot_;
  int strays_ = 0;
};

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * sorted.size() + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

struct Summary {
  double median, p90, p99, max;
};

Summary Summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {Percentile(values, 50), Percentile(values, 90), Percentile(values, 99), values.back()};
}

void Print(const char* what, const Summary& s) {
  std::printf("%-46s median %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f us\n", what, s.median, s.p90,
              s.p99, s.max);
}

net::HttpResponse MustPost(net::HttpClient& client, const std::string& url, std::string body) {
  util::Result<net::HttpResponse> reply = client.Do({
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(body),
  });
  if (!reply.ok()) Fail(reply.error().message());
  if (reply.value().status >= 300) {
    Fail(url + " answered " + std::to_string(reply.value().status) + ": " + reply.value().body);
  }
  return std::move(reply).value();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArgs(argc, argv);

  // The slots: one I/O thread each is plenty for one message at a time, and
  // leaves the cores to the dispatcher.
  Arrivals arrivals;
  std::vector<std::unique_ptr<net::HttpServer>> slots;
  for (std::size_t n = 0; n < options.slot_ports.size(); ++n) {
    const std::string name = options.slot_names[n];
    auto& slot = *slots.emplace_back(std::make_unique<net::HttpServer>(net::ServerOptions{
        .address = "127.0.0.1:" + std::to_string(options.slot_ports[n]), .io_threads = 1}));
    const std::string health = nlohmann::json{{"slot", name}}.dump();
    slot.Handle("/healthz", [health](const net::ServerRequest&) { return net::JsonReply(health); });
    slot.Handle("/wakeup", [&arrivals, name](const net::ServerRequest& request) {
      // Taken first, before anything else the handler does.
      const Clock::time_point now = Clock::now();
      if (request.method == "POST") arrivals.Record(now, request.body, name);
      return net::ServerResponse{};
    });
  }
  // The hung slot holds each /healthz until the end of the run.
  std::mutex hung_mu;
  std::condition_variable hung_cv;
  bool ending = false;
  if (options.hung_port > 0) {
    auto& hung = *slots.emplace_back(std::make_unique<net::HttpServer>(net::ServerOptions{
        .address = "127.0.0.1:" + std::to_string(options.hung_port), .io_threads = 1}));
    hung.Handle(
        "/healthz",
        [&](const net::ServerRequest&) {
          std::unique_lock<std::mutex> lock(hung_mu);
          hung_cv.wait(lock, [&] { return ending; });
          return net::ServerResponse{};
        },
        net::HandlerKind::kMayBlock);
  }
  std::vector<std::thread> serving;
  for (auto& slot : slots) {
    if (util::Error failed = slot->Listen()) Fail(failed.message());
    serving.emplace_back([&slot] {
      if (util::Error failed = slot->Serve()) Fail(failed.message());
    });
  }

  net::HttpClient client({.timeout = std::chrono::seconds(10)});
  const std::string wakeup_url = options.dispatcher + "/wakeup";
  const std::string free_url = options.dispatcher + "/slot/free";

  std::vector<double> assign_us, reply_us, anchor_us;
  const int total = options.warmup + options.iterations;
  for (int i = 1; i <= total; ++i) {
    // A fresh issue each time, so no request is a follow-up of the last.
    const int64_t issue = options.first_issue + i;
    const std::string event = nlohmann::json{{"event", "issue_comment"},
                                             {"repo", "ambrel/orvane"},
                                             {"issue", issue},
                                             {"comment", "/claude bench"}}
                                  .dump();
    arrivals.Expect(issue);
    const Clock::time_point sent = Clock::now();
    MustPost(client, wakeup_url, event);
    const Clock::time_point replied = Clock::now();
    Clock::time_point arrived;
    std::string taken_by;
    // The reply follows the dispatch post, so the message is normally in by
    // now; no message means the dispatcher queued the issue instead.
    if (!arrivals.Wait(std::chrono::seconds(5), arrived, taken_by)) {
      Fail("no dispatch message for issue " + std::to_string(issue) +
           " (was the slot busy, or unreachable?)");
    }
    MustPost(client, free_url, nlohmann::json{{"slot", taken_by}}.dump());

    const Clock::time_point anchor_sent = Clock::now();
    MustPost(client, options.anchor, event);
    const Clock::time_point anchor_replied = Clock::now();

    if (i > options.warmup) {
      assign_us.push_back(Micros(arrived - sent));
      reply_us.push_back(Micros(replied - sent));
      anchor_us.push_back(Micros(anchor_replied - anchor_sent));
    }
  }

  const Summary assign = Summarize(assign_us);
  const Summary reply = Summarize(reply_us);
  const Summary anchor = Summarize(anchor_us);
  std::printf("%d iterations after %d warm-up\n", options.iterations, options.warmup);
  Print("assignment: /claude sent -> dispatch at slot", assign);
  Print("/wakeup reply (+ state save, Forgejo comment)", reply);
  Print("nginx: trivial POST round trip", anchor);
  if (arrivals.strays() != 0) std::printf("stray dispatch messages: %d\n", arrivals.strays());
  // One line for the script to read.
  std::printf("RESULT assign_median=%.1f assign_p90=%.1f assign_p99=%.1f assign_max=%.1f "
              "reply_median=%.1f reply_p99=%.1f nginx_median=%.1f nginx_p90=%.1f "
              "nginx_p99=%.1f\n",
              assign.median, assign.p90, assign.p99, assign.max, reply.median, reply.p99,
              anchor.median, anchor.p90, anchor.p99);
  std::fflush(stdout);

  {
    std::lock_guard<std::mutex> lock(hung_mu);
    ending = true;
  }
  hung_cv.notify_all();
  for (auto& slot : slots) slot->Close();
  for (std::thread& thread : serving) thread.join();
  return 0;
}
