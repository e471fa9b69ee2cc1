/*
 * Turns a backup set's model choices and settings archives into row texts and picker options.
 * Choices are first counted by model identifier; each row is then built from one choice and that
 * count map, so the map must come from the same list or repeated models go unmarked. No state is
 * kept between calls.
 */
#include "Application/Maintenance/MaintenanceRestoreChoices.h"

#include <algorithm>

#include "Foundation/KORVELBackupError.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

std::string maintenanceModelSizeText(std::uint64_t bytes) { return formattedFileSize(bytes); }

std::string maintenanceModelName(const LocalModelLibrary& library, const std::string& modelID) {
    if (const std::optional<CuratedModelCatalogue>& catalogue = library.catalogue()) {
        for (const CuratedModel& model : catalogue->models) {
            if (model.id == modelID) return model.displayName;
        }
    }
    return modelID;
}

std::map<std::string, std::size_t> modelChoiceCounts(const std::vector<KORVELModelRestoreChoice>& choices) {
    std::map<std::string, std::size_t> counts;
    // operator[] starts a new identifier at zero, so choices for models a, b, a give a = 2 and b =
    // 1.
    for (const KORVELModelRestoreChoice& choice : choices) ++counts[choice.model.id];
    return counts;
}

BackupSetModelRowText backupSetModelRowText(const KORVELModelRestoreChoice& choice, const std::map<std::string, std::size_t>& counts) {
    BackupSetModelRowText row;
    row.name = choice.model.displayName;
    row.size = maintenanceModelSizeText(choice.expandedBytes);
    const auto found = counts.find(choice.model.id);
    // With those counts both rows for a carry their archive's file name and b carries none; an
    // identifier absent from the map is treated as unique.
    if (found != counts.end() && found->second > 1) row.archiveName = choice.archive.filename().string();
    if (choice.alreadyInstalled) row.installed = BackupSetModelRowText::installedNote;
    return row;
}

std::vector<MaintenancePickerOption<std::filesystem::path>> settingsArchiveOptions(std::vector<std::filesystem::path> archives) {
    // Archives with equal file names in different folders keep the order they came in.
    std::stable_sort(archives.begin(), archives.end(), [](const std::filesystem::path& left, const std::filesystem::path& right) {
        return left.filename().string() > right.filename().string();
    });
    std::vector<MaintenancePickerOption<std::filesystem::path>> options;
    options.reserve(archives.size());
    // The title is read before the path is moved from, since a braced list is evaluated left to
    // right.
    for (std::filesystem::path& archive : archives) options.push_back({archive.filename().string(), std::move(archive)});
    return options;
}

std::vector<MaintenancePickerOption<bool>> unavailableDefaultOptions() {
    return {{"Leave Default unset", false}, {"Keep current if eligible", true}};
}

std::vector<MaintenancePickerOption<bool>> unavailableFallbackOptions() {
    return {{"Use Automatic fallback", false}, {"Keep current if eligible", true}};
}

}  // namespace korvel
