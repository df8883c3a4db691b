#include "curl/library.hpp"

#include <dlfcn.h>

#include <mutex>

#include "runtime/stop_signals.hpp"
#include "runtime/trial_load.hpp"

namespace agent_core::curl {

namespace {

struct Loaded {
  CurlLibrary api{};
  std::string error;
  bool ok = false;
};

template <class F>
bool bind(void* handle, const char* name, F& out, std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("libcurl lacks ") + name;
    return false;
  }
  out = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Threads the library starts while it loads and starts inherit this mask; the stop signals
  // are for one thread of the process only.
  runtime::StopSignalsHeld held;
  // Made in a child first: a load that blocks (a file of it or of its many dependencies that
  // does not answer) must not hold the loader's lock here, which every thread start waits for.
  const runtime::TrialLoad tried = runtime::trial_load("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (tried.end != runtime::TrialLoad::End::Loaded) {
    loaded.error = "loading libcurl: " + (tried.why.empty() ? "unknown error" : tried.why);
    return loaded;
  }
  // The handle is kept for the life of the process: curl's global state lives in it.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.error = std::string("loading libcurl: ") + (why ? why : "unknown error");
    return loaded;
  }
  CURLcode (*global_init)(long) = nullptr;
  CurlLibrary& a = loaded.api;
  if (!bind(handle, "curl_global_init", global_init, loaded.error) ||
      !bind(handle, "curl_easy_init", a.easy_init, loaded.error) ||
      !bind(handle, "curl_easy_cleanup", a.easy_cleanup, loaded.error) ||
      !bind(handle, "curl_easy_reset", a.easy_reset, loaded.error) ||
      !bind(handle, "curl_easy_setopt", a.easy_setopt, loaded.error) ||
      !bind(handle, "curl_easy_perform", a.easy_perform, loaded.error) ||
      !bind(handle, "curl_easy_getinfo", a.easy_getinfo, loaded.error) ||
      !bind(handle, "curl_easy_strerror", a.easy_strerror, loaded.error))
    return loaded;
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    loaded.error = std::string("initialising libcurl: ") + a.easy_strerror(rc);
    return loaded;
  }
  loaded.ok = true;
  return loaded;
}

}  // namespace

const CurlLibrary* curl_library(std::string& error) {
  // Process-wide on purpose: libcurl's global initialisation may run once per process.
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.ok) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace agent_core::curl
