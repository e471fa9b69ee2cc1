#pragma once

// The decision of one request's memory admission, with its output budget and byte evidence. The
// budget travels to the application in runtime events and is stored with the turn, so the JSON
// form is part of stored Sessions.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"
#include "KORVELCore/Memory/LocalMemoryCodes.h"
#include "KORVELCore/Admission/LocalRequestMemoryCalculation.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// An admission answers only `admittedCalculatedCacheUpperBound`, `insufficientEffectiveBudget` or
// `pressureBlocksNewWork`; the four cases after the first are thrown as LocalRequestMemoryError
// instead, and the last two belong to the stored vocabulary only.
enum class LocalRequestMemoryReasonCode {
    admittedCalculatedCacheUpperBound,
    requestCancelled,
    duplicateRequest,
    invalidProfile,
    arithmeticOverflow,
    insufficientEffectiveBudget,
    pressureBlocksNewWork,
    reservationMissing,
    reservationMismatch,
};

template <>
struct EnumCoding<LocalRequestMemoryReasonCode> {
    using R = LocalRequestMemoryReasonCode;
    static constexpr std::array<std::pair<R, std::string_view>, 9> cases{{
        {R::admittedCalculatedCacheUpperBound, "admittedCalculatedCacheUpperBound"},
        {R::requestCancelled, "requestCancelled"},
        {R::duplicateRequest, "duplicateRequest"},
        {R::invalidProfile, "invalidProfile"},
        {R::arithmeticOverflow, "arithmeticOverflow"},
        {R::insufficientEffectiveBudget, "insufficientEffectiveBudget"},
        {R::pressureBlocksNewWork, "pressureBlocksNewWork"},
        {R::reservationMissing, "reservationMissing"},
        {R::reservationMismatch, "reservationMismatch"},
    }};
};

struct LocalRequestOutputBudgetAdmission {
    UUID requestID;
    std::string modelID;
    std::string revision;
    std::string transmittedTextSHA256;  // lower-case
    KORVELOutputBudgetResolution budget;  // its memoryCalculation is `calculation`
    LocalRequestMemoryCalculation calculation;
    LocalMemoryAdmissionDecision decision = LocalMemoryAdmissionDecision::rejectUnsafe;  // never blockUnknown
    LocalRequestMemoryReasonCode reasonCode = LocalRequestMemoryReasonCode::insufficientEffectiveBudget;
    Date timestamp;

    friend bool operator==(const LocalRequestOutputBudgetAdmission&, const LocalRequestOutputBudgetAdmission&) = default;
};

// Keys are the field names; `timestamp` in the writer's date form. Decoding checks no values.
JSON toJSON(const LocalRequestOutputBudgetAdmission& admission);
void fromJSON(const JSON& json, LocalRequestOutputBudgetAdmission& out);

}  // namespace korvel

template <>
struct std::hash<korvel::LocalRequestOutputBudgetAdmission> {
    std::size_t operator()(const korvel::LocalRequestOutputBudgetAdmission& value) const noexcept;
};
