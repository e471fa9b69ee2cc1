#pragma once

// The arithmetic of one request's memory admission: how many output tokens the memory left after
// the headroom allows, the output budget that results, and the bytes to reserve. Pure; the ledger
// supplies its available bytes and pressure and records the reservation an admission asks for.
//
// One-shot admissions reserve the cache for the prompt and the whole budget at once. Incremental
// ones reserve a first lease (the prompt plus two spare blocks, plus the fixed bytes) and grow
// block by block while generating, so their budget is bounded by context and runtime cap, not by
// the memory free now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Memory/LocalMemoryCodes.h"
#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"
#include "KORVELCore/Admission/LocalRequestOutputBudgetAdmission.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// What a request brings to its memory admission.
struct LocalRequestOutputBudgetArguments {
    UUID requestID;
    std::string modelID;
    std::string revision;
    std::int64_t requestedMaxOutputTokens = 0;  // 0 asks for the automatic maximum
    std::int64_t exactPromptTokens = 0;
    std::string transmittedTextSHA256;  // the request fingerprint, either case
    std::optional<std::int64_t> validatedModelContextTokens;
    std::int64_t runtimeOutputCapTokens = 0;
    std::uint64_t reservedHeadroomBytes = 0;  // must stay unreserved after this request
    LocalRequestMemoryProfile profile;
    bool incremental = false;
};

namespace LocalRequestOutputBudgetAdmissionPolicy {

inline constexpr std::int64_t policyVersion = 5;

// ASCII lower case: fingerprints are stored and compared in lower case.
std::string lowercasedFingerprint(std::string_view text);

// Throws LocalRequestMemoryError(invalidProfile) unless the fingerprint is 64 hexadecimal digits.
void checkFingerprint(std::string_view transmittedTextSHA256);

// Throws what `evaluate` throws for this request whatever the memory and pressure:
// invalidProfile for a malformed fingerprint or a profile without bounds, KORVELOutputBudgetError
// for invalid budget inputs; and KORVELOutputBudgetError(contextExhausted) when its budget is 0
// however much memory there were (the prompt fills the context window), which `evaluate` answers
// as a refusal that no memory can end. Lets a caller refuse such a request before it waits.
void checkInputs(const LocalRequestOutputBudgetArguments& arguments);

// Decides the admission against `availableBytes` (the ledger's unreserved bytes, absent when its
// totals cannot be formed) at `pressure`. From `high` on nothing is admitted. Throws
// LocalRequestMemoryError: invalidProfile when the profile gives no per-token or per-block bound,
// arithmeticOverflow when the available bytes are absent or the byte arithmetic leaves its range;
// KORVELOutputBudgetError for invalid budget inputs. A zero budget is an answer (rejectUnsafe,
// nothing reserved), not an error. The fingerprint is not checked here.
LocalRequestOutputBudgetAdmission evaluate(const LocalRequestOutputBudgetArguments& arguments,
                                           std::optional<std::uint64_t> availableBytes, LocalMemoryPressure pressure,
                                           Date now);

}  // namespace LocalRequestOutputBudgetAdmissionPolicy

}  // namespace korvel
