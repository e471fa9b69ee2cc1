#pragma once

#include <array>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// A model file transfer that failed below HTTP. The codes keep the numbers URL loading errors
// are known by, so logs and journals stay comparable; the downloader maps its transport's
// results onto them. Equal when the codes are equal.
class ModelDownloadURLError final : public Error {
public:
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        internationalRoamingOff = -1018,
        callIsActive = -1019,
        dataNotAllowed = -1020,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };
    static constexpr std::array<Code, 17> allCodes{
        Code::unknown,
        Code::cancelled,
        Code::timedOut,
        Code::unsupportedURL,
        Code::cannotFindHost,
        Code::cannotConnectToHost,
        Code::networkConnectionLost,
        Code::dnsLookupFailed,
        Code::httpTooManyRedirects,
        Code::resourceUnavailable,
        Code::notConnectedToInternet,
        Code::badServerResponse,
        Code::internationalRoamingOff,
        Code::callIsActive,
        Code::dataNotAllowed,
        Code::secureConnectionFailed,
        Code::serverCertificateUntrusted,
    };

    explicit ModelDownloadURLError(Code code) : code_(code) {}
    Code code() const { return code_; }
    // One sentence saying what went wrong; it becomes the detail of a resumable interruption.
    std::string description() const override;

    friend bool operator==(const ModelDownloadURLError& a, const ModelDownloadURLError& b) { return a.code_ == b.code_; }

private:
    Code code_;
};

}  // namespace korvel
