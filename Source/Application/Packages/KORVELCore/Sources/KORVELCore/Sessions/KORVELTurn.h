#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Sessions/KORVELGenerationMetrics.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeGenerationMetrics.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

enum class KORVELTurnRole { user, assistant };
enum class KORVELTurnState { completed, streaming, cancelled, failed };
// Marks an assistant turn the application wrote itself instead of asking a model.
enum class KORVELTurnOrigin { appModelDisclosure };

template <>
struct EnumCoding<KORVELTurnRole> {
    using R = KORVELTurnRole;
    static constexpr std::array<std::pair<R, std::string_view>, 2> cases{{{R::user, "user"}, {R::assistant, "assistant"}}};
};
template <>
struct EnumCoding<KORVELTurnState> {
    using S = KORVELTurnState;
    static constexpr std::array<std::pair<S, std::string_view>, 4> cases{{
        {S::completed, "completed"},
        {S::streaming, "streaming"},
        {S::cancelled, "cancelled"},
        {S::failed, "failed"},
    }};
};
template <>
struct EnumCoding<KORVELTurnOrigin> {
    static constexpr std::array<std::pair<KORVELTurnOrigin, std::string_view>, 1> cases{
        {{KORVELTurnOrigin::appModelDisclosure, "appModelDisclosure"}}};
};

// One message of a Session: what the user sent or what the assistant answered. When its
// reasoning settings ask for it, an assistant turn keeps the raw model output, the reasoning
// segments and the displayed answer side by side. `id`, `requestID`, `role`, `modelID`,
// `modelRevision`, `createdAt` and `requestSnapshot` are fixed once the turn is created.
// A plain value; the update operations change only this turn and never fail.
struct KORVELTurn {
    static constexpr std::string_view reasoningSeparationNoticeText =
        "KORVEL could not reliably separate model reasoning from the answer. The complete model output is preserved.";

    UUID id;
    UUID requestID;
    KORVELTurnRole role = KORVELTurnRole::user;
    std::string text;
    KORVELTurnState state = KORVELTurnState::completed;
    std::string modelID;
    std::string modelRevision;  // empty for a Client request
    Date createdAt;
    std::optional<Date> completedAt;
    std::optional<RuntimeErrorCode> errorCode;
    std::optional<std::string> errorMessage;
    std::optional<KORVELRequestSnapshot> requestSnapshot;
    std::optional<KORVELGenerationMetrics> generationMetrics;  // assistant turns only
    std::optional<KORVELReasoningPresentationSnapshot> reasoningPresentation;
    std::optional<std::vector<KORVELReasoningSegment>> reasoningSegments;  // absent and empty differ
    std::optional<std::string> rawModelOutput;
    std::optional<KORVELTurnOrigin> origin;

    // Separation is enabled when the settings ask for it, and active when they ask for it or the
    // model's contract splits its output in the runtime (qwenFlashThinking).
    bool isReasoningSeparationEnabled() const;
    bool isReasoningSeparationActive() const;

    // ---- Derived texts ----
    std::string finalAnswerText() const;
    std::optional<std::string> reasoningText() const;
    std::string completeModelOutput() const;
    // The UTF-8 length of completeModelOutput(), measured without building it.
    std::size_t completeModelOutputUTF8Count() const;
    std::optional<std::string> reasoningSeparationNotice() const;
    std::string exportText() const;

    // ---- Output updates ----
    // A streamed chunk whose split the runtime already made. Without active separation the chunk
    // is appended to `text` and the updates are ignored. Pieces of one kind merge into one
    // segment across updates and chunks; empty pieces are dropped.
    void applyRuntimeReasoningOutput(std::string_view rawChunk, const std::vector<RuntimeReasoningOutputUpdate>& updates);
    // Splits the whole raw output so far in the application (only when separation is enabled).
    void projectReasoningOutput(std::string_view rawOutput);
    // Drops the raw output once nothing needs it; call once, after the final state is set.
    void finalizeReasoningOutputRetention();

    // ---- Metric updates: assistant turns only; each creates the metrics on first use ----
    void recordGenerationStarted(Date at);
    void recordStreamedChunk(std::string_view chunk, Date at);
    // A negative `chunkCount` counts as 0; counts stop at the largest 64-bit value.
    void recordStreamedBatch(std::string_view chunk, std::int64_t chunkCount, Date firstChunkAt, Date lastChunkAt);
    void recordTerminal(Date at);
    void recordRuntimeCompletion(const RuntimeGenerationMetrics& metrics);

    // Every field; texts by canonical equivalence.
    friend bool operator==(const KORVELTurn& a, const KORVELTurn& b);

private:
    KORVELGenerationMetrics& metricsForUpdate();
};

// Keys are the field names; the eight required ones always written, optional ones when present
// (an empty segment list as []). Decoding checks types and enumeration texts only.
JSON toJSON(const KORVELTurn& turn);
void fromJSON(const JSON& json, KORVELTurn& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELTurn> {
    std::size_t operator()(const korvel::KORVELTurn& turn) const;
};
