#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Backup/KORVELBackupSelection.h"
#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

// What the Reset tab works with and says, without a window.

// A factory reset as the user confirmed it: the folder for the backups made first (none without
// any), whether the System Settings are backed up, and the installed models split, in their
// order, into those backed up and those removed without a backup.
struct FactoryResetSelection {
    std::optional<std::filesystem::path> directory;
    bool includesSettings = false;
    std::vector<CuratedModel> backedUpModels;
    std::vector<CuratedModel> excludedModels;

    // The identifiers of every installed model the selection covers, backed up or not.
    std::set<std::string> installedModelIDs() const;

    friend bool operator==(const FactoryResetSelection&, const FactoryResetSelection&) = default;
};

// The installed models split by the excluded identifiers, with no folder yet.
FactoryResetSelection factoryResetSelection(const std::vector<CuratedModel>& installed, const std::set<std::string>& excludedIDs,
                                            bool includesSettings);

// Whether anything is backed up first, so a folder must be chosen.
inline bool factoryResetNeedsFolder(const FactoryResetSelection& selection) {
    return selection.includesSettings || !selection.backedUpModels.empty();
}

// "Reset and Remove <n> Unbacked Models" while the pending reset removes models without a backup,
// else "Reset Settings and Managed Models".
std::string factoryResetActionTitle(const std::optional<FactoryResetSelection>& pending);

// The reset's paragraphs, one empty line apart; empty without a pending reset.
std::string factoryResetConfirmationMessage(const std::optional<FactoryResetSelection>& pending);

// How many of each scope there are: Notebooks, History Sessions and archived Sessions.
struct ClearScopeCounts {
    std::int64_t notebooks = 0;
    std::int64_t history = 0;
    std::int64_t archive = 0;
};

// "<n> Notebooks · <n> History Sessions · <n> Archived Sessions" for the selected scopes, in that
// order; "Nothing selected" without one.
std::string clearDataScopeSummary(const ClearScopeCounts& counts, const KORVELBackupSelection& selection);

// "A verified ZIP must be created first. " (or "No backup will be created. "), the selected
// scopes as in the summary, then " will be cleared.".
std::string clearDataConfirmationMessage(const ClearScopeCounts& counts, const KORVELBackupSelection& selection, bool exportsFirst);

}  // namespace korvel
