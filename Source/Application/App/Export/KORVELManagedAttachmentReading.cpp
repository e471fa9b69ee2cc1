/*
 * Finds the stored copy of one attachment and returns its bytes. The storage root is opened first
 * and serves as the anchor; the attachment's folder is then listed, and the chosen file is opened
 * relative to that anchor, confirmed to be regular and read to its end.
 */
#include "Export/KORVELManagedAttachmentReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Attachments/ManagedStorageListing.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel {

namespace fs = std::filesystem;

std::optional<std::string> readManagedAttachmentCopy(const fs::path& storageRoot, const UUID& sessionID, const UUID& attachmentID) {
    // Without O_NOFOLLOW the root may itself be reached through a link. O_PATH gives a handle that
    // serves only as a starting point for the lookup below.
    const FileDescriptor root(::open(storageRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return std::nullopt;
    const fs::path relative = fs::path("Sessions") / sessionID.uuidString() / "Attachments" / attachmentID.uuidString();
    const auto entries = listManagedStorageFolder(storageRoot, relative);
    if (!entries) return std::nullopt;
    const auto copy = std::find_if(entries->begin(), entries->end(), [](const ManagedStorageEntry& entry) { return entry.type == S_IFREG; });
    if (copy == entries->end()) return std::nullopt;
    const std::string& name = copy->name;

    const fs::path path = storageRoot / relative / name;
    // The entry may have changed since the listing. O_NONBLOCK keeps the open from waiting if a
    // FIFO has taken its place, and the check on the open descriptor then refuses it. A negative
    // result carries the error number.
    const int fd = openBeneath(root.get(), relative / name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw FileError("opened", path, -fd);
    const FileDescriptor file(fd);
    if (!confirmRegularFile(file.get())) throw FileError("opened", path, errno);
    std::string bytes;
    struct stat status {};
    // The size is only a hint for reserving memory; the loop reads up to 1 MiB at a time until a
    // count of zero marks the end.
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
    for (;;) {
        const long count = readSome(file.get(), bytes, std::size_t{1} << 20);
        if (count < 0) throw FileError("read", path, static_cast<int>(-count));
        if (count == 0) break;
    }
    return bytes;
}

}  // namespace korvel
