/*
 * Converts the curated model records to and from JSON, hashes them, and settles whether a runtime
 * profile counts as measured or provisional. Each decoder fills a fresh local value and moves it
 * into the output as its last step, so a read that throws leaves the caller's object as it was.
 * The encoder, decoder and hash of a record list its fields by hand, so a new field has to be
 * added to all three, while the defaulted equality picks it up by itself.
 */
#include "KORVELCore/Catalogue/CuratedModelParts.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

// A stated state wins even over the prefix: measured together with "KORVEL-PROVISIONAL-7" resolves
// to measured. Without a stated state the same identifier gives provisional, while
// "korvel-provisional-7" or an empty identifier gives measured.
CuratedModelRuntimeProfile::MeasurementState CuratedModelRuntimeProfile::resolvedMeasurementState() const {
    if (measurementState) return *measurementState;
    return std::string_view(evidenceID).starts_with(provisionalEvidencePrefix) ? MeasurementState::provisional
                                                                               : MeasurementState::measured;
}

// The key strings must match those in the fromJSON below; renaming one on a single side breaks the
// round trip.
JSON toJSON(const CuratedModelFile& value) {
    return JSONObjectWriter()
        .field("path", value.path)
        .field("sizeBytes", value.sizeBytes)
        .field("sha256", value.sha256)
        .take();
}

void fromJSON(const JSON& json, CuratedModelFile& out) {
    const JSONObjectReader reader(json);
    CuratedModelFile value;
    reader.required("path", value.path);
    reader.required("sizeBytes", value.sizeBytes);
    reader.required("sha256", value.sha256);
    out = std::move(value);
}

JSON toJSON(const CuratedModelTermsLink& value) {
    return JSONObjectWriter().field("label", value.label).field("url", value.url).take();
}

void fromJSON(const JSON& json, CuratedModelTermsLink& out) {
    const JSONObjectReader reader(json);
    CuratedModelTermsLink value;
    reader.required("label", value.label);
    reader.required("url", value.url);
    out = std::move(value);
}

// Writes the stored members, not the resolved ones. An absent state or allowance is handed on as
// absent, so the prefix rule and the 2 GiB default are applied when the record is used and are not
// frozen into the document.
JSON toJSON(const CuratedModelRuntimeProfile& value) {
    return JSONObjectWriter()
        .field("requiredBytes", value.requiredBytes)
        .field("evidenceID", value.evidenceID)
        .optional("measurementState", value.measurementState)
        .field("protectsFallback", value.protectsFallback)
        .optional("observedLoadedIdleBytes", value.observedLoadedIdleBytes)
        .optional("observedLoadedIdleEvidenceID", value.observedLoadedIdleEvidenceID)
        .optional("transientRequestAllowanceBytes", value.transientRequestAllowanceBytes)
        .optional("recommendationRequestReservationBytes", value.recommendationRequestReservationBytes)
        .take();
}

void fromJSON(const JSON& json, CuratedModelRuntimeProfile& out) {
    const JSONObjectReader reader(json);
    // Reading straight into `out` could let an optional member keep a value from an earlier use;
    // here each optional starts out empty.
    CuratedModelRuntimeProfile value;
    reader.required("requiredBytes", value.requiredBytes);
    reader.required("evidenceID", value.evidenceID);
    reader.optional("measurementState", value.measurementState);
    reader.required("protectsFallback", value.protectsFallback);
    reader.optional("observedLoadedIdleBytes", value.observedLoadedIdleBytes);
    reader.optional("observedLoadedIdleEvidenceID", value.observedLoadedIdleEvidenceID);
    // Absence and zero must stay distinct: 0 resolves to no allowance, no value resolves to
    // 2147483648 bytes.
    reader.optional("transientRequestAllowanceBytes", value.transientRequestAllowanceBytes);
    reader.optional("recommendationRequestReservationBytes", value.recommendationRequestReservationBytes);
    out = std::move(value);
}

JSON toJSON(const CuratedModelMemoryRecommendation& value) {
    return JSONObjectWriter()
        .field("recommendedSystemMemoryGiB", value.recommendedSystemMemoryGiB)
        .field("recommendedLocalBudgetGiB", value.recommendedLocalBudgetGiB)
        .field("estimatedModelBytes", value.estimatedModelBytes)
        .field("basis", value.basis)
        .take();
}

// Takes the published figures as they stand. Nothing here compares them with the derived ones, so
// a decoded value can still disagree with the profile it belongs to.
void fromJSON(const JSON& json, CuratedModelMemoryRecommendation& out) {
    const JSONObjectReader reader(json);
    CuratedModelMemoryRecommendation value;
    reader.required("recommendedSystemMemoryGiB", value.recommendedSystemMemoryGiB);
    reader.required("recommendedLocalBudgetGiB", value.recommendedLocalBudgetGiB);
    reader.required("estimatedModelBytes", value.estimatedModelBytes);
    reader.required("basis", value.basis);
    out = std::move(value);
}

JSON toJSON(const CuratedModelUpstreamFootprintEstimate& value) {
    return JSONObjectWriter()
        .field("q4InferenceMemoryGB", value.q4InferenceMemoryGB)
        .field("mlxRepositorySizeGB", value.mlxRepositorySizeGB)
        .field("basis", value.basis)
        .take();
}

void fromJSON(const JSON& json, CuratedModelUpstreamFootprintEstimate& out) {
    const JSONObjectReader reader(json);
    CuratedModelUpstreamFootprintEstimate value;
    reader.required("q4InferenceMemoryGB", value.q4InferenceMemoryGB);
    reader.required("mlxRepositorySizeGB", value.mlxRepositorySizeGB);
    reader.required("basis", value.basis);
    out = std::move(value);
}

}  // namespace korvel

// Combines the same members that equality compares, as unordered containers require: equal files
// must hash alike.
std::size_t std::hash<korvel::CuratedModelFile>::operator()(const korvel::CuratedModelFile& value) const noexcept {
    return korvel::hashValues(value.path, value.sizeBytes, value.sha256);
}

std::size_t std::hash<korvel::CuratedModelTermsLink>::operator()(const korvel::CuratedModelTermsLink& value) const noexcept {
    return korvel::hashValues(value.label, value.url);
}

// Hashes the optionals as stored, in step with equality. A profile with no allowance and one that
// states 2147483648 resolve to the same figure, yet they compare unequal and count as two keys.
std::size_t std::hash<korvel::CuratedModelRuntimeProfile>::operator()(
    const korvel::CuratedModelRuntimeProfile& value) const noexcept {
    return korvel::hashValues(value.requiredBytes, value.evidenceID, value.measurementState, value.protectsFallback,
                              value.observedLoadedIdleBytes, value.observedLoadedIdleEvidenceID,
                              value.transientRequestAllowanceBytes, value.recommendationRequestReservationBytes);
}

std::size_t std::hash<korvel::CuratedModelMemoryRecommendation>::operator()(
    const korvel::CuratedModelMemoryRecommendation& value) const noexcept {
    return korvel::hashValues(value.recommendedSystemMemoryGiB, value.recommendedLocalBudgetGiB,
                              value.estimatedModelBytes, value.basis);
}

// Two of the members are doubles that equality compares by value. A NaN figure makes a record
// unequal even to itself, so a lookup in an unordered container could not find it again.
std::size_t std::hash<korvel::CuratedModelUpstreamFootprintEstimate>::operator()(
    const korvel::CuratedModelUpstreamFootprintEstimate& value) const noexcept {
    return korvel::hashValues(value.q4InferenceMemoryGB, value.mlxRepositorySizeGB, value.basis);
}
