#pragma once

#include <string>

#include "KORVELNetworking/HTTPTransferEngine.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// The engine's own error, for owners that take its failures as they are (the announcement feed
// and media); the Client transport has its own.
class HTTPTransferError final : public Error {
public:
    explicit HTTPTransferError(HTTPTransferFailure failure) : failure_(failure) {}

    // An engine option that throws these.
    static std::exception_ptr make(const HTTPTransferFailure& failure) { return std::make_exception_ptr(HTTPTransferError(failure)); }

    std::string description() const override;
    const HTTPTransferFailure& failure() const { return failure_; }
    // An idle or total limit ran out, or the connection could not be made in time.
    bool isTimeout() const;

private:
    HTTPTransferFailure failure_;
};

}  // namespace korvel
