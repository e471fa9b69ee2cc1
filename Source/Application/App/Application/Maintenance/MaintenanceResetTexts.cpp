/*
 * Splits the installed models for a factory reset and composes the wording for resetting and for
 * clearing data. The reset texts read the split stored in the pending selection, so they name the
 * same models that selection holds. The clear-data texts share one list of scope items, which
 * keeps the summary and the confirmation in agreement. Nothing here resets or deletes anything;
 * the functions only build values and strings.
 */
#include "Application/Maintenance/MaintenanceResetTexts.h"

namespace korvel {

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) {
        // Tests the text so far, not the position, so the separator starts only once something has
        // been written.
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

std::string names(const std::vector<CuratedModel>& models) {
    std::vector<std::string> parts;
    for (const CuratedModel& model : models) parts.push_back(model.displayName);
    return joined(parts, ", ");
}

std::vector<std::string> scopeItems(const ClearScopeCounts& counts, const KORVELBackupSelection& selection) {
    std::vector<std::string> items;
    // The selection alone decides whether a scope is listed; a selected scope with a count of zero
    // still appears, as "0 Notebooks".
    if (selection.notebooks) items.push_back(std::to_string(counts.notebooks) + " Notebooks");
    if (selection.history) items.push_back(std::to_string(counts.history) + " History Sessions");
    if (selection.archive) items.push_back(std::to_string(counts.archive) + " Archived Sessions");
    return items;
}

constexpr const char* scopeSeparator = " \u00b7 ";

}  // namespace

std::set<std::string> FactoryResetSelection::installedModelIDs() const {
    std::set<std::string> ids;
    // Collecting into a set makes the result independent of how the models were split, and a
    // repeated identifier counts once.
    for (const CuratedModel& model : backedUpModels) ids.insert(model.id);
    for (const CuratedModel& model : excludedModels) ids.insert(model.id);
    return ids;
}

FactoryResetSelection factoryResetSelection(const std::vector<CuratedModel>& installed, const std::set<std::string>& excludedIDs,
                                            bool includesSettings) {
    FactoryResetSelection selection;
    selection.includesSettings = includesSettings;
    // Each model goes into exactly one of the two lists, and both keep the installed order. The
    // conditional yields a reference to the chosen member, so push_back changes the selection
    // itself.
    for (const CuratedModel& model : installed) {
        (excludedIDs.contains(model.id) ? selection.excludedModels : selection.backedUpModels).push_back(model);
    }
    return selection;
}

std::string factoryResetActionTitle(const std::optional<FactoryResetSelection>& pending) {
    // No pending reset and a reset that backs up every model share the general title.
    if (pending && !pending->excludedModels.empty()) {
        return "Reset and Remove " + std::to_string(pending->excludedModels.size()) + " Unbacked Models";
    }
    return "Reset Settings and Managed Models";
}

std::string factoryResetConfirmationMessage(const std::optional<FactoryResetSelection>& pending) {
    if (!pending) return {};
    // These two paragraphs appear for every pending reset; the ones after them depend on what was
    // selected.
    std::vector<std::string> paragraphs{"KORVEL will reset preferences and remove all installed managed models.",
                                        "Client connections and their API keys will be kept."};
    if (pending->includesSettings) paragraphs.emplace_back("System Settings will be backed up.");
    if (!pending->backedUpModels.empty()) paragraphs.push_back("Models to back up: " + names(pending->backedUpModels));
    if (!pending->excludedModels.empty()) paragraphs.push_back("Models to remove without backup: " + names(pending->excludedModels));
    return joined(paragraphs, "\n\n");
}

std::string clearDataScopeSummary(const ClearScopeCounts& counts, const KORVELBackupSelection& selection) {
    // With counts of 2, 5 and 1 and only notebooks and archive selected, the summary reads "2
    // Notebooks · 1 Archived Sessions".
    const std::vector<std::string> items = scopeItems(counts, selection);
    return items.empty() ? std::string("Nothing selected") : joined(items, scopeSeparator);
}

std::string clearDataConfirmationMessage(const ClearScopeCounts& counts, const KORVELBackupSelection& selection, bool exportsFirst) {
    // Only the opening sentence depends on exportsFirst; the scopes come from the same helper as
    // the summary, in the same order and with the same separator.
    return std::string(exportsFirst ? "A verified ZIP must be created first. " : "No backup will be created. ") +
           joined(scopeItems(counts, selection), scopeSeparator) + " will be cleared.";
}

}  // namespace korvel
