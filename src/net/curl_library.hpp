// libcurl, loaded at the first request rather than at start: most commands
// make none, and loading it (with its TLS library and what that reads at
// start) would cost more than everything else a short command does. The
// program is compiled against the curl headers but not linked to libcurl.
#pragma once

#include <span>

#include <curl/curl.h>

#include "core/error.hpp"

namespace quarn::net {

// The libcurl functions the HTTP client calls.
struct CurlLibrary {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_reset) easyReset = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
};

// The file names libcurl is looked for under on this system, in order.
[[nodiscard]] std::span<const char *const> curlLibraryNames();

// Loads the first of `names` that loads and looks up the functions; the
// library stays loaded. Errors read "loading libcurl: <the loader's reason>".
[[nodiscard]] Result<CurlLibrary> openCurlLibrary(std::span<const char *const> names);

// The process's libcurl: loaded from curlLibraryNames() and set up
// (curl_global_init) at the first call, from any thread; every later call
// gives the same library, or the same error.
[[nodiscard]] const Result<CurlLibrary> &curlLibrary();

} // namespace quarn::net
