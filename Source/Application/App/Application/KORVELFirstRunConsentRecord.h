#pragma once

#include <string>
#include <vector>

#include "Application/KORVELConsentDocument.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// The user's recorded consent: which documents (by identifier, version and digest) were
// accepted, the minimum age confirmed, when, and by which version of the application. Stored as
// JSON with the field names as keys; every key is required, keys it does not define are ignored.
// `acceptedAtUTC` is ISO-8601 text in whole seconds ("2026-01-31T09:15:00Z"); text with a
// fraction of a second is refused.
struct KORVELFirstRunConsentRecord {
    struct AcceptedDocument {
        std::string id;
        std::string version;
        std::string sha256;

        friend bool operator==(const AcceptedDocument&, const AcceptedDocument&) = default;
    };

    static constexpr int currentSchemaVersion = 1;

    int schemaVersion = currentSchemaVersion;
    std::vector<AcceptedDocument> acceptedDocuments;
    int confirmedMinimumAgeYears = 0;
    Date acceptedAtUTC;
    std::string applicationVersion;
    std::string applicationBuild;

    friend bool operator==(const KORVELFirstRunConsentRecord&, const KORVELFirstRunConsentRecord&) = default;

    // True when the schema version is exactly 1, the confirmed age is at least `minimumAgeYears`
    // and every required document has an accepted entry with the same identifier, version and
    // digest (exact text). Titles and resource names do not count; extra entries are ignored.
    bool satisfies(const std::vector<KORVELConsentDocument>& documents, int minimumAgeYears) const;
};

JSON toJSON(const KORVELFirstRunConsentRecord::AcceptedDocument& document);
void fromJSON(const JSON& json, KORVELFirstRunConsentRecord::AcceptedDocument& document);
JSON toJSON(const KORVELFirstRunConsentRecord& record);
void fromJSON(const JSON& json, KORVELFirstRunConsentRecord& record);

}  // namespace korvel
