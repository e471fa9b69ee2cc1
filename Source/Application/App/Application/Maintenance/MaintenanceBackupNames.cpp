/*
 * Builds unused file names for backups and works out which installed models a backup covers and
 * how large they are. Both destination functions combine a UTC timestamp with a fixed stem and let
 * one helper probe the folder for a free name. The selection summary filters the installed models,
 * sizes each one and adds the sizes with saturation, so its counts, flags and footer rest on the
 * same filtered list. Only the name probing touches the file system, and it just reads.
 */
#include "Application/Maintenance/MaintenanceBackupNames.h"

#include <sys/stat.h>

#include <limits>

#include "Application/Maintenance/MaintenanceRestoreChoices.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

namespace {

bool isTaken(const std::filesystem::path& candidate) {
    struct stat status {};
    return ::lstat(candidate.c_str(), &status) == 0;
}

// The first free name of stem + extension, then stem + "-n" + extension for n = 2, 3, ….
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& stem, std::string_view extension) {
    std::filesystem::path candidate = folder / (stem + std::string(extension));
    // Numbering starts at 2 because the plain name counts as the first. With "A.zip" and "A-2.zip"
    // present, the result is "A-3.zip".
    for (std::uint64_t counter = 2; isTaken(candidate); ++counter) {
        candidate = folder / (stem + "-" + std::to_string(counter) + std::string(extension));
    }
    return candidate;
}

}  // namespace

std::string backupTimestamp(Date now) {
    // The ISO-8601 text is made from the UTC fields with plain digits; drop its separators.
    const std::string iso = now.iso8601();
    const std::size_t t = iso.find('T');
    std::string stamp;
    for (std::size_t index = 0; index < iso.size(); ++index) {
        const char c = iso[index];
        // The date and time halves stay apart through this one dash: "2024-03-05T07:08:09Z"
        // becomes "20240305-070809".
        if (index == t) {
            stamp.push_back('-');
        } else if (c >= '0' && c <= '9') {
            stamp.push_back(c);
        }
    }
    return stamp;
}

std::filesystem::path dataBackupDestination(const std::filesystem::path& folder, std::string_view prefix, Date now) {
    std::string stem = std::string(prefix) + "-" + backupTimestamp(now);
    if (stem.ends_with(".zip")) stem.resize(stem.size() - 4);
    return freeName(folder, stem, ".zip");
}

std::filesystem::path clientConnectionsBackupDestination(const std::filesystem::path& folder, Date now) {
    // The stem constant already ends in a dash, so none is added here, unlike for the data
    // backups.
    return freeName(folder, std::string(clientConnectionsBackupStem) + backupTimestamp(now), ".korvelclientbackup");
}

std::uint64_t totalMaintenanceBytes(const std::vector<std::uint64_t>& counts) {
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts) {
        const auto sum = checkedAdd(total, count);
        // Returning at once keeps the result pinned at the maximum; later counts cannot wrap it
        // back to a small number.
        if (!sum) return std::numeric_limits<std::uint64_t>::max();
        total = *sum;
    }
    return total;
}

std::vector<CuratedModel> selectedBackupModels(const std::vector<CuratedModel>& installed, const std::set<std::string>& excluded) {
    std::vector<CuratedModel> selected;
    for (const CuratedModel& model : installed) {
        // Identifiers in the excluded set that match no installed model have no effect.
        if (!excluded.contains(model.id)) selected.push_back(model);
    }
    return selected;
}

std::uint64_t maintenanceModelBytes(const CuratedModel& model) {
    const std::int64_t declared = LocalModelLibrary::declaredInstalledBytes(model);
    // Casting a negative size directly would turn -1 into 18446744073709551615 and push the whole
    // total to its ceiling.
    return declared < 0 ? 0 : static_cast<std::uint64_t>(declared);
}

MaintenanceModelSelectionSummary maintenanceModelSelectionSummary(const std::vector<CuratedModel>& installed,
                                                                  const std::set<std::string>& excluded) {
    MaintenanceModelSelectionSummary summary;
    std::vector<std::uint64_t> sizes;
    for (const CuratedModel& model : selectedBackupModels(installed, excluded)) sizes.push_back(maintenanceModelBytes(model));
    // Counted from the filtered list rather than as installed minus excluded, which stale
    // identifiers would falsify. With three installed and one of them plus a stale one excluded,
    // this gives 2, and both flags below are true.
    summary.selectedCount = sizes.size();
    summary.installedCount = installed.size();
    summary.selectedBytes = totalMaintenanceBytes(sizes);
    summary.canSelectAll = summary.selectedCount < summary.installedCount;
    summary.canDeselectAll = summary.selectedCount > 0;
    summary.footer = std::to_string(summary.selectedCount) + " of " + std::to_string(summary.installedCount) +
                     " models selected \u00b7 Estimated model data " + maintenanceModelSizeText(summary.selectedBytes);
    return summary;
}

}  // namespace korvel
