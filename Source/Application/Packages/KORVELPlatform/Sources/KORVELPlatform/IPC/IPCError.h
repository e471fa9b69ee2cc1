#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

enum class IPCErrorKind {
    remote,          // the peer answered the call with an error; the connection is fine
    connectionLost,  // the connection failed or closed before the reply; it is gone for good
    callTooLarge,    // the call was refused locally: it would exceed the frame limit
    setupFailed,     // a socket could not be bound, inherited or connected
};

// A failure of the IPC transport or of a remote call. The description is a whole sentence.
class IPCError final : public Error {
public:
    IPCError(IPCErrorKind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    std::string description() const override { return description_; }
    IPCErrorKind kind() const { return kind_; }

private:
    IPCErrorKind kind_;
    std::string description_;
};

}  // namespace korvel
