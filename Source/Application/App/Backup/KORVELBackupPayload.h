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

}  // namespace KORVELBackupPayload

}  // namespace korvel
