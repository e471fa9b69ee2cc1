/*
 * Recomputes the segments from the complete raw output on each call and turns the difference from
 * the previous result into an update. Append adds to the raw text and projects it as unfinished;
 * finalize projects the same text as finished, which releases a held-back tail. Channel adapters
 * go through the output parser with their markers used as tags, while the other adapters are split
 * here on think tags. The last projection is the sole memory of what the receiver has.
 */
#pragma once

// The streaming projection exactly as the rules state it: every append projects the whole
// output again with plain string operations and diffs against the last projection. Slow, and
// kept only as the oracle the library's projector must match update for update.

#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/GraphemeText.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputParser.h"
#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"

namespace korvel::test {

class ReferenceReasoningProjector {
public:
    using Segments = std::vector<KORVELReasoningSegment>;
    using Projector = KORVELRuntimeReasoningProjector;

    ReferenceReasoningProjector(KORVELReasoningOutputContract contract, bool thinking) : contract_(std::move(contract)), thinking_(thinking) {}

    std::optional<RuntimeReasoningOutputUpdate> append(std::string_view chunk) {
        raw_ += chunk;
        return update(projection(false));
    }
    std::optional<RuntimeReasoningOutputUpdate> finalize() { return update(projection(true)); }

private:
    Segments projection(bool terminal) const {
        using Kind = KORVELReasoningSegmentKind;
        // Dereferenced unchecked, so the contract must carry an adapter.
        const auto adapter = *contract_.runtimeAdapter;
        if (adapter == KORVELReasoningRuntimeAdapter::gptOSSHarmony || adapter == KORVELReasoningRuntimeAdapter::gemmaThoughtChannel) {
            const bool harmony = adapter == KORVELReasoningRuntimeAdapter::gptOSSHarmony;
            const std::string opening(harmony ? Projector::harmonyOpening : Projector::gemmaOpening);
            const std::string closing(harmony ? Projector::harmonyClosing : Projector::gemmaClosing);
            // Also true for empty output and for the complete opening with nothing after it, so no
            // segments exist until the text goes past the marker or departs from it.
            if (!terminal && opening.starts_with(raw_)) return {};
            KORVELReasoningPresentationSnapshot snapshot;
            snapshot.enabled = true;
            snapshot.contract = KORVELReasoningOutputContract{contract_.version, KORVELReasoningOutputFormat::taggedText, opening, closing, std::nullopt};
            return KORVELReasoningOutputParser::project(raw_, snapshot).segments;
        }
        const std::string open = "<think>", close = "</think>";
        if (!thinking_) {
            if (raw_.find(open) != std::string::npos || raw_.find(close) != std::string::npos) return {{Kind::unstructured, raw_}};
            return {{Kind::answer, raw_}};
        }
        // The template has already opened the thinking, so an opening tag in the output itself
        // makes the structure ambiguous.
        if (raw_.find(open) != std::string::npos) return {{Kind::unstructured, raw_}};
        if (const auto at = raw_.find(close); at != std::string::npos) {
            const std::string answer = raw_.substr(at + close.size());
            if (answer.find(close) != std::string::npos) return {{Kind::unstructured, raw_}};
            return {{Kind::reasoning, raw_.substr(0, at)}, {Kind::answer, answer}};
        }
        if (terminal) return {{Kind::reasoning, raw_}};
        // The closing tag has a single '<', at its start, so a cut tag can begin only at the last
        // one. For "a </th" that is offset 2, the tail "</th" is a prefix of the tag, and "a " is
        // returned.
        const auto lastLT = raw_.rfind('<');
        if (lastLT != std::string::npos && close.starts_with(std::string_view(raw_).substr(lastLT))) {
            return {{Kind::reasoning, raw_.substr(0, lastLT)}};
        }
        return {{Kind::reasoning, raw_}};
    }

    static std::optional<Segments> appendOnlySuffix(const Segments& old, const Segments& now) {
        if (now.size() < old.size()) return std::nullopt;
        Segments suffix;
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (now[i].kind != old[i].kind) return std::nullopt;
            // Compares whole characters: going from "cafe" to the same word with a combining
            // accent has no remainder and forces a replacement.
            const auto rest = unicode::characterPrefixRemainder(now[i].text, old[i].text);
            if (!rest) return std::nullopt;
            if (!rest->empty()) suffix.push_back({now[i].kind, std::string(*rest)});
        }
        for (std::size_t i = old.size(); i < now.size(); ++i) suffix.push_back(now[i]);
        return suffix;
    }

    std::optional<RuntimeReasoningOutputUpdate> update(const Segments& next) {
        if (next == projected_) return std::nullopt;
        // Must run before the next line overwrites the old projection it compares against.
        const auto suffix = appendOnlySuffix(projected_, next);
        projected_ = next;
        RuntimeReasoningOutputUpdate result;
        result.replacesExisting = !suffix.has_value();
        for (const auto& segment : suffix ? *suffix : next) {
            // Dropping empty texts can leave no update at all, yet the projection is already
            // stored, so the next comparison starts from the right state.
            if (!segment.text.empty()) result.segments.push_back(segment);
        }
        if (result.segments.empty()) return std::nullopt;
        return result;
    }

    KORVELReasoningOutputContract contract_;
    bool thinking_;
    std::string raw_;
    Segments projected_;
};

}  // namespace korvel::test
