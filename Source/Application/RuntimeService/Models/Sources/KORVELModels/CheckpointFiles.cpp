/*
 * Keeps weight files open and detects later changes by comparing a fresh `fstat` with the values
 * recorded in `hold`. The comparison goes through the held descriptor, not the path, so it
 * describes the inode that was opened.
 */
#include "KORVELModels/CheckpointFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELModels/ModelLoadingError.h"

namespace korvel::models {

void CheckpointFiles::hold(const std::filesystem::path& path, int descriptor) {
    // The duplicate stays open when the caller closes its own descriptor, and close-on-exec keeps
    // it out of programs started later.
    FileDescriptor duplicate(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    struct stat status {};
    if (!duplicate.valid() || ::fstat(duplicate.get(), &status) != 0) {
        throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, path.filename().string());
    }
    files_.push_back(Held{path, std::move(duplicate), status.st_size, status.st_ino, status.st_dev, status.st_mtim});
}

std::optional<std::string> CheckpointFiles::firstChangedFile() const {
    for (const Held& file : files_) {
        struct stat status {};
        const bool same = ::fstat(file.descriptor.get(), &status) == 0 && status.st_size == file.size &&
                          status.st_ino == file.inode && status.st_dev == file.device &&
                          status.st_mtim.tv_sec == file.modified.tv_sec && status.st_mtim.tv_nsec == file.modified.tv_nsec;
        if (!same) return file.path.filename().string();
    }
    return std::nullopt;
}

}  // namespace korvel::models
