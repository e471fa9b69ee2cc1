#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/Maintenance/SystemSettingsRestorePlan.h"
#include "Backup/KORVELModelRestoreRecords.h"

namespace korvel {

// What the restore of a backup set works with, without a window.

// One inspected backup folder: what the preview found, the System Settings archives that loaded
// with their content, and "<file name>: <description>" for each that did not.
struct InspectedRestoreBackup {
    std::filesystem::path directory;
    KORVELBackupRestoreInventory inventory;
    std::map<std::filesystem::path, KORVELSystemSettingsSnapshot> settings;
    std::vector<std::string> settingsIssues;

    friend bool operator==(const InspectedRestoreBackup&, const InspectedRestoreBackup&) = default;
};

// What the user confirmed: the chosen model archives in inventory order, the settings archive
// with its recorded fingerprint and the plan that was reviewed (none without settings), and how
// unavailable saved roles are handled.
struct BackupSetRestoreSelection {
    std::filesystem::path directory;
    std::vector<KORVELModelRestoreChoice> models;
    std::optional<std::filesystem::path> settingsArchive;
    std::optional<KORVELBackupSetManifest::Archive> settingsFingerprint;
    std::optional<SystemSettingsRestorePlan> settingsPlan;
    bool keepCurrentDefault = false;
    bool keepCurrentFallback = false;

    friend bool operator==(const BackupSetRestoreSelection&, const BackupSetRestoreSelection&) = default;
};

// The newest archive of every model: the choices sorted by their manifests' creation time,
// newest first and stable, then the first archive per model identifier.
std::set<std::filesystem::path> defaultRestoreSelection(const std::vector<KORVELModelRestoreChoice>& choices);

// The selection after a row's box turned on (every other archive of its model leaves first) or off.
std::set<std::filesystem::path> toggledRestoreSelection(std::set<std::filesystem::path> selected,
                                                        const std::vector<KORVELModelRestoreChoice>& choices,
                                                        const std::filesystem::path& archive, bool on);

// The confirmation's message: the models to restore, then the settings with the plan's warnings
// and how missing roles are handled; paragraphs one empty line apart. Empty without a selection.
std::string backupSetConfirmationMessage(const std::optional<BackupSetRestoreSelection>& selection);

// The parts joined by ". " (a part ending in a period by one space), with one final period
// unless the last part has it.
std::string joinedRestoreNotice(const std::vector<std::string>& parts);

}  // namespace korvel
