/*
 * Guards the workspace actions of one Session before they reach shared state: opening the
 * inspector, accepting a remote provider as the model, taking in dropped or chosen files, and
 * settling the companion's model before a send. A provider choice moves in two steps, parked in
 * state.pendingProviderTarget and then applied or dropped, so parking it alone leaves the
 * Session's model as it was. In the companion presentation the model comes from the companion's
 * preferences, and work stops when companionState is missing or does not own the Session.
 */
#include <algorithm>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/CompanionModelChoiceOperations.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

std::string SessionWorkspaceViewModel::inspectorToggleTitle() const {
    return windowState_.isInspectorVisible() ? "Hide Inspector" : "Show Inspector";
}

void SessionWorkspaceViewModel::toggleInspector() {
    using Section = SessionInspectorPresentationContract::Section;
    const bool visible = windowState_.isInspectorVisible();
    const KORVELSession& session = currentSession();
    // Only an inspector that is opening with no turn chosen for this Session gets a default, the
    // newest turn with four sections. An earlier choice therefore survives closing and reopening.
    // The empty test must come before back(), which has no valid result without turns.
    if (!visible && !windowState_.inspectorTurnID(session.id) && !session.turns.empty()) {
        applyInspectorSelection({session.turns.back().id, true,
                                 {Section::selectedRequest, Section::contextSent, Section::performanceAndMemory, Section::generationLifecycle}});
    }
    setInspectorVisible(!visible);
}

std::optional<std::string> SessionWorkspaceViewModel::providerConfirmationMessage() const {
    if (!state.pendingProviderTarget) return std::nullopt;
    const std::optional<ProviderConnection> connection = model_.providers().connection(state.pendingProviderTarget->connectionID);
    if (!connection) return std::nullopt;
    return connection->name + "\n" + connection->baseURL + "\nModel: " + state.pendingProviderTarget->modelID +
           "\n\nWhen you Send, the chosen context may include earlier messages, extracted attachment text and selected images. "
           "They leave this computer for this provider. Provider terms, retention and charges apply. No request is sent by "
           "this selection.";
}

void SessionWorkspaceViewModel::confirmPendingProviderTarget() {
    if (!state.pendingProviderTarget) return;
    const KORVELProviderTarget target = *state.pendingProviderTarget;
    state.pendingProviderTarget.reset();
    // The target was copied out before the reset because it lived inside the optional being
    // cleared. The request is used up even when the checks below reject it.
    const std::optional<ProviderConnection> connection = model_.providers().connection(target.connectionID);
    // The connection or model may have been disabled or removed while the question was open, so
    // both are tested again. A model that is no longer listed makes any_of false, and the Session
    // keeps its current model.
    const bool usable = connection && connection->enabled &&
                        std::any_of(connection->models.begin(), connection->models.end(), [&](const ProviderModelChoice& model) {
                            return model.id == target.modelID && model.enabled;
                        });
    if (usable) {
        model_.selectSessionModel(CompanionModelChoice::provider(target.connectionID, target.modelID), session_.id,
                                  model_.companionDesktopState());
    }
    stateChanged();
}

void SessionWorkspaceViewModel::dismissPendingProviderTarget() {
    if (!state.pendingProviderTarget) return;
    state.pendingProviderTarget.reset();
    stateChanged();
}

void SessionWorkspaceViewModel::privateModeDidChange(bool enabled) {
    // Turning Private Mode on withdraws a waiting provider confirmation; turning it off brings
    // nothing back.
    if (enabled) dismissPendingProviderTarget();
}

void SessionWorkspaceViewModel::reconcileModelSelection() {
    if (model_.isFactoryResetInProgress()) return;
    if (!model_.canMutatePersistedData(session_.id)) return;
    if (given_.presentation == Presentation::companion) {
        // The return below applies even without a companionState, so a companion presentation does
        // not fall through to the general reconciliation.
        if (given_.companionState != nullptr) model_.companionModelChoice().applyCompanionModel(model_, *given_.companionState);
        return;
    }
    model_.reconcileSelectedModel(session_.id);
}

bool SessionWorkspaceViewModel::acceptsDroppedAttachments() const {
    return !currentSession().isArchived && model_.attachmentImportService().isAvailable();
}

void SessionWorkspaceViewModel::setDroppingAttachments(bool dropping) {
    // A request to show the drop state is narrowed to false when the Session cannot take files,
    // while a request to clear it passes unchanged.
    dropping = dropping && acceptsDroppedAttachments();
    if (state.isDroppingAttachments == dropping) return;
    state.isDroppingAttachments = dropping;
    stateChanged();
}

bool SessionWorkspaceViewModel::dropAttachments(const std::vector<std::filesystem::path>& files) {
    // Cleared first so that every return below leaves the drop state off.
    setDroppingAttachments(false);
    if (!acceptsDroppedAttachments()) return false;
    if (files.empty()) {
        windowState_.attachmentNotice.set(std::string(noReadableFileURLNotice));
        return false;
    }
    importAttachmentURLs(files, session_.id);
    return true;
}

void SessionWorkspaceViewModel::finishChoosingFiles(const ChosenFiles& result) {
    // A result for a Session the companion does not own is dropped whole, its error text included.
    if (given_.presentation == Presentation::companion &&
        (given_.companionState == nullptr || !given_.companionState->ownsSession(session_.id))) {
        return;
    }
    if (result.error) {
        windowState_.attachmentNotice.set(*result.error);
        return;
    }
    // No files and no error changes nothing, unlike an empty drop, which sets a notice.
    if (!result.files.empty()) importAttachmentURLs(result.files, session_.id);
}

std::string SessionWorkspaceViewModel::companionPersonaName() const {
    if (given_.companionState == nullptr) return std::string(displayName(KORVELCompanionCharacter::oska));
    return std::string(displayName(given_.companionState->preferences().character()));
}

std::optional<std::string> SessionWorkspaceViewModel::companionModelIssue() const {
    if (given_.presentation != Presentation::companion) return std::nullopt;
    if (given_.companionState == nullptr) return "Open Companion Mode again to start a conversation.";
    CompanionPreferences& preferences = given_.companionState->preferences();
    return model_.companionModelIssue(preferences.modelChoice(preferences.character()));
}

bool SessionWorkspaceViewModel::prepareCompanionSelection() {
    if (given_.presentation != Presentation::companion) return true;
    // Ownership is tested before applyCompanionModel, so the short circuit keeps the model from
    // being applied on behalf of a Session the companion does not own.
    if (given_.companionState != nullptr && given_.companionState->ownsSession(session_.id) &&
        model_.companionModelChoice().applyCompanionModel(model_, *given_.companionState)) {
        return true;
    }
    const std::optional<std::string> issue = companionModelIssue();
    // Applying the model can fail while companionModelIssue has nothing to report, hence the
    // general text as a fallback.
    windowState_.attachmentNotice.set(issue ? *issue
                                            : "The companion model is busy or unavailable. Review the model in " + companionPersonaName() +
                                                  "\u2019s Model and message options before sending.");
    return false;
}

}  // namespace korvel
