/*
 * Identifies a backup archive by its file name, kind, size and a SHA-256 digest of its manifest
 * entry's bytes; the payload entries are not hashed here.
 */
#include "Backup/KORVELBackupSetManifest.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

KORVELBackupSetManifest::Archive KORVELBackupSetManifest::fingerprint(const std::filesystem::path& archive, Kind kind,
                                                                      KORVELBoundedBackupArchive& reader,
                                                                      const std::vector<KORVELBoundedBackupArchive::Entry>& entries) {
    const std::string_view expected =
        kind == Kind::model ? "KORVEL-Model-Backup/manifest.json" : "KORVEL-System-Settings-Backup/manifest.json";
    const KORVELBoundedBackupArchive::Entry* manifest = nullptr;
    for (const auto& entry : entries) {
        if (entry.path == expected) {
            manifest = &entry;
            break;
        }
    }
    // The size listed for the entry is checked before anything is streamed, so an empty manifest,
    // or one larger than `jsonBytes`, is refused unread.
    if (manifest == nullptr || manifest->directory || manifest->expandedBytes < 1 || manifest->expandedBytes > reader.limits().jsonBytes) {
        throw KORVELBackupError::invalidManifest("The archive does not contain the expected backup manifest.");
    }
    SHA256 digest;
    // The digest is fed piece by piece as the reader delivers the bytes, so no copy of the
    // manifest is kept.
    reader.stream(*manifest, [&](std::string_view bytes) { digest.update(bytes); });
    return Archive{archive.filename().string(), kind, reader.archiveBytes(), digest.finalizeHex()};
}

}  // namespace korvel
