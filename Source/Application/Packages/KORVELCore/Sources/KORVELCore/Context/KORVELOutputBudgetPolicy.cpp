/*
 * Lowers a single running cap through successive limits and records in the resolution both the
 * inputs and a reason code for each limit that reduced it. Validation runs first, so the later
 * comparisons and the subtraction work on values already in range. The codes are appended in the
 * order of the steps, and the cap left at the end becomes the effective output.
 */
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"

#include <algorithm>

namespace korvel {

namespace {

using Code = KORVELOutputBudgetReasonCode;
using Failure = KORVELOutputBudgetError::Code;

// Absent optionals pass unchecked. Zero is accepted for the request, the prompt and the memory
// cap, but not for the context or the runtime cap.
void validate(std::int64_t requested, std::optional<std::int64_t> prompt, std::optional<std::int64_t> context,
              std::int64_t runtimeCap, std::optional<std::int64_t> memoryCap) {
    if (requested < 0) throw KORVELOutputBudgetError(Failure::invalidRequestedMaximum);
    if (prompt && *prompt < 0) throw KORVELOutputBudgetError(Failure::invalidExactPromptTokens);
    if (context && *context < 1) throw KORVELOutputBudgetError(Failure::invalidModelContext);
    if (runtimeCap < 1) throw KORVELOutputBudgetError(Failure::invalidRuntimeCap);
    if (memoryCap && *memoryCap < 0) throw KORVELOutputBudgetError(Failure::invalidMemoryCap);
}

}  // namespace

KORVELOutputBudgetResolution KORVELOutputBudgetPolicy::resolve(
    std::int64_t requestedMaxOutputTokens, std::optional<std::int64_t> exactPromptTokens,
    std::optional<std::int64_t> validatedModelContextTokens, std::int64_t runtimeOutputCapTokens,
    std::optional<std::int64_t> memoryAdmissibleOutputTokens,
    std::optional<LocalRequestMemoryCalculation> memoryCalculation) {
    validate(requestedMaxOutputTokens, exactPromptTokens, validatedModelContextTokens, runtimeOutputCapTokens,
             memoryAdmissibleOutputTokens);
    constexpr std::int64_t ceiling = KORVELOutputBudgetResolution::globalSafetyCeilingTokensValue;

    KORVELOutputBudgetResolution resolution;
    resolution.requestedMaxOutputTokens = requestedMaxOutputTokens;
    resolution.isAutomatic = requestedMaxOutputTokens == 0;
    resolution.globalSafetyCeilingTokens = ceiling;
    resolution.exactPromptTokens = exactPromptTokens;
    resolution.validatedModelContextTokens = validatedModelContextTokens;
    resolution.runtimeOutputCapTokens = runtimeOutputCapTokens;
    resolution.memoryAdmissibleOutputTokens = memoryAdmissibleOutputTokens;
    resolution.memoryCalculation = std::move(memoryCalculation);
    auto& codes = resolution.reasonCodes;

    // An automatic maximum clipped by the ceiling is not a user's value being lowered: no code.
    std::int64_t cap = 0;
    // An automatic request with a context of 8192 starts at 8192, and without a known context at
    // 262144. An explicit 300000 starts at 262144 and records two codes.
    if (resolution.isAutomatic) {
        cap = validatedModelContextTokens ? std::min(*validatedModelContextTokens, ceiling) : ceiling;
        codes.push_back(Code::automaticMaximum);
    } else {
        cap = std::min(requestedMaxOutputTokens, ceiling);
        codes.push_back(Code::explicitMaximum);
        if (requestedMaxOutputTokens > ceiling) codes.push_back(Code::globalSafetyCeilingApplied);
    }
    // Saved before the remaining limits apply, so it can be higher than the effective output.
    resolution.configuredOutputCapTokens = cap;

    if (!exactPromptTokens || !validatedModelContextTokens) {
        codes.push_back(Code::unknownContextFallback);
    } else {
        // Comparing before subtracting keeps the remainder from going negative: a prompt of 5000
        // in a context of 4096 leaves 0, while a prompt of 1000 leaves 3096.
        const std::int64_t remaining =
            *exactPromptTokens < *validatedModelContextTokens ? *validatedModelContextTokens - *exactPromptTokens : 0;
        resolution.remainingValidatedContextTokens = remaining;
        if (remaining < cap) {
            codes.push_back(Code::validatedContextRemainderApplied);
            cap = remaining;
        }
    }
    if (runtimeOutputCapTokens < cap) {
        codes.push_back(Code::runtimeCapApplied);
        cap = runtimeOutputCapTokens;
    }
    if (memoryAdmissibleOutputTokens && *memoryAdmissibleOutputTokens < cap) {
        codes.push_back(Code::memoryCapApplied);
        cap = *memoryAdmissibleOutputTokens;
    }
    // An empty optional does not equal 0, so an unknown remainder or memory cap is not reported as
    // exhausted. These codes are independent of the caps above: if the context already brought the
    // cap to 0, a memory cap of 0 adds `memoryExhausted` without `memoryCapApplied`.
    if (resolution.remainingValidatedContextTokens == 0) codes.push_back(Code::contextExhausted);
    if (memoryAdmissibleOutputTokens == 0) codes.push_back(Code::memoryExhausted);
    resolution.effectiveOutputTokens = cap;
    return resolution;
}

}  // namespace korvel
