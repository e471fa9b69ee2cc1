/*
 * Carries an admission to and from its stored JSON form and hashes it. Writing and reading use the
 * same nine keys, and the nested budget, calculation and enum values rely on their own codings.
 */
#include "KORVELCore/Admission/LocalRequestOutputBudgetAdmission.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

JSON toJSON(const LocalRequestOutputBudgetAdmission& admission) {
    return JSONObjectWriter()
        .field("requestID", admission.requestID)
        .field("modelID", admission.modelID)
        .field("revision", admission.revision)
        .field("transmittedTextSHA256", admission.transmittedTextSHA256)
        .field("budget", admission.budget)
        .field("calculation", admission.calculation)
        .field("decision", admission.decision)
        .field("reasonCode", admission.reasonCode)
        .field("timestamp", admission.timestamp)
        .take();
}

// All nine keys are read as required, so a key added here also affects Sessions stored without it.
// The result is built aside and moved into out at the end, so an exception midway leaves out
// unchanged.
void fromJSON(const JSON& json, LocalRequestOutputBudgetAdmission& out) {
    const JSONObjectReader reader(json);
    LocalRequestOutputBudgetAdmission value;
    reader.required("requestID", value.requestID);
    reader.required("modelID", value.modelID);
    reader.required("revision", value.revision);
    reader.required("transmittedTextSHA256", value.transmittedTextSHA256);
    reader.required("budget", value.budget);
    reader.required("calculation", value.calculation);
    reader.required("decision", value.decision);
    reader.required("reasonCode", value.reasonCode);
    reader.required("timestamp", value.timestamp);
    out = std::move(value);
}

}  // namespace korvel

// Uses the same nine fields as the defaulted equality, timestamp included, so two admissions that
// differ only in time are unequal.
std::size_t std::hash<korvel::LocalRequestOutputBudgetAdmission>::operator()(
    const korvel::LocalRequestOutputBudgetAdmission& value) const noexcept {
    return korvel::hashValues(value.requestID, value.modelID, value.revision, value.transmittedTextSHA256, value.budget,
                              value.calculation, value.decision, value.reasonCode, value.timestamp);
}
