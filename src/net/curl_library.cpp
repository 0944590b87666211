/*
 * Loads libcurl at run time and shares one table of its functions across the process. Curl loads
 * under a lock once and publishes the table through an atomic pointer, so later calls skip the
 * lock. Users are counted, and when closing was requested the release that brings the count to
 * zero unloads the library and resets the state for a fresh load.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <type_traits>

#include "net/http_client.h"
#include "util/mutex.h"

namespace net {
namespace {

struct CurlLoad {
  void* library = nullptr;
  CurlApi api;
  bool ok = false;
  std::string error;
};

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

void LoadOnce(CurlLoad& load) {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    load.error = "loading libcurl: " + DlError();
    return;
  }
  load.library = library;
  bool resolved = true;
  // After the first missing symbol the remaining calls do nothing, so the error keeps naming that
  // one.
  auto resolve = [&](auto& function, const char* name) {
    if (!resolved) return;
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
      load.error = "loading libcurl: " + DlError();
      resolved = false;
      return;
    }
    // The field's own type supplies the function signature for the cast, so each field in CurlApi
    // must match the curl function named beside it.
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
  CurlApi& api = load.api;
  resolve(api.global_init, "curl_global_init");
  resolve(api.global_cleanup, "curl_global_cleanup");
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
  const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    load.error = std::string("initialising libcurl: ") + api.easy_strerror(code);
    return;
  }
  load.ok = true;
}

struct CurlState {
  util::Mutex mu;
  CurlLoad load GUARDED_BY(mu);
  bool tried GUARDED_BY(mu) = false;
  int users GUARDED_BY(mu) = 0;
  bool close_when_unused GUARDED_BY(mu) = false;
  // The loaded functions, read without the lock once set.
  std::atomic<const CurlApi*> ready{nullptr};
};

CurlState& State() {
  // Allocated and not deleted, so clients destroyed during static destruction can still release
  // their use.
  static CurlState* const state = new CurlState;  // outlives every static client
  return *state;
}

}  // namespace

const CurlApi* Curl(std::string* error) {
  CurlState& state = State();
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // filled table.
  if (const CurlApi* api = state.ready.load(std::memory_order_acquire)) return api;
  util::MutexLock lock(state.mu);
  // Set before loading, so a failed load is remembered and later calls return the same error
  // without trying again.
  if (!state.tried) {
    state.tried = true;
    LoadOnce(state.load);
    if (state.load.ok) state.ready.store(&state.load.api, std::memory_order_release);
  }
  if (!state.load.ok) {
    *error = state.load.error;
    return nullptr;
  }
  return &state.load.api;
}

void CloseCurlWhenUnused() {
  CurlState& state = State();
  util::MutexLock lock(state.mu);
  // This only sets the flag; unloading waits for a later ReleaseCurlUser that brings the count to
  // zero.
  state.close_when_unused = true;
}

void AddCurlUser() {
  CurlState& state = State();
  util::MutexLock lock(state.mu);
  ++state.users;
}

int CurlUsers() {
  CurlState& state = State();
  util::MutexLock lock(state.mu);
  return state.users;
}

void ReleaseCurlUser() {
  CurlState& state = State();
  util::MutexLock lock(state.mu);
  // The decrement comes first, so it happens whatever the other conditions say. With two users,
  // the first release leaves 1 and returns; the second reaches 0 and may go on to close.
  if (--state.users > 0 || !state.close_when_unused || !state.load.ok) return;
  // No user left, so nothing holds a handle or the functions.
  state.ready.store(nullptr, std::memory_order_release);
  // The clean-up function lives inside the library, so it must run before dlclose.
  state.load.api.global_cleanup();
  dlclose(state.load.library);
  state.load = CurlLoad();
  // Lets the next Curl call load the library again.
  state.tried = false;
}

}  // namespace net
