// libcurl, opened with dlopen on first use: linking it would make every run
// of every command pay for loading it, and most commands never call out.
#pragma once

#include <curl/curl.h>

#include <string>

namespace net {

// The libcurl functions in use. Only curl's header is compiled in, for types
// and constants; the functions come from dlsym.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  void (*global_cleanup)() = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

// Loads and initialises libcurl the first time; later calls return the same
// outcome. Returns null with *error set ("loading libcurl: ...") when
// loading failed. Safe from any thread. The library stays loaded unless
// CloseCurlWhenUnused was called; a caller must then be counted with
// AddCurlUser for as long as it uses what this returns.
const CurlApi* Curl(std::string* error);

// Count the users of what Curl returns (CloseCurlWhenUnused, in
// http_client.h, lets the last one close the library).
void AddCurlUser();
void ReleaseCurlUser();
int CurlUsers();

}  // namespace net
