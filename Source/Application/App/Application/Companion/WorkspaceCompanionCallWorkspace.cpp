/*
 * Carries a companion call's requests to the workspace model it was built with, keeping nothing
 * but a reference to that model. Most members pass their arguments straight on and return the
 * model's answer unchanged, so the rules for refusing a request live there. The output limit is
 * worked out here from a Session. The three call members at the end run the other way: the desktop
 * state does the work and is given the model.
 */
#include "Application/Companion/WorkspaceCompanionCallWorkspace.h"

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/RequestOutputBudget.h"
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

Executor& WorkspaceCompanionCallWorkspace::mainExecutor() const { return model_.mainExecutor(); }

// An empty ID is handed on as it is, so the model decides what it means.
std::optional<KORVELSession> WorkspaceCompanionCallWorkspace::session(const std::optional<UUID>& sessionID) const {
    return model_.session(sessionID);
}

bool WorkspaceCompanionCallWorkspace::isSessionStoreLoaded() const { return model_.isSessionStoreLoaded(); }

bool WorkspaceCompanionCallWorkspace::canPerformBackupMaintenance() const { return model_.canPerformBackupMaintenance(); }

bool WorkspaceCompanionCallWorkspace::canSend(const UUID& sessionID) const { return model_.canSend(sessionID); }

bool WorkspaceCompanionCallWorkspace::featureEnabled(const FeatureID& feature, const std::set<std::string, std::less<>>& capabilities) const {
    return model_.featureEnabled(feature, capabilities);
}

std::optional<std::string> WorkspaceCompanionCallWorkspace::companionModelIssue(const std::optional<CompanionModelChoice>& choice) const {
    return model_.companionModelIssue(choice);
}

bool WorkspaceCompanionCallWorkspace::isRequestActive(const UUID& sessionID) const { return model_.isRequestActive(sessionID); }

std::optional<UUID> WorkspaceCompanionCallWorkspace::companionActiveRequestID(const UUID& sessionID) const {
    return model_.companionActiveRequestID(sessionID);
}

std::optional<PendingSessionSubmission> WorkspaceCompanionCallWorkspace::pendingSubmission(const UUID& sessionID) const {
    return model_.pendingSubmission(sessionID);
}

std::int64_t WorkspaceCompanionCallWorkspace::maximumOutputTokens(const UUID& sessionID) const {
    // Works on a local copy of the Session, so the limit comes from one snapshot. An unknown ID
    // gives 0 instead of an error.
    const std::optional<KORVELSession> session = model_.session(sessionID);
    return session ? requestedMaximumOutputTokens(*session, &model_.reasoningDefaults()) : 0;
}

// Does not ask canSend first and does not adjust maxOutputTokens: the 0 that maximumOutputTokens
// gives for an unknown Session would be handed on as it is.
bool WorkspaceCompanionCallWorkspace::sendPrompt(std::string_view prompt, const UUID& sessionID, KORVELContextStrategy strategy,
                                                 std::int64_t maxOutputTokens, const std::vector<KORVELAcceptedAttachment>& attachments,
                                                 const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                                                 KORVELPDFProcessingMode pdfProcessingMode,
                                                 std::optional<KORVELCompanionCharacter> companionCharacter) {
    return model_.sendPrompt(prompt, sessionID, strategy, maxOutputTokens, attachments, excludedAutomaticAttachmentIDs, pdfProcessingMode,
                             companionCharacter);
}

void WorkspaceCompanionCallWorkspace::cancelGeneration(const UUID& sessionID) { model_.cancelGeneration(sessionID); }

std::optional<CompanionVoiceAttachmentSelection> WorkspaceCompanionCallWorkspace::makeCompanionVoiceAttachmentSelection(
    CompanionDesktopState& state) {
    return model_.makeCompanionVoiceAttachmentSelection(state);
}

// A plain function, not a coroutine: it returns the model's own task, so no extra coroutine frame
// sits between that task and the caller.
Task<std::vector<KORVELAcceptedAttachment>> WorkspaceCompanionCallWorkspace::prepareCompanionVoiceAttachments(
    CompanionVoiceAttachmentSelection selection, UUID sessionID) {
    return model_.prepareCompanionVoiceAttachments(std::move(selection), sessionID);
}

// Both IDs have the same type, so swapping them would still compile. The matching end call takes
// only the first one.
bool WorkspaceCompanionCallWorkspace::beginCompanionVoiceAttachmentPreparation(const UUID& sessionID, const UUID& sourceSessionID) {
    return model_.beginCompanionVoiceAttachmentPreparation(sessionID, sourceSessionID);
}

void WorkspaceCompanionCallWorkspace::endCompanionVoiceAttachmentPreparation(const UUID& sessionID) {
    model_.endCompanionVoiceAttachmentPreparation(sessionID);
}

// A coroutine that takes the ID by value, so the copy in its frame lasts until the awaited model
// task has finished, even when the caller's own is gone.
Task<void> WorkspaceCompanionCallWorkspace::commitCompanionCallAttachments(UUID sessionID, std::vector<KORVELAcceptedAttachment> attachments) {
    Task<void> committing = model_.commitCompanionCallAttachments(sessionID, std::move(attachments));
    co_await std::move(committing);
}

Task<void> WorkspaceCompanionCallWorkspace::removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment> prepared, UUID sessionID) {
    // The third argument is left empty, and callers of this interface cannot choose otherwise.
    Task<void> removing = model_.attachmentImportService().removePreparedVoiceAttachments(std::move(prepared), sessionID, std::nullopt);
    co_await std::move(removing);
}

std::optional<UUID> WorkspaceCompanionCallWorkspace::beginCall(CompanionDesktopState& state) { return state.beginCall(model_); }

std::optional<CompanionVoiceConversation::Context> WorkspaceCompanionCallWorkspace::callContext(CompanionDesktopState& state) {
    return state.callContext(model_);
}

void WorkspaceCompanionCallWorkspace::endCall(CompanionDesktopState& state) { state.endCall(model_); }

}  // namespace korvel
