#pragma once

#include <cstdint>
#include <filesystem>

namespace korvel {

// Checks on the files a backup produced.
namespace KORVELBackupDestinationPolicy {

// The size of a produced archive, which must exist, be a regular file (not a link) and hold at
// least one byte; otherwise KORVELBackupError::producedArchiveUnavailable with the path.
std::uint64_t verifyProducedArchive(const std::filesystem::path& at);

}  // namespace KORVELBackupDestinationPolicy

}  // namespace korvel
