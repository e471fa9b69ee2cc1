#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"

namespace korvel {

// The split of one whole raw output. Not encoded.
struct KORVELReasoningProjection {
    std::vector<KORVELReasoningSegment> segments;
    bool isReliablySeparated = false;
    std::optional<std::string> notice;

    friend bool operator==(const KORVELReasoningProjection&, const KORVELReasoningProjection&) = default;
};

// Splits a whole raw output into reasoning and answer under a turn's presentation snapshot. When
// the split cannot be made reliably, the whole output becomes one unstructured segment and the
// projection carries `unsupportedNotice`. Pure; never fails.
struct KORVELReasoningOutputParser {
    static constexpr std::string_view unsupportedNotice =
        "KORVEL could not reliably separate model reasoning from the answer. The complete model output is preserved.";

    static KORVELReasoningProjection project(std::string_view rawOutput, const KORVELReasoningPresentationSnapshot& snapshot);

    // The tagged split with opening delimiter `opening` and closing delimiter `closing`: nothing
    // but white space before the first opening delimiter, neither delimiter again inside the
    // reasoning or the answer. An unterminated reasoning block is reasoning, not an error.
    static KORVELReasoningProjection projectTagged(std::string_view rawOutput, std::string_view opening, std::string_view closing);
};

}  // namespace korvel
