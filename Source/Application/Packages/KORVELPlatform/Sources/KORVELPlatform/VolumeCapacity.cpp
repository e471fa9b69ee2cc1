#include "KORVELPlatform/VolumeCapacity.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

std::uint64_t availableVolumeBytes(const std::filesystem::path& path) {
    struct statvfs volume {};
    int result = 0;
    do {
        result = ::statvfs(path.c_str(), &volume);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw FileError("read", path, errno);
    const std::uint64_t blocks = volume.f_bavail;
    const std::uint64_t blockBytes = volume.f_frsize;
    // A product that cannot be held is more room than anyone can ask for.
    if (blockBytes != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / blockBytes) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * blockBytes;
}

}  // namespace korvel
