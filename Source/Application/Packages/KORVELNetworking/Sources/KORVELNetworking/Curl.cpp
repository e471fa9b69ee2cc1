/*
 * Prepares libcurl once per process and gives an easy handle its common options. The no-proxy list
 * is built first from the environment and then set explicitly, because an explicit list replaces
 * the one libcurl would read itself.
 */
#include "KORVELNetworking/Curl.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace korvel {

void ensureCurlInitialized() {
    static std::once_flag once;
    // If the initialisation throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised.");
    });
}

std::string noProxyHostsWithLoopback() {
    const char* fromEnvironment = std::getenv("no_proxy");
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') fromEnvironment = std::getenv("NO_PROXY");
    std::string hosts = fromEnvironment != nullptr ? fromEnvironment : "";
    // A lone "*" exempts all hosts, and libcurl honours it only as the entire list, so nothing may
    // be appended.
    if (hosts == "*") return hosts;
    if (!hosts.empty()) hosts += ",";
    hosts += "localhost,127.0.0.0/8,::1";
    return hosts;
}

CURLcode applyBaselineOptions(CURL* easy, const std::optional<std::filesystem::path>& caFile) {
    const std::string noProxy = noProxyHostsWithLoopback();
    // libcurl copies string options, so the temporaries here may go.
    CURLcode code = CURLE_OK;
    // After the first refusal the remaining options are skipped, so `code` keeps that first error.
    // The value keeps its own type, which matters because curl_easy_setopt is variadic and expects
    // long for numbers.
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile) set(CURLOPT_CAINFO, caFile->c_str());
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(CURLOPT_NOPROXY, noProxy.c_str());
    return code;
}

}  // namespace korvel
