#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"
#include "KORVELCore/Admission/LocalRequestQueueRecord.h"
#include "KORVELCore/Runtime/RuntimeGenerationMetrics.h"
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

enum class RuntimeEventKind {
    negotiated,
    loading,
    ready,
    preflighted,
    queued,
    queueInvalidated,
    generationStarted,
    requestProgress,
    token,
    completed,
    cancelling,
    cancelled,
    failed,
    unloaded,
    memoryConfigured,
    fallbackConfigured,
    modelRetentionConfigured,
};

template <>
struct EnumCoding<RuntimeEventKind> {
    using K = RuntimeEventKind;
    static constexpr std::array<std::pair<K, std::string_view>, 17> cases{{
        {K::negotiated, "negotiated"},
        {K::loading, "loading"},
        {K::ready, "ready"},
        {K::preflighted, "preflighted"},
        {K::queued, "queued"},
        {K::queueInvalidated, "queueInvalidated"},
        {K::generationStarted, "generationStarted"},
        {K::requestProgress, "requestProgress"},
        {K::token, "token"},
        {K::completed, "completed"},
        {K::cancelling, "cancelling"},
        {K::cancelled, "cancelled"},
        {K::failed, "failed"},
        {K::unloaded, "unloaded"},
        {K::memoryConfigured, "memoryConfigured"},
        {K::fallbackConfigured, "fallbackConfigured"},
        {K::modelRetentionConfigured, "modelRetentionConfigured"},
    }};
};

// Kinds after which a stream accepts no further event.
constexpr bool isTerminal(RuntimeEventKind kind) {
    return kind == RuntimeEventKind::completed || kind == RuntimeEventKind::cancelled || kind == RuntimeEventKind::failed ||
           kind == RuntimeEventKind::unloaded;
}

// The error codes of the runtime protocol; the readable text travels in the event's `message`.
enum class RuntimeErrorCode {
    incompatibleProtocol,
    invalidCommand,
    invalidModelIdentity,
    insufficientMemory,
    modelLoadFailed,
    generationFailed,
    outputBudgetFailed,
    cancellationDeadlineExceeded,
    hardStopped,
    repetitiveOutputDetected,
    serviceUnavailable,
    unsupportedModality,
    invalidMediaReference,
    mediaIntegrityMismatch,
};

template <>
struct EnumCoding<RuntimeErrorCode> {
    using C = RuntimeErrorCode;
    static constexpr std::array<std::pair<C, std::string_view>, 14> cases{{
        {C::incompatibleProtocol, "incompatibleProtocol"},
        {C::invalidCommand, "invalidCommand"},
        {C::invalidModelIdentity, "invalidModelIdentity"},
        {C::insufficientMemory, "insufficientMemory"},
        {C::modelLoadFailed, "modelLoadFailed"},
        {C::generationFailed, "generationFailed"},
        {C::outputBudgetFailed, "outputBudgetFailed"},
        {C::cancellationDeadlineExceeded, "cancellationDeadlineExceeded"},
        {C::hardStopped, "hardStopped"},
        {C::repetitiveOutputDetected, "repetitiveOutputDetected"},
        {C::serviceUnavailable, "serviceUnavailable"},
        {C::unsupportedModality, "unsupportedModality"},
        {C::invalidMediaReference, "invalidMediaReference"},
        {C::mediaIntegrityMismatch, "mediaIntegrityMismatch"},
    }};
};

// One numbered message of the runtime: the single answer to a sent command (sequence 0) or one
// step of a streamed request. Decoding does not validate; streams go through
// RuntimeEventSequenceValidator.
struct RuntimeEvent {
    std::int64_t protocolVersion = 0;
    UUID requestID;
    std::int64_t sequence = 0;
    RuntimeEventKind kind = RuntimeEventKind::negotiated;
    std::optional<std::string> text;
    std::optional<RuntimeErrorCode> errorCode;
    std::optional<std::string> message;
    std::optional<KORVELOutputBudgetResolution> outputBudget;
    std::optional<LocalRequestQueueRecord> queueRecord;
    std::optional<RuntimeGenerationMetrics> generationMetrics;
    std::optional<RuntimeReasoningOutputUpdate> reasoningUpdate;
    std::optional<RuntimeRequestProgress> requestProgress;

    friend bool operator==(const RuntimeEvent&, const RuntimeEvent&) = default;
};

// Writes the four required keys and every present optional; a non-finite figure in the metrics
// or progress throws EncodingError. Reading requires the four keys and ignores unknown ones. The
// ordered form, which the runtime writes, lists the keys in declaration order, nested queue
// records included.
OrderedJSON toOrderedJSON(const RuntimeEvent& event);
JSON toJSON(const RuntimeEvent& event);
void fromJSON(const JSON& json, RuntimeEvent& out);

}  // namespace korvel
