#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The byte evidence of one request's memory admission: what was available, what was reserved,
// and the profile bounds the figures came from.
struct LocalRequestMemoryCalculation {
    std::int64_t policyVersion = 0;
    std::uint64_t availableBytesBeforeReservation = 0;
    std::uint64_t reservedBytes = 0;
    std::uint64_t bytesPerTokenUpperBound = 0;
    std::uint64_t bytesPerAllocationBlockUpperBound = 0;
    std::int64_t allocationStepTokens = 0;
    std::int64_t memoryAdmissibleOutputTokens = 0;
    std::optional<std::uint64_t> fixedBytesUpperBound;
    std::string evidenceID;
    // True for an incremental admission; absent (never false) for a one-shot one.
    std::optional<bool> usesIncrementalReservation;
    std::string calculationMethod;

    friend bool operator==(const LocalRequestMemoryCalculation&, const LocalRequestMemoryCalculation&) = default;
};

// Keys are the field names; absent optionals are left out. Decoding checks no values.
JSON toJSON(const LocalRequestMemoryCalculation& calculation);
void fromJSON(const JSON& json, LocalRequestMemoryCalculation& out);

}  // namespace korvel

template <>
struct std::hash<korvel::LocalRequestMemoryCalculation> {
    std::size_t operator()(const korvel::LocalRequestMemoryCalculation& value) const noexcept;
};
