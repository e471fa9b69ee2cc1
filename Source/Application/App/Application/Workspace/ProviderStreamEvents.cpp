/*
 * Builds the events of a provider request through one helper that stamps the protocol version,
 * request ID, sequence and kind; the public functions then add the fields their kind needs.
 * ended() rethrows the stored failure to sort it by type into a stop or a failure. usageNote()
 * makes plain text, not an event.
 */
#include "Application/Workspace/ProviderStreamEvents.h"

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderURLError.h"

namespace korvel::ProviderStreamEvents {

namespace {

constexpr std::string_view disconnectedMessage =
    "Disconnected from the provider. Partial output is preserved; provider-side processing may continue.";
constexpr std::string_view requestFailedMessage =
    "The provider request failed or timed out. Partial output is preserved; no automatic retry was sent.";

// The sequence is a fixed number chosen by the calling function, not a running count: each text
// piece gets 1.
RuntimeEvent event(const UUID& requestID, std::int64_t sequence, RuntimeEventKind kind) {
    RuntimeEvent made;
    made.protocolVersion = RuntimeContract::protocolVersion;
    made.requestID = requestID;
    made.sequence = sequence;
    made.kind = kind;
    return made;
}

}  // namespace

RuntimeEvent started(const UUID& requestID) { return event(requestID, 0, RuntimeEventKind::generationStarted); }

RuntimeEvent text(const UUID& requestID, std::string piece) {
    RuntimeEvent made = event(requestID, 1, RuntimeEventKind::token);
    made.text = std::move(piece);
    return made;
}

RuntimeEvent completed(const UUID& requestID) { return event(requestID, 1, RuntimeEventKind::completed); }

RuntimeEvent ended(const UUID& requestID, const std::exception_ptr& failure) {
    // A null failure throws nothing below, so this starting value alone makes it a stop.
    bool stopped = failure == nullptr;
    // Kept for any exception that the handlers below do not give a text of its own.
    std::string message(requestFailedMessage);
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        stopped = true;
    } catch (const ProviderURLError& error) {
        // Only the cancelled code counts as a stop; any other transfer error is a failure with the
        // generic text.
        stopped = error.code() == ProviderURLError::Code::cancelled;
    } catch (const ProviderClientError& error) {
        message = error.description();
    } catch (...) {
    }
    // A stop carries the disconnect notice and no error code, and `message` goes unused.
    if (stopped) {
        RuntimeEvent made = event(requestID, 0, RuntimeEventKind::cancelled);
        made.message = std::string(disconnectedMessage);
        return made;
    }
    RuntimeEvent made = event(requestID, 0, RuntimeEventKind::failed);
    made.errorCode = RuntimeErrorCode::generationFailed;
    made.message = std::move(message);
    return made;
}

// Absent values are spelled out: with no reported model and the finish reason "stop", the note
// ends "Reported model: not supplied. Finish reason: stop."
std::string usageNote(const std::string& requestedModel, const ProviderGenerationOutcome& outcome) {
    return "Provider-reported usage, when supplied; not a local tokenizer or MLX measurement. Requested model: " + requestedModel +
           ". Reported model: " + outcome.reportedModel.value_or("not supplied") +
           ". Finish reason: " + outcome.finishReason.value_or("not supplied") + ".";
}

}  // namespace korvel::ProviderStreamEvents
