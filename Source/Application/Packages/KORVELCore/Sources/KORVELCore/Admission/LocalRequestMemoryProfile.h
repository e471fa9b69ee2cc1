#pragma once

// A model's upper bound on the memory one generation request adds beyond the model's weights:
// key/value caches that grow with tokens, plus state reserved once. Derived from the installed
// model's config.json at load time; a configuration no route accepts has no profile, and a
// profile with invalid fields yields no bound rather than a wrong one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

struct LocalRequestMemoryProfile {
    std::int64_t attentionLayerCount = 0;        // layers whose key/value cache grows with every token
    std::int64_t keyValueHeadCount = 0;
    std::int64_t keyHeadDimension = 0;
    std::int64_t valueHeadDimension = 0;
    std::int64_t bytesPerElementUpperBound = 0;  // 4 in derived profiles
    std::int64_t allocationStepTokens = 0;       // 256 in derived profiles
    std::optional<std::uint64_t> fixedBytesUpperBound;
    std::optional<std::uint64_t> additionalBytesPerTokenUpperBound;
    std::string evidenceID;         // route prefix + model identifier + ":" + revision
    std::string calculationMethod;  // quoted in the output budget's measurement note

    // From config.json bytes; nothing for unreadable, unsupported or unpinned configurations.
    // Never throws. `brightArc` holds the pins the BrightArc route checks.
    static std::optional<LocalRequestMemoryProfile> derived(
        std::string_view configurationBytes, const std::string& modelID, const std::string& revision,
        const BrightArcPinnedModel& brightArc = BrightArcPinnedModel::production());

    // layers × heads × (key + value dimension) × bytes per element, plus the additional bytes;
    // nothing unless all six integer fields are positive and nothing overflows.
    std::optional<std::uint64_t> bytesPerTokenUpperBound() const;
    // bytesPerTokenUpperBound × allocationStepTokens.
    std::optional<std::uint64_t> bytesPerAllocationBlockUpperBound() const;
    // Whole allocation blocks for prompt + generated tokens plus two spare blocks, plus the fixed
    // bytes once. Nothing for negative counts or on overflow.
    std::optional<std::uint64_t> incrementalReservationBytes(std::int64_t promptTokens,
                                                             std::int64_t generatedTokens) const;

    friend bool operator==(const LocalRequestMemoryProfile&, const LocalRequestMemoryProfile&) = default;
};

namespace LocalRequestMemoryProfileRoutes {
inline constexpr std::string_view genericEvidencePrefix = "KORVEL-KVCACHE-UPPERBOUND-V2:";
inline constexpr std::string_view nemotronEvidencePrefix = "KORVEL-NEMOTRON-CACHE-UPPERBOUND-V1:";
inline constexpr std::string_view brightArcEvidencePrefix = "KORVEL-BRIGHTARC-CACHE-UPPERBOUND-V1:";
}  // namespace LocalRequestMemoryProfileRoutes

JSON toJSON(const LocalRequestMemoryProfile& value);
void fromJSON(const JSON& json, LocalRequestMemoryProfile& out);

}  // namespace korvel

template <>
struct std::hash<korvel::LocalRequestMemoryProfile> {
    std::size_t operator()(const korvel::LocalRequestMemoryProfile& value) const noexcept;
};
