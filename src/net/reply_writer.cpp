/*
 * Turns a handler's response into the bytes of an HTTP/1.1 reply head, and builds ready-made text
 * and JSON responses. AppendReplyHead writes the status line, copies the handler's headers through
 * a filter, then adds the date, length and connection headers itself. The body is not appended;
 * the caller gets back whether the connection may stay open and has to act on it. The only state
 * kept between calls is a date string per thread, so no locking is needed.
 */
#include "net/reply_writer.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "util/ascii.h"
#include "util/http_token.h"

namespace net {
namespace {

// True when the comma-separated `list` holds `token`, ignoring case.
bool HasToken(std::string_view list, std::string_view token) {
  // With "keep-alive, Close" and token "close", the first piece fails, 11 characters are dropped,
  // and " Close" matches once trimmed. Whole pieces are compared, so "closed" does not match.
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (util::EqualFoldAscii(util::TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A handler's header that could split the reply is dropped rather than sent.
bool IsSafeHeader(std::string_view name, std::string_view value) {
  if (!util::IsHttpToken(name)) return false;
  // CR or LF would end the header line early and let the rest of the value pass as further headers
  // or as the body.
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

void AppendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, result.ptr);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 444: return "Connection Closed Without Response";
    case 451: return "Unavailable For Legal Reasons";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    case 599: return "Network Connect Timeout Error";
    default: return {};  // the status line allows an empty phrase
  }
}

std::string FormatHttpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  // Names by hand: strftime would follow the locale.
  char text[32];
  // A four-digit year gives 29 characters, as in "Sun, 06 Nov 1994 08:49:37 GMT", which fits with
  // its terminator. The fixed "GMT" is right only because gmtime_r filled the fields in UTC.
  int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Formats the date at most once per second on each thread. The view points into that thread's
// cache, so copy it before a later call there can rewrite the text, and don't pass it to another
// thread.
std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.text = FormatHttpDate(now);
    cache.second = now;
  }
  return cache.text;
}

// These two statuses end at the blank line after the headers, so AppendReplyHead sends no
// Content-Length for them.
bool ReplyHasBody(int status) { return status != 204 && status != 304; }

// Appends to `out` without clearing it. The result is `keep_alive`, turned false if the handler
// asked to close; it never goes from false to true.
bool AppendReplyHead(std::string& out, const ServerResponse& response, bool keep_alive,
                     bool http10) {
  const int status = response.status;
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(ReasonPhrase(status));
  out.append("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    // Skipping before the checks below means that a rejected Date header does not count as
    // present, and the reply still gets one.
    if (!IsSafeHeader(name, value)) continue;
    // Framing is ours to decide; a handler asking to close is honoured.
    if (util::EqualFoldAscii(name, "Content-Length") ||
        util::EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;
    }
    // The handler's Connection line is never copied, since the one written at the end must agree
    // with the returned value. Asking for "keep-alive" here has no effect.
    if (util::EqualFoldAscii(name, "Connection")) {
      if (HasToken(value, "close")) keep_alive = false;
      continue;
    }
    if (util::EqualFoldAscii(name, "Date")) has_date = true;
    // Repeated names are written out one by one in the handler's order, so several Set-Cookie
    // headers survive.
    AppendHeader(out, name, value);
  }
  if (!has_date) AppendHeader(out, "Date", HttpDate());
  // An empty body still gets "Content-Length: 0"; without it, a client on a kept-open connection
  // could not tell that the reply is over.
  if (ReplyHasBody(status)) {
    out.append("Content-Length: ");
    AppendNumber(out, response.body.size());
    out.append("\r\n");
  }
  // HTTP/1.1 connections stay open by default, so only closing needs saying. An HTTP/1.0 client
  // assumes the opposite and must be told when the connection stays open.
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return keep_alive;
}

ServerResponse TextReply(int status, std::string_view message) {
  ServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  // The extra byte is for the newline added below, which saves a second allocation.
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

ServerResponse JsonReply(std::string body) {
  ServerResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

}  // namespace net
