/*
 * Converts a memory calculation to JSON and back and gives it a hash. The three functions handle
 * the same eleven fields, so a new field has to be added to each of them. The key names must match
 * between writer and reader, or a written record could not be read back.
 */
#include "KORVELCore/Admission/LocalRequestMemoryCalculation.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

// `fixedBytesUpperBound` and `usesIncrementalReservation` go through `optional`, matching how
// `fromJSON` reads them; the other nine are treated as mandatory on both sides.
JSON toJSON(const LocalRequestMemoryCalculation& calculation) {
    return JSONObjectWriter()
        .field("policyVersion", calculation.policyVersion)
        .field("availableBytesBeforeReservation", calculation.availableBytesBeforeReservation)
        .field("reservedBytes", calculation.reservedBytes)
        .field("bytesPerTokenUpperBound", calculation.bytesPerTokenUpperBound)
        .field("bytesPerAllocationBlockUpperBound", calculation.bytesPerAllocationBlockUpperBound)
        .field("allocationStepTokens", calculation.allocationStepTokens)
        .field("memoryAdmissibleOutputTokens", calculation.memoryAdmissibleOutputTokens)
        .optional("fixedBytesUpperBound", calculation.fixedBytesUpperBound)
        .field("evidenceID", calculation.evidenceID)
        .optional("usesIncrementalReservation", calculation.usesIncrementalReservation)
        .field("calculationMethod", calculation.calculationMethod)
        .take();
}

void fromJSON(const JSON& json, LocalRequestMemoryCalculation& out) {
    const JSONObjectReader reader(json);
    // Fields are read into a local value and moved to `out` only at the end, so a read that throws
    // halfway leaves the caller's object as it was.
    LocalRequestMemoryCalculation value;
    reader.required("policyVersion", value.policyVersion);
    reader.required("availableBytesBeforeReservation", value.availableBytesBeforeReservation);
    reader.required("reservedBytes", value.reservedBytes);
    reader.required("bytesPerTokenUpperBound", value.bytesPerTokenUpperBound);
    reader.required("bytesPerAllocationBlockUpperBound", value.bytesPerAllocationBlockUpperBound);
    reader.required("allocationStepTokens", value.allocationStepTokens);
    reader.required("memoryAdmissibleOutputTokens", value.memoryAdmissibleOutputTokens);
    reader.optional("fixedBytesUpperBound", value.fixedBytesUpperBound);
    reader.required("evidenceID", value.evidenceID);
    reader.optional("usesIncrementalReservation", value.usesIncrementalReservation);
    reader.required("calculationMethod", value.calculationMethod);
    out = std::move(value);
}

}  // namespace korvel

// Lets the type serve as a key in unordered containers. Since it is `noexcept`, an exception
// escaping from `hashValues` would end the program.
std::size_t std::hash<korvel::LocalRequestMemoryCalculation>::operator()(
    const korvel::LocalRequestMemoryCalculation& value) const noexcept {
    return korvel::hashValues(value.policyVersion, value.availableBytesBeforeReservation, value.reservedBytes,
                              value.bytesPerTokenUpperBound, value.bytesPerAllocationBlockUpperBound,
                              value.allocationStepTokens, value.memoryAdmissibleOutputTokens, value.fixedBytesUpperBound,
                              value.evidenceID, value.usesIncrementalReservation, value.calculationMethod);
}
