#include "Export/KORVELManagedAttachmentReading.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel {

namespace fs = std::filesystem;

std::optional<std::string> readManagedAttachmentCopy(const fs::path& storageRoot, const UUID& sessionID, const UUID& attachmentID) {
    const FileDescriptor root(::open(storageRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return std::nullopt;
    const fs::path relative = fs::path("Sessions") / sessionID.uuidString() / "Attachments" / attachmentID.uuidString();
    const int opened = openBeneath(root.get(), relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return std::nullopt;
    DIR* listing = ::fdopendir(opened);
    if (listing == nullptr) {
        ::close(opened);
        return std::nullopt;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
    std::optional<std::string> name;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return std::nullopt;
            break;
        }
        if (entry->d_name[0] == '.') continue;
        struct stat status {};
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode)) {
            name = entry->d_name;
            break;
        }
    }
    if (!name) return std::nullopt;

    const fs::path path = storageRoot / relative / *name;
    const int fd = openBeneath(::dirfd(listing), *name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw FileError("opened", path, -fd);
    const FileDescriptor file(fd);
    if (!confirmRegularFile(file.get())) throw FileError("opened", path, errno);
    std::string bytes;
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
    for (;;) {
        const long count = readSome(file.get(), bytes, std::size_t{1} << 20);
        if (count < 0) throw FileError("read", path, static_cast<int>(-count));
        if (count == 0) break;
    }
    return bytes;
}

}  // namespace korvel
