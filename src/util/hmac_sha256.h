// HMAC-SHA256 from the system's libcrypto, opened with dlopen on first use:
// linking it would make every run of every command pay for loading it, and
// only a dispatcher that checks signed webhooks needs it. (libcurl, which
// every Forgejo call loads, depends on the same library.)
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace util {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<unsigned char, kSha256Bytes>;

// The loaded functions. Safe to use from any thread.
class HmacSha256 {
 public:
  // Loads libcrypto the first time; later calls return the same outcome.
  // The error reads "loading libcrypto: ...". The library stays loaded.
  static Result<const HmacSha256*> Load();

  // The HMAC-SHA256 of `data` under `key`; nothing when libcrypto could
  // not compute it.
  std::optional<Sha256Digest> Of(std::string_view key, std::string_view data) const;

  // Whether `a` and `b` are equal, in a time that does not depend on where
  // they differ, so that a guesser learns nothing from how long it took.
  bool Equal(const Sha256Digest& a, const Sha256Digest& b) const;

  // libcrypto's own types stay opaque: only these three functions are used,
  // and their forms have not changed since OpenSSL 1.1.
  struct Api {
    const void* (*evp_sha256)() = nullptr;
    unsigned char* (*hmac)(const void* md, const void* key, int key_len,
                           const unsigned char* data, std::size_t data_len,
                           unsigned char* out, unsigned int* out_len) = nullptr;
    int (*memcmp)(const void* a, const void* b, std::size_t len) = nullptr;
  };
  explicit HmacSha256(Api api) : api_(api) {}

 private:
  Api api_;
};

}  // namespace util
