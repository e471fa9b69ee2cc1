#pragma once

// The enumerations shared by the memory ledger, the host memory admission and the sampler.
// Each is written to JSON as its raw text; unknown text does not decode.

#include <array>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// Ordered: a pressure at least `high` means high, critical or emergency, and from `high` on no
// new load, request or growth is admitted.
enum class LocalMemoryPressure { normal, elevated, high, critical, emergency };

inline bool isAtLeastHigh(LocalMemoryPressure pressure) {
    return static_cast<int>(pressure) >= static_cast<int>(LocalMemoryPressure::high);
}

// `blockUnknown`: the required capacity is not known, so nothing can be decided.
// `rejectUnsafe`: the work would not fit, or may not start now.
enum class LocalMemoryAdmissionDecision { admit, rejectUnsafe, blockUnknown };

enum class LocalMemoryReasonCode {
    admittedMeasuredEnvelope,
    unknownRequiredCapacity,
    insufficientEffectiveBudget,
    pressureBlocksNewWork,
    arithmeticOverflow,
    hostMemoryUnavailable,
    staleHostMemorySnapshot,
    insufficientHostMemory,
};

template <>
struct EnumCoding<LocalMemoryPressure> {
    static constexpr std::array<std::pair<LocalMemoryPressure, std::string_view>, 5> cases{{
        {LocalMemoryPressure::normal, "normal"},
        {LocalMemoryPressure::elevated, "elevated"},
        {LocalMemoryPressure::high, "high"},
        {LocalMemoryPressure::critical, "critical"},
        {LocalMemoryPressure::emergency, "emergency"},
    }};
};

template <>
struct EnumCoding<LocalMemoryAdmissionDecision> {
    static constexpr std::array<std::pair<LocalMemoryAdmissionDecision, std::string_view>, 3> cases{{
        {LocalMemoryAdmissionDecision::admit, "admit"},
        {LocalMemoryAdmissionDecision::rejectUnsafe, "rejectUnsafe"},
        {LocalMemoryAdmissionDecision::blockUnknown, "blockUnknown"},
    }};
};

template <>
struct EnumCoding<LocalMemoryReasonCode> {
    static constexpr std::array<std::pair<LocalMemoryReasonCode, std::string_view>, 8> cases{{
        {LocalMemoryReasonCode::admittedMeasuredEnvelope, "admittedMeasuredEnvelope"},
        {LocalMemoryReasonCode::unknownRequiredCapacity, "unknownRequiredCapacity"},
        {LocalMemoryReasonCode::insufficientEffectiveBudget, "insufficientEffectiveBudget"},
        {LocalMemoryReasonCode::pressureBlocksNewWork, "pressureBlocksNewWork"},
        {LocalMemoryReasonCode::arithmeticOverflow, "arithmeticOverflow"},
        {LocalMemoryReasonCode::hostMemoryUnavailable, "hostMemoryUnavailable"},
        {LocalMemoryReasonCode::staleHostMemorySnapshot, "staleHostMemorySnapshot"},
        {LocalMemoryReasonCode::insufficientHostMemory, "insufficientHostMemory"},
    }};
};

}  // namespace korvel
