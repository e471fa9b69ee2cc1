/*
 * Builds up an assistant turn as model output arrives, derives the texts shown or exported from
 * it, and gives the turn its equality, JSON form and hash. With reasoning separation active, each
 * chunk is added to the raw output, its updates are merged into the segments, and `text` is then
 * recomputed from them; otherwise chunks go straight into `text`. The retention step reads the
 * turn's state, so the final state must be set before it runs. Timing and token figures are
 * recorded through separate calls, which ignore turns of other roles.
 */
#include "KORVELCore/Sessions/KORVELTurn.h"

#include <algorithm>
#include <limits>

#include "KORVELCore/ModelOutput/KORVELReasoningOutputParser.h"
#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"

namespace korvel {

namespace {

// A presentation without a contract matches no adapter.
bool hasAdapter(const KORVELReasoningPresentationSnapshot& presentation, KORVELReasoningRuntimeAdapter adapter) {
    return presentation.contract && presentation.contract->runtimeAdapter == adapter;
}

std::string joinedTexts(const std::vector<KORVELReasoningSegment>& segments) {
    std::string joined;
    for (const auto& segment : segments) joined += segment.text;
    return joined;
}

// Tests before adding, because signed overflow is undefined. With a total 5 below the maximum and
// an amount of 10, the test holds and the maximum is returned. Just the upper end is guarded; the
// callers here pass no negative amount.
std::int64_t saturatingAdd(std::int64_t total, std::int64_t amount) {
    if (amount > 0 && total > std::numeric_limits<std::int64_t>::max() - amount) return std::numeric_limits<std::int64_t>::max();
    return total + amount;
}

}  // namespace

bool KORVELTurn::isReasoningSeparationEnabled() const { return reasoningPresentation && reasoningPresentation->enabled; }

// Wider than isReasoningSeparationEnabled(): a qwenFlashThinking contract counts even when
// `enabled` is false. Such a turn still gets its answer from the segments, while reasoningText()
// and the notice stay absent.
bool KORVELTurn::isReasoningSeparationActive() const {
    return reasoningPresentation &&
           (reasoningPresentation->enabled || hasAdapter(*reasoningPresentation, KORVELReasoningRuntimeAdapter::qwenFlashThinking));
}

std::string KORVELTurn::finalAnswerText() const {
    if (role != KORVELTurnRole::assistant || !isReasoningSeparationActive() || !reasoningSegments) return text;
    // An answer segment wins over an unstructured one wherever they stand: answer "b" followed by
    // unstructured "c" gives "b", and "c" is used when there is no answer.
    for (const auto kind : {KORVELReasoningSegmentKind::answer, KORVELReasoningSegmentKind::unstructured}) {
        const auto last = std::find_if(reasoningSegments->rbegin(), reasoningSegments->rend(),
                                       [kind](const KORVELReasoningSegment& segment) { return segment.kind == kind; });
        // Takes the last segment of the kind and does not join them: answer "x", reasoning "r",
        // answer "y" gives "y".
        if (last != reasoningSegments->rend()) return last->text;
    }
    // Reached while there is nothing but reasoning, or no segment at all, so reasoning is not
    // passed off as the answer.
    return {};
}

// Joins the reasoning segments in order with nothing between them; an empty result is reported as
// absent.
std::optional<std::string> KORVELTurn::reasoningText() const {
    if (!isReasoningSeparationEnabled() || !reasoningSegments) return std::nullopt;
    std::string joined;
    for (const auto& segment : *reasoningSegments) {
        if (segment.kind == KORVELReasoningSegmentKind::reasoning) joined += segment.text;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

// Falls back from the raw output to the joined segments and then to `text`, treating an empty
// source like a missing one. The segments take over once finalizeReasoningOutputRetention() has
// dropped the raw output.
std::string KORVELTurn::completeModelOutput() const {
    if (rawModelOutput && !rawModelOutput->empty()) return *rawModelOutput;
    if (reasoningSegments && !reasoningSegments->empty()) return joinedTexts(*reasoningSegments);
    return text;
}

// Must choose its source in the same order as completeModelOutput(), so that it equals that
// string's size in bytes without building it.
std::size_t KORVELTurn::completeModelOutputUTF8Count() const {
    if (rawModelOutput && !rawModelOutput->empty()) return rawModelOutput->size();
    if (reasoningSegments && !reasoningSegments->empty()) {
        std::size_t total = 0;
        for (const auto& segment : *reasoningSegments) total += segment.text.size();
        return total;
    }
    return text.size();
}

std::optional<std::string> KORVELTurn::reasoningSeparationNotice() const {
    if (!isReasoningSeparationEnabled() || !reasoningSegments) return std::nullopt;
    const bool unstructured = std::any_of(reasoningSegments->begin(), reasoningSegments->end(), [](const KORVELReasoningSegment& s) {
        return s.kind == KORVELReasoningSegmentKind::unstructured;
    });
    if (!unstructured) return std::nullopt;
    return std::string(reasoningSeparationNoticeText);
}

// The export flag is followed even when separation is disabled.
std::string KORVELTurn::exportText() const {
    if (reasoningPresentation && reasoningPresentation->includeReasoningInExports) return completeModelOutput();
    return finalAnswerText();
}

void KORVELTurn::applyRuntimeReasoningOutput(std::string_view rawChunk, const std::vector<RuntimeReasoningOutputUpdate>& updates) {
    if (!isReasoningSeparationActive()) {
        text += rawChunk;
        return;
    }
    // The raw chunk is kept even when no update comes with it.
    if (!rawModelOutput) rawModelOutput.emplace();
    *rawModelOutput += rawChunk;
    for (const auto& update : updates) {
        // A replacing update discards the segments gathered so far, including those from earlier
        // updates in this call, but leaves the raw output alone. Creating the list here also makes
        // the dereference below valid.
        if (update.replacesExisting || !reasoningSegments) reasoningSegments.emplace();
        auto& segments = *reasoningSegments;
        for (const auto& segment : update.segments) {
            if (segment.text.empty()) continue;
            // Joins neighbours of one kind, so answer pieces "Hel" and "lo" become one segment
            // "Hello". finalAnswerText() reads just the last answer segment and would otherwise
            // return "lo".
            if (!segments.empty() && segments.back().kind == segment.kind) {
                segments.back().text += segment.text;
            } else {
                segments.push_back(segment);
            }
        }
    }
    // Has to follow the merging. If no update has ever created the segments, finalAnswerText()
    // returns `text` itself and nothing changes.
    text = finalAnswerText();
}

// Takes the whole output at once and replaces what the turn held, unlike
// applyRuntimeReasoningOutput(), which appends. It tests enabled rather than active, so a turn
// that is active through its adapter alone takes the plain branch.
void KORVELTurn::projectReasoningOutput(std::string_view rawOutput) {
    if (isReasoningSeparationEnabled()) {
        reasoningSegments = KORVELReasoningOutputParser::project(rawOutput, *reasoningPresentation).segments;
        rawModelOutput = std::string(rawOutput);
        text = finalAnswerText();
    } else {
        // The copy is made before the raw output is reset, so `rawOutput` may be a view into that
        // field.
        text = std::string(rawOutput);
        reasoningSegments.reset();
        rawModelOutput.reset();
    }
}

void KORVELTurn::finalizeReasoningOutputRetention() {
    if (!reasoningPresentation) return;
    const auto& presentation = *reasoningPresentation;
    bool keep = false;
    // For this adapter a cancelled or failed turn keeps its raw output, and a completed one keeps
    // it just for diagnostics.
    if (hasAdapter(presentation, KORVELReasoningRuntimeAdapter::qwenFlashThinking)) {
        keep = presentation.retainRawModelStreamForDiagnostics || state == KORVELTurnState::cancelled ||
               state == KORVELTurnState::failed;
    } else {
        // With separation enabled, another adapter and no diagnostics, reasoning plus answer
        // segments let the raw output go; one unstructured segment keeps it.
        keep = hasAdapter(presentation, KORVELReasoningRuntimeAdapter::nemotronThinking) || !presentation.enabled ||
               presentation.retainRawModelStreamForDiagnostics || reasoningSeparationNotice().has_value();
    }
    if (!keep) rawModelOutput.reset();
}

// Creates the metrics on first use, which also makes them part of the turn's equality and JSON.
// Callers check the role first.
KORVELGenerationMetrics& KORVELTurn::metricsForUpdate() {
    if (!generationMetrics) generationMetrics = KORVELGenerationMetrics::fresh();
    return *generationMetrics;
}

void KORVELTurn::recordGenerationStarted(Date at) {
    if (role != KORVELTurnRole::assistant) return;
    auto& metrics = metricsForUpdate();
    // The first start time stands; later calls do not move it.
    if (!metrics.generationStartedAt) metrics.generationStartedAt = at;
}

void KORVELTurn::recordStreamedChunk(std::string_view chunk, Date at) { recordStreamedBatch(chunk, 1, at, at); }

void KORVELTurn::recordStreamedBatch(std::string_view chunk, std::int64_t chunkCount, Date firstChunkAt, Date lastChunkAt) {
    if (role != KORVELTurnRole::assistant) return;
    auto& metrics = metricsForUpdate();
    // Without a recorded start, the first chunk's time serves as one. The first-chunk time is set
    // once, while the last is overwritten by each batch: 3 chunks of 12 bytes in all, then 1 of 4
    // bytes, give 4 chunks and 16 bytes.
    if (!metrics.generationStartedAt) metrics.generationStartedAt = firstChunkAt;
    if (!metrics.firstChunkAt) metrics.firstChunkAt = firstChunkAt;
    metrics.lastChunkAt = lastChunkAt;
    // A negative count adds nothing, though the bytes are still added.
    metrics.streamedChunkCount = saturatingAdd(metrics.streamedChunkCount, std::max<std::int64_t>(chunkCount, 0));
    // Clamped before the cast, since a larger size would not fit the signed type.
    const auto bytes = chunk.size() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(chunk.size());
    metrics.streamedUTF8Bytes = saturatingAdd(metrics.streamedUTF8Bytes, bytes);
}

void KORVELTurn::recordTerminal(Date at) {
    if (role != KORVELTurnRole::assistant) return;
    metricsForUpdate().terminalAt = at;
}

// Overwrites the runtime's own figures and leaves the streamed counts and times untouched.
void KORVELTurn::recordRuntimeCompletion(const RuntimeGenerationMetrics& runtime) {
    if (role != KORVELTurnRole::assistant) return;
    auto& metrics = metricsForUpdate();
    metrics.exactPromptTokens = runtime.promptTokenCount;
    metrics.exactGeneratedTokens = runtime.generationTokenCount;
    metrics.promptProcessingSeconds = runtime.promptSeconds;
    metrics.generationSeconds = runtime.generationSeconds;
    metrics.runtimeStopReason = runtime.stopReason;
}

bool operator==(const KORVELTurn& a, const KORVELTurn& b) {
    return a.id == b.id && a.requestID == b.requestID && a.role == b.role && sameText(a.text, b.text) && a.state == b.state &&
           sameText(a.modelID, b.modelID) && sameText(a.modelRevision, b.modelRevision) && a.createdAt == b.createdAt &&
           a.completedAt == b.completedAt && a.errorCode == b.errorCode && sameText(a.errorMessage, b.errorMessage) &&
           a.requestSnapshot == b.requestSnapshot && a.generationMetrics == b.generationMetrics &&
           a.reasoningPresentation == b.reasoningPresentation && a.reasoningSegments == b.reasoningSegments &&
           sameText(a.rawModelOutput, b.rawModelOutput) && a.origin == b.origin;
}

JSON toJSON(const KORVELTurn& turn) {
    return JSONObjectWriter()
        .field("id", turn.id)
        .field("requestID", turn.requestID)
        .field("role", turn.role)
        .field("text", turn.text)
        .field("state", turn.state)
        .field("modelID", turn.modelID)
        .field("modelRevision", turn.modelRevision)
        .field("createdAt", turn.createdAt)
        .optional("completedAt", turn.completedAt)
        .optional("errorCode", turn.errorCode)
        .optional("errorMessage", turn.errorMessage)
        .optional("requestSnapshot", turn.requestSnapshot)
        .optional("generationMetrics", turn.generationMetrics)
        .optional("reasoningPresentation", turn.reasoningPresentation)
        .optional("reasoningSegments", turn.reasoningSegments)
        .optional("rawModelOutput", turn.rawModelOutput)
        .optional("origin", turn.origin)
        .take();
}

// Assigns `out` last, so a read that throws leaves it unchanged.
void fromJSON(const JSON& json, KORVELTurn& out) {
    const JSONObjectReader reader(json);
    KORVELTurn turn;
    reader.required("id", turn.id);
    reader.required("requestID", turn.requestID);
    reader.required("role", turn.role);
    reader.required("text", turn.text);
    reader.required("state", turn.state);
    reader.required("modelID", turn.modelID);
    reader.required("modelRevision", turn.modelRevision);
    reader.required("createdAt", turn.createdAt);
    reader.optional("completedAt", turn.completedAt);
    reader.optional("errorCode", turn.errorCode);
    reader.optional("errorMessage", turn.errorMessage);
    reader.optional("requestSnapshot", turn.requestSnapshot);
    reader.optional("generationMetrics", turn.generationMetrics);
    reader.optional("reasoningPresentation", turn.reasoningPresentation);
    // Absent and empty differ: for an assistant turn with separation active, absent segments make
    // finalAnswerText() return `text`, and an empty list makes it return an empty string.
    reader.optional("reasoningSegments", turn.reasoningSegments);
    reader.optional("rawModelOutput", turn.rawModelOutput);
    reader.optional("origin", turn.origin);
    out = std::move(turn);
}

}  // namespace korvel

std::size_t std::hash<korvel::KORVELTurn>::operator()(const korvel::KORVELTurn& t) const {
    using namespace korvel;
    std::size_t seed = hashValues(t.id, t.requestID, t.role);
    seed = hashCombine(seed, textHash(t.text));
    seed = hashCombine(seed, hashOf(t.state));
    seed = hashCombine(seed, textHash(t.modelID));
    seed = hashCombine(seed, textHash(t.modelRevision));
    seed = hashCombine(seed, hashValues(t.createdAt, t.completedAt, t.errorCode));
    seed = hashCombine(seed, textHash(t.errorMessage));
    seed = hashCombine(seed, t.requestSnapshot ? std::hash<KORVELRequestSnapshot>{}(*t.requestSnapshot) + 1 : 0);
    seed = hashCombine(seed, t.generationMetrics ? std::hash<KORVELGenerationMetrics>{}(*t.generationMetrics) + 1 : 0);
    // The presentation snapshot has no hash of its own; hashed here field by field.
    if (t.reasoningPresentation) {
        const auto& p = *t.reasoningPresentation;
        seed = hashCombine(seed, hashValues(p.enabled, p.reasoningPanelExpanded, p.includeReasoningInExports,
                                            p.retainRawModelStreamForDiagnostics, p.modelThinkingEnabled));
        seed = hashCombine(seed, p.contract ? std::hash<KORVELReasoningOutputContract>{}(*p.contract) + 1 : 0);
    }
    // Absent segments contribute 0 and an empty list 1, so the two states feed different values.
    seed = hashCombine(seed, t.reasoningSegments ? t.reasoningSegments->size() + 1 : 0);
    if (t.reasoningSegments) {
        for (const auto& segment : *t.reasoningSegments) seed = hashCombine(seed, std::hash<KORVELReasoningSegment>{}(segment));
    }
    seed = hashCombine(seed, textHash(t.rawModelOutput));
    return hashCombine(seed, hashOf(t.origin));
}
