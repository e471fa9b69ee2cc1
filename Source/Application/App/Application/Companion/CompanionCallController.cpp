/*
 * Opens a voice call in steps and then supervises it by polling. `start` checks for obstacles,
 * takes the file selection, opens the call and fixes its context; `makeValidation` turns that
 * context into one predicate, which the file preparation, the submission of spoken turns and
 * `watchCall` all ask before going on. `startConversation` connects the conversation to the
 * workspace through three functions and then starts the watcher, which closes the call once the
 * predicate fails or the conversation is replaced. Tasks reach the controller through `anchor_`,
 * which expires with it.
 */
#include "Application/Companion/CompanionCallController.h"

#include "Application/Companion/CompanionCallWorkspace.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Reader/ReaderService.h"

namespace korvel {

namespace {

bool readerEnabled(const CompanionCallWorkspace& model) { return model.featureEnabled(FeatureID::sessionReader, {}); }

// The three input states in which a voice message is still under way and would compete with a
// call.
bool isBusy(CompanionVoiceInputState state) {
    return state == CompanionVoiceInputState::preparing || state == CompanionVoiceInputState::listening ||
           state == CompanionVoiceInputState::finalizing;
}

}  // namespace

std::string CompanionCallPreparationError::description() const {
    switch (kind_) {
        case Kind::contextChanged:
            return contextChangedDescription;
        case Kind::unavailable:
            return unavailableDescription;
        case Kind::readingStarted:
            return readingStartedDescription;
    }
    // Reached only if `kind_` holds a value outside the enumeration; the switch returns for each
    // named kind.
    return contextChangedDescription;
}

// `anchor_` is the only lasting strong reference to the pointer it holds, so a task that locks its
// weak copy gets either a live controller or nothing.
CompanionCallController::CompanionCallController(Executor& mainExecutor)
    : observable_(std::make_unique<Observable>(mainExecutor)), anchor_(std::make_shared<CompanionCallController*>(this)) {}

CompanionCallController::CompanionCallController() : anchor_(std::make_shared<CompanionCallController*>(this)) {}

// Uses the fields and not `monitor()`, since a virtual call in a destructor would not reach an
// override. Cancelling only asks the tasks to stop; they may still run afterwards and then find
// the anchor expired.
CompanionCallController::~CompanionCallController() {
    if (monitor_) monitor_->cancel();
    if (attachmentPreparation_) attachmentPreparation_->cancel();
}

// The reason lives in one of two places, chosen by the constructor: the observed value, or a plain
// field when there is no executor to notify on. Reader and writer must pick by the same test.
std::optional<std::string> CompanionCallController::endReason() const {
    return observable_ ? observable_->endReason() : standInEndReason_;
}

void CompanionCallController::setEndReason(std::optional<std::string> reason) {
    if (observable_) {
        observable_->endReason.set(std::move(reason));
    } else {
        standInEndReason_ = std::move(reason);
    }
}

void CompanionCallController::cancelAttachmentPreparation() {
    attachmentPreparationID_.reset();
    if (attachmentPreparation_) attachmentPreparation_->cancel();
    attachmentPreparation_.reset();
}

// The order decides which message is shown when several obstacles apply: with the companion hidden
// and the Reader disabled, the result is the hidden-companion issue. The model is judged last, and
// its answer, possibly none, is returned as it is.
std::optional<std::string> CompanionCallController::startIssue(const CompanionCallWorkspace& model,
                                                               const std::shared_ptr<ReaderService>& reader,
                                                               CompanionDesktopState& state) const {
    (void)reader;
    if (state.isCallOpen()) return alreadyOpenIssue;
    if (!model.isSessionStoreLoaded()) return sessionsLoadingIssue;
    CompanionPreferences& preferences = state.preferences();
    if (!preferences.enabled()) return companionHiddenIssue;
    const CompanionVoiceConversation& voice = state.voice();
    if (voice.hasCapture() || isBusy(voice.inputState())) return voiceMessageIssue;
    if (state.isPreparingAttachments()) return preparingAttachmentsIssue;
    if (!readerEnabled(model)) return readerDisabledIssue;
    if (!model.canPerformBackupMaintenance()) return operationRunningIssue;
    // The last call's Session ID can outlast the call. A request still active there blocks a new
    // call until it ends.
    if (const std::optional<UUID> previous = state.callSessionID(); previous && model.isRequestActive(*previous)) {
        return previousCallEndingIssue;
    }
    return model.companionModelIssue(preferences.modelChoice(preferences.character()));
}

bool CompanionCallController::start(const std::shared_ptr<CompanionCallWorkspace>& model, const std::shared_ptr<ReaderService>& reader,
                                    const std::shared_ptr<CompanionDesktopState>& state) {
    // Only the presence of an issue matters here; `endReason` gets the general wording, and
    // callers who want the exact one ask `startIssue`.
    if (startIssue(*model, reader, *state)) {
        setEndReason(std::string(couldNotStartReason));
        return false;
    }
    std::optional<CompanionVoiceAttachmentSelection> selection;
    try {
        // Taken before the call is opened, so an exception leaves no open call to close.
        selection = model->makeCompanionVoiceAttachmentSelection(*state);
    } catch (...) {
        setEndReason(errorDescription(std::current_exception()));
        return false;
    }
    const std::optional<UUID> sessionID = model->beginCall(*state);
    if (!sessionID) {
        setEndReason(std::string(couldNotStartReason));
        return false;
    }
    const std::optional<CompanionVoiceConversation::Context> context = model->callContext(*state);
    // The call is open from `beginCall` on, so this and later refusals must end it. The context
    // read here is the one the call is held to until it ends.
    if (!context || !model->canSend(context->sessionID)) {
        model->endCall(*state);
        setEndReason(std::string(modelChangedBeforeStartReason));
        return false;
    }
    setEndReason(std::nullopt);
    // Only now, with the new call certain of its context, is the old watcher stopped. Its handle
    // stays in place until `startConversation` replaces it.
    if (const std::optional<WorkspaceTask> running = monitor()) running->cancel();
    // Clears the old preparation's identity before `beginPreparingAttachments` sets a new one;
    // done later, it would cancel the new preparation.
    cancelAttachmentPreparation();
    Validation valid = makeValidation(model, state, *sessionID, *context);
    if (!selection || selection->attachments.empty()) {
        startConversation(model, reader, state, *context, std::move(valid));
        return true;
    }
    return beginPreparingAttachments(model, reader, state, *sessionID, std::move(*selection), *context, std::move(valid));
}

// Does not end an open call: a cancelled `watchCall` returns without calling `endCall`, so closing
// the call is left to the caller.
void CompanionCallController::reset() {
    if (const std::optional<WorkspaceTask> running = monitor()) running->cancel();
    setMonitor(std::nullopt);
    cancelAttachmentPreparation();
    setEndReason(std::nullopt);
}

CompanionCallController::Validation CompanionCallController::makeValidation(std::weak_ptr<CompanionCallWorkspace> model,
                                                                            std::weak_ptr<CompanionDesktopState> state, UUID sessionID,
                                                                            CompanionVoiceConversation::Context context) {
    // Captures the workspace and desktop state weakly because the predicate is handed to the
    // conversation and to tasks, which must not keep either alive. If one has gone, the call
    // counts as invalid.
    return [model = std::move(model), state = std::move(state), sessionID, context = std::move(context)]() -> bool {
        const std::shared_ptr<CompanionDesktopState> desktop = state.lock();
        const std::shared_ptr<CompanionCallWorkspace> workspace = model.lock();
        if (!desktop || !workspace) return false;
        if (!desktop->isCallOpen()) return false;
        if (desktop->interactionMode() != CompanionDesktopState::InteractionMode::call) return false;
        if (!desktop->preferences().enabled()) return false;
        if (desktop->callSessionID() != sessionID) return false;
        // Compares the current context as a whole with the one fixed at the start. An empty result
        // differs too, so losing the context ends the call just as a changed one does.
        if (workspace->callContext(*desktop) != context) return false;
        const std::optional<KORVELSession> session = workspace->session(sessionID);
        if (!session || session->isArchived) return false;
        if (workspace->companionModelIssue(context.modelChoice)) return false;
        return readerEnabled(*workspace);
    };
}

void CompanionCallController::startConversation(const std::shared_ptr<CompanionCallWorkspace>& model,
                                                const std::shared_ptr<ReaderService>& reader,
                                                const std::shared_ptr<CompanionDesktopState>& state,
                                                const CompanionVoiceConversation::Context& context, Validation valid) {
    CompanionPreferences& preferences = state->preferences();
    // Read once for the whole call: the submission function captures this value, so a voice chosen
    // later in the preferences does not affect replies of the running call.
    const std::optional<UUID> voiceProfileID = preferences.voiceProfileID(preferences.character());
    const UUID sessionID = context.sessionID;
    const std::weak_ptr<CompanionCallWorkspace> weakModel = model;
    const std::weak_ptr<CompanionDesktopState> weakState = state;
    const std::weak_ptr<ReaderService> weakReader = reader;

    CompanionVoiceConversation::ConversationSnapshotSource snapshot = [weakModel, sessionID] {
        CompanionVoiceConversation::ConversationSnapshot result;
        const std::shared_ptr<CompanionCallWorkspace> workspace = weakModel.lock();
        // Without a workspace the conversation gets a default snapshot, with no Session or request
        // filled in.
        if (!workspace) return result;
        result.session = workspace->session(sessionID);
        result.activeRequestID = workspace->companionActiveRequestID(sessionID);
        if (const std::optional<PendingSessionSubmission> pending = workspace->pendingSubmission(sessionID)) {
            result.failureMessage = pending->failureMessage;
        }
        result.readerEnabled = readerEnabled(*workspace);
        result.requestIsActive = workspace->isRequestActive(sessionID);
        return result;
    };

    CompanionVoiceConversation::ConversationSubmission submit = [weakState, weakModel, weakReader, valid, context, voiceProfileID,
                                                                 sessionID](const std::string& text, const UUID& turnID) {
        const std::shared_ptr<CompanionDesktopState> desktop = weakState.lock();
        const std::shared_ptr<CompanionCallWorkspace> workspace = weakModel.lock();
        const std::shared_ptr<ReaderService> speaker = weakReader.lock();
        if (!desktop || !workspace || !speaker) return;
        CompanionVoiceConversation& voice = desktop->voice();
        // A turn the conversation no longer accepts, or a call that is no longer valid, is dropped
        // without a notice; `watchCall` deals with the invalid call.
        if (!voice.acceptsConversationSubmission(turnID) || !valid()) return;
        const auto stopWith = [&](const char* message) {
            // Asks again because the workspace calls in between may have changed the conversation;
            // a turn that is no longer current must not stop it.
            if (voice.acceptsConversationSubmission(turnID)) voice.stopConversation(message);
        };
        if (!workspace->canSend(sessionID)) {
            stopWith(sendRefusedNotice);
            return;
        }
        // The same output budget as a typed request of the Session, the manual maximum included.
        if (!workspace->sendPrompt(text, sessionID, KORVELContextStrategy::summaryPlusRecent, workspace->maximumOutputTokens(sessionID),
                                   desktop->callAttachments(), {},
                                   desktop->callPDFProcessingMode(), context.character)) {
            stopWith(turnNotAcceptedNotice);
            return;
        }
        // The accepted prompt may have no active request by now. The ID is then taken from the
        // newest user turn: with the turns user r1, assistant, user r2, assistant, the backward
        // search passes the last reply and stops at r2.
        std::optional<UUID> requestID = workspace->companionActiveRequestID(sessionID);
        if (!requestID) {
            if (const std::optional<KORVELSession> session = workspace->session(sessionID)) {
                for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
                    if (turn->role == KORVELTurnRole::user) {
                        requestID = turn->requestID;
                        break;
                    }
                }
            }
        }
        if (!requestID) {
            stopWith(turnNotAcceptedNotice);
            return;
        }
        // Sending may have ended the turn, so it is tested once more before a reply is tied to it.
        // The observation below runs either way.
        if (voice.acceptsConversationSubmission(turnID)) {
            voice.beginAutomaticReply(sessionID, *requestID, voiceProfileID, true, turnID, speaker);
        }
        voice.observeReply(workspace->session(sessionID), desktop->preferences().enabled(), readerEnabled(*workspace));
    };

    CompanionVoiceConversation::ConversationRequestCancellation cancelRequest = [weakModel, sessionID](const UUID& requestID) {
        const std::shared_ptr<CompanionCallWorkspace> workspace = weakModel.lock();
        // Cancels only the request that was asked for. If r1 is to be cancelled but r2 is already
        // active, nothing happens, because `cancelGeneration` takes the Session and would stop r2.
        if (workspace && workspace->companionActiveRequestID(sessionID) == requestID) workspace->cancelGeneration(sessionID);
    };

    CompanionVoiceConversation& voice = state->voice();
    voice.startConversation(context, reader, true, valid, std::move(snapshot), std::move(submit), std::move(cancelRequest));
    // Read after the start, so the watcher is bound to this conversation and notices when another
    // one, or none, takes its place.
    const std::optional<UUID> conversationID = voice.conversationID();
    setMonitor(WorkspaceTask::start(model->mainExecutor(), watchCall(anchor_, weakState, weakModel, context, std::move(valid), conversationID)));
}

Task<void> CompanionCallController::watchCall(std::weak_ptr<CompanionCallController*> controller, std::weak_ptr<CompanionDesktopState> state,
                                              std::weak_ptr<CompanionCallWorkspace> model, CompanionVoiceConversation::Context context,
                                              Validation valid, std::optional<UUID> conversationID) {
    for (;;) {
        // Tested at the top of each pass, so a watcher cancelled before its first pass never looks
        // at the call.
        if ((co_await currentStopToken()).stop_requested()) co_return;
        {
            // The block drops the strong references before the sleep; otherwise the watcher would
            // keep the workspace and desktop state alive between passes.
            const std::shared_ptr<CompanionCallController*> owner = controller.lock();
            const std::shared_ptr<CompanionDesktopState> desktop = state.lock();
            const std::shared_ptr<CompanionCallWorkspace> workspace = model.lock();
            if (!owner || !desktop || !workspace) co_return;
            // The call was already closed or another Session took over, so there is nothing to end
            // and no reason to report.
            if (desktop->callSessionID() != context.sessionID || !desktop->isCallOpen()) co_return;
            CompanionVoiceConversation& voice = desktop->voice();
            if (!valid() || voice.conversationID() != conversationID) {
                // A notice from the voice conversation says more than the general reason and is
                // preferred. It is copied before `endCall` runs.
                const std::optional<std::string> notice = voice.notice();
                (*owner)->setEndReason(notice ? *notice : std::string(callChangedReason));
                workspace->endCall(*desktop);
                co_return;
            }
        }
        try {
            // Changes are found by polling: one that happens 30 ms after a pass is acted on about
            // 70 ms later. Cancelling the sleep ends the task at once, without touching the call.
            co_await sleep(monitorInterval);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

}  // namespace korvel
