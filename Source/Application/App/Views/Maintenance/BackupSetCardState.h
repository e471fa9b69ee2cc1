#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Application/Maintenance/MaintenanceRestoreChoices.h"
#include "Backup/KORVELSystemSettingsSnapshot.h"

namespace korvel {

class LocalModelLibrary;

// Everything the "Backup Set" card of the Restore tab shows, read from the page model at once, so
// the card only draws it and tests read it without pixels.
struct BackupSetCardState {
    static constexpr const char* chooseTitle = "Choose Backup Folder…";
    static constexpr const char* chooseAnotherTitle = "Choose Another Folder…";
    static constexpr const char* inspectingText = "Inspecting backup archives…";
    static constexpr const char* nothingFoundText = "No supported model or System Settings backup was found in this folder.";

    // One row of the model list, in inventory order.
    struct ModelRow {
        KORVELModelRestoreChoice choice;
        bool checked = false;
        friend bool operator==(const ModelRow&, const ModelRow&) = default;
    };

    std::string chooseButtonTitle = chooseTitle;
    bool inspecting = false;
    std::optional<std::string> inspectionError;
    // The inspected folder; nothing below it shows without one.
    std::optional<std::filesystem::path> directory;

    // The model list, shown when the inventory has models.
    std::vector<ModelRow> rows;
    bool canDeselectAll = false;
    // "<n> models selected · Estimated installation data <size>".
    std::string footer;
    // "<size> available on the model installation volume at inspection", orange when short.
    std::optional<std::string> capacity;
    bool capacityShort = false;

    // The settings section, shown when a settings archive loaded.
    bool showsSettings = false;
    bool includesSettings = false;
    // The "System Settings archive" picker, with two or more loaded archives.
    std::vector<MaintenancePickerOption<std::filesystem::path>> archiveOptions;
    std::optional<std::filesystem::path> selectedArchive;
    // The saved values, while the plan could be made.
    std::vector<std::string> savedLines;
    bool showsDefaultPicker = false;
    bool keepsCurrentDefault = false;
    bool showsFallbackPicker = false;
    bool keepsCurrentFallback = false;
    // Why no plan could be made.
    std::optional<std::string> planError;

    // The inventory's issues, then the settings issues.
    std::vector<std::string> issues;
    bool showsRestoreButton = false;
    bool canRestore = false;
    bool showsNothingFound = false;

    friend bool operator==(const BackupSetCardState&, const BackupSetCardState&) = default;
};

// The saved values of a settings archive: "Saved Local memory limit <n> GiB"; with both voice
// profiles and Companion configurations "Saved Voice Profiles: <count> · Default Companion:
// <name>"; then "Saved Default · " and "Saved Fallback · " with the catalogue's names.
std::vector<std::string> savedSettingsLines(const KORVELSystemSettingsSnapshot& snapshot, const LocalModelLibrary& library);

}  // namespace korvel
