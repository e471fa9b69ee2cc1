/*
 * Derives what the companion surface shows and runs its actions on the reply, greeting, bubble,
 * draft and voice input. One order decides the feedback: a pending submission, then a visible
 * reply, then progress on a new user turn, and last the greeting or a notice that no reply came.
 * The reply controls, speech and copying use the same visibility queries, which rest on IDs the
 * companion state holds from before the presentation. Dictated text reaches the draft through the
 * committableContext check, started by syncCompanionChangeHandlers or by a recording that is
 * stopped here. companionState may be null and is tested before use.
 */
#include <algorithm>
#include <string_view>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/CompanionReplyPresentation.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Companion/CompanionOpeningGreeting.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Task.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

bool isBlank(const std::string& text) { return unicode::trimmingWhitespace(text).empty(); }


}  // namespace

bool SessionWorkspaceViewModel::companionShowsPendingSubmission() const {
    const std::optional<PendingSessionSubmission> pending = model_.pendingSubmission(session_.id);
    // Without a companion state there is no earlier submission to hide, so no ID is passed. The
    // two queries below treat their own IDs the same way.
    const std::optional<UUID> hiding =
        given_.companionState != nullptr ? given_.companionState->pendingSubmissionIDBeforePresentation() : std::nullopt;
    return CompanionReplyPresentation::showsPendingSubmission(pending ? std::optional<UUID>(pending->requestID) : std::nullopt, hiding);
}

// Null means there is no reply to show. The caller does not own the turn and should copy whatever
// must outlast a change to the Session, as copyCompanionReply does with the ID.
const KORVELTurn* SessionWorkspaceViewModel::companionVisibleReply() const {
    const std::optional<UUID> hiding =
        given_.companionState != nullptr ? given_.companionState->assistantTurnIDBeforePresentation() : std::nullopt;
    return CompanionReplyPresentation::visibleAssistant(currentSession(), hiding);
}

bool SessionWorkspaceViewModel::companionHasNewUserTurn() const {
    const std::optional<UUID> since = given_.companionState != nullptr ? given_.companionState->userTurnIDBeforePresentation() : std::nullopt;
    return CompanionReplyPresentation::hasNewUserTurn(currentSession(), since);
}

std::optional<std::string> SessionWorkspaceViewModel::companionVisibleGreeting() const {
    // The greeting gives way to any of these three, so it is offered only while the conversation
    // has nothing newer to show.
    if (companionShowsPendingSubmission() || companionVisibleReply() != nullptr || companionHasNewUserTurn()) return std::nullopt;
    const KORVELCompanionCharacter character =
        given_.companionState != nullptr ? given_.companionState->preferences().character() : KORVELCompanionCharacter::oska;
    return CompanionOpeningGreeting::message(character, model_.personalisationPreferences().storedName());
}

CompanionFeedback SessionWorkspaceViewModel::companionFeedback() const {
    using Kind = CompanionFeedback::Kind;
    CompanionFeedback feedback;
    if (companionShowsPendingSubmission()) {
        // Read again for its failure message, which turns the symbol into a warning; the text
        // comes from pendingStatusText in both cases.
        const std::optional<PendingSessionSubmission> pending = model_.pendingSubmission(session_.id);
        feedback.kind = Kind::pendingSubmission;
        feedback.text = pendingStatusText();
        feedback.symbol = pending && pending->failureMessage ? "exclamationmark.triangle" : "ellipsis.bubble";
        return feedback;
    }
    if (const KORVELTurn* reply = companionVisibleReply()) {
        CompanionReplyRows rows;
        rows.turnID = reply->id;
        if (reply->requestSnapshot && reply->requestSnapshot->fallbackFromModelID) {
            rows.fallbackNotice = "Fallback response \u00b7 requested " + *reply->requestSnapshot->fallbackFromModelID;
        }
        rows.reasoningText = reply->reasoningText();
        // Without a stored reasoningPresentation the panel starts collapsed.
        rows.reasoningStartsExpanded = reply->reasoningPresentation && reply->reasoningPresentation->reasoningPanelExpanded;
        rows.separationNotice = reply->reasoningSeparationNotice();
        rows.answer = reply->finalAnswerText();
        // An empty answer reads as thinking only while the turn is streaming. A finished turn
        // without an answer keeps the row empty and leaves the explanation to the outcome row.
        if (rows.answer.empty() && reply->state == KORVELTurnState::streaming) {
            rows.answer = "Thinking\u2026";
            rows.isThinking = true;
        }
        if (const std::optional<TurnOutcomeStatus> outcome = turnOutcomeStatus(*reply)) {
            rows.outcome = outcome->text;
            rows.outcomeIsFailure = outcome->tone == TurnOutcomeStatus::Tone::failure;
        }
        feedback.kind = Kind::reply;
        feedback.reply = std::move(rows);
        return feedback;
    }
    const bool newUserTurn = companionHasNewUserTurn();
    if (newUserTurn && model_.isRequestActive(session_.id)) {
        feedback.kind = Kind::working;
        feedback.text = "Working on your request\u2026";
        feedback.symbol = "ellipsis.bubble";
        return feedback;
    }
    // The greeting is chosen even while a request is active, as long as that request has brought
    // no new user turn.
    if (!newUserTurn) {
        feedback.kind = Kind::greeting;
        feedback.text = companionVisibleGreeting().value_or("");
        feedback.modelIssue = companionModelIssue();
        return feedback;
    }
    // What is left is a new user turn with no visible reply and no active request, so the request
    // has ended without an answer to present.
    feedback.kind = Kind::noReply;
    feedback.text = "No new reply was produced. Please try again or open this Session for details.";
    feedback.symbol = "exclamationmark.bubble";
    return feedback;
}

CompanionReplyControls SessionWorkspaceViewModel::companionReplyControls() const {
    CompanionReplyControls controls;
    const std::string persona = companionPersonaName();
    const KORVELTurn* reply = companionVisibleReply();
    std::string text;
    std::string kind;
    if (reply != nullptr) {
        controls.sourceID = messageSourceID(reply->id);
        kind = "reply";
        text = reply->finalAnswerText();
        controls.isCopied = state.copiedTurnID == reply->id;
    } else {
        kind = "greeting";
        const std::optional<std::string> greeting = companionVisibleGreeting();
        // Without a companion state the greeting still has text but no source ID, and that
        // disables both buttons below.
        if (greeting && given_.companionState != nullptr) controls.sourceID = given_.companionState->greetingSourceID();
        text = greeting.value_or("");
        // The ID is required first because two empty optionals compare equal, and a greeting
        // without an ID must not read as copied.
        controls.isCopied = controls.sourceID && state.copiedGreetingSourceID == controls.sourceID;
    }
    controls.subject = persona + "\u2019s " + kind;
    controls.isReading = controls.sourceID && given_.reader.reading(*controls.sourceID);
    const bool readerEnabled = model_.featureEnabled(FeatureID::sessionReader, {});
    const std::string speakLabel = (controls.isReading ? "Stop speaking " : "Speak ") + controls.subject;
    // Speaking needs something other than whitespace, while copying needs only a text that is not
    // empty. A reply of three spaces makes isBlank true and empty() false, so it can be copied but
    // not spoken.
    controls.speak = CompanionControlButton{controls.isReading ? "stop.fill" : "speaker.wave.2", speakLabel, "companion-speak-reply",
                                            readerEnabled && controls.sourceID.has_value() && !isBlank(text)};
    const std::string copyLabel = (controls.isCopied ? "Copied " : "Copy ") + controls.subject;
    controls.copy = CompanionControlButton{controls.isCopied ? "checkmark" : "doc.on.doc", copyLabel, "companion-copy-reply",
                                           controls.sourceID.has_value() && !text.empty()};
    return controls;
}

void SessionWorkspaceViewModel::speakCompanionReply() {
    CompanionDesktopState* companion = given_.companionState;
    if (companion == nullptr) return;
    const bool readerEnabled = model_.featureEnabled(FeatureID::sessionReader, {});
    CompanionPreferences& preferences = companion->preferences();
    // The voice belongs to the current character, so switching character changes the voice for
    // replies and greetings alike.
    const std::optional<UUID> voiceProfile = preferences.voiceProfileID(preferences.character());
    if (const KORVELTurn* reply = companionVisibleReply()) {
        if (!readerEnabled) return;
        const UUID shown = reply->id;
        // The Session is read again from the model, and the shown reply is spoken only if it is
        // still the newest assistant turn there. The result is held in a local, so the pointer
        // taken into its turns stays valid to the end of this block.
        const std::optional<KORVELSession> fresh = model_.session(session_.id);
        if (!fresh) return;
        const KORVELTurn* last = nullptr;
        // Walks back from the end to pass over user turns that follow the reply: for user,
        // assistant, user it stops at the middle turn. If no assistant turn exists, last stays
        // null and nothing is spoken.
        for (auto turn = fresh->turns.rbegin(); turn != fresh->turns.rend(); ++turn) {
            if (turn->role == KORVELTurnRole::assistant) {
                last = &*turn;
                break;
            }
        }
        if (last == nullptr || last->id != shown || last->finalAnswerText().empty()) return;
        // The third argument says whether the text is still streaming in. The greeting below
        // passes false because its text is complete.
        given_.reader.toggle(messageSourceID(last->id), last->finalAnswerText(), last->state == KORVELTurnState::streaming, voiceProfile);
        return;
    }
    const std::optional<std::string> greeting = companionVisibleGreeting();
    const std::optional<std::string> sourceID = companion->greetingSourceID();
    // Repeats the conditions that enable the speak button for a greeting, so a call that arrives
    // while the button is disabled does nothing either.
    if (!readerEnabled || !greeting || !sourceID || isBlank(*greeting)) return;
    given_.reader.toggle(*sourceID, *greeting, false, voiceProfile);
}

void SessionWorkspaceViewModel::copyCompanionReply() {
    if (const KORVELTurn* reply = companionVisibleReply()) {
        // Copied before the call so that the ID does not hang on the reply pointer while
        // copyMessage runs.
        const UUID turnID = reply->id;
        copyMessage(reply->finalAnswerText(), turnID);
        return;
    }
    const std::optional<std::string> greeting = companionVisibleGreeting();
    if (!greeting || given_.companionState == nullptr) return;
    const std::optional<std::string> sourceID = given_.companionState->greetingSourceID();
    if (sourceID) copyCompanionGreeting(*greeting, *sourceID);
}

double SessionWorkspaceViewModel::companionBubbleScrollHeight() const {
    // The measured height is stored as it came and limited only when read here. std::clamp
    // requires that the minimum not exceed the maximum, so change the two constants together.
    return std::clamp(state.companionBubbleHeight, companionBubbleMinimumHeight, companionBubbleMaximumHeight);
}

void SessionWorkspaceViewModel::setCompanionBubbleContentHeight(double height) {
    // A layout that reports the same height again stops here, which keeps a notification and the
    // layout it causes from repeating without end.
    if (state.companionBubbleHeight == height) return;
    state.companionBubbleHeight = height;
    changes_.notifyChanged();
}

void SessionWorkspaceViewModel::hideCompanionResponses() {
    if (given_.companionHideResponses) given_.companionHideResponses();
}

namespace {

// The voice context a dictation into this view would commit to, or none.
std::optional<CompanionVoiceConversation::Context> committableContext(CompanionDesktopState* companion, const WorkspaceModel& model,
                                                                      const UUID& sessionID) {
    // A missing or disabled companion, no voice context, or a context for another Session all give
    // no result. A result therefore proves companionState is not null, and the two commit methods
    // below rely on that.
    if (companion == nullptr || !companion->preferences().enabled()) return std::nullopt;
    std::optional<CompanionVoiceConversation::Context> context = companion->voiceContext(model);
    if (!context || context->sessionID != sessionID) return std::nullopt;
    return context;
}

}  // namespace

void SessionWorkspaceViewModel::commitCompanionVoiceTranscript() {
    const std::optional<CompanionVoiceConversation::Context> context = committableContext(given_.companionState, model_, session_.id);
    if (!context) return;
    // The current draft goes in and the merged text comes back, to replace the draft as a whole.
    // With no result, neither the draft nor the focus is touched.
    std::optional<std::string> merged = given_.companionState->voice().takeCompletedDraft(*context, draft());
    if (!merged) return;
    setDraft(std::move(*merged));
    given_.companionState->requestComposerFocus();
}

void SessionWorkspaceViewModel::commitInterruptedCompanionDictation() {
    const std::optional<CompanionVoiceConversation::Context> context = committableContext(given_.companionState, model_, session_.id);
    if (!context) return;
    // Differs from the method above only in what it takes: dictation that was broken off instead
    // of a completed one. The Session check and the merge with the draft are the same.
    std::optional<std::string> merged = given_.companionState->voice().takeInterruptedDictationDraft(*context, draft());
    if (!merged) return;
    setDraft(std::move(*merged));
    given_.companionState->requestComposerFocus();
}

// Works as a change handler by comparing the completion revision, input state and draft emptiness
// with the values seen on the last call. Passing appearing as true forces the first two checks, so
// text that became ready while no view was present can still be picked up.
void SessionWorkspaceViewModel::syncCompanionChangeHandlers(bool appearing) {
    CompanionDesktopState* companion = given_.companionState;
    CompanionVoiceConversation* voice = companion != nullptr ? &companion->voice() : nullptr;
    const int revision = voice != nullptr ? voice->completionRevision() : 0;
    if (appearing || revision != seenCompletionRevision_) {
        // Stored before the commit, so a call made from within it finds this change already
        // handled. The input state below follows the same order.
        seenCompletionRevision_ = revision;
        // While a voice conversation is active, a new completion is noted as seen but not moved
        // into the draft.
        if (voice == nullptr || !voice->isConversationActive()) commitCompanionVoiceTranscript();
    }
    const CompanionVoiceInputState input = voice != nullptr ? voice->inputState() : CompanionVoiceInputState::idle;
    if (appearing || input != seenInputState_) {
        seenInputState_ = input;
        // Interrupted text is fetched only once capture has come to rest. A missing voice also
        // reads as idle, and committableContext then ends the attempt.
        if (input == CompanionVoiceInputState::idle || input == CompanionVoiceInputState::failed) commitInterruptedCompanionDictation();
    }
    // Read after the commits above because they may have just filled the draft.
    const bool empty = draft().empty();
    const std::optional<bool> before = seenDraftEmpty_;
    seenDraftEmpty_ = empty;
    // Review ends only when the draft goes from text to empty. On the first call there is no
    // earlier value, so a draft that starts out empty does not count, nor does one that stays
    // empty.
    if (before && !*before && empty && voice != nullptr) voice->endReview();
}

bool SessionWorkspaceViewModel::isCompanionVoiceBusy() const {
    if (given_.companionState == nullptr) return false;
    CompanionVoiceConversation& voice = given_.companionState->voice();
    return voice.hasCapture() || voice.isConversationActive();
}

CompanionInputBarState SessionWorkspaceViewModel::companionInputBar() const {
    CompanionInputBarState bar;
    bar.placeholder = "Message " + companionPersonaName() + "\u2026";
    // The placeholder follows the displayed draft, whereas the send control further down follows
    // the stored one.
    bar.showsPlaceholder = displayedComposerDraft().empty();
    const bool busy = isCompanionVoiceBusy();
    bar.isOptionsEnabled = !busy;
    bar.isEditorEnabled = !busy && isComposerEditable();
    const bool requestActive = model_.isRequestActive(session_.id);
    // Without a companion state the bar carries no dictation control at all.
    if (CompanionDesktopState* companion = given_.companionState) {
        CompanionVoiceConversation& voice = companion->voice();
        CompanionDictationControl control;
        switch (voice.inputState()) {
            case CompanionVoiceInputState::listening:
                control.symbol = "stop.circle.fill";
                control.label = "Stop dictation";
                break;
            case CompanionVoiceInputState::preparing:
            // Preparing and finalizing offer cancel instead of stop, matching
            // toggleCompanionRecording, which cancels the capture in these two states and finishes
            // it only while listening.
            case CompanionVoiceInputState::finalizing:
                control.symbol = "xmark.circle";
                control.label = "Cancel dictation";
                break;
            default:
                control.symbol = "mic";
                control.label = "Dictate a message";
                break;
        }
        control.isRed = voice.hasCapture();
        // Besides the view's own attachment preparation this covers the companion's, which is
        // tracked separately.
        control.isEnabled = !voice.isConversationActive() && !currentSession().isArchived && !requestActive &&
                            !state.isPreparingAttachmentsForSend && !companion->isPreparingAttachments();
        control.error = voice.dictationError();
        bar.dictation = std::move(control);
    }
    bar.showsProgress = state.isPreparingAttachmentsForSend;
    // The control stays visible during a request even if the draft is empty. Otherwise the draft
    // needs more than whitespace.
    bar.showsSendControl = requestActive || !isBlank(draft());
    return bar;
}

CompanionMessageStatus SessionWorkspaceViewModel::companionMessageStatus() const {
    CompanionMessageStatus status;
    const std::size_t files = filesToSend().size();
    const auto& pending = windowState_.pendingAttachmentsBySession();
    const auto ofSession = pending.find(session_.id);
    // Pending attachments are enough to show the label even when none of them will be sent; it
    // then reads "0 to send". With neither, there is no label.
    if (files > 0 || (ofSession != pending.end() && !ofSession->second.empty())) status.filesLabel = std::to_string(files) + " to send";
    status.isImporting = state.isImportingAttachments;
    // The list is in order of priority and the first message present wins, so a companion model
    // issue hides an attachment notice. Elements of an initializer list are const, and taking
    // candidate by value gives a copy that can be moved from.
    for (std::optional<std::string> candidate :
         {companionModelIssue(), pendingAttachmentModelIssue(), windowState_.attachmentNotice(), model_.errorMessage(),
          model_.configurationError(), model_.fallbackNoticeMessage()}) {
        if (candidate) {
            status.issue = std::move(candidate);
            break;
        }
    }
    return status;
}

void SessionWorkspaceViewModel::toggleCompanionDetails() { setCompanionDetailsPresented(!state.isCompanionDetailsPresented); }

void SessionWorkspaceViewModel::setCompanionDetailsPresented(bool presented) {
    if (state.isCompanionDetailsPresented == presented) return;
    state.isCompanionDetailsPresented = presented;
    changes_.notifyChanged();
}

void SessionWorkspaceViewModel::toggleCompanionRecording() {
    CompanionDesktopState* companion = given_.companionState;
    if (companion == nullptr || !companion->preferences().enabled()) return;
    CompanionVoiceConversation& voice = companion->voice();
    // An active conversation controls the microphone itself, so this toggle leaves it alone.
    if (voice.isConversationActive()) return;
    const std::optional<CompanionVoiceConversation::Context> context = companion->voiceContext(model_);
    if (!context || context->sessionID != session_.id) return;
    switch (voice.inputState()) {
        case CompanionVoiceInputState::listening: {
            // Ends the recording, then commits what it heard; a view gone meanwhile leaves the
            // commit to the next surface's completion handler.
            auto stop = [](SessionWorkspaceViewModel* self, std::weak_ptr<bool> alive, CompanionVoiceConversation* conversation) -> Task<void> {
                Task<std::optional<std::string>> finishing = conversation->finishInput();
                (void)co_await std::move(finishing);
                // The view may have gone during the wait, so self must not be touched until the
                // pointer locks and the flag reads true.
                const std::shared_ptr<bool> living = alive.lock();
                if (!living || !*living) co_return;
                self->commitCompanionVoiceTranscript();
            };
            // The coroutine can outlive this call and the lambda object, so the lambda captures
            // nothing and gets its values as parameters, which are kept in the coroutine's own
            // frame.
            detach(model_.mainExecutor(), stop(this, alive_, &voice));
            return;
        }
        case CompanionVoiceInputState::preparing:
        case CompanionVoiceInputState::finalizing:
            // Throws the capture away without waiting for a transcript and hands focus back to the
            // composer.
            voice.cancelCapture();
            companion->requestComposerFocus();
            return;
        default: break;
    }
    // Placed after the switch so that a running request or attachment preparation blocks only a
    // new recording, not stopping or cancelling one.
    if (model_.isRequestActive(session_.id) || state.isPreparingAttachmentsForSend) return;
    companion->setExpanded(true);
    // Started from the stored draft, never the displayed one; the start outlives this view, and
    // when it returns the dictation must still be for the companion's current context.
    auto begin = [](CompanionDesktopState* state, WorkspaceModel* model, CompanionVoiceConversation::Context started, std::string text,
                    std::weak_ptr<ReaderService> reader) -> Task<void> {
        CompanionVoiceConversation& conversation = state->voice();
        Task<void> starting = conversation.start(std::move(started), std::move(text), std::move(reader));
        co_await std::move(starting);
        const std::optional<CompanionVoiceConversation::Context> fresh = state->voiceContext(*model);
        // With no context, or with the companion switched off during the wait, the capture is
        // cancelled outright. Otherwise validateCapture receives the fresh context, not the one
        // the dictation started with.
        if (!fresh || !state->preferences().enabled()) {
            conversation.cancelCapture();
            co_return;
        }
        conversation.validateCapture(*fresh);
    };
    // The draft and context are copied into the coroutine here, so later edits to the draft do not
    // change the text the dictation starts from.
    detach(model_.mainExecutor(), begin(companion, &model_, *context, draft(), given_.replyReader));
}

void SessionWorkspaceViewModel::dismissCompanionDictationError() {
    if (given_.companionState != nullptr) given_.companionState->voice().dismissDictationError();
}

}  // namespace korvel
