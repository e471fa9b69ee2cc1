/*
 * Turns a settings snapshot into the card's ordered text lines and keeps no state; a value the
 * snapshot lacks yields no line, while the memory limit is always first.
 */
#include "Views/Maintenance/BackupSetCardState.h"

#include "Views/Workspace/DefaultCompanionLauncherState.h"

namespace korvel {

std::vector<std::string> savedSettingsLines(const KORVELSystemSettingsSnapshot& snapshot, const LocalModelLibrary& library) {
    std::vector<std::string> lines;
    lines.push_back("Saved Local memory limit " + std::to_string(snapshot.localMemoryGiB) + " GiB");
    // Voice profiles and the Companion share one line, so a snapshot with only one of the two
    // shows neither.
    if (snapshot.readerVoiceProfiles && snapshot.companionConfiguration) {
        lines.push_back("Saved Voice Profiles: " + std::to_string(snapshot.readerVoiceProfiles->size()) + " \u00b7 Default Companion: " +
                        DefaultCompanionLauncherState::displayName(snapshot.companionConfiguration->defaultCharacter));
    }
    if (snapshot.preferredModelID) lines.push_back("Saved Default \u00b7 " + maintenanceModelName(library, *snapshot.preferredModelID));
    if (snapshot.fallbackModelID) lines.push_back("Saved Fallback \u00b7 " + maintenanceModelName(library, *snapshot.fallbackModelID));
    return lines;
}

}  // namespace korvel
