#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Admission/LocalRequestMemoryCalculation.h"

namespace korvel {

// One step that set or limited an output budget, in the order the resolution applied them.
enum class KORVELOutputBudgetReasonCode {
    automaticMaximum,
    explicitMaximum,
    globalSafetyCeilingApplied,
    unknownContextFallback,
    validatedContextRemainderApplied,
    runtimeCapApplied,
    memoryCapApplied,
    contextExhausted,
    memoryExhausted,
};

template <>
struct EnumCoding<KORVELOutputBudgetReasonCode> {
    using R = KORVELOutputBudgetReasonCode;
    static constexpr std::array<std::pair<R, std::string_view>, 9> cases{{
        {R::automaticMaximum, "automaticMaximum"},
        {R::explicitMaximum, "explicitMaximum"},
        {R::globalSafetyCeilingApplied, "globalSafetyCeilingApplied"},
        {R::unknownContextFallback, "unknownContextFallback"},
        {R::validatedContextRemainderApplied, "validatedContextRemainderApplied"},
        {R::runtimeCapApplied, "runtimeCapApplied"},
        {R::memoryCapApplied, "memoryCapApplied"},
        {R::contextExhausted, "contextExhausted"},
        {R::memoryExhausted, "memoryExhausted"},
    }};
};

// The resolved output budget of one request: every limit that met, and the result. Travels in
// runtime events and is stored with the turn's request snapshot.
struct KORVELOutputBudgetResolution {
    static constexpr std::int64_t globalSafetyCeilingTokensValue = 262144;

    std::int64_t requestedMaxOutputTokens = 0;  // 0 asks for the automatic maximum
    bool isAutomatic = false;
    std::int64_t configuredOutputCapTokens = 0;
    std::int64_t globalSafetyCeilingTokens = globalSafetyCeilingTokensValue;
    std::optional<std::int64_t> exactPromptTokens;
    std::optional<std::int64_t> validatedModelContextTokens;
    std::optional<std::int64_t> remainingValidatedContextTokens;
    std::int64_t runtimeOutputCapTokens = 0;
    std::optional<std::int64_t> memoryAdmissibleOutputTokens;
    std::optional<LocalRequestMemoryCalculation> memoryCalculation;
    std::int64_t effectiveOutputTokens = 0;
    std::vector<KORVELOutputBudgetReasonCode> reasonCodes;

    bool isAdmitted() const { return effectiveOutputTokens > 0; }
    // The budget explained in plain sentences joined by single spaces, numbers in plain decimal.
    std::string measurementNote() const;

    friend bool operator==(const KORVELOutputBudgetResolution&, const KORVELOutputBudgetResolution&) = default;
};

// Keys are the field names; absent optionals are left out; no derived value is written. Decoding
// requires the non-optional keys and checks no values.
JSON toJSON(const KORVELOutputBudgetResolution& resolution);
void fromJSON(const JSON& json, KORVELOutputBudgetResolution& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELOutputBudgetResolution> {
    std::size_t operator()(const korvel::KORVELOutputBudgetResolution& value) const noexcept;
};
