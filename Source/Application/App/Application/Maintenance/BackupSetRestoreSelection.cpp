/*
 * Decides which model archives are ticked for a restore and words the confirmation and the closing
 * notice. The default selection and the toggle both keep at most one archive per model id, and
 * selections are sets of archive paths that callers pass in and get back.
 */
#include "Application/Maintenance/BackupSetRestoreSelection.h"

#include <algorithm>

namespace korvel {

std::set<std::filesystem::path> defaultRestoreSelection(const std::vector<KORVELModelRestoreChoice>& choices) {
    std::vector<const KORVELModelRestoreChoice*> sorted;
    for (const KORVELModelRestoreChoice& choice : choices) sorted.push_back(&choice);
    // Newest first, with equal dates keeping their order in `choices`. Pointers are sorted, so the
    // caller's list stays untouched.
    std::stable_sort(sorted.begin(), sorted.end(), [](const KORVELModelRestoreChoice* a, const KORVELModelRestoreChoice* b) {
        return a->manifest.createdAt > b->manifest.createdAt;
    });
    std::set<std::string> taken;
    std::set<std::filesystem::path> selected;
    for (const KORVELModelRestoreChoice* choice : sorted) {
        // The insertion succeeds only for an id's first, hence newest, archive; older ones are
        // skipped.
        if (taken.insert(choice->model.id).second) selected.insert(choice->archive);
    }
    return selected;
}

std::set<std::filesystem::path> toggledRestoreSelection(std::set<std::filesystem::path> selected,
                                                        const std::vector<KORVELModelRestoreChoice>& choices,
                                                        const std::filesystem::path& archive, bool on) {
    if (!on) {
        selected.erase(archive);
        return selected;
    }
    const auto chosen = std::find_if(choices.begin(), choices.end(), [&](const KORVELModelRestoreChoice& c) { return c.archive == archive; });
    // An archive that is not among the choices cannot be tied to a model, so the selection is
    // returned unchanged.
    if (chosen == choices.end()) return selected;
    // Ticking one archive first unticks its siblings of the same model, which makes the boxes act
    // like radio buttons within a model.
    for (const KORVELModelRestoreChoice& choice : choices) {
        if (choice.model.id == chosen->model.id) selected.erase(choice.archive);
    }
    selected.insert(archive);
    return selected;
}

std::string backupSetConfirmationMessage(const std::optional<BackupSetRestoreSelection>& selection) {
    if (!selection) return {};
    std::vector<std::string> paragraphs;
    if (!selection->models.empty()) {
        std::string names;
        for (const KORVELModelRestoreChoice& choice : selection->models) {
            if (!names.empty()) names += ", ";
            names += choice.model.displayName;
        }
        paragraphs.push_back("Models to verify and restore: " + names);
    }
    if (const std::optional<SystemSettingsRestorePlan>& plan = selection->settingsPlan) {
        paragraphs.push_back("System Settings \u00b7 Local memory limit " + std::to_string(plan->memoryGiB) + " GiB");
        for (const std::string& warning : plan->warnings) paragraphs.push_back(warning);
        // The keep-current choices matter only when the plan reports the corresponding model as
        // missing.
        if (plan->missingDefault) {
            paragraphs.emplace_back(selection->keepCurrentDefault ? "Keep the current Default if eligible." : "Leave the Default unset.");
        }
        if (plan->missingFallback) {
            paragraphs.emplace_back(selection->keepCurrentFallback ? "Keep the current Fallback if eligible." : "Use Automatic fallback.");
        }
    }
    std::string message;
    for (const std::string& paragraph : paragraphs) {
        if (!message.empty()) message += "\n\n";
        message += paragraph;
    }
    return message;
}

std::string joinedRestoreNotice(const std::vector<std::string>& parts) {
    std::string notice;
    for (const std::string& part : parts) {
        // Avoids doubled full stops: "Restored." and "Restart needed" become "Restored. Restart
        // needed."
        if (!notice.empty()) notice += notice.ends_with('.') ? " " : ". ";
        notice += part;
    }
    if (!notice.empty() && !notice.ends_with('.')) notice += '.';
    return notice;
}

}  // namespace korvel
