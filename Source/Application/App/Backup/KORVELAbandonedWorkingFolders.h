#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "Backup/KORVELPendingFolderRecord.h"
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

    // The hidden staging folder a model backup makes beside the installed models; its hard links
    // would keep the bytes of a model removed later on disk.
    static constexpr std::string_view modelStagingPrefix = ".KORVEL-Model-Backup";
    // ".KORVEL-Model-Backup-<UUID>", the UUID in its canonical upper-case form.
    static bool isModelStagingFolderName(std::string_view name);

    // The hidden folder beside a destination in which the archiver writes an archive before its
    // final rename. It lies outside the storage root, so its path is listed under the root first.
    static constexpr std::string_view archiveStagingPrefix = ".KORVEL-Backup-Pending";
    // The list of archive staging folders of the storage root `storageRoot`.
    static KORVELPendingFolderRecord archiveStagingRecord(const std::filesystem::path& storageRoot);
    // The hidden folder in the chosen folder in which a maintenance backup set is written and
    // which is renamed to "KORVEL-Backup-<UUID>" when the set is complete.
    static constexpr std::string_view backupSetPrefix = ".KORVEL-Backup";
    // The list of backup sets' hidden folders of the storage root `storageRoot`.
    static KORVELPendingFolderRecord backupSetRecord(const std::filesystem::path& storageRoot);
    // The folder a batch of model restores extracts into, one per model root.
    static constexpr std::string_view modelBatchRestoreName = ".KORVEL-Model-Batch-Restore";
    // Every folder the engine and the library make for themselves directly in the managed model
    // root and delete when done: a model backup's staging folder, a model restore's extraction
    // ("KORVEL-Backup-Restore-<UUID>"), the batch restore's folder and a removal's renamed model
    // (".removal-<id>-<UUID>"). Installed models never carry such a name.
    static bool isModelRootWorkingFolderName(std::string_view name);

    // True for the first call with this root in this process, false afterwards. Thread-safe.
    static bool claimFirstCleanup(const std::filesystem::path& temporaryRoot);

    // Removes every working folder directly in `temporaryRoot` through `fileManager` and
    // returns the paths removed. A root that cannot be listed and an item that cannot be
    // removed are passed over; never throws.
    static std::vector<std::filesystem::path> remove(const std::filesystem::path& temporaryRoot,
                                                     FileManager& fileManager = FileManager::defaultManager()) noexcept;
    // Removes every model-root working folder directly in the managed model root: only real
    // folders of those names (they hold folders, links and a manifest), never a link or a file,
    // and nothing else there. Never throws.
    static std::vector<std::filesystem::path> removeModelStaging(const std::filesystem::path& modelRoot,
                                                                 FileManager& fileManager = FileManager::defaultManager()) noexcept;
};

}  // namespace korvel
