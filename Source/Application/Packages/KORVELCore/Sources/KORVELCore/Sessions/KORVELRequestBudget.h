#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"
#include "KORVELCore/Admission/LocalRequestMemoryCalculation.h"

namespace korvel {

// The output limits and sampling settings one request was sent with.
struct KORVELGenerationParameters {
    std::int64_t requestedMaxOutputTokens = 0;  // 0 asks for the automatic maximum
    std::int64_t effectiveMaxOutputTokens = 0;
    std::optional<double> temperature;
    std::optional<double> topP;
    std::optional<std::uint64_t> seed;

    friend bool operator==(const KORVELGenerationParameters&, const KORVELGenerationParameters&) = default;
};

// The measurements and limits that decided how long one answer may be. Sizes in characters count
// user-perceived characters; token values stay absent until the output-budget step fills them,
// and until then both output fields hold the requested maximum.
struct KORVELRequestBudget {
    std::int64_t directPromptCharacters = 0;
    std::int64_t directPromptUTF8Bytes = 0;
    std::optional<std::int64_t> exactPromptTokens;
    std::optional<std::int64_t> validatedModelContextTokens;
    std::int64_t runtimeOutputCapTokens = 0;
    std::optional<std::int64_t> memoryAdmissibleOutputTokens;
    std::int64_t effectiveOutputTokens = 0;
    std::string measurementNote;
    std::optional<std::int64_t> provisionalContextCharacterLimit;
    std::optional<std::int64_t> transmittedCharacters;
    std::optional<std::int64_t> transmittedUTF8Bytes;
    std::optional<std::int64_t> globalSafetyCeilingTokens;
    std::optional<std::int64_t> remainingValidatedContextTokens;
    std::optional<std::vector<KORVELOutputBudgetReasonCode>> outputBudgetReasonCodes;
    std::optional<LocalRequestMemoryCalculation> memoryCalculation;

    // The note compares by canonical equivalence.
    friend bool operator==(const KORVELRequestBudget& a, const KORVELRequestBudget& b);
};

// Keys are the field names; required fields always written, optional ones only when present (an
// empty reason-code list is written as []). Decoding checks types and enumeration texts only.
JSON toJSON(const KORVELGenerationParameters& parameters);
void fromJSON(const JSON& json, KORVELGenerationParameters& out);
JSON toJSON(const KORVELRequestBudget& budget);
void fromJSON(const JSON& json, KORVELRequestBudget& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELGenerationParameters> {
    std::size_t operator()(const korvel::KORVELGenerationParameters& parameters) const;
};
template <>
struct std::hash<korvel::KORVELRequestBudget> {
    std::size_t operator()(const korvel::KORVELRequestBudget& budget) const;
};
