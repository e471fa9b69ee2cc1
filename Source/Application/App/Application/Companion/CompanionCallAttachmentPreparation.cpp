/*
 * Takes a call that has files from opened to talking, or closes it again with a reason.
 * `beginPreparingAttachments` claims the desktop state, then the workspace, stops the Reader and
 * starts the task of `prepareAttachments`. The two are tied by `attachmentPreparationID_`: the
 * task touches the call only while that field still holds the identity it was given, so a
 * cancelled or replaced preparation can tidy up its own copies without disturbing a newer call. On
 * success the task itself starts the conversation.
 */
#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionCallWorkspace.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Reader/ReaderService.h"

// The files of a call: copied from the message Session into the call Session, committed there,
// handed to the desktop state, and only then the call's conversation starts.

namespace korvel {

bool CompanionCallController::beginPreparingAttachments(const std::shared_ptr<CompanionCallWorkspace>& model,
                                                         const std::shared_ptr<ReaderService>& reader,
                                                         const std::shared_ptr<CompanionDesktopState>& state, const UUID& sessionID,
                                                         CompanionVoiceAttachmentSelection selection,
                                                         const CompanionVoiceConversation::Context& context, Validation valid) {
    // `start` has already opened the call, so each refusal here has to close it again before
    // returning false.
    if (!state->beginCallAttachmentPreparation(sessionID, selection)) {
        model->endCall(*state);
        setEndReason(PreparationError(PreparationError::Kind::contextChanged).description());
        return false;
    }
    if (!model->beginCompanionVoiceAttachmentPreparation(sessionID, selection.sourceSessionID)) {
        model->endCall(*state);
        setEndReason(std::string(storageBusyReason));
        return false;
    }
    // Stopped up front, so that activity found later by `check` counts as another reading and ends
    // the preparation.
    if (reader) reader->stop(ReaderPlaybackOutcome::interrupted);
    const UUID identity = UUID::random();
    // Set before the task starts, because the task may run at once and its checks compare against
    // this field.
    attachmentPreparationID_ = identity;
    WorkspaceTask task = WorkspaceTask::start(
        model->mainExecutor(), prepareAttachments(anchor_, reader, state, model, sessionID, std::move(selection), identity, std::move(valid), context));
    // A preparation that already finished has forgotten its identity; keep no handle of it.
    if (attachmentPreparationID_ == identity) attachmentPreparation_ = std::move(task);
    return true;
}

Task<void> CompanionCallController::prepareAttachments(std::weak_ptr<CompanionCallController*> controller, std::weak_ptr<ReaderService> reader,
                                                       std::weak_ptr<CompanionDesktopState> state, std::shared_ptr<CompanionCallWorkspace> model,
                                                       UUID sessionID, CompanionVoiceAttachmentSelection selection, UUID identity,
                                                       Validation valid, CompanionVoiceConversation::Context context) {
    // The four checks, before and after the commit.
    const auto check = [&] {
        // Strong references last for one check only; across the waits the task holds nothing but
        // the workspace.
        const std::shared_ptr<CompanionCallController*> owner = controller.lock();
        const std::shared_ptr<CompanionDesktopState> desktop = state.lock();
        const std::shared_ptr<ReaderService> speaker = reader.lock();
        if (!owner || !desktop || !speaker || (*owner)->attachmentPreparationID_ != identity || !valid() ||
            !desktop->isPreparingCallAttachments()) {
            throw PreparationError(PreparationError::Kind::contextChanged);
        }
        if (!speaker->activity().isIdle()) throw PreparationError(PreparationError::Kind::readingStarted);
    };

    std::vector<KORVELAcceptedAttachment> copies;
    // Copies made but not yet handed to the commit, which the failure removes.
    bool removesCopies = false;
    // Carried out of the catch block because C++ forbids `co_await` inside a handler, and the
    // removal below must be awaited.
    std::exception_ptr failure;
    if (!controller.expired() && !reader.expired() && !state.expired()) {
        try {
            checkCancellation(co_await currentStopToken());
            Task<std::vector<KORVELAcceptedAttachment>> copying = model->prepareCompanionVoiceAttachments(selection, sessionID);
            copies = co_await std::move(copying);
            removesCopies = !copies.empty();
            checkCancellation(co_await currentStopToken());
            check();
            // From here the commit has the copies. With two copies made, a cancellation seen
            // before this line removes both; one seen after the commit removes neither.
            removesCopies = false;
            Task<void> committing = model->commitCompanionCallAttachments(sessionID, copies);
            co_await std::move(committing);
            checkCancellation(co_await currentStopToken());
            check();
            // Released before the conversation can start. The last line of the function repeats
            // it, so on success it runs twice for the same Session.
            model->endCompanionVoiceAttachmentPreparation(sessionID);
            if (!model->canSend(sessionID)) throw PreparationError(PreparationError::Kind::unavailable);
            const std::shared_ptr<CompanionDesktopState> desktop = state.lock();
            if (!desktop || !desktop->finishCallAttachmentPreparation(sessionID, copies)) {
                throw PreparationError(PreparationError::Kind::contextChanged);
            }
            const std::shared_ptr<CompanionCallController*> owner = controller.lock();
            if (!owner) throw PreparationError(PreparationError::Kind::contextChanged);
            CompanionCallController& self = **owner;
            // Cleared before the conversation starts, which is how `beginPreparingAttachments`
            // recognises a task that finished during its start and keeps no handle of it.
            self.attachmentPreparationID_.reset();
            self.attachmentPreparation_.reset();
            self.startConversation(model, reader.lock(), desktop, context, std::move(valid));
        } catch (...) {
            failure = std::current_exception();
        }
    }

    if (failure) {
        if (removesCopies) {
            // The removal runs to its end even for a cancelled preparation.
            Task<void> removing = model->removePreparedVoiceAttachments(copies, sessionID).withStopToken(std::stop_token());
            co_await std::move(removing);
        }
        const std::shared_ptr<CompanionCallController*> owner = controller.lock();
        const std::shared_ptr<CompanionDesktopState> desktop = state.lock();
        // If preparation A was cancelled and a new call began preparation B, the field holds B, so
        // A's failure sets no reason and leaves the new call open. The Session and open-call tests
        // cover a call that was closed or replaced in other ways.
        if (owner && desktop && (*owner)->attachmentPreparationID_ == identity && desktop->callSessionID() == sessionID &&
            desktop->isCallOpen()) {
            CompanionCallController& self = **owner;
            self.attachmentPreparationID_.reset();
            self.attachmentPreparation_.reset();
            bool cancelled = false;
            try {
                // Rethrown only to learn its type: a cancellation reads as a changed context, any
                // other failure gives its own description.
                std::rethrow_exception(failure);
            } catch (const CancellationError&) {
                cancelled = true;
            } catch (...) {
            }
            self.setEndReason(cancelled ? PreparationError(PreparationError::Kind::contextChanged).description() : errorDescription(failure));
            model->endCall(*desktop);
        }
    }
    // Reached after success and failure alike, and also when the controller, Reader or desktop
    // state had gone before any copying began.
    model->endCompanionVoiceAttachmentPreparation(sessionID);
}

}  // namespace korvel
