#pragma once

// How many tokens one Local request may generate. The limits meet in a fixed order: the user's
// maximum (or automatic), the global safety ceiling, what the validated context window leaves
// after the exact prompt, the runtime's cap, and what memory admits. Every limit that bites
// leaves its reason code; a later limit equal to the current cap leaves none.

#include <cstdint>
#include <optional>
#include <string_view>

#include "KORVELCore/Context/KORVELOutputBudgetError.h"
#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"
#include "KORVELCore/Admission/LocalRequestMemoryCalculation.h"

namespace korvel {

namespace KORVELOutputBudgetPreferenceKeys {
// The user's manual maximum output tokens, an integer; 0 means automatic.
inline constexpr std::string_view manualMaximumTokens = "advanced.manualMaximumOutputTokens";
}  // namespace KORVELOutputBudgetPreferenceKeys

namespace KORVELOutputBudgetPolicy {

// Pure. Throws KORVELOutputBudgetError for the first invalid input, checked in this order: a
// negative requested maximum, a negative prompt count, a context below 1, a runtime cap below 1,
// a negative memory cap. A budget of 0 is not an error: the resolution is returned unadmitted.
KORVELOutputBudgetResolution resolve(std::int64_t requestedMaxOutputTokens, std::optional<std::int64_t> exactPromptTokens,
                                     std::optional<std::int64_t> validatedModelContextTokens,
                                     std::int64_t runtimeOutputCapTokens,
                                     std::optional<std::int64_t> memoryAdmissibleOutputTokens,
                                     std::optional<LocalRequestMemoryCalculation> memoryCalculation);

}  // namespace KORVELOutputBudgetPolicy

}  // namespace korvel
