#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel::models {

// The weight files a loaded model maps, each held open with the size and identity it had when it
// was loaded. Mapped weights are read from the file whenever a page is touched, so a file cut or
// replaced in place under a warm model would fault inside a generation; `firstChangedFile` lets the
// caller notice before it generates. Immutable once built; any thread.
class CheckpointFiles final {
public:
    CheckpointFiles() = default;
    CheckpointFiles(CheckpointFiles&&) noexcept = default;
    CheckpointFiles& operator=(CheckpointFiles&&) noexcept = default;

    // Keeps a duplicate of `descriptor` (an open weight file) and what fstat says of it now.
    // Throws ModelLoadingError (`fileUnreadable`) when the system refuses either.
    void hold(const std::filesystem::path& path, int descriptor);

    // The name of the first held file whose size, inode, device or modification time differs
    // from what it was when held (or that can no longer be inspected); nothing when none does.
    std::optional<std::string> firstChangedFile() const;

    std::size_t size() const { return files_.size(); }

private:
    struct Held {
        std::filesystem::path path;
        FileDescriptor descriptor;
        off_t size = 0;
        ino_t inode = 0;
        dev_t device = 0;
        timespec modified{};
    };
    std::vector<Held> files_;
};

}  // namespace korvel::models
