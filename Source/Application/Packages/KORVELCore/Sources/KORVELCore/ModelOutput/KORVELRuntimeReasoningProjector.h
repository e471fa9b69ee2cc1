#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"

namespace korvel {

// Splits one generation's output into reasoning and answer while it streams, under a
// structuredChannels contract, and says after each chunk how the receiver's segments change.
// Every call behaves as if the whole output so far were projected again and compared with the
// last projection: an update appends when the old projection is a character-wise prefix of the
// new one, and replaces everything otherwise. Work per chunk is proportional to the chunk, not
// to the output: searches resume where they stopped and segments are kept as ranges of the raw
// output, which only grows.
// A value owned by one generation; not shared between threads.
class KORVELRuntimeReasoningProjector final {
public:
    // The adapters' markers.
    static constexpr std::string_view harmonyOpening = "<|channel|>analysis<|message|>";
    static constexpr std::string_view harmonyClosing = "<|end|><|start|>assistant<|channel|>final<|message|>";
    static constexpr std::string_view gemmaOpening = "<|channel>thought\n";
    static constexpr std::string_view gemmaClosing = "<channel|>";
    static constexpr std::string_view thinkOpening = "<think>";
    static constexpr std::string_view thinkClosing = "</think>";

    // A projector, or none when the contract does not validate or names no runtime adapter (so
    // only for structuredChannels contracts). Without one, the caller sends no reasoning updates.
    static std::optional<KORVELRuntimeReasoningProjector> make(const KORVELReasoningOutputContract& contract, bool modelThinkingEnabled);

    // Takes the next decoded chunk (whole UTF-8 scalars); the update to send, if any.
    std::optional<RuntimeReasoningOutputUpdate> append(std::string_view chunk);
    // Called once after the last chunk: releases what was held back as a possibly cut marker.
    std::optional<RuntimeReasoningOutputUpdate> finalize();

    const KORVELReasoningOutputContract& contract() const { return contract_; }
    bool modelThinkingEnabled() const { return modelThinkingEnabled_; }
    const std::string& rawOutput() const { return rawOutput_; }
    // The projection last taken into account.
    std::vector<KORVELReasoningSegment> projectedSegments() const;

private:
    struct Span {
        KORVELReasoningSegmentKind kind;
        std::size_t offset;
        std::size_t length;
    };
    // A projection has at most two segments.
    struct Spans {
        std::array<Span, 2> items{};
        std::size_t count = 0;
        void add(KORVELReasoningSegmentKind kind, std::size_t offset, std::size_t length) { items[count++] = {kind, offset, length}; }
    };
    // The first occurrence of a pattern at or after a fixed offset of the growing output;
    // remembers how far it has looked so no byte is searched twice.
    class FirstOccurrence final {
    public:
        FirstOccurrence() = default;
        FirstOccurrence(std::string_view pattern, std::size_t from) : pattern_(pattern), next_(from) {}
        std::optional<std::size_t> in(std::string_view text);

    private:
        std::string_view pattern_;
        std::size_t next_ = 0;
        std::optional<std::size_t> found_;
    };

    KORVELRuntimeReasoningProjector(const KORVELReasoningOutputContract& contract, bool modelThinkingEnabled);

    Spans projection(bool terminal);
    Spans taggedProjection(bool terminal);
    Spans templateOpenedThinkingProjection(bool terminal);
    std::optional<RuntimeReasoningOutputUpdate> update(const Spans& next);
    std::string_view text(const Span& span) const { return std::string_view(rawOutput_).substr(span.offset, span.length); }
    bool sameText(const Span& a, const Span& b) const;
    std::optional<std::string_view> characterRemainder(const Span& old, const Span& now) const;

    KORVELReasoningOutputContract contract_;
    bool modelThinkingEnabled_;
    std::string rawOutput_;
    Spans projected_;

    std::string_view opening_;
    std::string_view closing_;
    FirstOccurrence firstOpening_;
    FirstOccurrence firstClosing_;
    std::optional<bool> textBeforeOpeningIsBlank_;
    std::optional<FirstOccurrence> openingAfterOpening_;
    std::optional<FirstOccurrence> closingAfterOpening_;
    std::optional<FirstOccurrence> openingAfterClosing_;
    std::optional<FirstOccurrence> closingAfterClosing_;
    std::optional<std::size_t> lastLessThan_;
};

}  // namespace korvel
