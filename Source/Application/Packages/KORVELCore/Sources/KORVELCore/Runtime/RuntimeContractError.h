#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The error of every check on runtime commands, events and event streams. The cases carry no
// text; where one must reach a person or a peer, the generic description stands in.
class RuntimeContractError final : public Error {
public:
    enum class Case {
        incompatibleProtocol,
        invalidCommand,
        invalidEventSequence,
        eventAfterTerminalState,
        missingTerminalState,
        invalidGenerationMetrics,
        invalidQueueRecord,
        invalidMediaReference,
        invalidReasoningUpdate,
        invalidRequestProgress,
    };

    explicit RuntimeContractError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;

    friend bool operator==(const RuntimeContractError& a, const RuntimeContractError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace korvel
