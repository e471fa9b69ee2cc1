#pragma once

// Reading the small JSON files the Local model library keeps beside the models (download
// journals, the download queue, installation and acknowledgement records). They are never read
// through a symbolic link, only ordinary files count, and one of more than 1 MiB is not a record
// of ours, so it is never read whole. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

inline constexpr std::uint64_t managedModelRecordFileMaximumBytes = 1048576;

// The file's bytes; none when it is missing, a link, not a regular file, unreadable or larger
// than the bound.
std::optional<std::string> readManagedModelRecordFile(const std::filesystem::path& path);

}  // namespace korvel
