/*
 * Lists a folder through descriptors instead of repeated path lookups, so the names and their
 * types come from the same opened folder even if its path is renamed meanwhile. A failure to open
 * or read gives no list at all, while a failed status read costs only that entry's type.
 */
#include "Attachments/ManagedStorageListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

std::optional<std::vector<ManagedStorageEntry>> listManagedStorageFolder(const std::filesystem::path& root,
                                                                         const std::filesystem::path& relativePath) {
    const FileDescriptor rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFolder.valid()) return std::nullopt;
    const int opened = openBeneath(rootFolder.get(), relativePath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return std::nullopt;
    FileDescriptor folder(opened);
    // The stream reads through its own descriptor; the folder's stays for the entries' status.
    const int streamDescriptor = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (streamDescriptor < 0) return std::nullopt;
    // On success the stream owns its descriptor and closedir closes it; after a failure it is
    // still ours to close.
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(streamDescriptor), &::closedir);
    if (!stream) {
        ::close(streamDescriptor);
        return std::nullopt;
    }
    std::vector<ManagedStorageEntry> entries;
    while (true) {
        // readdir returns null both at the end and on error, and only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) return std::nullopt;
            break;
        }
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;
        ManagedStorageEntry found{name, std::nullopt};
        struct stat status {};
        // Without following, a link is reported as a link, not as its target's type.
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) found.type = status.st_mode & S_IFMT;
        entries.push_back(std::move(found));
    }
    return entries;
}

}  // namespace korvel
