/*
 * Opens libcurl with dlopen and fills a table of function pointers from it. curlLibrary runs
 * loadAndSetUp once, which takes the first usable file from openCurlLibrary and then initialises
 * it. A failure at either step is stored as the result, so later calls do not try again.
 */
#include "net/curl_library.hpp"

#include <string>

#include <dlfcn.h>

namespace quarn::net {
namespace {

// Where libcurl is found: the soname on ELF systems; on macOS the Homebrew
// build the program was compiled against first, then the system's.
constexpr const char *kCurlLibraryNames[] = {
#if defined(__APPLE__)
    "/opt/homebrew/opt/curl/lib/libcurl.4.dylib",
    "/usr/local/opt/curl/lib/libcurl.4.dylib",
    "libcurl.4.dylib",
#else
    "libcurl.so.4",
#endif
};

// dlerror also clears the message it returns, so call this once per failure.
std::string loaderError() {
  const char *text = ::dlerror();
  return text != nullptr ? text : "unknown reason";
}

template <typename Function> bool lookUp(void *library, const char *name, Function &slot) {
  void *symbol = ::dlsym(library, name);
  slot = reinterpret_cast<Function>(symbol);
  return symbol != nullptr;
}

// Stops at the first missing function, so the loader's pending error is about that one.
bool lookUpAll(void *library, CurlLibrary &curl) {
  return lookUp(library, "curl_global_init", curl.globalInit) &&
         lookUp(library, "curl_easy_init", curl.easyInit) &&
         lookUp(library, "curl_easy_setopt", curl.easySetopt) &&
         lookUp(library, "curl_easy_perform", curl.easyPerform) &&
         lookUp(library, "curl_easy_getinfo", curl.easyGetinfo) &&
         lookUp(library, "curl_easy_cleanup", curl.easyCleanup) &&
         lookUp(library, "curl_easy_reset", curl.easyReset) &&
         lookUp(library, "curl_easy_strerror", curl.easyStrerror) &&
         lookUp(library, "curl_slist_append", curl.slistAppend) &&
         lookUp(library, "curl_slist_free_all", curl.slistFreeAll);
}

Result<CurlLibrary> loadAndSetUp() {
  auto curl = openCurlLibrary(curlLibraryNames());
  if (!curl) return curl;
  if (const CURLcode code = curl->globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail("setting up libcurl: {}", curl->easyStrerror(code));
  return curl;
}

} // namespace

std::span<const char *const> curlLibraryNames() { return kCurlLibraryNames; }

Result<CurlLibrary> openCurlLibrary(std::span<const char *const> names) {
  std::string reasons;
  for (const char *name : names) {
    // RTLD_NOW makes unresolved symbols fail here, where the next name can still be tried, not at
    // a later call.
    void *library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      reasons += (reasons.empty() ? "" : "; ") + loaderError();
      continue;
    }
    CurlLibrary curl;
    // The handle is deliberately not closed: the pointers in curl are valid only while the library
    // stays loaded.
    if (lookUpAll(library, curl)) return curl;
    // Read before dlclose, which may replace the loader's message.
    reasons += (reasons.empty() ? "" : "; ") + loaderError();
    ::dlclose(library);
  }
  // Reached with an empty names list, giving "loading libcurl: no file name to try".
  if (reasons.empty()) reasons = "no file name to try";
  return fail("loading libcurl: {}", reasons);
}

const Result<CurlLibrary> &curlLibrary() {
  // A function-local static: the first caller loads it, concurrent callers
  // wait for that, and curl_global_init runs exactly once.
  static const Result<CurlLibrary> library = loadAndSetUp();
  return library;
}

} // namespace quarn::net
