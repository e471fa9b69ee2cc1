#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Admission/LocalRequestQueueRecord.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"

namespace korvel {

// The prompt a Session captured while its request is being prepared. `requestID`, `prompt` and
// `capturedAt` never change; `modelID` changes when a fallback takes over.
struct PendingSessionSubmission {
    UUID requestID;
    std::string prompt;
    Date capturedAt;
    std::string modelID;
    std::optional<std::string> failureMessage;  // why preparation failed, kept for display

    friend bool operator==(const PendingSessionSubmission&, const PendingSessionSubmission&) = default;
};

// Where a Session's request stands, computed from the model's maps; never stored.
struct SessionRequestPhase {
    enum class Case { waiting, idle, releasingModel, preparingModel, preflighting, generating };

    Case kind = Case::idle;
    std::optional<LocalRequestQueueRecord> queueRecord;  // `waiting` only

    friend bool operator==(const SessionRequestPhase&, const SessionRequestPhase&) = default;
};

// A running Client request: the Client HTTP client registers its transfer under `id`.
struct ProviderActiveRequest {
    UUID id;
    KORVELProviderRequestIdentity identity;

    friend bool operator==(const ProviderActiveRequest&, const ProviderActiveRequest&) = default;
};

// The last model load failure of a Session.
struct PendingModelLoadFailure {
    RuntimeErrorCode reasonCode{};
    std::string reason;
    // The memory admission refused the model's load envelope.
    bool isModelEnvelopeAdmissionFailure = false;

    friend bool operator==(const PendingModelLoadFailure&, const PendingModelLoadFailure&) = default;
};

// Streamed output received and not yet flushed into the assistant turn.
struct PendingStreamBatch {
    std::string text;
    std::vector<RuntimeReasoningOutputUpdate> reasoningUpdates;  // in arrival order
    std::int64_t chunkCount = 0;                                 // non-empty text chunks only
    std::optional<Date> firstChunkAt;
    std::optional<Date> lastChunkAt;

    // Adds one chunk received at `at`. An empty chunk carrying only a reasoning update still
    // moves the times but does not count as a chunk.
    void append(std::string_view chunk, const std::optional<RuntimeReasoningOutputUpdate>& reasoningUpdate, Date at);

    friend bool operator==(const PendingStreamBatch&, const PendingStreamBatch&) = default;
};

}  // namespace korvel
