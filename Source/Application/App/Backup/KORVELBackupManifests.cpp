/*
 * Writes and reads the three backup manifests as JSON objects. Each `fromJSON` asks for the same
 * keys its `toJSON` wrote, so a field added to one must be added to the other. Decoding fills a
 * local manifest and moves it to the caller at the end. It checks presence and form only: `kind`
 * and `schemaVersion` are taken as read, without comparison to `expectedKind` or a supported
 * version.
 */
#include "Backup/KORVELBackupManifests.h"

namespace korvel {

JSON toJSON(const KORVELDataBackupManifest& manifest) {
    return JSONObjectWriter()
        .field("schemaVersion", manifest.schemaVersion)
        .field("kind", manifest.kind)
        .field("createdAt", manifest.createdAt)
        .field("selection", manifest.selection)
        .field("notebooks", manifest.notebooks)
        .field("folders", manifest.folders)
        .field("sessions", manifest.sessions)
        .field("files", manifest.files)
        .take();
}

// A newly added required key would make manifests written without it fail to decode.
void fromJSON(const JSON& json, KORVELDataBackupManifest& out) {
    const JSONObjectReader reader(json);
    KORVELDataBackupManifest manifest;
    reader.required("schemaVersion", manifest.schemaVersion);
    reader.required("kind", manifest.kind);
    reader.required("createdAt", manifest.createdAt);
    reader.required("selection", manifest.selection);
    reader.required("notebooks", manifest.notebooks);
    reader.required("folders", manifest.folders);
    reader.required("sessions", manifest.sessions);
    reader.required("files", manifest.files);
    // Reached only when all eight fields were read, so a failed decode never leaves `out` half
    // filled.
    out = std::move(manifest);
}

JSON toJSON(const KORVELModelBackupManifest& manifest) {
    return JSONObjectWriter()
        .field("schemaVersion", manifest.schemaVersion)
        .field("kind", manifest.kind)
        .field("createdAt", manifest.createdAt)
        .field("modelID", manifest.modelID)
        .field("repository", manifest.repository)
        .field("revision", manifest.revision)
        .field("files", manifest.files)
        .take();
}

// The local starts with the default kind and version, but both are required keys, so a manifest
// lacking them is not filled in from those defaults.
void fromJSON(const JSON& json, KORVELModelBackupManifest& out) {
    const JSONObjectReader reader(json);
    KORVELModelBackupManifest manifest;
    reader.required("schemaVersion", manifest.schemaVersion);
    reader.required("kind", manifest.kind);
    reader.required("createdAt", manifest.createdAt);
    reader.required("modelID", manifest.modelID);
    reader.required("repository", manifest.repository);
    reader.required("revision", manifest.revision);
    reader.required("files", manifest.files);
    out = std::move(manifest);
}

JSON toJSON(const KORVELSystemSettingsBackupManifest& manifest) {
    return JSONObjectWriter()
        .field("schemaVersion", manifest.schemaVersion)
        .field("kind", manifest.kind)
        .field("createdAt", manifest.createdAt)
        .field("files", manifest.files)
        .take();
}

// A version outside `supportedSchemaVersions` still decodes here; a caller that cares has to
// compare it.
void fromJSON(const JSON& json, KORVELSystemSettingsBackupManifest& out) {
    const JSONObjectReader reader(json);
    KORVELSystemSettingsBackupManifest manifest;
    reader.required("schemaVersion", manifest.schemaVersion);
    reader.required("kind", manifest.kind);
    reader.required("createdAt", manifest.createdAt);
    reader.required("files", manifest.files);
    out = std::move(manifest);
}

}  // namespace korvel
