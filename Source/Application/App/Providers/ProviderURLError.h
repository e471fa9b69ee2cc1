#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// A transfer of the Client HTTP client that failed below HTTP: it was cancelled, timed out, lost
// its connection, went past its byte cap, met a peer that does not speak HTTP, found no host or
// no secure connection. No text of its own.
class ProviderURLError final : public Error {
public:
    enum class Code {
        cancelled,
        timedOut,
        cannotConnectToHost,
        networkConnectionLost,
        dataLengthExceedsMaximum,
        badServerResponse,
        cannotFindHost,
        secureConnectionFailed,
        unknown,
    };

    explicit ProviderURLError(Code code) : code_(code) {}
    Code code() const { return code_; }
    std::string description() const override;

    friend bool operator==(const ProviderURLError& a, const ProviderURLError& b) { return a.code_ == b.code_; }

private:
    Code code_;
};

}  // namespace korvel
