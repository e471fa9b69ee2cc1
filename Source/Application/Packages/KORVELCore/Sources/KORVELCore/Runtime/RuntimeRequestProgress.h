#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The stages a request passes through, in this order.
enum class RuntimeRequestProgressStage { preparingDocument, analyzingImages, readingInput, generating };

template <>
struct EnumCoding<RuntimeRequestProgressStage> {
    using S = RuntimeRequestProgressStage;
    static constexpr std::array<std::pair<S, std::string_view>, 4> cases{{
        {S::preparingDocument, "preparingDocument"},
        {S::analyzingImages, "analyzingImages"},
        {S::readingInput, "readingInput"},
        {S::generating, "generating"},
    }};
};

// Progress of request preparation or generation, carried by `requestProgress` events.
struct RuntimeRequestProgress {
    RuntimeRequestProgressStage stage = RuntimeRequestProgressStage::preparingDocument;
    std::int64_t completedUnits = 0;
    std::int64_t totalUnits = 0;
    double elapsedSeconds = 0;

    // Throws RuntimeContractError(invalidRequestProgress) unless 0 ≤ completed ≤ total, total ≥ 1
    // and the elapsed time is finite and not negative (-0 counts as 0).
    void validate() const;
    // Completed units per second; absent without a unit done, without positive finite elapsed
    // time, or when the quotient overflows.
    std::optional<double> unitsPerSecond() const;

    friend bool operator==(const RuntimeRequestProgress&, const RuntimeRequestProgress&) = default;
};

// All four keys required. Encoding a non-finite elapsed time throws EncodingError.
JSON toJSON(const RuntimeRequestProgress& progress);
void fromJSON(const JSON& json, RuntimeRequestProgress& out);

}  // namespace korvel
