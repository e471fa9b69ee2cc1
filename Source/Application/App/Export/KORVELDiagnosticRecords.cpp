/*
 * Converts the diagnostic bundle's records to and from JSON and supplies the fixed redaction
 * report. Each record has a writer and a reader that name the same keys, and larger records hand
 * their nested parts to the overloads for those parts. The readers check presence and type but not
 * meaning: schema identifiers, privacy boundary and flags are copied as found, and the bundle
 * validator judges them afterwards.
 */
#include "Export/KORVELDiagnosticRecords.h"

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// A field added to the struct needs a line here and one in fromJSON below. If only the reader
// knows it, the bundle just written no longer decodes and fails its own validation.
JSON toJSON(const KORVELDiagnosticMetadata& metadata) {
    return JSONObjectWriter()
        .field("applicationName", metadata.applicationName)
        .field("applicationVersion", metadata.applicationVersion)
        .field("applicationBuild", metadata.applicationBuild)
        .field("operatingSystemVersion", metadata.operatingSystemVersion)
        .field("architecture", metadata.architecture)
        .field("runtimeProtocolVersion", metadata.runtimeProtocolVersion)
        .field("sessionModelVersion", metadata.sessionModelVersion)
        .field("sessionSchemaVersion", metadata.sessionSchemaVersion)
        .field("memoryPolicyVersion", metadata.memoryPolicyVersion)
        .field("schedulerPolicyVersion", metadata.schedulerPolicyVersion)
        .field("generatedAtUTC", metadata.generatedAtUTC)
        .field("privacyBoundary", metadata.privacyBoundary)
        .take();
}

// Fields are filled one after another straight into `out`, so when a later key is rejected the
// earlier ones have already been replaced. Use `out` only after a normal return.
void fromJSON(const JSON& json, KORVELDiagnosticMetadata& out) {
    const JSONObjectReader reader(json);
    reader.required("applicationName", out.applicationName);
    reader.required("applicationVersion", out.applicationVersion);
    reader.required("applicationBuild", out.applicationBuild);
    reader.required("operatingSystemVersion", out.operatingSystemVersion);
    reader.required("architecture", out.architecture);
    reader.required("runtimeProtocolVersion", out.runtimeProtocolVersion);
    reader.required("sessionModelVersion", out.sessionModelVersion);
    reader.required("sessionSchemaVersion", out.sessionSchemaVersion);
    reader.required("memoryPolicyVersion", out.memoryPolicyVersion);
    reader.required("schedulerPolicyVersion", out.schedulerPolicyVersion);
    reader.required("generatedAtUTC", out.generatedAtUTC);
    reader.required("privacyBoundary", out.privacyBoundary);
}

// The metadata becomes a nested object under its own key, which keeps the record's schema
// identifier apart from the captured values.
JSON toJSON(const KORVELDiagnosticRecord& record) {
    return JSONObjectWriter().field("schema", record.schema).field("metadata", record.metadata).take();
}

// The identifier is read into `schema` over its default, so the validator compares what the file
// says and not the built-in constant.
void fromJSON(const JSON& json, KORVELDiagnosticRecord& out) {
    const JSONObjectReader reader(json);
    reader.required("schema", out.schema);
    reader.required("metadata", out.metadata);
}

// Only the timestamp varies. The schema identifier and the four false flags come from the member
// defaults.
KORVELDiagnosticRedactionReport KORVELDiagnosticRedactionReport::standard(std::string generatedAtUTC) {
    KORVELDiagnosticRedactionReport report;
    report.generatedAtUTC = std::move(generatedAtUTC);
    // These lines are written by hand and not derived from the metadata. A new metadata field
    // therefore needs a matching category here, or the report stops describing what the bundle
    // holds.
    report.includedCategories = {
        "application name",
        "application version and build",
        "operating-system version",
        "process architecture",
        "runtime protocol version",
        "Session model and schema versions",
        "memory and scheduler policy versions",
        "diagnostic generation timestamp",
        "privacy-boundary identifier",
    };
    report.excludedCategories = {
        "credentials, tokens, keys and secrets",
        "Session titles, identifiers and project associations",
        "prompts, responses, summaries and transmitted context",
        "attachments, artifacts and file contents",
        "model installation paths and user-selected paths",
        "raw logs and unrestricted diagnostic text",
        "raw process memory and memory contents",
        "Core Data objects, store paths and implementation identifiers",
    };
    return report;
}

JSON toJSON(const KORVELDiagnosticRedactionReport& report) {
    return JSONObjectWriter()
        .field("schema", report.schema)
        .field("generatedAtUTC", report.generatedAtUTC)
        .field("includedCategories", report.includedCategories)
        .field("excludedCategories", report.excludedCategories)
        .field("userContentIncluded", report.userContentIncluded)
        .field("credentialsIncluded", report.credentialsIncluded)
        .field("absolutePathsIncluded", report.absolutePathsIncluded)
        .field("rawMemoryIncluded", report.rawMemoryIncluded)
        .take();
}

// The flags default to false, the very value the validator accepts. Reading them as required keeps
// an absent flag from passing as a false one.
void fromJSON(const JSON& json, KORVELDiagnosticRedactionReport& out) {
    const JSONObjectReader reader(json);
    reader.required("schema", out.schema);
    reader.required("generatedAtUTC", out.generatedAtUTC);
    reader.required("includedCategories", out.includedCategories);
    reader.required("excludedCategories", out.excludedCategories);
    reader.required("userContentIncluded", out.userContentIncluded);
    reader.required("credentialsIncluded", out.credentialsIncluded);
    reader.required("absolutePathsIncluded", out.absolutePathsIncluded);
    reader.required("rawMemoryIncluded", out.rawMemoryIncluded);
}

// `relativePath` is a plain filename in a valid bundle, because the bundle's files sit directly in
// its folder.
JSON toJSON(const KORVELDiagnosticManifest::File& file) {
    return JSONObjectWriter()
        .field("relativePath", file.relativePath)
        .field("bytes", file.bytes)
        .field("sha256", file.sha256)
        .take();
}

// Nothing here restricts the size or the form of the digest; a negative size or a malformed digest
// decodes and then fails the validator's comparison with the real file.
void fromJSON(const JSON& json, KORVELDiagnosticManifest::File& out) {
    const JSONObjectReader reader(json);
    reader.required("relativePath", out.relativePath);
    reader.required("bytes", out.bytes);
    reader.required("sha256", out.sha256);
}

// Files are written in the order of the vector. The validator compares their names as a set, so
// the order carries no meaning there.
JSON toJSON(const KORVELDiagnosticManifest& manifest) {
    return JSONObjectWriter()
        .field("schema", manifest.schema)
        .field("generatedAtUTC", manifest.generatedAtUTC)
        .field("files", manifest.files)
        .take();
}

// Any number of files decodes, even none; the exact set of three is enforced by the validator.
void fromJSON(const JSON& json, KORVELDiagnosticManifest& out) {
    const JSONObjectReader reader(json);
    reader.required("schema", out.schema);
    reader.required("generatedAtUTC", out.generatedAtUTC);
    reader.required("files", out.files);
}

// The digests in the manifest cover the text as stored, so a change in formatting changes sizes
// and digests even when the values stay the same.
std::string diagnosticJSONText(const JSON& json) { return json.dump(2); }

}  // namespace korvel
