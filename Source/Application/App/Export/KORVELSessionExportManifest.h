#pragma once

// The record written as "manifest.json" at the top of every portable Session export: the Session,
// its turns, the models and attachments it used, and every other file of the folder with its size
// and SHA-256. JSON keys are the field names. Required keys are always written, optional ones only
// with a value (never null); on reading, null and absence are the same and unknown keys are
// ignored. Fields ending in `UTC` are texts with milliseconds ("2025-01-02T03:04:05.250Z"); the
// nested Session records (`summary`, `requestSnapshot`, `generationMetrics`) carry their own dates
// as ISO-8601 texts in whole seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELGenerationMetrics.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Sessions/KORVELSessionSummary.h"

namespace korvel {

struct KORVELSessionExportManifest {
    static constexpr std::string_view schemaIdentifier = "korvel.session-export.v2";
    static constexpr std::string_view applicationName = "KORVEL Tessary";
    static constexpr std::string_view manifestFileName = "manifest.json";

    struct Session {
        UUID id;
        std::string title;  // as stored
        std::string createdAtUTC;
        std::string updatedAtUTC;
        bool isPinned = false;
        bool isArchived = false;
        std::optional<UUID> projectID;
        std::optional<std::string> projectName;
        std::optional<KORVELSessionSummary> summary;

        friend bool operator==(const Session&, const Session&) = default;
    };

    struct Turn {
        UUID id;
        UUID requestID;
        std::string role;   // "user" or "assistant"
        std::string text;   // the turn's export text
        std::string state;  // "completed", "streaming", "cancelled" or "failed"
        std::string modelID;
        std::string modelRevision;
        std::string createdAtUTC;
        std::optional<std::string> completedAtUTC;
        std::optional<std::string> errorCode;
        std::optional<std::string> errorMessage;
        std::optional<KORVELRequestSnapshot> requestSnapshot;
        std::optional<KORVELGenerationMetrics> generationMetrics;

        friend bool operator==(const Turn&, const Turn&) = default;
    };

    struct Model {
        static constexpr std::string_view thirdPartyClassification = "Third-party model";
        static constexpr std::string_view exactCatalogueMatch = "exactCuratedCatalogueMatch";
        static constexpr std::string_view unavailableForExactRevision = "unavailableForExactSavedRevision";

        std::string modelID;
        std::string immutableRevision;
        std::string classification = std::string(thirdPartyClassification);
        std::string metadataStatus = std::string(unavailableForExactRevision);
        // Only with an exact catalogue match:
        std::optional<std::string> displayName;
        std::optional<std::string> publisher;
        std::optional<std::string> repository;  // "owner/name"
        std::optional<std::string> licence;
        std::optional<std::string> commercialUse;
        std::optional<std::string> modelPage;

        friend bool operator==(const Model&, const Model&) = default;
    };

    struct Attachment {
        UUID id;
        UUID requestID;  // the request that first referenced it
        std::string displayName;
        std::optional<std::string> expectedSHA256;
        bool copied = false;
        std::optional<std::string> relativePath;  // "attachments/…", only when copied
        std::optional<std::int64_t> byteCount;    // of the managed copy read
        std::optional<std::string> actualSHA256;  // of the managed copy read
        std::optional<std::string> error;         // only when not copied

        friend bool operator==(const Attachment&, const Attachment&) = default;
    };

    struct FileRecord {
        std::string relativePath;  // relative to the export folder, "/"-separated
        std::int64_t byteCount = 0;
        std::string sha256;  // 64 lower-case hexadecimal digits

        friend bool operator==(const FileRecord&, const FileRecord&) = default;
    };

    // The three notes every export carries, in order.
    static std::vector<std::string> standardNotes();

    std::string schema = std::string(schemaIdentifier);
    std::string exportedAtUTC;
    std::string application = std::string(applicationName);
    std::string applicationVersion;
    std::optional<std::string> applicationBuild;
    Session session;
    std::vector<FileRecord> files;
    std::vector<Model> models;
    std::vector<Turn> turns;
    std::vector<Attachment> attachments;
    std::vector<FileRecord> artifacts;
    std::vector<std::string> notes = standardNotes();

    friend bool operator==(const KORVELSessionExportManifest&, const KORVELSessionExportManifest&) = default;
};

// These write the nested Session records' dates in the current date form; use the two functions
// below for the manifest's own form.
JSON toJSON(const KORVELSessionExportManifest::Session& session);
void fromJSON(const JSON& json, KORVELSessionExportManifest::Session& out);
JSON toJSON(const KORVELSessionExportManifest::Turn& turn);
void fromJSON(const JSON& json, KORVELSessionExportManifest::Turn& out);
JSON toJSON(const KORVELSessionExportManifest::Model& model);
void fromJSON(const JSON& json, KORVELSessionExportManifest::Model& out);
JSON toJSON(const KORVELSessionExportManifest::Attachment& attachment);
void fromJSON(const JSON& json, KORVELSessionExportManifest::Attachment& out);
JSON toJSON(const KORVELSessionExportManifest::FileRecord& record);
void fromJSON(const JSON& json, KORVELSessionExportManifest::FileRecord& out);
JSON toJSON(const KORVELSessionExportManifest& manifest);
void fromJSON(const JSON& json, KORVELSessionExportManifest& out);

// The bytes of "manifest.json": UTF-8, two-space indentation, keys sorted at every level, nested
// records' dates as ISO-8601 texts. Throws EncodingError (a text that is not UTF-8, say).
std::string encodeSessionExportManifest(const KORVELSessionExportManifest& manifest);
// Reads those bytes back, nested dates as ISO-8601 texts. Throws DecodingError or
// JSONReaderError.
KORVELSessionExportManifest decodeSessionExportManifest(std::string_view bytes);

}  // namespace korvel
