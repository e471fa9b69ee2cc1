/*
 * Answers two questions about a stored engine failure: whether it was a time-out, and which
 * English sentence describes it. Both look at the kind first and consult classifyCurlFailure only
 * for `curl`, so they agree on what counts as a time-out.
 */
#include "KORVELNetworking/HTTPTransferError.h"

#include "KORVELNetworking/CurlFailure.h"

namespace korvel {

bool HTTPTransferError::isTimeout() const {
    // The engine's own limits give `timedOut` directly; a time-out libcurl reports itself arrives
    // as `curl` and shows only after classification.
    return failure_.kind == HTTPTransferFailure::Kind::timedOut ||
           (failure_.kind == HTTPTransferFailure::Kind::curl && classifyCurlFailure(failure_.code, failure_.osErrno) == CurlFailureKind::timedOut);
}

std::string HTTPTransferError::description() const {
    using Kind = HTTPTransferFailure::Kind;
    switch (failure_.kind) {
    case Kind::cancelled: return "the request was cancelled";
    case Kind::badServerResponse: return "the server's response was not HTTP";
    case Kind::overCap: return "the response exceeds its byte limit";
    case Kind::readerBehind: return "the response was not read in time";
    case Kind::timedOut: return "the request timed out";
    case Kind::setupFailed: return "the request could not be prepared";
    // Leaves the switch, because this kind alone needs `code` and `osErrno` to choose its text.
    case Kind::curl: break;
    }
    switch (classifyCurlFailure(failure_.code, failure_.osErrno)) {
    case CurlFailureKind::timedOut: return "the request timed out";
    case CurlFailureKind::cannotFindHost: return "the server's name could not be resolved";
    case CurlFailureKind::cannotConnectToHost: return "the server could not be connected to";
    case CurlFailureKind::notConnectedToInternet: return "the network is not reachable";
    case CurlFailureKind::networkConnectionLost: return "the network connection was lost";
    case CurlFailureKind::serverCertificateUntrusted: return "the server's certificate is not trusted";
    case CurlFailureKind::secureConnectionFailed: return "a secure connection could not be made";
    case CurlFailureKind::tooManyRedirects: return "too many redirects";
    case CurlFailureKind::unsupportedURL: return "the URL is not supported";
    case CurlFailureKind::badServerResponse: return "the server's response was not HTTP";
    case CurlFailureKind::unknown: break;
    }
    // Reached for `unknown`: libcurl's static text for the code is appended, so CURLE_OK would
    // read "the request failed: No error".
    return std::string("the request failed: ") + curl_easy_strerror(failure_.code);
}

}  // namespace korvel
