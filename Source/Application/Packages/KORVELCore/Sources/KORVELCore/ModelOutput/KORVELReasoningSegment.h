#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

enum class KORVELReasoningSegmentKind { reasoning, answer, unstructured };

template <>
struct EnumCoding<KORVELReasoningSegmentKind> {
    using K = KORVELReasoningSegmentKind;
    static constexpr std::array<std::pair<K, std::string_view>, 3> cases{{
        {K::reasoning, "reasoning"},
        {K::answer, "answer"},
        {K::unstructured, "unstructured"},
    }};
};

// One run of model output of a single kind. Texts compare by canonical equivalence.
struct KORVELReasoningSegment {
    KORVELReasoningSegmentKind kind = KORVELReasoningSegmentKind::answer;
    std::string text;

    friend bool operator==(const KORVELReasoningSegment& a, const KORVELReasoningSegment& b);
};

// {"kind", "text"}, both required.
JSON toJSON(const KORVELReasoningSegment& segment);
void fromJSON(const JSON& json, KORVELReasoningSegment& out);

// A change to a receiver's list of segments. With `replacesExisting` the receiver rebuilds its
// list from `segments`; otherwise it appends them, each text joining the receiver's last segment
// when the kinds match (see appendingUpdate).
struct RuntimeReasoningOutputUpdate {
    bool replacesExisting = false;
    std::vector<KORVELReasoningSegment> segments;

    friend bool operator==(const RuntimeReasoningOutputUpdate&, const RuntimeReasoningOutputUpdate&) = default;
};

// {"replacesExisting", "segments"}, both required.
JSON toJSON(const RuntimeReasoningOutputUpdate& update);
void fromJSON(const JSON& json, RuntimeReasoningOutputUpdate& out);

// Applies `update` to a receiver's list as its meaning says.
void applyReasoningUpdate(std::vector<KORVELReasoningSegment>& segments, const RuntimeReasoningOutputUpdate& update);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELReasoningSegment> {
    std::size_t operator()(const korvel::KORVELReasoningSegment& segment) const;
};
