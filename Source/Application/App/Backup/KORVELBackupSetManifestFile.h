#pragma once

#include <filesystem>
#include <optional>

#include "Backup/KORVELBackupSetManifest.h"

namespace korvel {

// "KORVEL-Backup-Set.json" on disk.
namespace KORVELBackupSetManifestFile {

// Writes the manifest (pretty-printed, sorted keys, ISO-8601 dates) into `folder`, refusing an
// existing file, and syncs it to disk. Throws FileError.
void write(const KORVELBackupSetManifest& manifest, const std::filesystem::path& folder);

// The manifest in `folder`, read without following a link; none when there is no such file.
// Throws KORVELBackupError::invalidManifest: "Cannot open the backup set manifest.", "The backup
// set manifest has an invalid size or file type." (a regular file of 1 byte to 1 MiB only), "The
// backup set manifest could not be decoded.", or a reason of `validate()`.
std::optional<KORVELBackupSetManifest> load(const std::filesystem::path& folder);

}  // namespace KORVELBackupSetManifestFile

}  // namespace korvel
