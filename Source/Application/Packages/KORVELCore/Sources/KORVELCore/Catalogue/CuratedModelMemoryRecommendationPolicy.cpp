/*
 * Derives a model's memory budget and the system memory it calls for from its runtime profile.
 * Byte figures are summed with overflow checks, rounded up to whole GiB, then matched against the
 * supported tiers after adding the protected reserve. An overflow or a need beyond the tiers gives
 * an empty result, which callers must handle.
 */
#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"

#include <algorithm>

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::CuratedModelMemoryRecommendationPolicy {

namespace {
// One GiB is 2^30 bytes, so the shift divides by it and the mask keeps the remainder.
constexpr unsigned gibShift = 30;
constexpr std::uint64_t gibRemainderMask = (std::uint64_t{1} << gibShift) - 1;
}  // namespace

std::optional<CuratedModelDerivedMemoryRecommendation> derive(const CuratedModelRuntimeProfile& profile) {
    const std::uint64_t allowance = profile.resolvedTransientRequestAllowanceBytes();
    std::optional<std::uint64_t> total = checkedAdd(profile.requiredBytes, allowance);
    // The reservation is added when the profile has one, and only while the first sum has not
    // overflowed.
    if (total && profile.recommendationRequestReservationBytes) {
        total = checkedAdd(*total, *profile.recommendationRequestReservationBytes);
    }
    if (!total) return std::nullopt;

    // At most 2^34, so the signed figures below cannot overflow.
    const auto neededGiB = static_cast<std::int64_t>((*total >> gibShift) + ((*total & gibRemainderMask) != 0 ? 1 : 0));
    // Takes the first match in list order. A total of 5 GiB and 1 byte counts as 6, so the tier
    // must reach 6 plus the reserve.
    const auto tier = std::find_if(supportedSystemMemoryTiersGiB.begin(), supportedSystemMemoryTiersGiB.end(),
                                   [&](std::int64_t tierGiB) { return tierGiB >= neededGiB + protectedSystemReserveGiB; });
    if (tier == supportedSystemMemoryTiersGiB.end()) return std::nullopt;

    // The floor of 4 applies to the budget after the tier is chosen: a need of 3 gives a budget of
    // 4, but the tier was searched with 3.
    return CuratedModelDerivedMemoryRecommendation{
        .localBudgetGiB = std::max<std::int64_t>(neededGiB, 4),
        .systemMemoryGiB = *tier,
        .transientAllowanceBytes = allowance,
    };
}

}  // namespace korvel::CuratedModelMemoryRecommendationPolicy

// Hashes the three figures that derive fills in.
std::size_t std::hash<korvel::CuratedModelDerivedMemoryRecommendation>::operator()(
    const korvel::CuratedModelDerivedMemoryRecommendation& value) const noexcept {
    return korvel::hashValues(value.localBudgetGiB, value.systemMemoryGiB, value.transientAllowanceBytes);
}
