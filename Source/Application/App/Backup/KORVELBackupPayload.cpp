#include "Backup/KORVELBackupPayload.h"

#include <system_error>

#include "Backup/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"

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
    if (error || count != 1 || only->filename() != name ||
        std::filesystem::symlink_status(*only, error).type() != std::filesystem::file_type::directory) {
        throw KORVELBackupError::invalidManifest("Expected archive root is missing.");
    }
    return *only;
}

KORVELModelBackupManifest KORVELBackupPayload::readModelManifest(const std::filesystem::path& file, std::uint64_t limit) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (error || status.type() != std::filesystem::file_type::regular || std::filesystem::file_size(file, error) > limit || error) {
        throw KORVELBackupError::invalidManifest("The model backup manifest is missing or oversized.");
    }
    try {
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        return decodeJSONText<KORVELModelBackupManifest>(readWholeFile(file));
    } catch (const KORVELBackupError&) {
        throw;
    } catch (...) {
        throw KORVELBackupError::invalidManifest("The model backup manifest could not be decoded.");
    }
}

}  // namespace korvel
