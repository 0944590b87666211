/*
 * Serves HTTPS on loopback from one background thread, with replies that the test sets. The
 * constructor makes a certificate, binds a port and starts the thread; Accept then spawns a
 * Session for each connection, which reads requests and lets Answer choose and record. The test's
 * threads and the server thread share the reply tables, the repository and the request lists,
 * guarded by mu_, while down_ is atomic and read without it. The destructor has to stop the loop
 * and join the thread before the members go.
 */
#include "support/fake_forgejo.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The free function is part of the type, so the deleter holds no state and KeyPtr and CertPtr can
// be built from a bare pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;

// Throws rather than returning a status, so a failed step ends the FakeForgejo constructor and no
// half-configured server starts.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake forgejo certificate: ") + what);
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(extension != nullptr, "extension");
  Check(X509_add_ext(cert, extension, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A self-signed certificate for 127.0.0.1, valid for a day.
std::pair<KeyPtr, CertPtr> MakeCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  CertPtr cert(X509_new());
  Check(cert != nullptr, "new");
  // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  // A random serial tells apart certificates that share the same issuer name; the mask keeps it
  // within 31 bits and so not negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::random_device()() & 0x7fffffff));
  // Starting an hour back keeps the certificate valid for a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // The name belongs to the certificate: the entry is added in place and nothing has to be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // CA:TRUE lets a client that loads this certificate as a trust root accept it as its own issuer.
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Clients match an address against the IP entries here, not against the common name.
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers all the fields set above. It returns the
  // signature's size, hence the test for more than 0.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {std::move(key), std::move(cert)};
}

void WritePem(const std::string& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "open");
  const bool written = PEM_write_X509(file, cert) == 1;
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // errors that show only when the buffer is flushed.
  Check(std::fclose(file) == 0 && written, "write");
}

}  // namespace

// The io context is declared before the acceptor that refers to it, and so is destroyed after it.
// A single thread runs it, so sessions take turns and never run in parallel.
struct FakeForgejo::Server {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Handles one connection until the client wants no keep-alive, a cut reply ends it or an
  // exception does. An exception caught here ends this session alone; the others go on.
  asio::awaitable<void> Session(FakeForgejo* fake, tcp::socket socket) {
    try {
      if (fake->down_) co_return;  // the socket closes unanswered
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      // The buffer outlives a single request, because a read may already take in bytes of the next
      // one.
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        // Checked again after each read, so that a connection kept alive since before
        // SetDown(true) is dropped unanswered too.
        if (fake->down_) break;
        RecordedRequest recorded{std::string(request.method_string()),
                                 std::string(request.target()),
                                 request.body(),
                                 {}};
        for (const auto& field : request) {
          recorded.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        if (const std::function<void()> before = fake->TakeBeforeReply(recorded.target)) before();
        FakeReply reply = fake->Answer(std::move(recorded));
        if (reply.cut_after) {
          // A transfer that breaks off: the full length promised, part sent.
          std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " +
                            reply.content_type + "\r\nContent-Length: " +
                            std::to_string(reply.body.size()) + "\r\n\r\n" +
                            reply.body.substr(0, *reply.cut_after);
          co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
          // Closes the TCP socket without a TLS shutdown, as a broken connection would. With a
          // body of 5000 bytes and a cut after 100, the client was promised 5000 and got 100.
          stream.next_layer().close();
          break;
        }
        http::response<http::string_body> response;
        response.version(request.version());
        response.result(static_cast<unsigned>(reply.status));
        if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        const bool chunked = reply.chunked;
        response.body() = std::move(reply.body);
        response.keep_alive(request.keep_alive());
        // The two framings exclude each other: a chunked reply carries no length, while
        // prepare_payload() derives Content-Length from the body.
        if (chunked) {
          response.chunked(true);
        } else {
          response.prepare_payload();
        }
        co_await http::async_write(stream, response, asio::use_awaitable);
        if (!request.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The client closed the connection or gave up; nothing to record.
    }
  }

  asio::awaitable<void> Accept(FakeForgejo* fake) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Spawned apart, so the loop can accept the next connection while this session waits for its
      // client.
      asio::co_spawn(io, Session(fake, std::move(socket)), asio::detached);
    }
  }
};

FakeForgejo::FakeForgejo() : server_(std::make_unique<Server>()) {
  auto [key, cert] = MakeCertificate();
  cert_file_ = dir_.path() + "/cert.pem";
  WritePem(cert_file_, cert.get());
  // The TLS context takes its own references, so key and certificate may be freed when the
  // constructor returns.
  Check(SSL_CTX_use_certificate(server_->tls.native_handle(), cert.get()) == 1, "use certificate");
  Check(SSL_CTX_use_PrivateKey(server_->tls.native_handle(), key.get()) == 1, "use key");

  // Port 0 lets the system pick a free one, which is why port_ can be read only after bind().
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  port_ = server_->acceptor.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when it has no work. The thread comes
  // last, after port_ and cert_file_ are set, so these need no lock.
  asio::co_spawn(server_->io, server_->Accept(this), asio::detached);
  server_->thread = std::thread([this] { server_->io.run(); });
}

FakeForgejo::~FakeForgejo() {
  // stop() makes run() return without waiting for open sessions, though a callback already running
  // is finished first.
  server_->io.stop();
  server_->thread.join();
}

void FakeForgejo::SetReply(const std::string& target, int status, std::string body) {
  std::lock_guard lock(mu_);
  replies_[target] = {status, std::move(body)};
}

void FakeForgejo::SetDefaultReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  default_reply_ = {status, std::move(body)};
}

// Redirects, the default reply and callbacks not yet run stay in place.
void FakeForgejo::ClearReplies() {
  std::lock_guard lock(mu_);
  replies_.clear();
}

void FakeForgejo::SetDown(bool down) { down_ = down; }

void FakeForgejo::SetBeforeReply(const std::string& target, std::function<void()> before) {
  std::lock_guard lock(mu_);
  before_reply_[target] = std::move(before);
}

// Removes the callback as it hands it over, so each runs once. It is returned rather than called
// here because mu_ is not recursive, and a callback using a setter would block for ever. An empty
// function means there is none.
std::function<void()> FakeForgejo::TakeBeforeReply(const std::string& target) {
  std::lock_guard lock(mu_);
  const auto found = before_reply_.find(target);
  if (found == before_reply_.end()) return {};
  std::function<void()> before = std::move(found->second);
  before_reply_.erase(found);
  return before;
}

int64_t FakeForgejo::AddComment(int64_t issue, const std::string& user, const std::string& body,
                                int64_t created) {
  std::lock_guard lock(mu_);
  return repo_->AddComment(issue, user, body, created);
}

void FakeForgejo::EditComment(int64_t id, const std::string& body, int64_t at) {
  std::lock_guard lock(mu_);
  repo_->EditComment(id, body, at);
}

void FakeForgejo::SetRepo(FakeRepo repo) {
  std::lock_guard lock(mu_);
  repo_ = std::move(repo);
}

// The change runs under mu_, so it must use only the repository it is given, not other methods of
// this class that lock. Without a repository it is not called.
void FakeForgejo::UpdateRepo(const std::function<void(FakeRepo&)>& change) {
  std::lock_guard lock(mu_);
  if (repo_) change(*repo_);
}

void FakeForgejo::SetRedirect(const std::string& target, int status, std::string location) {
  std::lock_guard lock(mu_);
  redirects_[target] = {status, std::move(location)};
}

void FakeForgejo::SetOwnUser(std::string login) {
  std::lock_guard lock(mu_);
  own_user_ = std::move(login);
}

std::vector<RecordedRequest> FakeForgejo::own_user_requests() const {
  std::lock_guard lock(mu_);
  return own_user_requests_;
}

FakeReply FakeForgejo::Answer(RecordedRequest request) {
  std::lock_guard lock(mu_);
  FakeReply answer;
  answer.content_type = "application/json";
  const bool own_user = request.target == "/api/v1/user" && !own_user_.empty();
  // A SetReply for this target skips the shortcut, but the request is still filed under
  // own_user_requests_ at the end.
  if (own_user && !replies_.contains(request.target)) {
    // As Forgejo answers it: the id first, then the login.
    answer.status = 200;
    answer.body = R"({"id":7,"login":")" + own_user_ + R"(","login_name":"","full_name":""})";
    own_user_requests_.push_back(std::move(request));
    return answer;
  }
  // Comments posted with the token are its user's.
  if (repo_) repo_->poster = own_user_.empty() ? "orvane-bot" : own_user_;
  // The first match wins: SetReply, then SetRedirect, then the repository, then the default.
  if (const auto reply = replies_.find(request.target); reply != replies_.end()) {
    std::tie(answer.status, answer.body) = reply->second;
  } else if (const auto redirect = redirects_.find(request.target); redirect != redirects_.end()) {
    answer.status = redirect->second.first;
    answer.headers.emplace_back("Location", redirect->second.second);
  } else if (std::optional<FakeReply> modelled = repo_ ? repo_->Answer(request) : std::nullopt) {
    // Replaces the JSON content type set above as well, since a log is plain text and some replies
    // have no type.
    answer = std::move(*modelled);
    // Forgejo sends bodies above 2 KiB chunked, without a length.
    answer.chunked = answer.body.size() > 2048 && !answer.cut_after;
  } else {
    std::tie(answer.status, answer.body) = default_reply_;
  }
  (own_user ? own_user_requests_ : requests_).push_back(std::move(request));
  return answer;
}

std::vector<RecordedRequest> FakeForgejo::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeForgejo::targets() const {
  std::vector<std::string> targets;
  // Takes no lock itself: requests() does, and returns a copy to walk through.
  for (const RecordedRequest& request : requests()) targets.push_back(request.target);
  return targets;
}

}  // namespace test_support
