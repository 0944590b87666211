// Placeholder until the server lands.
#include "net/http_server.h"

namespace net {
struct HttpServer::Impl {};
ServerResponse TextReply(int status, std::string_view message) {
  return {status, {}, std::string(message) + "\n"};
}
ServerResponse JsonReply(std::string body) { return {200, {}, std::move(body)}; }
HttpServer::HttpServer(ServerOptions) {}
HttpServer::~HttpServer() = default;
void HttpServer::Handle(std::string, Handler, HandlerKind) {}
util::Error HttpServer::Listen() { return util::Error("not built yet"); }
int HttpServer::port() const { return 0; }
util::Error HttpServer::Serve() { return util::Error("not built yet"); }
void HttpServer::Shutdown(std::chrono::milliseconds) {}
void HttpServer::Close() {}
}  // namespace net
