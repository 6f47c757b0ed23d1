// The libcurl functions the HTTP client calls, reached through pointers into the library opened
// at run time (see shared_library.h): the program compiles against libcurl's headers but does not
// link it, so a start that sends no request never maps libcurl, OpenSSL and the rest.
//
// Thread-safety: a loaded table is read-only and shared by every thread.
#pragma once

#include <curl/curl.h>

#include "support/result.h"

namespace kelmo {

// Each function once, without its "curl_" prefix, which the table's members drop: libcurl's
// headers turn `curl_easy_setopt(...)` into a checking macro that a member call must not meet.
#define KELMO_CURL_FUNCTIONS(X) \
  X(global_init)                \
  X(easy_init)                  \
  X(easy_cleanup)               \
  X(easy_setopt)                \
  X(easy_perform)               \
  X(easy_getinfo)               \
  X(easy_strerror)              \
  X(url)                        \
  X(url_cleanup)                \
  X(url_set)                    \
  X(url_get)                    \
  X(url_strerror)               \
  X(free)

struct CurlApi {
#define KELMO_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  KELMO_CURL_FUNCTIONS(KELMO_CURL_MEMBER)
#undef KELMO_CURL_MEMBER
};

// Opens `soname` and resolves every function of the table; the library stays open for the
// process once it loaded whole. Fails with "cannot load {soname}: {the loader's text}". It does
// not run libcurl's global set-up.
Result<CurlApi> load_curl_api(const char* soname);

}  // namespace kelmo
