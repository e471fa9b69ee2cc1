/*
 * Makes the openat2 system call directly and repeats it until it gives a descriptor or an error
 * worth reporting, which comes back negated.
 */
#include "KORVELPlatform/OpenBeneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {

int openBeneath(int folderDescriptor, const std::filesystem::path& relativePath, std::uint64_t flags, std::uint64_t mode) {
    struct open_how how {};
    how.flags = flags;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long result = ::syscall(SYS_openat2, folderDescriptor, relativePath.c_str(), &how, sizeof how);
        if (result >= 0) return static_cast<int>(result);
        // The kernel can answer EAGAIN when a rename or mount change races with a scoped lookup.
        if (errno != EINTR && errno != EAGAIN) return -errno;
    }
}

}  // namespace korvel
