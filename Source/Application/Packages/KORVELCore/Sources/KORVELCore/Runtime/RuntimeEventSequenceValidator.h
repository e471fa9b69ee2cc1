#pragma once

#include <cstdint>
#include <optional>

#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Checks one stream of events for one request: contract version, request identity, gap-free
// sequence numbers from 0, nothing after the terminal event, each kind's shape, monotonic
// progress, and final metrics that agree with how the stream ended. A value with no lock of its
// own, mutated under its owner's serialisation; one per stream, never shared.
class RuntimeEventSequenceValidator final {
public:
    explicit RuntimeEventSequenceValidator(UUID requestID) : requestID_(requestID) {}

    // Throws the first broken rule as RuntimeContractError and then leaves the validator as it
    // was; the consumer ends the stream with that error rather than skipping the event.
    void accept(const RuntimeEvent& event);
    // Throws missingTerminalState unless a terminal event was accepted. Called when the
    // transport reports the end of the stream.
    void requireTerminalState() const;

    const UUID& requestID() const { return requestID_; }
    std::int64_t nextSequence() const { return nextSequence_; }
    bool terminalSeen() const { return terminalSeen_; }
    const std::optional<RuntimeRequestProgress>& lastProgress() const { return lastProgress_; }
    bool cancellationSeen() const { return cancellationSeen_; }

private:
    void checkProgress(const RuntimeEvent& event) const;

    UUID requestID_;
    std::int64_t nextSequence_ = 0;
    bool terminalSeen_ = false;
    std::optional<RuntimeRequestProgress> lastProgress_;
    bool cancellationSeen_ = false;
};

}  // namespace korvel
