/*
 * Decides whether a stored consent covers a list of required documents, and converts the record to
 * and from JSON. Decoding checks the presence and form of the fields; whether their values suffice
 * is left to satisfies.
 */
#include "Application/KORVELFirstRunConsentRecord.h"

#include <algorithm>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

bool KORVELFirstRunConsentRecord::satisfies(const std::vector<KORVELConsentDocument>& documents, int minimumAgeYears) const {
    // Equality, not a minimum: a record with a higher schema version is refused as well.
    if (schemaVersion != currentSchemaVersion) return false;
    if (confirmedMinimumAgeYears < minimumAgeYears) return false;
    // Each required document needs one entry matching in all three fields; order and duplicates
    // don't matter. An entry for "eula" 1.1 doesn't cover "eula" 1.2, even with the same digest.
    // An empty list of required documents is satisfied once the schema and age checks pass.
    return std::all_of(documents.begin(), documents.end(), [&](const KORVELConsentDocument& required) {
        return std::any_of(acceptedDocuments.begin(), acceptedDocuments.end(), [&](const AcceptedDocument& accepted) {
            return accepted.id == required.id && accepted.version == required.version && accepted.sha256 == required.sha256;
        });
    });
}

JSON toJSON(const KORVELFirstRunConsentRecord::AcceptedDocument& document) {
    return JSONObjectWriter().field("id", document.id).field("version", document.version).field("sha256", document.sha256).take();
}

void fromJSON(const JSON& json, KORVELFirstRunConsentRecord::AcceptedDocument& document) {
    const JSONObjectReader reader(json);
    KORVELFirstRunConsentRecord::AcceptedDocument decoded;
    reader.required("id", decoded.id);
    reader.required("version", decoded.version);
    reader.required("sha256", decoded.sha256);
    document = std::move(decoded);
}

JSON toJSON(const KORVELFirstRunConsentRecord& record) {
    return JSONObjectWriter()
        .field("schemaVersion", record.schemaVersion)
        .field("acceptedDocuments", record.acceptedDocuments)
        .field("confirmedMinimumAgeYears", record.confirmedMinimumAgeYears)
        .field("acceptedAtUTC", record.acceptedAtUTC.iso8601())
        .field("applicationVersion", record.applicationVersion)
        .field("applicationBuild", record.applicationBuild)
        .take();
}

void fromJSON(const JSON& json, KORVELFirstRunConsentRecord& record) {
    const JSONObjectReader reader(json);
    // Assigned to the caller's record only at the end, so a throw at any field leaves that record
    // unchanged.
    KORVELFirstRunConsentRecord decoded;
    reader.required("schemaVersion", decoded.schemaVersion);
    reader.required("acceptedDocuments", decoded.acceptedDocuments);
    reader.required("confirmedMinimumAgeYears", decoded.confirmedMinimumAgeYears);
    // The record is written in whole seconds; the shared ISO-8601 reader would take a fraction.
    const auto acceptedAt = reader.required<std::string>("acceptedAtUTC");
    // "2026-01-31T09:15:00Z" goes on to the parser, while "2026-01-31T09:15:00.5Z" is turned away
    // at the dot. Both a dot and a failed parse end in the same error.
    const auto date = acceptedAt.find('.') == std::string::npos ? Date::parseISO8601(acceptedAt) : std::nullopt;
    if (!date) {
        DecodingError error(DecodingError::Kind::dataCorrupted, "not an ISO-8601 date in whole seconds");
        // The reader has already returned the text successfully, so the key has to be added to the
        // error's path by hand.
        error.prependPath("acceptedAtUTC");
        throw error;
    }
    decoded.acceptedAtUTC = *date;
    reader.required("applicationVersion", decoded.applicationVersion);
    reader.required("applicationBuild", decoded.applicationBuild);
    record = std::move(decoded);
}

}  // namespace korvel
