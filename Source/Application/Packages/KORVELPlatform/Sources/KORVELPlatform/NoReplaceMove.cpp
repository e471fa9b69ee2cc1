#include "KORVELPlatform/NoReplaceMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    moveWithoutReplacingAt(AT_FDCWD, from, to);
}

void moveWithoutReplacingAt(int folderDescriptor, const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(folderDescriptor, from.c_str(), folderDescriptor, to.c_str(), RENAME_NOREPLACE) == 0) return;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) throw FileError("moved", to, error);
    if (::linkat(folderDescriptor, from.c_str(), folderDescriptor, to.c_str(), 0) != 0) throw FileError("moved", to, errno);
    // The new name is in place; a failure to drop the old one leaves a second name, not a loss.
    ::unlinkat(folderDescriptor, from.c_str(), 0);
}

}  // namespace korvel
