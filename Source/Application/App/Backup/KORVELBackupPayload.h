#pragma once

#include <filesystem>
#include <string_view>

#include "Backup/KORVELBackupManifests.h"

namespace korvel {

// Reading an extracted archive's payload.
namespace KORVELBackupPayload {

// The only entry of `folder`, when it is a folder named `name`; otherwise
// KORVELBackupError::invalidManifest("Expected archive root is missing.").
std::filesystem::path singlePayloadRoot(const std::filesystem::path& folder, std::string_view name);

// A model backup's "manifest.json" (ISO-8601 dates), at most `limit` bytes; a larger, unreadable
// or undecodable file fails with invalidManifest.
KORVELModelBackupManifest readModelManifest(const std::filesystem::path& file, std::uint64_t limit = 32ULL << 20);

}  // namespace KORVELBackupPayload

}  // namespace korvel
