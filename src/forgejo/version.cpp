/*
 * Turns the server's version reply into a major number and a verdict on whether it is supported.
 * DetectVersion runs FetchVersion, which decodes the JSON reply and hands its text to
 * ParseVersion, and then CheckSupported. An unknown version travels as an ordinary value with
 * known false and passes the check, so a failed fetch or a known old major is what stops the
 * caller.
 */
#include "forgejo/version.h"

#include "util/json_read.h"

namespace forgejo {
namespace {

struct versionReply {
  std::string Version;
};

util::Error ReadJson(const util::JsonValue& json, versionReply& reply) {
  return util::JsonObjectReader(json).Field("version", reply.Version).Read();
}

}  // namespace

std::string ServerVersion::Describe() const {
  if (text.empty()) return "unknown version";
  if (!known) return text;
  return text.starts_with('v') ? text : "v" + text;
}

ServerVersion ParseVersion(std::string_view text) {
  ServerVersion version;
  version.text = std::string(text.substr(0, text.find('+')));
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  // At most six characters before the dot keep major at 999999 or less, so the sum below cannot
  // overflow. "v11.0.1" gives 11; "11" without a dot stays unknown.
  if (dot == std::string_view::npos || dot == 0 || dot > 6) return version;
  int major = 0;
  for (const char c : rest.substr(0, dot)) {
    // Still unknown here, but text is already set, so Describe can show what the server wrote.
    if (c < '0' || c > '9') return version;
    major = major * 10 + (c - '0');
  }
  version.major = major;
  version.known = true;
  return version;
}

util::Result<ServerVersion> FetchVersion(const forgejoClient& client) {
  util::Result<net::HttpResponse> reply = client.fetch("version");
  if (!reply.ok()) return reply.error();
  if (reply.value().status >= 300) return ServerVersion();
  versionReply body;
  if (util::DecodeJson(reply.value().body, body)) return ServerVersion();
  return ParseVersion(body.Version);
}

util::Error CheckSupported(const ServerVersion& version) {
  if (version.AtLeast(kOldestSupported)) return util::Error();
  return util::Error("this Forgejo (" + version.Describe() +
                     ") is older than v8, the oldest version the ci commands support");
}

util::Result<ServerVersion> DetectVersion(const forgejoClient& client) {
  util::Result<ServerVersion> version = FetchVersion(client);
  if (!version.ok()) return util::Wrap("asking the server's version", version.error());
  if (util::Error refused = CheckSupported(version.value())) return refused;
  return version;
}

}  // namespace forgejo
