#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "KORVELPlatform/FileManager.h"

namespace korvel {

// The private working folders of data backups, System Settings backups and restore extractions
// that a killed operation left in the engine's temporary root. No operation outlives its
// process, so at start-up every such folder is abandoned; nothing else in the root is touched.
struct KORVELAbandonedWorkingFolders {
    static constexpr std::array<std::string_view, 3> prefixes{"KORVEL-Data-Backup", "KORVEL-System-Settings-Backup",
                                                              "KORVEL-Backup-Restore"};

    // "<prefix>-<UUID>" for one of the prefixes, the UUID in its canonical upper-case form.
    static bool isWorkingFolderName(std::string_view name);

    // True for the first call with this root in this process, false afterwards. Thread-safe.
    static bool claimFirstCleanup(const std::filesystem::path& temporaryRoot);

    // Removes every working folder directly in `temporaryRoot` through `fileManager` and
    // returns the paths removed. A root that cannot be listed and an item that cannot be
    // removed are passed over; never throws.
    static std::vector<std::filesystem::path> remove(const std::filesystem::path& temporaryRoot,
                                                     FileManager& fileManager = FileManager::defaultManager()) noexcept;
};

}  // namespace korvel
