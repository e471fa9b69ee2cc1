/*
 * Converts envelopes and admission records to and from JSON and hashes them for unordered
 * containers. Writer, reader and hash each list the fields by hand, while equality is defaulted in
 * the header, so a new field has to be added to all three here or it is lost in a round trip or
 * ignored by the hash.
 */
#include "KORVELCore/Memory/LocalMemoryRecords.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

JSON toJSON(const LocalMemoryEnvelope& value) {
    return JSONObjectWriter()
        .field("modelID", value.modelID)
        .field("revision", value.revision)
        .field("requiredBytes", value.requiredBytes)
        .field("evidenceID", value.evidenceID)
        .field("protectsFallback", value.protectsFallback)
        .take();
}

// Reads into a fresh value and moves it to `out` last, so an exception on the way leaves `out` as
// it was and a success keeps nothing of its former content.
void fromJSON(const JSON& json, LocalMemoryEnvelope& out) {
    const JSONObjectReader reader(json);
    LocalMemoryEnvelope value;
    reader.required("modelID", value.modelID);
    reader.required("revision", value.revision);
    reader.required("requiredBytes", value.requiredBytes);
    reader.required("evidenceID", value.evidenceID);
    reader.required("protectsFallback", value.protectsFallback);
    out = std::move(value);
}

// The optional fields follow the decision: a refusal has no reservationID, an unknown envelope
// leaves requiredBytes and evidenceID unset, and hostAdmission is unset when no host check took
// place.
JSON toJSON(const LocalMemoryAdmissionRecord& value) {
    return JSONObjectWriter()
        .field("policyVersion", value.policyVersion)
        .optional("reservationID", value.reservationID)
        .field("modelID", value.modelID)
        .field("revision", value.revision)
        .field("machineMemoryBytes", value.machineMemoryBytes)
        .field("configuredMaxBytes", value.configuredMaxBytes)
        .field("protectedSystemReserveBytes", value.protectedSystemReserveBytes)
        .field("effectiveBudgetBytes", value.effectiveBudgetBytes)
        .field("committedBytes", value.committedBytes)
        .field("fallbackReservationBytes", value.fallbackReservationBytes)
        .field("pendingReservationBytes", value.pendingReservationBytes)
        .optional("requiredBytes", value.requiredBytes)
        .field("availableBytes", value.availableBytes)
        .field("pressure", value.pressure)
        .field("decision", value.decision)
        .field("reasonCode", value.reasonCode)
        .optional("evidenceID", value.evidenceID)
        .field("timestamp", value.timestamp)
        .optional("hostAdmission", value.hostAdmission)
        .take();
}

// The field names and the split between required and optional must match toJSON above.
// policyVersion is taken as stored and not compared with currentPolicyVersion, so a caller that
// cares about older records has to check it.
void fromJSON(const JSON& json, LocalMemoryAdmissionRecord& out) {
    const JSONObjectReader reader(json);
    LocalMemoryAdmissionRecord value;
    reader.required("policyVersion", value.policyVersion);
    reader.optional("reservationID", value.reservationID);
    reader.required("modelID", value.modelID);
    reader.required("revision", value.revision);
    reader.required("machineMemoryBytes", value.machineMemoryBytes);
    reader.required("configuredMaxBytes", value.configuredMaxBytes);
    reader.required("protectedSystemReserveBytes", value.protectedSystemReserveBytes);
    reader.required("effectiveBudgetBytes", value.effectiveBudgetBytes);
    reader.required("committedBytes", value.committedBytes);
    reader.required("fallbackReservationBytes", value.fallbackReservationBytes);
    reader.required("pendingReservationBytes", value.pendingReservationBytes);
    reader.optional("requiredBytes", value.requiredBytes);
    reader.required("availableBytes", value.availableBytes);
    reader.required("pressure", value.pressure);
    reader.required("decision", value.decision);
    reader.required("reasonCode", value.reasonCode);
    reader.optional("evidenceID", value.evidenceID);
    reader.required("timestamp", value.timestamp);
    reader.optional("hostAdmission", value.hostAdmission);
    out = std::move(value);
}

}  // namespace korvel

// Defined outside namespace korvel because a member of a std::hash specialization must be defined
// in a namespace that encloses std.
std::size_t std::hash<korvel::LocalMemoryEnvelope>::operator()(const korvel::LocalMemoryEnvelope& value) const noexcept {
    return korvel::hashValues(value.modelID, value.revision, value.requiredBytes, value.evidenceID,
                              value.protectsFallback);
}

// Covers the same fields as operator==, so equal records hash alike. The timestamp and
// reservationID take part, which makes two otherwise identical decisions taken at different
// moments distinct keys.
std::size_t std::hash<korvel::LocalMemoryAdmissionRecord>::operator()(
    const korvel::LocalMemoryAdmissionRecord& value) const noexcept {
    return korvel::hashValues(value.policyVersion, value.reservationID, value.modelID, value.revision,
                              value.machineMemoryBytes, value.configuredMaxBytes, value.protectedSystemReserveBytes,
                              value.effectiveBudgetBytes, value.committedBytes, value.fallbackReservationBytes,
                              value.pendingReservationBytes, value.requiredBytes, value.availableBytes, value.pressure,
                              value.decision, value.reasonCode, value.evidenceID, value.timestamp, value.hostAdmission);
}
