/*
 * Finds the one folder that an extracted archive must consist of, listing `folder` and refusing
 * strays, a wrong name or a link.
 */
#include "Backup/KORVELBackupPayload.h"

#include <system_error>

#include "Foundation/KORVELBackupError.h"

namespace korvel {

std::filesystem::path KORVELBackupPayload::singlePayloadRoot(const std::filesystem::path& folder, std::string_view name) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    std::optional<std::filesystem::path> only;
    std::size_t count = 0;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        ++count;
        only = entries->path();
    }
    // The count is tested before `only` is dereferenced, as it is empty for no entries.
    // symlink_status does not follow links, so a link to a folder is refused.
    if (error || count != 1 || only->filename() != name ||
        std::filesystem::symlink_status(*only, error).type() != std::filesystem::file_type::directory) {
        throw KORVELBackupError::invalidManifest("Expected archive root is missing.");
    }
    return *only;
}

}  // namespace korvel
