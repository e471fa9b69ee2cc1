#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

// The application's libcurl set-up, shared by model downloads and the Client transport.

// libcurl's process-wide initialisation, done once before the first handle is made. Any thread;
// later calls return at once.
void ensureCurlInitialized();

// The options every HTTP transfer of the application starts from: no signals (transfers run on
// worker threads), http and https only, TLS peer and host verification on (against `caFile` when
// given, else the system's CA bundle), no .netrc, no cookie engine, and proxies from the
// environment except for loopback addresses. Returns the first option libcurl refused, or
// CURLE_OK.
CURLcode applyBaselineOptions(CURL* easy, const std::optional<std::filesystem::path>& caFile);

// The host list that is never proxied: the environment's no_proxy (or NO_PROXY) with the
// loopback names and addresses added.
std::string noProxyHostsWithLoopback();

}  // namespace korvel
