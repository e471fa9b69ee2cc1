#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a runtime client could not give an answer. It carries no text of its own (callers present
// their own messages), so its description is the generic one. The workspace model throws it too.
class RuntimeClientError final : public Error {
public:
    enum class Case {
        serviceUnavailable,   // no usable connection: lost and not yet replaced, an empty reply, an
                              // exit that could not be confirmed before a reconnect
        negotiationTimedOut,  // the protocol handshake got no reply within its deadline
        invalidEvent,         // a reply the contract does not allow at that point
    };

    explicit RuntimeClientError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;

    friend bool operator==(const RuntimeClientError& a, const RuntimeClientError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel
