/*
 * Holds the timing and token figures kept for a generation, with a derived rate, equality, hashing
 * and JSON coding. Equality and hashing belong together: both cover the same twelve members and
 * both treat the note as record text, so a change to one needs the matching change to the other.
 */
#include "KORVELCore/Sessions/KORVELGenerationMetrics.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"

namespace korvel {

// Every member except the note keeps its default, so callers fill in the figures as they become
// known.
KORVELGenerationMetrics KORVELGenerationMetrics::fresh() {
    KORVELGenerationMetrics metrics;
    metrics.note = std::string(measurementNote);
    return metrics;
}

// Needs both an exact token count and a duration; the streamed chunk count is not used as a
// substitute. For example, 50 exact tokens over 2.5 seconds give 20.
std::optional<double> KORVELGenerationMetrics::generationTokensPerSecond() const {
    if (!exactGeneratedTokens || *exactGeneratedTokens < 1) return std::nullopt;
    // Written so that a NaN duration fails the test.
    if (!generationSeconds || !(*generationSeconds > 0)) return std::nullopt;
    return static_cast<double>(*exactGeneratedTokens) / *generationSeconds;
}

// The note is compared through sameText() and the other members with their own ==. A value whose
// generationSeconds is NaN is therefore not equal even to itself.
bool operator==(const KORVELGenerationMetrics& a, const KORVELGenerationMetrics& b) {
    return a.generationStartedAt == b.generationStartedAt && a.firstChunkAt == b.firstChunkAt && a.lastChunkAt == b.lastChunkAt &&
           a.terminalAt == b.terminalAt && a.streamedChunkCount == b.streamedChunkCount && a.streamedUTF8Bytes == b.streamedUTF8Bytes &&
           a.exactPromptTokens == b.exactPromptTokens && a.exactGeneratedTokens == b.exactGeneratedTokens &&
           a.promptProcessingSeconds == b.promptProcessingSeconds && a.generationSeconds == b.generationSeconds &&
           a.runtimeStopReason == b.runtimeStopReason && sameText(a.note, b.note);
}

// The two streamed counts and the note are written unconditionally, matching the three keys that
// fromJSON() requires.
JSON toJSON(const KORVELGenerationMetrics& metrics) {
    return JSONObjectWriter()
        .optional("generationStartedAt", metrics.generationStartedAt)
        .optional("firstChunkAt", metrics.firstChunkAt)
        .optional("lastChunkAt", metrics.lastChunkAt)
        .optional("terminalAt", metrics.terminalAt)
        .field("streamedChunkCount", metrics.streamedChunkCount)
        .field("streamedUTF8Bytes", metrics.streamedUTF8Bytes)
        .optional("exactPromptTokens", metrics.exactPromptTokens)
        .optional("exactGeneratedTokens", metrics.exactGeneratedTokens)
        .optional("promptProcessingSeconds", metrics.promptProcessingSeconds)
        .optional("generationSeconds", metrics.generationSeconds)
        .optional("runtimeStopReason", metrics.runtimeStopReason)
        .field("note", metrics.note)
        .take();
}

// Builds a complete local value before the move, so a read that throws leaves out unchanged and
// absent optional keys do not keep old figures.
void fromJSON(const JSON& json, KORVELGenerationMetrics& out) {
    const JSONObjectReader reader(json);
    KORVELGenerationMetrics metrics;
    reader.optional("generationStartedAt", metrics.generationStartedAt);
    reader.optional("firstChunkAt", metrics.firstChunkAt);
    reader.optional("lastChunkAt", metrics.lastChunkAt);
    reader.optional("terminalAt", metrics.terminalAt);
    reader.required("streamedChunkCount", metrics.streamedChunkCount);
    reader.required("streamedUTF8Bytes", metrics.streamedUTF8Bytes);
    reader.optional("exactPromptTokens", metrics.exactPromptTokens);
    reader.optional("exactGeneratedTokens", metrics.exactGeneratedTokens);
    reader.optional("promptProcessingSeconds", metrics.promptProcessingSeconds);
    reader.optional("generationSeconds", metrics.generationSeconds);
    reader.optional("runtimeStopReason", metrics.runtimeStopReason);
    reader.required("note", metrics.note);
    out = std::move(metrics);
}

}  // namespace korvel

// Unordered containers need equal values to give equal hashes, so a member that operator== ignores
// must not be mixed in here.
std::size_t std::hash<korvel::KORVELGenerationMetrics>::operator()(const korvel::KORVELGenerationMetrics& m) const {
    using namespace korvel;
    const std::size_t seed = hashValues(m.generationStartedAt, m.firstChunkAt, m.lastChunkAt, m.terminalAt, m.streamedChunkCount,
                                        m.streamedUTF8Bytes, m.exactPromptTokens, m.exactGeneratedTokens, m.promptProcessingSeconds,
                                        m.generationSeconds, m.runtimeStopReason);
    // The note is kept out of hashValues() and goes through textHash(), the counterpart of
    // sameText() in operator==. Hashing its raw bytes could separate two notes that compare as the
    // same text.
    return hashCombine(seed, textHash(m.note));
}
