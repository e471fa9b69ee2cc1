/*
 * Reads a record file within the size bound and turns a RegularFileError into an empty optional;
 * other exceptions still reach the caller.
 */
#include "LocalModels/ManagedModelRecordFile.h"

#include <fcntl.h>

#include "KORVELPlatform/RegularFile.h"

namespace korvel {

std::optional<std::string> readManagedModelRecordFile(const std::filesystem::path& path) {
    try {
        return readBoundedRegularFile(path, managedModelRecordFileMaximumBytes, O_NOFOLLOW);
    } catch (const RegularFileError&) {
        return std::nullopt;
    }
}

}  // namespace korvel
