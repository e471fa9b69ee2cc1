#include "Backup/KORVELBackupSetManifest.h"

#include <set>

#include "Backup/KORVELBackupError.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

bool endsWithZip(std::string_view name) {
    if (name.size() < 4) return false;
    return unicode::caseFolded(name.substr(name.size() - 4)) == ".zip";
}

}  // namespace

void KORVELBackupSetManifest::validate() const {
    if (schemaVersion != 1 || format != expectedFormat) throw KORVELBackupError::invalidManifest("Unsupported backup set.");
    const auto invalid = [] { return KORVELBackupError::invalidManifest("The backup set contains an invalid or duplicate archive record."); };
    if (archives.empty() || archives.size() > 1000) throw invalid();
    std::set<std::string> names;
    int settingsCount = 0;
    for (const Archive& archive : archives) {
        const std::string& name = archive.filename;
        if (name.empty() || name.size() >= 256 || name.front() == '.' || !endsWithZip(name)) throw invalid();
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) throw invalid();
        if (!names.insert(unicode::caseFolded(name)).second) throw invalid();
        if (archive.kind == Kind::settings && ++settingsCount > 1) throw invalid();
    }
}

JSON toJSON(const KORVELBackupSetManifest::Archive& archive) {
    return JSONObjectWriter()
        .field("filename", archive.filename)
        .field("kind", archive.kind)
        .field("archiveBytes", archive.archiveBytes)
        .field("manifestSHA256", archive.manifestSHA256)
        .take();
}

void fromJSON(const JSON& json, KORVELBackupSetManifest::Archive& out) {
    const JSONObjectReader reader(json);
    KORVELBackupSetManifest::Archive archive;
    reader.required("filename", archive.filename);
    reader.required("kind", archive.kind);
    reader.required("archiveBytes", archive.archiveBytes);
    reader.required("manifestSHA256", archive.manifestSHA256);
    out = std::move(archive);
}

JSON toJSON(const KORVELBackupSetManifest& manifest) {
    return JSONObjectWriter()
        .field("schemaVersion", manifest.schemaVersion)
        .field("format", manifest.format)
        .field("identifier", manifest.identifier)
        .field("createdAt", manifest.createdAt)
        .field("archives", manifest.archives)
        .take();
}

void fromJSON(const JSON& json, KORVELBackupSetManifest& out) {
    const JSONObjectReader reader(json);
    KORVELBackupSetManifest manifest;
    reader.required("schemaVersion", manifest.schemaVersion);
    reader.required("format", manifest.format);
    reader.required("identifier", manifest.identifier);
    reader.required("createdAt", manifest.createdAt);
    reader.required("archives", manifest.archives);
    out = std::move(manifest);
}

}  // namespace korvel
