#pragma once

// The records of a redacted diagnostic bundle: what the application says about itself, which
// kinds of data were and were not included, and the manifest of the bundle's files. Every key is
// always written; decoding requires every key with its JSON type and ignores keys it does not know.

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/KORVELBundleInfo.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

namespace KORVELDiagnosticBundleNames {
inline constexpr const char* diagnostics = "diagnostics.json";
inline constexpr const char* redactionReport = "redaction-report.json";
inline constexpr const char* schema = "diagnostic-bundle.schema.json";
inline constexpr const char* manifest = "manifest.json";

inline constexpr const char* recordSchema = "korvel.redacted-diagnostics.v1";
inline constexpr const char* redactionSchema = "korvel.diagnostic-redaction.v1";
inline constexpr const char* manifestSchema = "korvel.diagnostic-bundle.v1";
inline constexpr const char* privacyBoundary = "NO_USER_CONTENT";
}  // namespace KORVELDiagnosticBundleNames

// The only facts about the running application a bundle carries. JSON keys are the field names.
struct KORVELDiagnosticMetadata {
    std::string applicationName;
    std::string applicationVersion;
    std::string applicationBuild;
    std::string operatingSystemVersion;
    std::string architecture;
    std::int64_t runtimeProtocolVersion = 0;
    std::string sessionModelVersion;
    std::int64_t sessionSchemaVersion = 0;
    std::int64_t memoryPolicyVersion = 0;
    std::int64_t schedulerPolicyVersion = 0;
    std::string generatedAtUTC;
    std::string privacyBoundary;

    // The running application's values: its name, version and build from `bundle` (else
    // "KORVEL Tessary" and "UNKNOWN"), the system's name and kernel release, the machine type,
    // the protocol, store and policy versions, and `generatedAt` as the bundle's timestamp. No
    // host or user name and no path is read.
    static KORVELDiagnosticMetadata current(Date generatedAt, const KORVELBundleInfo& bundle = KORVELBundleInfo::main());

    friend bool operator==(const KORVELDiagnosticMetadata&, const KORVELDiagnosticMetadata&) = default;
};

JSON toJSON(const KORVELDiagnosticMetadata& metadata);
void fromJSON(const JSON& json, KORVELDiagnosticMetadata& out);

// "diagnostics.json".
struct KORVELDiagnosticRecord {
    std::string schema = KORVELDiagnosticBundleNames::recordSchema;
    KORVELDiagnosticMetadata metadata;
};

JSON toJSON(const KORVELDiagnosticRecord& record);
void fromJSON(const JSON& json, KORVELDiagnosticRecord& out);

// "redaction-report.json": the fixed lists of what a bundle holds and what it never holds.
struct KORVELDiagnosticRedactionReport {
    std::string schema = KORVELDiagnosticBundleNames::redactionSchema;
    std::string generatedAtUTC;
    std::vector<std::string> includedCategories;
    std::vector<std::string> excludedCategories;
    bool userContentIncluded = false;
    bool credentialsIncluded = false;
    bool absolutePathsIncluded = false;
    bool rawMemoryIncluded = false;

    // The report every bundle carries, with its two category lists and all flags false.
    static KORVELDiagnosticRedactionReport standard(std::string generatedAtUTC);
};

JSON toJSON(const KORVELDiagnosticRedactionReport& report);
void fromJSON(const JSON& json, KORVELDiagnosticRedactionReport& out);

// "manifest.json": the other three files with their sizes and digests as read back from disk.
struct KORVELDiagnosticManifest {
    struct File {
        std::string relativePath;
        std::int64_t bytes = 0;
        std::string sha256;  // 64 lower-case hexadecimal digits
    };

    std::string schema = KORVELDiagnosticBundleNames::manifestSchema;
    std::string generatedAtUTC;
    std::vector<File> files;
};

JSON toJSON(const KORVELDiagnosticManifest::File& file);
void fromJSON(const JSON& json, KORVELDiagnosticManifest::File& out);
JSON toJSON(const KORVELDiagnosticManifest& manifest);
void fromJSON(const JSON& json, KORVELDiagnosticManifest& out);

// A bundle record's text: two-space indentation, keys sorted, "/" written as itself.
std::string diagnosticJSONText(const JSON& json);

}  // namespace korvel
