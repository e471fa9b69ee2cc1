#pragma once

// Turns a model's measured runtime profile into the whole-GiB figures people see: the Local
// memory budget the model needs and the smallest supported machine memory that holds it beside
// the protected system reserve. Catalogue validation requires a published recommendation to
// equal these figures, so this is the one place they are computed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "KORVELCore/Catalogue/CuratedModelParts.h"

namespace korvel {

struct CuratedModelDerivedMemoryRecommendation {
    std::int64_t localBudgetGiB = 0;             // at least 4
    std::int64_t systemMemoryGiB = 0;            // one of the supported tiers
    std::uint64_t transientAllowanceBytes = 0;   // the allowance used (the request reservation is not in it)

    friend bool operator==(const CuratedModelDerivedMemoryRecommendation&,
                           const CuratedModelDerivedMemoryRecommendation&) = default;
};

namespace CuratedModelMemoryRecommendationPolicy {

inline constexpr std::int64_t protectedSystemReserveGiB = 4;
inline constexpr std::array<std::int64_t, 9> supportedSystemMemoryTiersGiB{8, 16, 24, 32, 48, 64, 96, 128, 192};

// Envelope + transient allowance (2 GiB when absent) + request reservation, rounded up to whole
// GiB; the budget is at least 4 GiB and the tier is the smallest one holding the need plus the
// reserve. Nothing when the sum overflows 64 bits or no tier is large enough.
std::optional<CuratedModelDerivedMemoryRecommendation> derive(const CuratedModelRuntimeProfile& profile);

}  // namespace CuratedModelMemoryRecommendationPolicy

}  // namespace korvel

template <>
struct std::hash<korvel::CuratedModelDerivedMemoryRecommendation> {
    std::size_t operator()(const korvel::CuratedModelDerivedMemoryRecommendation& value) const noexcept;
};
