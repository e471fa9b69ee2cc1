/*
 * Answers what the companion settings page shows by reading the workspace, preferences, desktop
 * companion and shortcut store anew on each call, so nothing here can go stale. Most row answers
 * rest on one test, whether the character is the one on the desktop: it picks the button's title
 * and symbol and decides between hiding and showing. Private Mode changes the model texts, and the
 * Session store's loading state gates the button and supplies the notice.
 */
#include "Application/Settings/CompanionPageModel.h"

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionShortcutStore.h"

namespace korvel {

CompanionPageModel::CompanionPageModel(WorkspaceModel& model, CompanionPreferences& preferences, CompanionDesktopState& companion,
                                       const CompanionShortcutStore& shortcuts)
    : model_(model), preferences_(preferences), companion_(companion), shortcuts_(shortcuts) {}

std::string_view CompanionPageModel::description(KORVELCompanionCharacter character) {
    switch (character) {
        case KORVELCompanionCharacter::korvel: return "A curious, capable companion with a touch of technical wit.";
        case KORVELCompanionCharacter::oska: return "A thoughtful, kind companion with a warm voice.";
        case KORVELCompanionCharacter::tarin: return "Easygoing, friendly and helpful. Short answers, simple words.";
    }
    // Reached only by a value outside the enumerators; the empty view keeps the function defined
    // for it.
    return {};
}

std::string CompanionPageModel::companionModelSummary(KORVELCompanionCharacter character) const {
    // The saved choice is resolved by the workspace first, so the summary names the model that
    // resolution gives, which need not be the saved one.
    const std::optional<CompanionModelChoice> resolved = model_.resolvedCompanionModelChoice(preferences_.modelChoice(character));
    if (!resolved) return model_.privateModePreferences().isEnabled() ? "No Local model available" : "Choose a model";
    // An offered model is named by its option's title. A resolved choice that matches no option
    // falls through to the "Unavailable" texts, which show `id` for a Local model and `modelID`
    // for a Client one.
    for (const CompanionModelOption& option : model_.companionModelOptions()) {
        if (option.choice == *resolved) return option.title;
    }
    if (resolved->kind == CompanionModelChoice::Kind::local) return "Unavailable \u00B7 Local \u00B7 " + resolved->id;
    return "Unavailable \u00B7 Client \u00B7 " + resolved->modelID;
}

std::string CompanionPageModel::shortcutLine(KORVELCompanionCharacter character) const {
    const std::optional<CompanionShortcut> shortcut = shortcuts_.shortcut(CompanionShortcutTarget::character(character));
    return "Shortcut: " + (shortcut ? shortcut->displayName() : std::string("Not set"));
}

bool CompanionPageModel::isDefault(KORVELCompanionCharacter character) const { return preferences_.defaultCharacter() == character; }

bool CompanionPageModel::isShown(KORVELCompanionCharacter character) const {
    // Both parts are needed, because the preferences name a character even while the companion is
    // turned off.
    return preferences_.enabled() && preferences_.character() == character;
}

std::string CompanionPageModel::showButtonTitle(KORVELCompanionCharacter character) const {
    return (isShown(character) ? "Hide " : "Show ") + std::string(displayName(character));
}

std::string_view CompanionPageModel::showButtonSymbol(KORVELCompanionCharacter character) const {
    return isShown(character) ? "eye.slash" : "eye";
}

bool CompanionPageModel::showButtonEnabled(KORVELCompanionCharacter character) const {
    // Hiding is also blocked until the Session store has loaded, since one button serves both
    // actions.
    return model_.isSessionStoreLoaded() && !companionSwitchIsBusy(character);
}

bool CompanionPageModel::companionSwitchIsBusy(KORVELCompanionCharacter character) const {
    // The two early returns leave only a real switch to be held up. With oska shown and its
    // attachments being prepared, tarin's button is off while oska's own "Hide" stays available;
    // with no companion shown, no character counts as busy.
    if (!preferences_.enabled()) return false;
    if (preferences_.character() == character) return false;
    return companion_.isPreparingAttachments();
}

void CompanionPageModel::showOrHideCompanion(KORVELCompanionCharacter character) {
    // Decided from the current preferences rather than from the title last drawn, so the action
    // follows the state at the moment of the click.
    if (isShown(character)) {
        companion_.hide();
        return;
    }
    (void)companion_.showPresentation(character, model_);
}

std::optional<std::string_view> CompanionPageModel::storeNotice() const {
    // Uses the same loading test as the button, so the notice explains why it is off; a busy
    // switch gives no notice.
    if (model_.isSessionStoreLoaded()) return std::nullopt;
    return storeLoadingNotice;
}

std::string_view CompanionPageModel::sizeTitle(CompanionSize size) {
    switch (size) {
        case CompanionSize::compact: return "Compact";
        case CompanionSize::standard: return "Standard";
        case CompanionSize::large: return "Large";
    }
    return {};
}

std::string CompanionPageModel::modelCaption(KORVELCompanionCharacter character) const {
    // Private Mode replaces the whole caption, so the character's name appears only in the
    // ordinary text.
    if (model_.privateModePreferences().isEnabled()) return std::string(privateModeModelCaption);
    return "Choose an installed Local model or a saved Client model. The selection applies only to " + std::string(displayName(character)) +
           "'s conversation.";
}

std::string CompanionPageModel::reduceMotionNote(KORVELCompanionCharacter character) {
    return "Reduce Motion is enabled on this computer. " + std::string(displayName(character)) + " uses a still pose.";
}

std::string CompanionPageModel::footer(KORVELCompanionCharacter character) {
    return std::string(displayName(character)) +
           "'s artwork runs locally. Messages use the model selected above. The microphone starts only when you press Record; review the "
           "transcript and choose Send. Voice-message replies can be spoken automatically using the selected Voice Profile.";
}

}  // namespace korvel
