/*
 * Gives segments their equality, hash and JSON form, and applies streamed updates to a receiver's
 * list. Updates are deltas, so they must be applied once each and in the order they were produced;
 * a replacing update discards whatever was built before.
 */
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

bool operator==(const KORVELReasoningSegment& a, const KORVELReasoningSegment& b) {
    return a.kind == b.kind && (a.text == b.text || unicode::canonicallyEqual(a.text, b.text));
}

JSON toJSON(const KORVELReasoningSegment& segment) {
    return JSONObjectWriter().field("kind", segment.kind).field("text", segment.text).take();
}

void fromJSON(const JSON& json, KORVELReasoningSegment& out) {
    const JSONObjectReader reader(json);
    KORVELReasoningSegment value;
    reader.required("kind", value.kind);
    reader.required("text", value.text);
    out = std::move(value);
}

JSON toJSON(const RuntimeReasoningOutputUpdate& update) {
    return JSONObjectWriter().field("replacesExisting", update.replacesExisting).field("segments", update.segments).take();
}

void fromJSON(const JSON& json, RuntimeReasoningOutputUpdate& out) {
    const JSONObjectReader reader(json);
    RuntimeReasoningOutputUpdate value;
    reader.required("replacesExisting", value.replacesExisting);
    reader.required("segments", value.segments);
    out = std::move(value);
}

void applyReasoningUpdate(std::vector<KORVELReasoningSegment>& segments, const RuntimeReasoningOutputUpdate& update) {
    if (update.replacesExisting) {
        segments = update.segments;
        return;
    }
    for (const auto& segment : update.segments) {
        // A receiver holding reasoning "ab" that gets reasoning "c" and answer "d" ends with
        // reasoning "abc" and answer "d". Only the last segment can grow; earlier ones are out of
        // an appending update's reach.
        if (!segments.empty() && segments.back().kind == segment.kind) {
            segments.back().text += segment.text;
        } else {
            segments.push_back(segment);
        }
    }
}

}  // namespace korvel

// Must agree with operator==: a precomposed letter and its decomposed form compare equal, so the
// text is hashed canonically and not by its bytes.
std::size_t std::hash<korvel::KORVELReasoningSegment>::operator()(const korvel::KORVELReasoningSegment& segment) const {
    return korvel::hashCombine(static_cast<std::size_t>(segment.kind), korvel::unicode::canonicalHash(segment.text));
}
