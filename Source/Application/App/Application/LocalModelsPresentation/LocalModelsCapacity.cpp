/*
 * Turns the configured budget into bytes, counts the runtime profiles that fit into it and words
 * the results. The counts made by summary feed budgetLine and envelopeLine, while the number of
 * eligible models comes from the caller and is not checked against them.
 */
#include "Application/LocalModelsPresentation/LocalModelsCapacity.h"

#include <algorithm>
#include <limits>

#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::LocalModelsCapacity {

std::uint64_t budgetBytes(std::int64_t budgetGiB) {
    // The clamp has to come before the cast: -1 cast to unsigned would be 2^64 − 1, a budget that
    // everything fits. A budget of 16 gives 17,179,869,184 bytes.
    return saturatingMultiply(static_cast<std::uint64_t>(std::max<std::int64_t>(budgetGiB, 0)), std::uint64_t{1} << 30);
}

LocalModelsCapacitySummary summary(const std::vector<CuratedModel>& models, std::int64_t budgetGiB) {
    LocalModelsCapacitySummary result;
    result.budgetGiB = std::max<std::int64_t>(budgetGiB, 0);
    const std::uint64_t bytes = budgetBytes(budgetGiB);
    for (const CuratedModel& model : models) {
        // A model without a profile is left out of both counts, so fit never exceeds profileCount,
        // and profileCount can be smaller than the catalogue.
        if (!model.runtimeProfile) continue;
        ++result.profileCount;
        if (model.runtimeProfile->requiredBytes <= bytes) ++result.fit;
    }
    return result;
}

std::string budgetLine(const LocalModelsCapacitySummary& summary, std::int64_t eligibleCount) {
    return "Configured Local budget: " + std::to_string(summary.budgetGiB) + " GiB \u00b7 " + std::to_string(eligibleCount) +
           " models eligible for download";
}

std::string envelopeLine(const LocalModelsCapacitySummary& summary) {
    return std::to_string(summary.fit) + " of " + std::to_string(summary.profileCount) +
           " individual envelopes fit. Minimum Local budget in the table is the configured budget required for download; actual "
           "runtime admission is checked again.";
}

std::string binaryGiB(std::uint64_t bytes, std::string_view locale) {
    // The shared formatter takes a signed count. A larger value cast directly would turn negative,
    // so it is held at the signed maximum first.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return LocalModelsFormatting::binaryGiB(static_cast<std::int64_t>(std::min(bytes, largest)), locale);
}

std::string memoryLine(const SystemMemorySnapshot& snapshot, std::string_view locale) {
    return "Computer: " + binaryGiB(snapshot.physicalBytes, locale) + " physical \u00b7 " + binaryGiB(snapshot.availableBytes, locale) +
           " currently available (approx.)";
}

}  // namespace korvel::LocalModelsCapacity
