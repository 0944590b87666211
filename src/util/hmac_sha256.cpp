/*
 * Computes and compares HMAC-SHA256 digests through three functions looked up in libcrypto at run
 * time. Load must succeed first, since its object carries the function pointers that Of and Equal
 * call.
 */
#include "util/hmac_sha256.h"

#include <dlfcn.h>

#include <climits>
#include <string>
#include <type_traits>

namespace util {
namespace {

Result<const HmacSha256*> LoadLibcrypto() {
  auto failed = [] {
    const char* text = dlerror();
    return Error(std::string("loading libcrypto: ") + (text != nullptr ? text : "unknown error"));
  };
  void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failed();
  HmacSha256::Api api;
  bool resolved = true;
  auto resolve = [&](auto& function, const char* name) {
    // After one miss no further dlsym runs, as it would replace the error text that failed()
    // reads.
    if (!resolved) return;
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
      resolved = false;
      return;
    }
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
  resolve(api.evp_sha256, "EVP_sha256");
  resolve(api.hmac, "HMAC");
  resolve(api.memcmp, "CRYPTO_memcmp");
  if (!resolved) {
    // The text is taken before dlclose, which can change what dlerror returns.
    Error error = failed();
    dlclose(library);
    return error;
  }
  // Kept for the life of the process, like the library.
  return static_cast<const HmacSha256*>(new HmacSha256(api));
}

}  // namespace

Result<const HmacSha256*> HmacSha256::Load() {
  // Initialised once even when threads race here; a failure is kept too, so loading is not
  // retried.
  static const Result<const HmacSha256*> loaded = LoadLibcrypto();
  return loaded;
}

std::optional<Sha256Digest> HmacSha256::Of(std::string_view key, std::string_view data) const {
  // HMAC takes the key length as an int, so a longer key would not survive the cast below.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  Sha256Digest digest{};
  unsigned int length = 0;
  const unsigned char* made =
      api_.hmac(api_.evp_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
                &length);
  if (made == nullptr || length != digest.size()) return std::nullopt;
  return digest;
}

bool HmacSha256::Equal(const Sha256Digest& a, const Sha256Digest& b) const {
  return api_.memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace util
