#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// A runtime refused to prepare a request (a `failed` answer to a preflight or a queue status).
// The one runtime-client error with a text meant for the user.
class RuntimePreflightFailure final : public Error {
public:
    RuntimePreflightFailure(UUID requestID, RuntimeErrorCode code, std::optional<std::string> message)
        : requestID(requestID), code(code), message(std::move(message)) {}

    UUID requestID;                      // as the refusing event carried it
    RuntimeErrorCode code;
    std::optional<std::string> message;  // the runtime's own text

    // The runtime's text as it stands when it is not blank, else a sentence for the code.
    std::string errorDescription() const;
    std::string description() const override { return errorDescription(); }

    friend bool operator==(const RuntimePreflightFailure& a, const RuntimePreflightFailure& b) {
        return a.requestID == b.requestID && a.code == b.code && a.message == b.message;
    }
};

}  // namespace korvel
