#pragma once

// The capacity block of the Local Models pane: how many runtime envelopes fit the configured
// Local budget, and its four lines. Pure; any thread. `locale` names the locale of the GiB
// figures ("en_US"; views pass QLocale().name()).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Application/SystemMemorySnapshot.h"
#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

struct LocalModelsCapacitySummary {
    std::int64_t budgetGiB = 0;     // the budget, never below 0
    std::int64_t profileCount = 0;  // models with a runtime profile
    std::int64_t fit = 0;           // of those, the ones whose required bytes fit the budget

    friend bool operator==(const LocalModelsCapacitySummary&, const LocalModelsCapacitySummary&) = default;
};

namespace LocalModelsCapacity {

inline constexpr std::string_view budgetHelp =
    "Adjust the Local budget in Settings \u2192 Models \u2192 Memory if your computer has sufficient capacity.";
inline constexpr std::string_view automaticResumeTitle = "Automatically resume interrupted downloads";
inline constexpr std::string_view onboarding =
    "Each model is offered separately under its publisher\u2019s licence and applicable terms. Review them before authorizing a download.";

// max(budget, 0) × 2^30, held at 2^64 − 1.
std::uint64_t budgetBytes(std::int64_t budgetGiB);
// Over `models` in catalogue order; an envelope requiring exactly the budget bytes fits.
LocalModelsCapacitySummary summary(const std::vector<CuratedModel>& models, std::int64_t budgetGiB);

// "Configured Local budget: 16 GiB · 3 models eligible for download".
std::string budgetLine(const LocalModelsCapacitySummary& summary, std::int64_t eligibleCount);
// "1 of 2 individual envelopes fit. …".
std::string envelopeLine(const LocalModelsCapacitySummary& summary);
// "Computer: 16.0 GiB physical · 0.0 GiB currently available (approx.)".
std::string memoryLine(const SystemMemorySnapshot& snapshot, std::string_view locale);
// A byte count in GiB with one fraction digit and " GiB"; counts past 2^63 − 1 are held there.
std::string binaryGiB(std::uint64_t bytes, std::string_view locale);

}  // namespace LocalModelsCapacity

}  // namespace korvel
