/*
 * Sorts one reply event into a returned outcome or a thrown error. The sequence check runs first,
 * so the kind and its payload are looked at only once the event has been accepted for the expected
 * request.
 */
#include "Runtime/RuntimePreflightOutcome.h"

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "KORVELPlatform/Cancellation.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimePreflightFailure.h"

namespace korvel {

RuntimePreflightOutcome RuntimePreflightOutcome::decode(const RuntimeEvent& event, const UUID& expectedRequestID) {
    // A new validator for each call keeps no state from earlier replies, so repeated status
    // queries are each judged as a first event.
    RuntimeEventSequenceValidator validator(expectedRequestID);
    try {
        validator.accept(event);
    } catch (const RuntimeContractError&) {
        // The contract's own reason stays inside: the caller learns only that the reply was wrong.
        throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    }
    switch (event.kind) {
        case RuntimeEventKind::preflighted:
            // Without a budget the case breaks to the final throw, so an empty optional is never
            // dereferenced.
            if (event.outputBudget) return admitted(*event.outputBudget);
            break;
        case RuntimeEventKind::queued:
            if (event.queueRecord) return waiting(*event.queueRecord);
            break;
        case RuntimeEventKind::cancelled:
            throw CancellationError();
        case RuntimeEventKind::failed:
            if (event.errorCode) throw RuntimePreflightFailure(event.requestID, *event.errorCode, event.message);
            break;
        default:
            break;
    }
    // Reached by kinds not listed above and by listed ones lacking their payload, such as `failed`
    // without an error code.
    throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
}

}  // namespace korvel
