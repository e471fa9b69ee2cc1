#pragma once

#include <cstdint>
#include <filesystem>

namespace korvel {

// The bytes an unprivileged process may still write on the volume that holds `path` (the
// free blocks available to it times the fragment size), read fresh on every call. The path
// must exist. Throws FileError. Safe from any thread.
std::uint64_t availableVolumeBytes(const std::filesystem::path& path);

}  // namespace korvel
