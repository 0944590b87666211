/*
 * Opens libcurl at run time and fills a table with its functions. Curl runs LoadOnce a single time
 * per process and keeps the outcome, good or bad, in a static that later calls read. LoadOnce goes
 * from dlopen through the symbol lookups to curl's global initialisation, and sets ok only when
 * all of them succeeded.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace net {
namespace {

struct CurlLoad {
  CurlApi api;
  bool ok = false;
  std::string error;
};

std::string DlError() {
  // dlerror returns null when no error is pending, and a std::string must not be built from null.
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

void LoadOnce(CurlLoad& load) {
  // Never closed: handles may live until the process exits.
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    load.error = "loading libcurl: " + DlError();
    return;
  }
  bool resolved = true;
  auto resolve = [&](auto& function, const char* name) {
    // Once a symbol is missing the remaining lookups do nothing, so the error stays that of the
    // first one.
    if (!resolved) return;
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
      load.error = "loading libcurl: " + DlError();
      resolved = false;
      return;
    }
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
  CurlApi& api = load.api;
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_reset, "curl_easy_reset");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  if (!resolved) return;
  // Must come before any easy handle is made; no caller gets the table until this has returned.
  const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    load.error = std::string("initialising libcurl: ") + api.easy_strerror(code);
    return;
  }
  load.ok = true;
}

}  // namespace

const CurlApi* Curl(std::string* error) {
  static std::once_flag once;
  static CurlLoad load;
  // Threads that arrive during the load wait here until it is done. A failed load returns
  // normally, which counts as done, so it is not tried again.
  std::call_once(once, [] { LoadOnce(load); });
  // error is written on this path alone, and must not be null then.
  if (!load.ok) {
    *error = load.error;
    return nullptr;
  }
  return &load.api;
}

}  // namespace net
