#include "forgejo/token.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <optional>

#include "net/url.h"
#include "util/file_io.h"
#include "util/go_path.h"

namespace forgejo {
namespace {

// Reads a scalar as text; null or absent leaves "". Any other node makes
// the document unusable, as a mapping where text belongs would be.
bool ReadText(const YAML::Node& node, std::string& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  out = node.Scalar();
  return true;
}

// Decodes tea's configuration leniently: unknown keys are ignored, but a
// document of the wrong shape does not decode at all.
std::optional<teaConfig> DecodeTeaConfig(const std::string& text) {
  try {
    const YAML::Node root = YAML::Load(text);
    teaConfig config;
    if (!root || root.IsNull()) return config;
    if (!root.IsMap()) return std::nullopt;
    const YAML::Node logins = root["logins"];
    if (!logins || logins.IsNull()) return config;
    if (!logins.IsSequence()) return std::nullopt;
    for (const YAML::Node& entry : logins) {
      teaLogin login;
      if (entry && !entry.IsNull()) {
        if (!entry.IsMap()) return std::nullopt;
        if (!ReadText(entry["url"], login.URL) || !ReadText(entry["token"], login.Token)) {
          return std::nullopt;
        }
      }
      config.Logins.push_back(std::move(login));
    }
    return config;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

util::Result<std::string> resolveToken(const std::string& host) {
  const char* from_env = std::getenv("FORGEJO_TOKEN");
  if (from_env != nullptr && *from_env != '\0') return std::string(from_env);
  std::string token = tokenFromTeaConfig(host);
  if (!token.empty()) return token;
  return util::Error("no token found; set FORGEJO_TOKEN or configure tea");
}

std::string tokenFromTeaConfig(const std::string& host) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  // Both places on every system: tea keeps its file in the second one on
  // macOS, and a home directory copied between machines may have either.
  const std::string candidates[] = {
      util::CleanPath(std::string(home) + "/.config/tea/config.yml"),
      util::CleanPath(std::string(home) + "/Library/Application Support/tea/config.yml"),
  };
  for (const std::string& path : candidates) {
    const util::Result<std::string> text = util::ReadWholeFile(path);
    if (!text.ok()) continue;
    const std::optional<teaConfig> config = DecodeTeaConfig(text.value());
    if (!config) continue;
    for (const teaLogin& login : config->Logins) {
      const util::Result<net::ParsedUrl> url = net::ParseUrl(login.URL);
      if (!url.ok()) continue;
      if (net::Hostname(url.value().host) == host) return login.Token;
    }
  }
  return "";
}

}  // namespace forgejo
