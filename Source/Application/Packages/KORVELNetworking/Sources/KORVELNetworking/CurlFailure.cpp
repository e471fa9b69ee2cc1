/*
 * Sorts libcurl result codes into the application's own failure kinds with one switch, and
 * recognises the codes that stand for an overlong header line. Both functions are pure and depend
 * on their arguments alone.
 */
#include "KORVELNetworking/CurlFailure.h"

#include <cerrno>

namespace korvel {

CurlFailureKind classifyCurlFailure(CURLcode code, long osErrno) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return CurlFailureKind::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return CurlFailureKind::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        // The result code is the same for a refused connection and a missing network; the system
        // error separates them. ENETUNREACH gives notConnectedToInternet, while ECONNREFUSED or 0
        // falls through to cannotConnectToHost.
        if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return CurlFailureKind::notConnectedToInternet;
        return CurlFailureKind::cannotConnectToHost;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return CurlFailureKind::networkConnectionLost;
    // Kept apart from the TLS group below, so that a caller can tell an untrusted certificate from
    // a failed handshake.
    case CURLE_PEER_FAILED_VERIFICATION:
        return CurlFailureKind::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return CurlFailureKind::secureConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS:
        return CurlFailureKind::tooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return CurlFailureKind::unsupportedURL;
    case CURLE_WEIRD_SERVER_REPLY:
        return CurlFailureKind::badServerResponse;
    // Codes not listed, such as CURLE_WRITE_ERROR after a callback stopped the transfer, end here.
    default:
        return CurlFailureKind::unknown;
    }
}

bool isOversizedHeaderLine(CURLcode code) {
    // CURLE_TOO_LARGE's number; older headers do not name it.
    constexpr int tooLarge = 100;
    return code == CURLE_OUT_OF_MEMORY || static_cast<int>(code) == tooLarge;
}

}  // namespace korvel
