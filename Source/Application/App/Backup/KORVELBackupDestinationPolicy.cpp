/*
 * Accepts a produced archive on its `lstat` result, which describes a symbolic link itself, so a
 * link to a good archive is refused too.
 */
#include "Backup/KORVELBackupDestinationPolicy.h"

#include <sys/stat.h>

#include "Foundation/KORVELBackupError.h"

namespace korvel {

std::uint64_t KORVELBackupDestinationPolicy::verifyProducedArchive(const std::filesystem::path& at) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        throw KORVELBackupError::producedArchiveUnavailable(at.string());
    }
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace korvel
