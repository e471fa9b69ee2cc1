/*
 * Projects a growing output into at most two ranges and turns the difference from the previous
 * projection into an update. Each chunk is appended to the raw output, projected by the adapter's
 * rule, and compared in update(), which also records the new projection as the next base. Ranges
 * and search positions are offsets, because appending may reallocate the buffer. Searches cache
 * their results, so the raw output may only be appended to, and finalize() must follow the last
 * chunk.
 */
#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"

#include <cstring>

#include "KORVELCore/Foundation/GraphemeText.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

using Kind = KORVELReasoningSegmentKind;
using Adapter = KORVELReasoningRuntimeAdapter;

std::optional<std::size_t> KORVELRuntimeReasoningProjector::FirstOccurrence::in(std::string_view text) {
    // The first hit is final, which holds only while each call passes the same text, possibly
    // longer at its end.
    if (found_) return found_;
    // With an 8-byte pattern and 10 bytes of text, a miss rules out starts 0 to 2 and the next
    // search begins at 3, so a pattern split across chunks is still found. The size test below
    // keeps the unsigned subtraction from wrapping.
    const std::size_t at = text.find(pattern_, next_);
    if (at != std::string_view::npos) {
        found_ = at;
        return found_;
    }
    // Every start that leaves room for the whole pattern has now been ruled out.
    if (text.size() + 1 > pattern_.size()) next_ = std::max(next_, text.size() + 1 - pattern_.size());
    return std::nullopt;
}

std::optional<KORVELRuntimeReasoningProjector> KORVELRuntimeReasoningProjector::make(const KORVELReasoningOutputContract& contract,
                                                                                   bool modelThinkingEnabled) {
    // The constructor dereferences the adapter, so a contract without one has to be turned away
    // here.
    if (!contract.validate() || contract.format == KORVELReasoningOutputFormat::unstructured || !contract.runtimeAdapter) {
        return std::nullopt;
    }
    return KORVELRuntimeReasoningProjector(contract, modelThinkingEnabled);
}

KORVELRuntimeReasoningProjector::KORVELRuntimeReasoningProjector(const KORVELReasoningOutputContract& contract, bool modelThinkingEnabled)
    : contract_(contract), modelThinkingEnabled_(modelThinkingEnabled) {
    // The markers are views of the class's static constants, not of contract_, so they and the
    // searches holding them stay valid when the projector is moved or copied.
    switch (*contract_.runtimeAdapter) {
        case Adapter::gptOSSHarmony:
            opening_ = harmonyOpening;
            closing_ = harmonyClosing;
            break;
        case Adapter::gemmaThoughtChannel:
            opening_ = gemmaOpening;
            closing_ = gemmaClosing;
            break;
        case Adapter::nemotronThinking:
        case Adapter::qwenFlashThinking:
            opening_ = thinkOpening;
            closing_ = thinkClosing;
            break;
    }
    firstOpening_ = FirstOccurrence(opening_, 0);
    firstClosing_ = FirstOccurrence(closing_, 0);
}

std::optional<RuntimeReasoningOutputUpdate> KORVELRuntimeReasoningProjector::append(std::string_view chunk) {
    const std::size_t start = rawOutput_.size();
    rawOutput_.append(chunk);
    const auto* found = static_cast<const char*>(memrchr(rawOutput_.data() + start, '<', chunk.size()));
    // Only the new chunk is scanned; when it has no '<', the position from an earlier chunk
    // stands.
    if (found != nullptr) lastLessThan_ = static_cast<std::size_t>(found - rawOutput_.data());
    return update(projection(false));
}

std::optional<RuntimeReasoningOutputUpdate> KORVELRuntimeReasoningProjector::finalize() { return update(projection(true)); }

std::vector<KORVELReasoningSegment> KORVELRuntimeReasoningProjector::projectedSegments() const {
    std::vector<KORVELReasoningSegment> segments;
    // May include an empty segment, such as an answer whose marker has just ended; updates leave
    // those out.
    for (std::size_t i = 0; i < projected_.count; ++i) segments.push_back({projected_.items[i].kind, std::string(text(projected_.items[i]))});
    return segments;
}

KORVELRuntimeReasoningProjector::Spans KORVELRuntimeReasoningProjector::projection(bool terminal) {
    switch (*contract_.runtimeAdapter) {
        case Adapter::gptOSSHarmony:
        case Adapter::gemmaThoughtChannel:
            return taggedProjection(terminal);
        case Adapter::nemotronThinking:
        case Adapter::qwenFlashThinking:
            return templateOpenedThinkingProjection(terminal);
    }
    return {};
}

// The tagged split of the whole output with the adapter's markers as delimiters; see
// KORVELReasoningOutputParser::projectTagged, which this must match segment for segment.
KORVELRuntimeReasoningProjector::Spans KORVELRuntimeReasoningProjector::taggedProjection(bool terminal) {
    const std::string_view raw = rawOutput_;
    Spans spans;
    // The output so far may still become the opening marker: nothing to show yet.
    if (!terminal && opening_.starts_with(raw)) return spans;
    const auto unstructured = [&] {
        Spans whole;
        whole.add(Kind::unstructured, 0, raw.size());
        return whole;
    };
    const auto opening = firstOpening_.in(raw);
    if (!opening) return unstructured();
    // Computed once: the first opening cannot move, so the text before it is settled.
    if (!textBeforeOpeningIsBlank_) textBeforeOpeningIsBlank_ = unicode::isWhitespaceOnly(raw.substr(0, *opening));
    if (!*textBeforeOpeningIsBlank_) return unstructured();

    const std::size_t reasoningStart = *opening + opening_.size();
    if (!openingAfterOpening_) openingAfterOpening_.emplace(opening_, reasoningStart);
    if (!closingAfterOpening_) closingAfterOpening_.emplace(closing_, reasoningStart);
    const auto closing = closingAfterOpening_->in(raw);
    const auto repeatedOpening = openingAfterOpening_->in(raw);
    if (!closing) {
        if (repeatedOpening) return unstructured();
        // A cut closing marker is not held back in this mode. Its first bytes count as reasoning
        // until it is complete; the reasoning then gets shorter, and update() replaces the
        // receiver's list.
        spans.add(Kind::reasoning, reasoningStart, raw.size() - reasoningStart);
        return spans;
    }
    const std::size_t answerStart = *closing + closing_.size();
    if (!openingAfterClosing_) openingAfterClosing_.emplace(opening_, answerStart);
    if (!closingAfterClosing_) closingAfterClosing_.emplace(closing_, answerStart);
    // Only an opening that ends before the closing lies in the reasoning. With the 18-byte gemma
    // opening and a closing at 40, one at 20 ends at 38 and counts; one at 60 ends at 78 and is
    // left to the search from answerStart, 50.
    const bool reasoningHasOpening = repeatedOpening && *repeatedOpening + opening_.size() <= *closing;
    if (reasoningHasOpening || openingAfterClosing_->in(raw) || closingAfterClosing_->in(raw)) return unstructured();
    spans.add(Kind::reasoning, reasoningStart, *closing - reasoningStart);
    spans.add(Kind::answer, answerStart, raw.size() - answerStart);
    return spans;
}

// The chat template has opened the thinking block when the switch is on, so the output starts
// inside it and holds no opening tag of its own.
KORVELRuntimeReasoningProjector::Spans KORVELRuntimeReasoningProjector::templateOpenedThinkingProjection(bool terminal) {
    const std::string_view raw = rawOutput_;
    Spans spans;
    if (!modelThinkingEnabled_) {
        // With thinking off no marker is expected, so a complete one of either sort makes the
        // whole output unstructured.
        const bool marked = firstOpening_.in(raw) || firstClosing_.in(raw);
        spans.add(marked ? Kind::unstructured : Kind::answer, 0, raw.size());
        return spans;
    }
    if (firstOpening_.in(raw)) {
        spans.add(Kind::unstructured, 0, raw.size());
        return spans;
    }
    if (const auto closing = firstClosing_.in(raw)) {
        const std::size_t answerStart = *closing + closing_.size();
        if (!closingAfterClosing_) closingAfterClosing_.emplace(closing_, answerStart);
        if (closingAfterClosing_->in(raw)) {
            spans.add(Kind::unstructured, 0, raw.size());
        } else {
            // For "abc</think>def" the closing is at 3 and the answer starts at 11, giving
            // reasoning "abc" and answer "def".
            spans.add(Kind::reasoning, 0, *closing);
            spans.add(Kind::answer, answerStart, raw.size() - answerStart);
        }
        return spans;
    }
    // A closing tag cut by the chunk boundary is held back until the next chunk or the end.
    if (!terminal && lastLessThan_ && closing_.starts_with(raw.substr(*lastLessThan_))) {
        // The closing tag has '<' only as its first byte, so a cut tag can start only at the last
        // '<'. "ab</th" shows "ab"; if "x" follows, "</thx" is no prefix of the tag and all seven
        // bytes become reasoning.
        spans.add(Kind::reasoning, 0, *lastLessThan_);
        return spans;
    }
    spans.add(Kind::reasoning, 0, raw.size());
    return spans;
}

bool KORVELRuntimeReasoningProjector::sameText(const Span& a, const Span& b) const {
    // Ranges that start together are prefixes of one another, and a text is never canonically
    // equivalent to itself with more scalars appended.
    if (a.offset == b.offset) return a.length == b.length;
    const auto x = text(a);
    const auto y = text(b);
    return x == y || unicode::canonicallyEqual(x, y);
}

std::optional<std::string_view> KORVELRuntimeReasoningProjector::characterRemainder(const Span& old, const Span& now) const {
    const std::string_view nowText = text(now);
    if (old.offset == now.offset) {
        // Growth in bytes is not enough: if "e" was sent and a combining accent follows, the old
        // end falls inside a character, so the caller must replace instead of append.
        if (now.length < old.length || !unicode::isGraphemeBoundary(nowText, old.length)) return std::nullopt;
        return nowText.substr(old.length);
    }
    return unicode::characterPrefixRemainder(nowText, text(old));
}

std::optional<RuntimeReasoningOutputUpdate> KORVELRuntimeReasoningProjector::update(const Spans& next) {
    bool equal = next.count == projected_.count;
    for (std::size_t i = 0; equal && i < next.count; ++i) {
        equal = next.items[i].kind == projected_.items[i].kind && sameText(next.items[i], projected_.items[i]);
    }
    if (equal) return std::nullopt;

    RuntimeReasoningOutputUpdate update;
    // For "abcde</think>xy" after "abc", the pieces are reasoning "de" and answer "xy". Appending
    // works because reasoning stops growing once an answer range exists, so new text belongs at
    // the receiver's end.
    bool appendOnly = next.count >= projected_.count;
    for (std::size_t i = 0; appendOnly && i < projected_.count; ++i) {
        const Span& old = projected_.items[i];
        const Span& now = next.items[i];
        const auto rest = now.kind == old.kind ? characterRemainder(old, now) : std::nullopt;
        if (!rest) {
            appendOnly = false;
        } else if (!rest->empty()) {
            update.segments.push_back({now.kind, std::string(*rest)});
        }
    }
    if (appendOnly) {
        for (std::size_t i = projected_.count; i < next.count; ++i) {
            if (next.items[i].length > 0) update.segments.push_back({next.items[i].kind, std::string(text(next.items[i]))});
        }
    } else {
        // Drops the pieces gathered before the mismatch; a replacement carries full texts, not
        // remainders.
        update.segments.clear();
        update.replacesExisting = true;
        for (std::size_t i = 0; i < next.count; ++i) {
            if (next.items[i].length > 0) update.segments.push_back({next.items[i].kind, std::string(text(next.items[i]))});
        }
    }
    // Recorded even when nothing is sent, so an empty answer noted now is the base from which its
    // first text is measured.
    projected_ = next;
    if (update.segments.empty()) return std::nullopt;
    return update;
}

}  // namespace korvel
