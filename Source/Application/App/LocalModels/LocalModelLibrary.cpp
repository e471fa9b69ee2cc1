#include "LocalModels/LocalModelLibrary.h"

#include <system_error>

#include "Backup/KORVELBackupError.h"

namespace korvel {

std::optional<std::filesystem::path> LocalModelLibrary::managedInstallationDirectory(const CuratedModel& model) const {
    const auto root = managedModelRoot();
    if (!root || !isInstalled(model.id)) return std::nullopt;
    return *root / model.id;
}

void LocalModelLibrary::validateArchiveDestination(const std::filesystem::path& destination) const {
    const auto root = managedModelRoot();
    if (!root) return;
    std::error_code error;
    // weakly_canonical resolves every link of the part that exists, so a link into the library
    // is caught as well as a plain path.
    const std::string rootPath = std::filesystem::weakly_canonical(*root, error).lexically_normal().string();
    if (error) return;
    std::string destinationPath = std::filesystem::weakly_canonical(destination, error).lexically_normal().string();
    if (error) return;
    auto trimmed = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    };
    const std::string base = trimmed(rootPath);
    destinationPath = trimmed(destinationPath);
    if (destinationPath == base || destinationPath.starts_with(base + "/")) throw KORVELBackupError::unsafeBackupDestination();
}

}  // namespace korvel
