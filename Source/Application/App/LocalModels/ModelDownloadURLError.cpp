/*
 * Gives each transfer error code its fixed English sentence. The text depends on the code alone,
 * so two errors that compare equal also describe themselves alike.
 */
#include "LocalModels/ModelDownloadURLError.h"

namespace korvel {

std::string ModelDownloadURLError::description() const {
    // There is no default label, so a compiler that checks enum switches can point out a code that
    // was added to the enum but has no sentence here.
    switch (code_) {
    case Code::unknown: return "The model download failed for an unknown reason.";
    case Code::cancelled: return "The model download was cancelled.";
    case Code::timedOut: return "The model server did not answer in time.";
    case Code::unsupportedURL: return "The model download address is not supported.";
    case Code::cannotFindHost: return "The model server could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the model server.";
    case Code::networkConnectionLost: return "The connection to the model server was lost.";
    case Code::dnsLookupFailed: return "The model server's address could not be looked up.";
    case Code::httpTooManyRedirects: return "The model server redirected the download too many times.";
    case Code::resourceUnavailable: return "The model file is not available right now.";
    case Code::notConnectedToInternet: return "This computer is not connected to the internet.";
    case Code::badServerResponse: return "The model server sent a response that could not be read.";
    case Code::internationalRoamingOff: return "The network refuses data while roaming.";
    case Code::callIsActive: return "The network connection is busy with a call.";
    case Code::dataNotAllowed: return "The network connection does not allow data right now.";
    case Code::secureConnectionFailed: return "A secure connection to the model server could not be made.";
    case Code::serverCertificateUntrusted: return "The model server's certificate is not trusted.";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an arbitrary int.
    // It gets the same text as unknown, and the function never ends without a return value.
    return "The model download failed for an unknown reason.";
}

}  // namespace korvel
