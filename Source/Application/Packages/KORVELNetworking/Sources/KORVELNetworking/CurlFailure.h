#pragma once

#include <curl/curl.h>

namespace korvel {

// What went wrong in a libcurl transfer, in words that do not depend on libcurl. Each transport
// maps these onto its own error type.
enum class CurlFailureKind {
    timedOut,                    // connect or idle time-out
    cannotFindHost,              // the host (or proxy) name did not resolve
    cannotConnectToHost,         // the connection was refused or could not be made
    notConnectedToInternet,      // no route: the network is down or unreachable
    networkConnectionLost,       // the connection broke, or a body ended short of its length
    serverCertificateUntrusted,  // the server's certificate did not verify
    secureConnectionFailed,      // any other TLS failure
    tooManyRedirects,
    unsupportedURL,              // a scheme the transfer does not allow (a redirect included)
    badServerResponse,           // the peer does not speak HTTP
    unknown,
};

// The kind of a failed transfer's result. `osErrno` is CURLINFO_OS_ERRNO of the transfer; it
// tells a missing network from a refused connection. Never called with CURLE_OK.
CurlFailureKind classifyCurlFailure(CURLcode code, long osErrno);

// Whether a result is how libcurl refuses a header line over its own length limit (about 100 KB),
// before the transfer's head reader sees it: CURLE_OUT_OF_MEMORY before libcurl 8.6,
// CURLE_TOO_LARGE from then on. Only meaningful while no response head was accepted.
bool isOversizedHeaderLine(CURLcode code);

}  // namespace korvel
