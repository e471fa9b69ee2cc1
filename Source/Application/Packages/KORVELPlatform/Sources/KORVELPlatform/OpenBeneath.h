#pragma once

#include <cstdint>
#include <filesystem>

namespace korvel {

// Opens `relativePath` beneath the folder open as `folderDescriptor` (an O_PATH descriptor will
// do) without following any symbolic link on the way, the last component included, and without
// leaving the folder: openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_MAGICLINKS. `flags` and `mode` are those of open(2); `mode` must be 0 unless the
// flags create a file. A link on the way gives -ELOOP; an absolute path or a ".." that climbs
// out of the folder gives -EXDEV. Retries after EINTR and EAGAIN. Returns the new descriptor or
// -errno. Thread-safe.
int openBeneath(int folderDescriptor, const std::filesystem::path& relativePath, std::uint64_t flags,
                std::uint64_t mode = 0);

}  // namespace korvel
