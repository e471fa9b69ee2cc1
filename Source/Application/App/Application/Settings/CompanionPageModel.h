#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Companion/CompanionSize.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

class CompanionDesktopState;
class CompanionPreferences;
class CompanionShortcutStore;
class WorkspaceModel;

// What the Companion settings page and a character's configuration sheet show and do, over the
// workspace, the companion preferences, the desktop companion and the shortcut store: each row's
// texts and button state, the model summary, and showing or hiding a companion. Holds nothing
// of its own; every answer reads the owners again. Main thread only; all must outlive it.
class CompanionPageModel {
public:
    // The catalogue in display order.
    static constexpr std::array<KORVELCompanionCharacter, 3> catalog{KORVELCompanionCharacter::korvel, KORVELCompanionCharacter::oska,
                                                                     KORVELCompanionCharacter::tarin};

    static constexpr std::string_view title = "Companions";
    static constexpr std::string_view subtitle = "Choose a desktop companion and configure each one separately.";
    static constexpr std::string_view defaultCharacterLabel = "Open with the Companion shortcut";
    static constexpr std::string_view defaultCharacterCaption =
        "Ctrl+Alt+C opens your default companion when hidden and hides any visible companion. Each companion also has its own "
        "configurable direct shortcut.";
    static constexpr std::string_view sidebarToggleTitle = "Show animated Companion in Session sidebar";
    static constexpr std::string_view sidebarCaption = "Uses your default Companion and follows the selected Session\u2019s activity.";
    static constexpr std::string_view sidebarReduceMotionNote = "Reduce Motion is enabled on this computer. The Companion uses a still pose.";
    static constexpr std::string_view storeLoadingNotice = "Wait for Session history to finish loading before opening a companion.";
    static constexpr std::string_view privateModeModelCaption =
        "Private Mode uses an installed Local model. The default is selected automatically when needed.";

    CompanionPageModel(WorkspaceModel& model, CompanionPreferences& preferences, CompanionDesktopState& companion,
                       const CompanionShortcutStore& shortcuts);

    static std::string_view description(KORVELCompanionCharacter character);

    // The model the character uses, by its option's title; "Unavailable · Local · <id>" or
    // "Unavailable · Client · <model>" for a choice no longer offered; without a choice "Choose a
    // model", or in Private Mode "No Local model available".
    std::string companionModelSummary(KORVELCompanionCharacter character) const;
    std::string modelLine(KORVELCompanionCharacter character) const { return "Model: " + companionModelSummary(character); }
    // "Shortcut: " and the direct shortcut's name, or "Not set".
    std::string shortcutLine(KORVELCompanionCharacter character) const;
    bool isDefault(KORVELCompanionCharacter character) const;

    // Whether the character is the companion on the desktop.
    bool isShown(KORVELCompanionCharacter character) const;
    // "Hide <name>" ("eye.slash") while shown, else "Show <name>" ("eye").
    std::string showButtonTitle(KORVELCompanionCharacter character) const;
    std::string_view showButtonSymbol(KORVELCompanionCharacter character) const;
    // Off while the Session store is loading, and while switching to the character is busy.
    bool showButtonEnabled(KORVELCompanionCharacter character) const;
    // Switching the desktop companion to another character while its attachments are prepared.
    bool companionSwitchIsBusy(KORVELCompanionCharacter character) const;
    // Hides the shown character, else asks the desktop companion to show it (a refusal says
    // nothing).
    void showOrHideCompanion(KORVELCompanionCharacter character);
    std::optional<std::string_view> storeNotice() const;

    // ---- The configuration sheet ----
    static std::string_view sizeTitle(CompanionSize size);
    std::string modelCaption(KORVELCompanionCharacter character) const;
    static std::string reduceMotionNote(KORVELCompanionCharacter character);
    static std::string footer(KORVELCompanionCharacter character);

private:
    WorkspaceModel& model_;
    CompanionPreferences& preferences_;
    CompanionDesktopState& companion_;
    const CompanionShortcutStore& shortcuts_;
};

}  // namespace korvel
