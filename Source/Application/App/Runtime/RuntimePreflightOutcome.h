#pragma once

#include <variant>

#include "KORVELCore/Admission/LocalRequestQueueRecord.h"
#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"

namespace korvel {

// What a preflight or a queue status query found: the request was admitted with its output
// budget, or it waits in the runtime's admission queue.
struct RuntimePreflightOutcome {
    std::variant<KORVELOutputBudgetResolution, LocalRequestQueueRecord> value;

    static RuntimePreflightOutcome admitted(KORVELOutputBudgetResolution budget) { return {std::move(budget)}; }
    static RuntimePreflightOutcome waiting(LocalRequestQueueRecord record) { return {std::move(record)}; }

    // Null unless the outcome is of that kind.
    const KORVELOutputBudgetResolution* admittedBudget() const { return std::get_if<KORVELOutputBudgetResolution>(&value); }
    const LocalRequestQueueRecord* waitingRecord() const { return std::get_if<LocalRequestQueueRecord>(&value); }

    // Reads the one reply event of a preflight or queue status for `expectedRequestID`. The event
    // must pass a fresh sequence check (contract version, that request, sequence 0); a `cancelled`
    // reply throws CancellationError, a `failed` one RuntimePreflightFailure, and anything else
    // the contract does not allow here RuntimeClientError(invalidEvent).
    static RuntimePreflightOutcome decode(const RuntimeEvent& event, const UUID& expectedRequestID);

    friend bool operator==(const RuntimePreflightOutcome&, const RuntimePreflightOutcome&) = default;
};

}  // namespace korvel
