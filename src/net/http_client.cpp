// Outgoing HTTP through libcurl, which curl_library opens on the first call;
// the decisions that need no I/O are in request_rules.
//
// What goes on the wire is what the caller asked for and little else: the
// method and URL as given, Host, Content-Length when a body is sent, and the
// caller's headers. curl's own additions (Accept: */*, Expect: 100-continue,
// a form Content-Type on bodies) are taken out, and no User-Agent is sent
// unless the caller gives one: the peers we talk to don't need one, and a
// fixed one would only be something else to keep stable.
//
// Redirects are followed here rather than by curl, so that one rule holds for
// every method (curl would keep a custom method such as DELETE across a 302):
// 301/302/303 turn anything but GET and HEAD into a GET without body, 307/308
// repeat the request as it was. Credentials and cookies don't follow a
// redirect to another scheme, host or port. Each hop also gets its own proxy decision.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "net/curl_library.h"
#include "net/request_rules.h"
#include "util/mutex.h"
#include "util/system_error.h"
#include "util/thread_annotations.h"

namespace net {
namespace {

constexpr int kMaxRedirects = 10;
// Idle handles kept per client; more are made when more threads call at
// once, and the extras are dropped when they come back.
constexpr std::size_t kMaxIdleHandles = 16;
// A Content-Length larger than this is not trusted for reserving memory.
constexpr curl_off_t kMaxReserve = 16 << 20;
// A reply kept whole is an API answer, which is far smaller; a peer sending
// more must not take the memory with it. Streamed bodies have no bound.
constexpr std::size_t kMaxKeptBody = std::size_t{64} << 20;

// ---------------------------------------------------------------------------
// One exchange on an easy handle

// One request of a call; a redirect makes the next one.
struct Hop {
  std::string method;  // never empty
  std::string url;
  UrlParts parts;
  std::string_view body;
  bool to_original_host = true;  // false once a redirect left the first host
};

struct Outcome {
  std::optional<std::string> error;  // the reason, without the call's prefix
  long status = 0;
  std::string redirect_url;  // where a 3xx points, made absolute by curl
};

struct BodySink {
  const CurlApi* api;
  CURL* handle;
  std::string* body;
  const BodyStream* stream = nullptr;  // set: pass pieces on instead of keeping them
  bool reserved = false;
  bool too_large = false;  // the body went past kMaxKeptBody
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  const size_t length = size * count;
  try {
    if (sink->stream != nullptr) {
      long status = 0;
      sink->api->easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
      // A redirect's own body is not the answer.
      if (IsRedirect(status)) return length;
      return (*sink->stream)(static_cast<int>(status), std::string_view(data, length)) ? length
                                                                                        : 0;
    }
    if (!sink->reserved) {
      sink->reserved = true;
      curl_off_t expected = -1;
      if (sink->api->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) ==
              CURLE_OK &&
          expected > 0) {
        sink->body->reserve(static_cast<size_t>(std::min(expected, kMaxReserve)));
      }
    }
    if (sink->body->size() + length > kMaxKeptBody) {
      sink->too_large = true;
      return 0;  // curl ends the transfer with a write error
    }
    sink->body->append(data, length);
  } catch (...) {
    return 0;  // curl ends the transfer with a write error
  }
  return length;
}

// Whether the reply's head came whole. A server that closes in the middle of
// its header block has not answered, whatever its status line said.
struct HeadSink {
  bool complete = false;
  std::vector<std::pair<std::string, std::string>>* headers;
};

size_t ReadHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* head = static_cast<HeadSink*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    head->complete = false;  // the next reply, after an interim 1xx one
    head->headers->clear();
  } else if (line == "\r\n" || line == "\n") {
    head->complete = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    try {
      head->headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    } catch (...) {
      return 0;  // curl ends the transfer with a write error
    }
  }
  return size * count;
}

class HeaderList {
 public:
  explicit HeaderList(const CurlApi& api) : api_(api) {}
  ~HeaderList() { api_.slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Add(const std::string& line) {
    curl_slist* next = api_.slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

// The reason a transfer failed, as the error should read.
std::string FailureReason(const CurlApi& api, CURL* handle, CURLcode code, const char* error_buffer,
                          const UrlParts& parts) {
  if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    if (api.easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      char* ip = nullptr;
      long port = 0;
      std::string host = parts.host;
      if (api.easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
          *ip != '\0') {
        host = ip;
      }
      if (api.easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port == 0) {
        port = parts.port;
      }
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      return "dial tcp " + host + ":" + std::to_string(port) +
             ": connect: " + util::ErrnoText(static_cast<int>(os_errno));
    }
  }
  std::string_view text(error_buffer);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return api.easy_strerror(code);
  // curl words a time-out by the phase it hit ("SSL connection timeout"
  // during a handshake); every time-out reads "timed out" so that callers
  // and people reading logs can tell it from a refusal the same way.
  if (code == CURLE_OPERATION_TIMEDOUT && text.find("timed out") == std::string_view::npos) {
    return "Operation timed out (" + std::string(text) + ")";
  }
  return std::string(text);
}

// Sends one hop on a freshly reset handle; the reply's body goes to *body.
Outcome Exchange(const CurlApi& api, CURL* handle, const HttpRequest& request, const Hop& hop,
                 std::optional<std::chrono::milliseconds> time_left, HttpResponse* response,
                 const BodyStream* stream) {
  std::string* body = &response->body;
  Outcome outcome;
  api.easy_reset(handle);

  const std::string& method = hop.method;
  const bool head = method == "HEAD";
  // POST, PUT and PATCH say "Content-Length: 0" even when empty.
  const bool body_mode =
      !head && (!hop.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");

  HeaderList headers(api);
  for (const std::string& line : HeaderLines(request, hop.to_original_host, body_mode)) {
    if (!headers.Add(line)) {
      outcome.error = api.easy_strerror(CURLE_OUT_OF_MEMORY);
      return outcome;
    }
  }

  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  BodySink sink{&api, handle, body, stream};
  HeadSink head_sink{.headers = &response->headers};

  const ProxyChoice proxy =
      ChooseProxy(hop.parts, [](const char* name) { return std::getenv(name); });
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  const char* ca_dir = std::getenv("SSL_CERT_DIR");

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = api.easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&WriteBody));
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(&ReadHeader));
  set(CURLOPT_HEADERDATA, &head_sink);
  // Set both ways every time: an empty proxy turns off curl's own reading of
  // the environment, which would otherwise apply.
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (ca_file != nullptr && *ca_file != '\0') {
    set(CURLOPT_CAINFO, ca_file);
    set(CURLOPT_PROXY_CAINFO, ca_file);
  }
  if (ca_dir != nullptr && *ca_dir != '\0') {
    set(CURLOPT_CAPATH, ca_dir);
    set(CURLOPT_PROXY_CAPATH, ca_dir);
  }
  if (time_left) set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_left->count()));
  if (head) {
    // curl reads no reply body only in this mode; a body given for HEAD is
    // not sent.
    set(CURLOPT_NOBODY, 1L);
  } else if (body_mode) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    set(CURLOPT_POSTFIELDS, hop.body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (code != CURLE_OK) {
    outcome.error = api.easy_strerror(code);
    return outcome;
  }
  // The scheme was checked already; this keeps curl to HTTP even where it
  // would otherwise guess. Older libraries without the option do without.
  (void)api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");

  code = api.easy_perform(handle);
  // A whole head followed by a body cut short is still the reply: callers
  // judge the status and use what was read of the body.
  // A streamed body has been used as it came, so there a cut is a failure.
  if (code == CURLE_PARTIAL_FILE && head_sink.complete && stream == nullptr) code = CURLE_OK;
  if (sink.too_large) {
    body->clear();
    body->shrink_to_fit();
    outcome.error = "reply body larger than " + std::to_string(kMaxKeptBody >> 20) + " MiB";
    return outcome;
  }
  if (code != CURLE_OK) {
    outcome.error = FailureReason(api, handle, code, error_buffer, hop.parts);
    return outcome;
  }
  if (!head_sink.complete) {
    outcome.error = "unexpected EOF";
    return outcome;
  }
  api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (IsRedirect(outcome.status)) {
    char* location = nullptr;
    if (api.easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      outcome.redirect_url = location;
    }
  }
  return outcome;
}

}  // namespace

// ---------------------------------------------------------------------------
// The client

// Easy handles not in use. A handle keeps its connections after a call, so
// taking the most recently returned one lets the next call reuse its
// connection.
struct HttpClient::Pool {
  util::Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);

  // Each client counts as a user of libcurl from its start to its end.
  Pool() { AddCurlUser(); }
  // Runs when no call can be using the client any more.
  ~Pool() NO_THREAD_SAFETY_ANALYSIS {
    if (!idle.empty()) {
      std::string error;
      if (const CurlApi* api = Curl(&error)) {
        for (CURL* handle : idle) api->easy_cleanup(handle);
      }
    }
    ReleaseCurlUser();
  }

  CURL* Take(const CurlApi& api) EXCLUDES(mu) {
    {
      util::MutexLock lock(mu);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return api.easy_init();
  }

  void Give(const CurlApi& api, CURL* handle) EXCLUDES(mu) {
    // Drops the pointers into the finished call's request and body.
    api.easy_reset(handle);
    {
      util::MutexLock lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        try {
          idle.push_back(handle);
          return;
        } catch (...) {
        }
      }
    }
    api.easy_cleanup(handle);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

util::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  return Call(request, nullptr);
}

util::Result<HttpResponse> HttpClient::Stream(const HttpRequest& request, const BodyStream& sink) {
  return Call(request, &sink);
}

util::Result<HttpResponse> HttpClient::Call(const HttpRequest& request, const BodyStream* sink) try {
  const std::string prefix = MethodForErrors(request.method) + " \"" + request.url + "\": ";
  auto fail = [&](const std::string& reason) { return util::Error(prefix + reason); };

  std::string load_error;
  const CurlApi* api = Curl(&load_error);
  if (api == nullptr) return fail(load_error);
  if (auto problem = CheckRequest(request)) return fail(*problem);

  const std::string url = EscapeBlanks(request.url);
  Hop hop{request.method.empty() ? "GET" : request.method, url, SplitUrl(url), request.body};
  if (auto problem = CheckScheme(hop.parts)) return fail(*problem);
  const UrlParts original = hop.parts;

  CURL* handle = pool_->Take(*api);
  if (handle == nullptr) return fail("creating a curl handle failed");
  struct Lease {
    Pool& pool;
    const CurlApi& api;
    CURL* handle;
    ~Lease() { pool.Give(api, handle); }
  } lease{*pool_, *api, handle};

  using Clock = std::chrono::steady_clock;
  const bool bounded = options_.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options_.timeout;

  HttpResponse response;
  for (int redirects = 0;; ++redirects) {
    std::optional<std::chrono::milliseconds> time_left;
    if (bounded) {
      // Rounded up so that a hop never gets zero, which curl reads as no bound.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail("Operation timed out after " + std::to_string(options_.timeout.count()) +
                    " milliseconds");
      }
      time_left = left;
    }
    response.body.clear();
    response.headers.clear();
    Outcome outcome = Exchange(*api, handle, request, hop, time_left, &response, sink);
    if (outcome.error) return fail(*outcome.error);
    response.status = static_cast<int>(outcome.status);
    if (!IsRedirect(outcome.status) || outcome.redirect_url.empty()) return response;
    if (redirects == kMaxRedirects) {
      return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }

    hop.url = std::move(outcome.redirect_url);
    hop.parts = SplitUrl(hop.url);
    if (auto problem = CheckScheme(hop.parts)) return fail("redirect: " + *problem);
    // Once the chain has left the first origin (scheme, host and port) it
    // does not get credentials back: a token must not go out in clear text
    // or to another service on the same host.
    hop.to_original_host = hop.to_original_host && SameOrigin(hop.parts, original);
    if (RedirectBecomesGet(outcome.status, hop.method)) {
      hop.method = "GET";
      hop.body = {};
    }
  }
} catch (...) {
  // Only allocation can throw here.
  return util::Error(MethodForErrors(request.method) + " \"" + request.url +
                     "\": out of memory");
}

std::string HttpResponse::Header(std::string_view name) const {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() &&
        std::equal(field.begin(), field.end(), name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return value;
    }
  }
  return "";
}

HttpClient& DefaultHttpClient() {
  // Never destroyed: other threads may still be calling while the process
  // exits, and closing idle connections at exit is wasted work.
  static HttpClient& client = *new HttpClient();
  return client;
}

}  // namespace net
