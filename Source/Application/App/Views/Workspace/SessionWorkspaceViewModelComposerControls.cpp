/*
 * Supplies what the composer's pop-ups and option controls show and carries out what is picked in
 * them. The choice methods build a fresh PopUpChoice on each call from the Session, the window
 * state and the workspace model; the select methods take back the id of the picked option. The
 * context strategy is kept per Session in the window state, while the flags for sheets and panels
 * live in this view model's state, where a change is followed by stateChanged(). Picking a Client
 * model does not apply it here: the target is parked in state.pendingProviderTarget until it is
 * confirmed.
 */
#include <algorithm>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "LocalModels/NemotronModelOptions.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

const char* strategyTitle(KORVELContextStrategy strategy) {
    switch (strategy) {
        case KORVELContextStrategy::noMemory: return "No memory";
        case KORVELContextStrategy::fullContext: return "Full context";
        case KORVELContextStrategy::recentTurns: return "Recent turns";
        case KORVELContextStrategy::summaryPlusRecent: return "Summary plus recent";
    }
    return "";
}

}  // namespace

SessionWorkspaceViewModel::PopUpChoice SessionWorkspaceViewModel::contextStrategyChoice() const {
    PopUpChoice choice;
    // The raw value doubles as the option id, because selectContextStrategy() parses the id back
    // with enumFromRaw. Both directions have to use the same raw values.
    for (const KORVELContextStrategy strategy : allContextStrategies) {
        choice.options.push_back(ComposerPopUpOption{std::string(rawValue(strategy)), strategyTitle(strategy)});
    }
    const auto& strategies = windowState_.contextStrategiesBySession();
    const auto entry = strategies.find(session_.id);
    // A Session without an entry shows summaryPlusRecent. Showing it writes nothing, so the map
    // still has no entry for that Session afterwards.
    choice.selectedID = std::string(rawValue(entry != strategies.end() ? entry->second : KORVELContextStrategy::summaryPlusRecent));
    choice.placeholder = "No context strategy";
    choice.accessibilityLabel = "Context strategy";
    choice.accessibilityIdentifier = "context-strategy";
    choice.help = "Choose how prior Session content is included";
    choice.isEnabled = !session_.isArchived;
    return choice;
}

bool SessionWorkspaceViewModel::selectContextStrategy(const std::string& id) {
    // An id that is no raw value of a strategy returns false and leaves the stored strategy as it
    // was.
    const std::optional<KORVELContextStrategy> strategy = enumFromRaw<KORVELContextStrategy>(id);
    if (!strategy) return false;
    windowState_.setContextStrategy(*strategy, session_.id);
    return true;
}

// Lists Local models first and Client models after them. The selected id is worked out separately
// from the options, and it keeps its default when no branch below finds a model.
SessionWorkspaceViewModel::PopUpChoice SessionWorkspaceViewModel::modelChoice() const {
    const bool privateMode = model_.privateModePreferences().isEnabled();
    PopUpChoice choice;
    for (const CuratedModel& installed : installedAvailableModels()) {
        choice.options.push_back(ComposerPopUpOption{installed.id, "Local \u00B7 " + installed.displayName});
    }
    for (const ProviderPickerOption& option : providerPickerOptions()) choice.options.push_back(ComposerPopUpOption{option.id, option.title});

    // Private Mode is tested before the Client target. A Session that still has such a target
    // therefore shows a Local model while the mode is on: its own selection if there is one,
    // otherwise the preferred installed model.
    if (privateMode) {
        if (const auto selected = model_.selectedInstalledModel(session_.id)) {
            choice.selectedID = selected->id;
        } else if (const auto preferred = model_.localModels().preferredInstalledSessionModel()) {
            choice.selectedID = preferred->id;
        }
    } else if (const auto& target = session_.providerTarget) {
        // This string selects an entry only if it equals an option id from providerPickerOptions()
        // character by character. A target with model "m1" gives "provider:", the connection's
        // UUID, "|" and "m1".
        choice.selectedID = "provider:" + target->connectionID.uuidString() + "|" + target->modelID;
    } else if (const auto selected = model_.selectedInstalledModel(session_.id)) {
        choice.selectedID = selected->id;
    }
    choice.placeholder = privateMode ? "No Local model available" : "Choose a model";
    choice.accessibilityLabel = "Model";
    choice.accessibilityIdentifier = "composer-model-picker";
    choice.help = privateMode ? "Private Mode: choose an installed Local model" : "Choose an installed Local model or a saved Client connection";
    choice.isEnabled = model_.canSelectSessionModel(session_.id, model_.companionDesktopState());
    return choice;
}

// Returns true only when the workspace model accepted a Local model. Client options are compared
// first and always return false, since that change still waits for an answer.
bool SessionWorkspaceViewModel::selectModel(const std::string& id) {
    for (const ProviderPickerOption& option : providerPickerOptions()) {
        if (option.id != id) continue;
        // The Session body asks before a Session moves to a Client; the pop-up stays as it was.
        state.pendingProviderTarget = option.target;
        stateChanged();
        return false;
    }
    const std::vector<CuratedModel> models = installedAvailableModels();
    const auto found = std::find_if(models.begin(), models.end(), [&](const CuratedModel& model) { return model.id == id; });
    // A Local choice is made of id and revision together, so an installed model without a revision
    // cannot be selected.
    if (found == models.end() || !found->revision) return false;
    return model_.selectSessionModel(CompanionModelChoice::local(found->id, *found->revision), session_.id, model_.companionDesktopState());
}

bool SessionWorkspaceViewModel::isModelCapacityInfoEnabled() const {
    return session_.providerTarget.has_value() || model_.selectedInstalledModel(session_.id).has_value();
}

void SessionWorkspaceViewModel::setModelCapacityInfoPresented(bool presented) {
    // Setting the value it already has ends here, so listeners are not notified for nothing.
    if (state.isModelCapacityInfoPresented == presented) return;
    state.isModelCapacityInfoPresented = presented;
    stateChanged();
}

bool SessionWorkspaceViewModel::showsBrightArcOptions() const {
    const std::optional<CuratedModel> selected = model_.selectedInstalledModel(session_.id);
    return selected && selected->id == RuntimeBrightArcRequest::modelID;
}

bool SessionWorkspaceViewModel::showsNemotronOptions() const {
    const std::optional<CuratedModel> selected = model_.selectedInstalledModel(session_.id);
    // A Session can have an installed selection and a Client target at once; the target wins here
    // and hides the options.
    return selected && !session_.providerTarget && NemotronModelOptions::isAvailable(selected, model_.localModels(), given_.nemotronPin);
}

bool SessionWorkspaceViewModel::areModelOptionsEnabled() const {
    // Any phase other than idle disables the options, including waiting, when nothing is generated
    // yet.
    return !session_.isArchived && model_.requestPhase(session_.id).kind == SessionRequestPhase::Case::idle;
}

// A Session with no stored configuration starts from "{}", so the draft is an empty JSON object
// and not an empty string.
void SessionWorkspaceViewModel::openBrightArcConfiguration() {
    // An unsaved edit of an earlier opening is dropped on purpose: the sheet shows what is stored.
    state.brightArcConfigurationDraft = session_.brightArcConfigurationJSON.value_or("{}");
    state.isBrightArcConfigurationPresented = true;
    stateChanged();
}

// The sheet closes only after the model reports success. On failure it stays open with its draft,
// and the caller learns of it through the false result.
bool SessionWorkspaceViewModel::saveBrightArcConfiguration(const RuntimeBrightArcRequest& request) {
    if (!model_.saveBrightArcConfiguration(request, session_.id)) return false;
    closeBrightArcConfiguration();
    return true;
}

void SessionWorkspaceViewModel::closeBrightArcConfiguration() {
    if (!state.isBrightArcConfigurationPresented) return;
    state.isBrightArcConfigurationPresented = false;
    stateChanged();
}

void SessionWorkspaceViewModel::setNemotronOptionsPresented(bool presented) {
    if (state.isNemotronOptionsPresented == presented) return;
    state.isNemotronOptionsPresented = presented;
    stateChanged();
}

std::optional<std::string> SessionWorkspaceViewModel::inputCapacityWarning() const {
    const std::optional<KORVELInputCapacityEstimate> estimate = inputCapacityEstimate();
    if (!estimate) return std::nullopt;
    return estimate->warning;
}

}  // namespace korvel
