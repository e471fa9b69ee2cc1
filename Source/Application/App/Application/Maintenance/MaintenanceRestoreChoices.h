#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Backup/KORVELModelRestoreRecords.h"

namespace korvel {

class LocalModelLibrary;

// What the Maintenance page shows for the models and System Settings archives of a backup set,
// without a window.

// The size column of a model row: the file-style byte count, with counts above the largest
// signed 64-bit value shown as that value.
std::string maintenanceModelSizeText(std::uint64_t bytes);

// The display name of the first catalogue model with this identifier, in catalogue order; the
// identifier itself without a catalogue or such a model.
std::string maintenanceModelName(const LocalModelLibrary& library, const std::string& modelID);

// How many of the choices hold each model identifier.
std::map<std::string, std::size_t> modelChoiceCounts(const std::vector<KORVELModelRestoreChoice>& choices);

// The lines of one backup-set model row: the name and size, then the archive's file name only
// when more than one choice holds its model, then the installed note.
struct BackupSetModelRowText {
    static constexpr const char* installedNote = "Installed \u00b7 KORVEL will verify its files";

    std::string name;
    std::string size;
    std::optional<std::string> archiveName;
    std::optional<std::string> installed;

    friend bool operator==(const BackupSetModelRowText&, const BackupSetModelRowText&) = default;
};
BackupSetModelRowText backupSetModelRowText(const KORVELModelRestoreChoice& choice, const std::map<std::string, std::size_t>& counts);

// One option of a picker: its title and the value it selects.
template <class Value>
struct MaintenancePickerOption {
    std::string title;
    Value value;

    friend bool operator==(const MaintenancePickerOption&, const MaintenancePickerOption&) = default;
};

// The "System Settings archive" options: the archives by file name, descending, compared byte
// for byte (with timestamped names the newest first).
std::vector<MaintenancePickerOption<std::filesystem::path>> settingsArchiveOptions(std::vector<std::filesystem::path> archives);

// "Unavailable saved Default" and "Unavailable saved Fallback", each bound to whether the
// current model is kept.
std::vector<MaintenancePickerOption<bool>> unavailableDefaultOptions();
std::vector<MaintenancePickerOption<bool>> unavailableFallbackOptions();

}  // namespace korvel
