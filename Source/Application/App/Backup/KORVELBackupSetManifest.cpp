/*
 * Checks a backup set manifest and converts it to and from JSON. Decoding checks only the shape of
 * the data, so a manifest read from disk must also pass validate() before its names, sizes and
 * digests are relied on. Validation looks at the set as a whole first and then at one record after
 * another, stopping at the first problem.
 */
#include "Backup/KORVELBackupSetManifest.h"

#include <set>

#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

// Equal to 256 << 30. Raising KORVELBackupLimits::archiveBytes does not raise this bound.
constexpr std::uint64_t largestArchiveBytes = 274877906944;  // 256 GiB, whatever the limits say

// Compares the last four bytes without regard to case: "Model.ZIP" passes, while "zip" is too
// short.
bool endsWithZip(std::string_view name) {
    if (name.size() < 4) return false;
    return unicode::lowercased(name.substr(name.size() - 4)) == ".zip";
}

bool isLowerHexDigest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (const char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void KORVELBackupSetManifest::validate() const {
    const auto unsupported = [] { return KORVELBackupError::invalidManifest("Unsupported backup set."); };
    if (schemaVersion != 1 || format != expectedFormat || archives.empty() || archives.size() > 1000) throw unsupported();
    // Counted ahead of the record checks, so a set with two settings archives is reported as
    // unsupported even when a record is invalid too.
    std::size_t settingsCount = 0;
    for (const Archive& archive : archives) {
        if (archive.kind == Kind::settings) ++settingsCount;
    }
    if (settingsCount > 1) throw unsupported();
    const auto invalid = [] { return KORVELBackupError::invalidManifest("The backup set contains an invalid or duplicate archive record."); };
    std::set<std::string> names;
    for (const Archive& archive : archives) {
        const std::string& name = archive.filename;
        // The leading dot test also refuses a bare ".zip". The length is in bytes, so accented
        // letters count more than once.
        if (name.starts_with('.') || !endsWithZip(name) || name.size() > 255) throw invalid();
        // With no separator or NUL, the name stays a single component when it is joined to the
        // set's folder.
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
            throw invalid();
        }
        // Composing and lower-casing first makes "A.zip" and "a.zip" the same name, so the second
        // of them is refused.
        if (!names.insert(unicode::lowercased(unicode::nfc(name))).second) throw invalid();
        if (archive.archiveBytes < 1 || archive.archiveBytes > largestArchiveBytes) throw invalid();
        if (!isLowerHexDigest(archive.manifestSHA256)) throw invalid();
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
    // Decoded aside and moved at the end, so a failing field leaves `out` unchanged.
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
