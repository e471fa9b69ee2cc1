/*
 * Takes a message from the composer to the model, and decides what the composer shows and when it
 * can be edited. Sending has two halves: submitCurrentRequest passes the gates, records a snapshot
 * and marks the view as preparing, then a coroutine verifies each file, checks that the
 * companion's setup hasn't changed and hands the prompt to the model. An accepted companion
 * message that was dictated then passes its reply to the voice conversation. Text and attachments
 * are cleared only after the model accepts, so a stopped send can be tried again.
 */
#include <unordered_set>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/CompanionModelChoiceOperations.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/Async/Start.h"
#include "Views/Workspace/SessionSendGate.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// What a submission carries from its start: the text and files it sends, and what the companion
// looked like, so a change while the files are checked can be told.
struct SubmissionSnapshot {
    std::string prompt;
    std::optional<KORVELCompanionCharacter> character;
    std::optional<CompanionModelChoice> modelChoice;
    // Whether the text was dictated, so its reply may be spoken, and how.
    bool isVoiceReview = false;
    std::optional<UUID> voiceProfileID;
    bool speaksReplies = false;
    std::optional<KORVELProviderTarget> providerTarget;
    // These go to the model with the prompt, while filesToVerify is only checked beforehand and is
    // taken from filesToSend.
    std::vector<KORVELAcceptedAttachment> pendingAttachments;
    std::vector<KORVELAcceptedAttachment> filesToVerify;
    std::set<UUID> exclusions;
    std::optional<UUID> preparationToken;
    CompanionDesktopState* companion = nullptr;  // the companion presentation only
};

// The request the reply answers: the one the companion shows as active, else the request of
// the Session's last message from the user.
std::optional<UUID> reviewedRequestID(const WorkspaceModel& model, const UUID& sessionID) {
    if (const std::optional<UUID> active = model.companionActiveRequestID(sessionID)) return active;
    const std::optional<KORVELSession> session = model.session(sessionID);
    if (!session) return std::nullopt;
    // Walking from the end makes the first user turn found the latest one. With turns user r1,
    // assistant r1, user r2, assistant r2 the answer is r2.
    for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
        if (turn->role == KORVELTurnRole::user) return turn->requestID;
    }
    return std::nullopt;
}

}  // namespace

// For display only: in the companion it merges running dictation into the draft when the voice
// context belongs to this session. submitCurrentRequest sends draft() itself, not this text.
std::string SessionWorkspaceViewModel::displayedComposerDraft() const {
    const std::string text = draft();
    if (given_.presentation != Presentation::companion || given_.companionState == nullptr) return text;
    const std::optional<CompanionVoiceConversation::Context> context = given_.companionState->voiceContext(model_);
    if (!context || context->sessionID != session_.id) return text;
    return given_.companionState->voice().dictationDraft(*context, text);
}

namespace {

// After an accepted send: a dictated companion message hands its reply to the voice
// conversation; otherwise the voice review simply ends.
void finishVoiceReview(const SubmissionSnapshot& snapshot, CompanionDesktopState* companion, const WorkspaceModel& model,
                       const UUID& sessionID, const std::weak_ptr<ReaderService>& reader) {
    if (companion == nullptr) return;
    CompanionVoiceConversation& voice = companion->voice();
    CompanionPreferences& preferences = companion->preferences();
    std::optional<UUID> requestID;
    // The review is tested again here although the snapshot has it, because it may have ended, or
    // the character changed, while the files were being checked.
    if (snapshot.isVoiceReview && preferences.enabled() && voice.isVoiceReview(sessionID, preferences.character())) {
        requestID = reviewedRequestID(model, sessionID);
    }
    // Reached for a typed message, a review that has ended, or a session in which no user turn can
    // be found.
    if (!requestID) {
        voice.endReview();
        return;
    }
    voice.beginAutomaticReply(sessionID, *requestID, snapshot.voiceProfileID, snapshot.speaksReplies, std::nullopt, reader);
    // The reply is observed at once with the session as it stands, and observeReply can only act
    // on it after beginAutomaticReply has named the request.
    voice.observeReply(model.session(sessionID), preferences.enabled(), model.featureEnabled(FeatureID::sessionReader, {}));
}

}  // namespace

// An archived session is read-only everywhere. Otherwise only the companion can lock the composer,
// while it is capturing speech or in a voice conversation, so typing and dictation don't change
// the same draft together.
bool SessionWorkspaceViewModel::isComposerEditable() const {
    if (currentSession().isArchived) return false;
    if (given_.presentation != Presentation::companion || given_.companionState == nullptr) return true;
    CompanionVoiceConversation& voice = given_.companionState->voice();
    return !voice.hasCapture() && !voice.isConversationActive();
}

// A focus request counts only while its session is selected and no newer token has replaced it; a
// late one is thus ignored instead of pulling focus away.
bool SessionWorkspaceViewModel::isFocusRequestCurrent(const UUID& token) const {
    return windowState_.selectedSessionID() == session_.id && windowState_.composerFocusToken(session_.id) == token;
}

std::string SessionWorkspaceViewModel::messageEditorAccessibleName() const {
    const std::optional<KORVELCompanionCharacter> character = currentSession().companionCharacter;
    return "Message " + std::string(character ? displayName(*character) : std::string_view("KORVEL"));
}

// The namespace is needed: inside the class the plain name finds this member, which takes no
// argument, and not the free function.
bool SessionWorkspaceViewModel::canSubmitCurrentRequest() const { return korvel::canSubmitCurrentRequest(*this); }

// The gates run in order and return before anything is marked. An active voice conversation stops
// the send first, then the companion selection is prepared, and only then is the send gate asked,
// so it judges the prepared session.
void SessionWorkspaceViewModel::submitCurrentRequest() {
    const bool companion = given_.presentation == Presentation::companion;
    CompanionDesktopState* companionState = given_.companionState;
    if (companion && companionState != nullptr && companionState->voice().isConversationActive()) return;
    if (!prepareCompanionSelection()) return;
    if (!canSubmitCurrentRequest()) return;
    if (companion && given_.companionShowResponses) given_.companionShowResponses();

    SubmissionSnapshot snapshot;
    snapshot.prompt = draft();
    if (companionState != nullptr) {
        CompanionPreferences& preferences = companionState->preferences();
        // Set for the companion only. Elsewhere it stays empty, and sendPrompt gets no character.
        if (companion) snapshot.character = preferences.character();
        const KORVELCompanionCharacter character = preferences.character();
        snapshot.modelChoice = preferences.modelChoice(character);
        snapshot.isVoiceReview = companion && companionState->voice().isVoiceReview(session_.id, character);
        snapshot.voiceProfileID = preferences.voiceProfileID(character);
        snapshot.speaksReplies = preferences.speaksVoiceReplies(character);
    }
    if (const std::optional<KORVELSession> held = model_.session(session_.id)) snapshot.providerTarget = held->providerTarget;
    snapshot.pendingAttachments = windowState_.pendingAttachments(session_.id);
    for (const FileToSend& file : filesToSend()) snapshot.filesToVerify.push_back(file.attachment);
    snapshot.exclusions = windowState_.excludedAutomaticAttachmentIDs(session_.id);
    if (companion) snapshot.companion = companionState;

    // Set after the last early return, since only the coroutine's finish clears it. It is also set
    // when there are no files, in which case the loop below is skipped and the send goes straight
    // on.
    state.isPreparingAttachmentsForSend = true;
    if (windowState_.attachmentNotice()) windowState_.attachmentNotice.set(std::nullopt);
    if (companion && companionState != nullptr) snapshot.preparationToken = companionState->beginAttachmentPreparation(session_.id);
    stateChanged();

    auto run = [](SessionWorkspaceViewModel* self, std::weak_ptr<bool> alive, SubmissionSnapshot snapshot) -> Task<void> {
        const UUID sessionID = self->session_.id;
        AttachmentImportService& service = self->model_.attachmentImportService();
        // Whatever ends the task, the companion's preparation ends and the gate opens again.
        auto finish = [&snapshot, &alive, self] {
            if (snapshot.companion != nullptr) snapshot.companion->endAttachmentPreparation(snapshot.preparationToken);
            const std::shared_ptr<bool> living = alive.lock();
            if (!living || !*living) return;
            self->state.isPreparingAttachmentsForSend = false;
            self->stateChanged();
        };
        auto gone = [&alive] {
            const std::shared_ptr<bool> living = alive.lock();
            return !living || !*living;
        };

        // Files are verified one after another and the first failure ends the send. If the second
        // of three fails, the third isn't read, no prompt is sent, and the text and attachments
        // stay in the composer.
        for (const KORVELAcceptedAttachment& file : snapshot.filesToVerify) {
            KORVELManagedAttachmentVerification result = co_await service.verifyManagedCopy(storedAttachmentReference(file), sessionID, std::nullopt);
            // Tested after every wait, before self is used again; sessionID and the snapshot are
            // the coroutine's own and remain valid either way.
            if (gone()) {
                finish();
                co_return;
            }
            if (snapshot.companion != nullptr && !snapshot.companion->ownsSession(sessionID)) {
                finish();
                co_return;
            }
            const bool verified = result.kind == KORVELManagedAttachmentVerification::Kind::verified;
            const std::string text = result.displayText();
            self->state.attachmentVerifications.insert_or_assign(file.id, std::move(result));
            if (!verified) {
                self->windowState_.attachmentNotice.set(file.displayName + " was not sent: " + text);
                finish();
                co_return;
            }
        }

        WorkspaceModel& model = self->model_;
        if (self->given_.presentation == Presentation::companion) {
            CompanionDesktopState* companion = self->given_.companionState;
            if (companion == nullptr || !companion->ownsSession(sessionID)) {
                finish();
                co_return;
            }
            CompanionPreferences& preferences = companion->preferences();
            const std::optional<KORVELSession> held = model.session(sessionID);
            const std::optional<KORVELProviderTarget> target = held ? held->providerTarget : std::nullopt;
            // All of these must still hold: same model choice, same character, the model applied,
            // the conversation able to send, and the same provider target. A switch of character
            // during the check would otherwise send the message under a setup the user didn't have
            // in view when pressing send.
            const bool unchanged = preferences.modelChoice(preferences.character()) == snapshot.modelChoice &&
                                   snapshot.character && *snapshot.character == preferences.character() &&
                                   model.companionModelChoice().companionModelIsApplied(model, *companion) &&
                                   model.canSend(companion->conversationID()) && target == snapshot.providerTarget;
            if (!unchanged) {
                self->windowState_.attachmentNotice.set(
                    "The companion model or connection changed while preparing this message. Review the model in " +
                    std::string(displayName(preferences.character())) + "\u2019s Model and message options and send again.");
                finish();
                co_return;
            }
        }

        // The composer's settings as they are now, not as they were when the send began.
        const KORVELContextStrategy strategy = self->windowState_.contextStrategy(sessionID);
        const KORVELPDFProcessingMode pdfMode = self->windowState_.pdfProcessingMode(sessionID);
        // The window state gives an ordered set and sendPrompt takes an unordered one, hence the
        // copy. The exclusions are those from the start of the send, unlike the strategy and PDF
        // mode above.
        const std::unordered_set<UUID> exclusions(snapshot.exclusions.begin(), snapshot.exclusions.end());
        const bool accepted = model.sendPrompt(snapshot.prompt, sessionID, strategy, self->maxOutputTokens(), snapshot.pendingAttachments,
                                               exclusions, pdfMode, snapshot.character);
        if (accepted) {
            finishVoiceReview(snapshot, self->given_.companionState, model, sessionID, self->given_.replyReader);
            // Text typed while the files were checked is the user's next message: only the text
            // that was sent is cleared.
            if (self->draft() == snapshot.prompt) self->setDraft("");
            self->windowState_.clearAttachments(sessionID);
        }
        // Runs whether or not the model accepted. After a refusal the draft and attachments are
        // still there, and the composer can be used again.
        finish();
    };
    detach(model_.mainExecutor(), run(this, alive_, std::move(snapshot)));
}

}  // namespace korvel
