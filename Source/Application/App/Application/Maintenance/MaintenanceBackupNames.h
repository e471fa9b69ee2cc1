#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

// How the Maintenance page names the files it writes into a folder the user chose, and the sums
// and selections its model lists show.

inline constexpr std::string_view dataBackupPrefix = "KORVEL-Data-Backup";
inline constexpr std::string_view systemSettingsBackupPrefix = "KORVEL-System-Settings-Backup";
inline constexpr std::string_view preClearBackupPrefix = "KORVEL-Pre-Clear-Backup";
inline constexpr std::string_view clientConnectionsBackupStem = "KORVEL-Client-Connections-";

// "yyyyMMdd-HHmmss" from the UTC fields of `now`, in Latin digits; no locale, calendar or time
// zone of the process takes part.
std::string backupTimestamp(Date now);

// `folder`/<prefix>-<timestamp>.zip (a ".zip" ending the stem once is dropped first), or with
// "-2", "-3", … before ".zip" while that name is taken. A name is taken when lstat succeeds on
// it, so a folder or a dangling link takes it; an lstat error counts as free (the archive writers
// refuse an existing item anyway). Creates nothing.
std::filesystem::path dataBackupDestination(const std::filesystem::path& folder, std::string_view prefix, Date now);

// `folder`/KORVEL-Client-Connections-<timestamp>.korvelclientbackup, with "-2", "-3", … before
// the dot while taken, by the same rule.
std::filesystem::path clientConnectionsBackupDestination(const std::filesystem::path& folder, Date now);

// The sum in order; once an addition overflows, the largest value, and it stays there.
std::uint64_t totalMaintenanceBytes(const std::vector<std::uint64_t>& counts);

// The installed models, in their order, whose identifiers are not excluded.
std::vector<CuratedModel> selectedBackupModels(const std::vector<CuratedModel>& installed, const std::set<std::string>& excluded);

// The size a model list counts for a model: its declared installed bytes, 0 when negative.
std::uint64_t maintenanceModelBytes(const CuratedModel& model);

// What an installed-model list shows over a set of excluded identifiers.
struct MaintenanceModelSelectionSummary {
    std::size_t selectedCount = 0;
    std::size_t installedCount = 0;
    // Saturating sum of the selected models' sizes.
    std::uint64_t selectedBytes = 0;
    // Some installed model is excluded (a stale identifier does not count).
    bool canSelectAll = false;
    // Some installed model is selected.
    bool canDeselectAll = false;
    // "<selected> of <installed> models selected · Estimated model data <size>".
    std::string footer;

    friend bool operator==(const MaintenanceModelSelectionSummary&, const MaintenanceModelSelectionSummary&) = default;
};
MaintenanceModelSelectionSummary maintenanceModelSelectionSummary(const std::vector<CuratedModel>& installed,
                                                                  const std::set<std::string>& excluded);

}  // namespace korvel
