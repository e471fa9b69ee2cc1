/*
 * Answers what a model picker shows for one character and carries out the pick. Answers are
 * computed from the workspace model, the desktop state and the preferences at the time of the
 * call, and the stored choice is resolved through the workspace model before it is compared with
 * the current options. What the picker itself keeps is the reconciliation task and the key it was
 * started for. show compares that key with a fresh one and replaces the task when they differ;
 * hide and the destructor cancel it and forget the key.
 */
#include "Application/Companion/CompanionModelPickerModel.h"

#include <algorithm>
#include <utility>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

CompanionModelPickerModel::CompanionModelPickerModel(WorkspaceModel& model, CompanionDesktopState& state,
                                                     std::optional<CompanionCharacter> character)
    : model_(model), state_(state), character_(character) {}

// The reconciliation coroutine uses this picker through a plain this pointer. Cancelling here
// makes a run that has not yet begun leave at its stop check, before it touches a member.
CompanionModelPickerModel::~CompanionModelPickerModel() { hide(); }

CompanionCharacter CompanionModelPickerModel::effectiveCharacter() const { return character_.value_or(state_.preferences().character()); }

bool CompanionModelPickerModel::isActiveCharacter() const { return !character_ || *character_ == state_.preferences().character(); }

std::optional<CompanionModelChoice> CompanionModelPickerModel::shownChoice() const {
    return model_.resolvedCompanionModelChoice(state_.preferences().modelChoice(effectiveCharacter()));
}

bool CompanionModelPickerModel::canReconcileSelection() const {
    const std::optional<UUID> conversationID = state_.conversationID();
    if (!conversationID) return model_.canReconcilePrivateModeSelection();
    return !model_.isFactoryResetInProgress() && model_.canMutatePersistedData(conversationID);
}

std::vector<CompanionModelPickerModel::Entry> CompanionModelPickerModel::entries() const {
    std::vector<Entry> entries;
    for (const CompanionModelOption& option : model_.companionModelOptions()) entries.push_back({option.choice.selectionID(), option.title});
    return entries;
}

std::optional<std::string> CompanionModelPickerModel::selectedID() const {
    const std::optional<CompanionModelChoice> shown = shownChoice();
    if (!shown) return std::nullopt;
    // The id is returned even when no current entry carries it; unavailableNote tells that case
    // from an ordinary selection.
    return shown->selectionID();
}

std::string CompanionModelPickerModel::placeholder() const {
    return std::string(model_.privateModePreferences().isEnabled() ? privateModePlaceholder : placeholderText);
}

bool CompanionModelPickerModel::isEnabled() const { return !busyNote(); }

std::string CompanionModelPickerModel::help() const {
    const std::string name(displayName(effectiveCharacter()));
    if (model_.privateModePreferences().isEnabled()) return "Choose an installed Local model for " + name;
    return "Choose an installed Local model or a saved Client model for " + name;
}

std::optional<std::string> CompanionModelPickerModel::unavailableNote() const {
    const std::optional<CompanionModelChoice> shown = shownChoice();
    if (!shown) return std::nullopt;
    const std::vector<CompanionModelOption> options = model_.companionModelOptions();
    if (std::any_of(options.begin(), options.end(), [&](const CompanionModelOption& option) { return option.choice == *shown; })) {
        return std::nullopt;
    }
    if (shown->kind == CompanionModelChoice::Kind::local) return "Unavailable \u00B7 Local \u00B7 " + shown->id;
    return "Unavailable \u00B7 Client \u00B7 " + shown->modelID;
}

std::optional<std::string> CompanionModelPickerModel::issue() const {
    // A missing Local model under Private Mode is reported ahead of whatever issue the shown
    // choice has, because no pick in this picker could solve it.
    if (model_.privateModePreferences().isEnabled() && !model_.localModels().preferredInstalledSessionModel()) {
        return std::string(privateModeWithoutModelIssue);
    }
    return model_.companionModelIssue(shownChoice());
}

std::optional<std::string> CompanionModelPickerModel::busyNote() const {
    // The selection issue concerns the current character, so a picker for another character
    // reports none and stays enabled.
    if (!isActiveCharacter()) return std::nullopt;
    return model_.companionModelSelectionIssue(state_);
}

bool CompanionModelPickerModel::select(const std::string& id) {
    const std::vector<CompanionModelOption> options = model_.companionModelOptions();
    const auto picked =
        std::find_if(options.begin(), options.end(), [&](const CompanionModelOption& option) { return option.choice.selectionID() == id; });
    // The options are fetched again for the pick, so an id from a pop-up filled before they
    // changed ends here with nothing stored.
    if (picked == options.end()) return false;
    return model_.selectCompanionModel(picked->choice, effectiveCharacter(), state_);
}

std::string CompanionModelPickerModel::reconciliationKey() const {
    const std::optional<CuratedModel> preferred = model_.localModels().preferredInstalledSessionModel();
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    // With the gate open, Private Mode off and no preferred model this gives
    // "true-false-none-none"; a preferred model without a revision gives its id followed by
    // "none".
    return flag(canReconcileSelection()) + "-" + flag(model_.privateModePreferences().isEnabled()) + "-" +
           (preferred ? preferred->id : "none") + "-" + (preferred && preferred->revision ? *preferred->revision : "none");
}

void CompanionModelPickerModel::show() {
    std::string key = reconciliationKey();
    // The key stays set after a run has ended, so repeated calls with unchanged conditions start
    // nothing, whether the run is still going or done.
    if (runningKey_ == key) return;
    if (reconciliation_) reconciliation_->cancel();
    runningKey_ = std::move(key);
    reconciliation_ = WorkspaceTask::start(model_.mainExecutor(), reconcile());
}

void CompanionModelPickerModel::hide() {
    if (reconciliation_) reconciliation_->cancel();
    reconciliation_.reset();
    // Without this the next show would find the same key and return before starting a run.
    runningKey_.reset();
}

Task<void> CompanionModelPickerModel::reconcile() {
    // A cancelled run may start after its picker went: it must look at nothing of the picker.
    const std::stop_token token = co_await currentStopToken();
    if (token.stop_requested()) co_return;
    // No co_await follows the stop check, so the rest of the run is a single step on the main
    // executor.
    if (canReconcileSelection()) {
        // The stored defaults come first, because applyCompanionModel works from the choice that
        // this call may have replaced.
        model_.reconcilePrivateModeCompanionDefaults(state_);
        if (isActiveCharacter()) (void)model_.applyCompanionModel(state_);
    }
    // Counted also when the gate was closed and nothing was reconciled; a run that left at the
    // stop check is not counted.
    ++completedReconciliations_;
}

std::vector<ChangeNotifier::Subscription> CompanionModelPickerModel::subscribe(const std::function<void()>& listener) {
    // One listener is registered with five sources, so an operation that changes several of them
    // can call it more than once.
    std::vector<ChangeNotifier::Subscription> subscriptions;
    subscriptions.push_back(state_.changes().observe(listener));
    subscriptions.push_back(state_.preferences().changes().observe(listener));
    subscriptions.push_back(model_.privateModePreferences().changes().observe(listener));
    subscriptions.push_back(model_.localModels().changes().observe(listener));
    subscriptions.push_back(model_.providers().changes().observe(listener));
    return subscriptions;
}

}  // namespace korvel
