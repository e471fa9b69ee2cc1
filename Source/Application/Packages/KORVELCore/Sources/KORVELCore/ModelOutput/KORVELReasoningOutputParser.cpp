/*
 * Turns one whole raw output into typed segments, with the snapshot's contract choosing the path.
 * With separation off, with no contract or with a valid unstructured one, the text passes through
 * as a single answer; a taggedText contract hands it to projectTagged. An invalid contract, a
 * structuredChannels contract or text that breaks the tagging rules gives one unstructured segment
 * plus the notice. No state is kept between calls, and segments own copies of their text, so a
 * result outlives the input view.
 */
#include "KORVELCore/ModelOutput/KORVELReasoningOutputParser.h"

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

using Kind = KORVELReasoningSegmentKind;

KORVELReasoningProjection single(Kind kind, std::string_view text, bool reliable) {
    KORVELReasoningProjection projection;
    projection.segments.push_back({kind, std::string(text)});
    projection.isReliablySeparated = reliable;
    if (!reliable) projection.notice = std::string(KORVELReasoningOutputParser::unsupportedNotice);
    return projection;
}

KORVELReasoningProjection fallback(std::string_view rawOutput) { return single(Kind::unstructured, rawOutput, false); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

KORVELReasoningProjection KORVELReasoningOutputParser::project(std::string_view rawOutput,
                                                               const KORVELReasoningPresentationSnapshot& snapshot) {
    if (!snapshot.enabled || !snapshot.contract) return single(Kind::answer, rawOutput, true);
    const auto& contract = *snapshot.contract;
    if (!contract.validate()) return fallback(rawOutput);
    switch (contract.format) {
        case KORVELReasoningOutputFormat::unstructured:
            return single(Kind::answer, rawOutput, true);
        case KORVELReasoningOutputFormat::taggedText:
            // validate() has already required two distinct non-empty delimiters for this format,
            // so both optionals hold a value here.
            return projectTagged(rawOutput, *contract.openingDelimiter, *contract.closingDelimiter);
        case KORVELReasoningOutputFormat::structuredChannels:
            // Channel formats are separated only while streaming, by the runtime's projector.
            return fallback(rawOutput);
    }
    return fallback(rawOutput);
}

KORVELReasoningProjection KORVELReasoningOutputParser::projectTagged(std::string_view rawOutput, std::string_view opening,
                                                                     std::string_view closing) {
    const std::size_t openingAt = rawOutput.find(opening);
    if (openingAt == std::string_view::npos) return fallback(rawOutput);
    if (!unicode::isWhitespaceOnly(rawOutput.substr(0, openingAt))) return fallback(rawOutput);
    const std::string_view afterOpening = rawOutput.substr(openingAt + opening.size());
    const std::size_t closingAt = afterOpening.find(closing);
    if (closingAt == std::string_view::npos) {
        // A second opening before any closing leaves the block ambiguous, so the text is kept
        // whole. Otherwise the result is a lone reasoning segment, with no empty answer after it.
        if (contains(afterOpening, opening)) return fallback(rawOutput);
        return single(Kind::reasoning, afterOpening, true);
    }
    const std::string_view reasoning = afterOpening.substr(0, closingAt);
    // With delimiters "[r]" and "[/r]", the output " [r]x[/r]y" has its opening at 1 and its
    // closing at 1 within "x[/r]y"; the reasoning is "x" and the answer starts at 1 + 4, giving
    // "y". The blank prefix and both delimiters are dropped.
    const std::string_view answer = afterOpening.substr(closingAt + closing.size());
    if (contains(answer, opening) || contains(answer, closing) || contains(reasoning, opening) || contains(reasoning, closing)) {
        return fallback(rawOutput);
    }
    KORVELReasoningProjection projection;
    projection.segments.push_back({Kind::reasoning, std::string(reasoning)});
    projection.segments.push_back({Kind::answer, std::string(answer)});
    projection.isReliablySeparated = true;
    return projection;
}

}  // namespace korvel
