#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Backup/KORVELBackupFileRecord.h"
#include "Backup/KORVELBackupSelection.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// No record of the system nests deeper than a few dozen objects and arrays; a manifest or
// settings file from an archive that nests past this is refused before it is built into a
// document, so validating an archive stays within a few times its JSON's size.
inline constexpr std::size_t untrustedJSONDepth = 256;

// Decodes a manifest or settings file read from an archive or a backup folder with the nesting
// bound: invalidManifest past it; other reading and decoding errors pass through.
template <class T>
T decodeUntrustedJSON(std::string_view text) {
    JSONReadOptions options;
    options.maximumDepth = untrustedJSONDepth;
    try {
        return decodeJSONText<T>(text, options);
    } catch (const JSONReaderError& error) {
        if (error.kind() != JSONReaderError::Kind::tooDeep) throw;
        throw KORVELBackupError::invalidManifest("The manifest or settings file nests deeper than " + std::to_string(untrustedJSONDepth) +
                                                 " levels.");
    }
}

// The "manifest.json" of a data backup: the selected records and every payload file.
struct KORVELDataBackupManifest {
    static constexpr std::string_view expectedKind = "KORVEL_DATA_BACKUP";

    std::int64_t schemaVersion = 1;
    std::string kind{expectedKind};
    Date createdAt;
    KORVELBackupSelection selection;
    std::vector<KORVELProject> notebooks;
    std::vector<KORVELNotebookFolder> folders;
    std::vector<KORVELSession> sessions;
    std::vector<KORVELBackupFileRecord> files;
};

// The "manifest.json" of one installed model's backup.
struct KORVELModelBackupManifest {
    static constexpr std::string_view expectedKind = "KORVEL_MODEL_BACKUP";

    std::int64_t schemaVersion = 1;
    std::string kind{expectedKind};
    Date createdAt;
    std::string modelID;
    std::string repository;
    std::string revision;
    std::vector<KORVELBackupFileRecord> files;

    friend bool operator==(const KORVELModelBackupManifest&, const KORVELModelBackupManifest&) = default;
};

// The "manifest.json" of a System Settings backup.
struct KORVELSystemSettingsBackupManifest {
    static constexpr std::string_view expectedKind = "KORVEL_SYSTEM_SETTINGS_BACKUP";
    static inline const std::set<std::int64_t> supportedSchemaVersions{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    std::int64_t schemaVersion = 1;
    std::string kind{expectedKind};
    Date createdAt;
    std::vector<KORVELBackupFileRecord> files;

    friend bool operator==(const KORVELSystemSettingsBackupManifest&, const KORVELSystemSettingsBackupManifest&) = default;
};

// Every key required; keys a record does not define are passed over. Dates follow the
// caller's ScopedDateCodingForm (ISO-8601 in manifests).
JSON toJSON(const KORVELDataBackupManifest& manifest);
void fromJSON(const JSON& json, KORVELDataBackupManifest& out);
JSON toJSON(const KORVELModelBackupManifest& manifest);
void fromJSON(const JSON& json, KORVELModelBackupManifest& out);
JSON toJSON(const KORVELSystemSettingsBackupManifest& manifest);
void fromJSON(const JSON& json, KORVELSystemSettingsBackupManifest& out);

}  // namespace korvel
