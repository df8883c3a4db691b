#pragma once
// libcurl, loaded the first time an HTTP client makes a request. Only the application collector
// reads other services, so a node without it does not carry libcurl and its TLS stack (several MB
// of resident pages) in memory.
#include <curl/curl.h>

#include <string>

namespace agent_core::curl {

struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
};

// The process's one loaded and initialised libcurl, or nullptr with `error` set when it cannot
// be loaded or initialised (the failure is remembered; later calls report it again).
const CurlLibrary* curl_library(std::string& error);

}  // namespace agent_core::curl
