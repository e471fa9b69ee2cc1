// The message cards' side of the Session view model: their texts, control states and actions,
// the copies with their feedback, and the request progress and pending-submission placeholders.
#include <chrono>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "Views/Shell/PlainTextPasteboard.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// The time a copied mark stays up; message cards and companion greetings share it through
// startCopyFeedbackTimer.
constexpr auto copyFeedbackDuration = std::chrono::milliseconds(1400);

// Empty text counts as blank, since the loop then finds nothing to reject. Only these six ASCII
// characters are blank: " \n" gives true, while a UTF-8 no-break space gives false because neither
// of its bytes matches.
bool isBlank(const std::string& text) {
    for (const char character : text) {
        if (character != ' ' && character != '\t' && character != '\n' && character != '\r' && character != '\v' && character != '\f') {
            return false;
        }
    }
    return true;
}

// The one selection both selectTurnForInspector and inspectDetails apply, so a click on a card and
// its menu entry open the same four sections. The true asks for the session metadata to be
// collapsed.
SessionInspectorPresentationContract::Selection cardSelection(const KORVELTurn& turn) {
    using Section = SessionInspectorPresentationContract::Section;
    return {turn.id, true, {Section::selectedRequest, Section::contextSent, Section::performanceAndMemory, Section::generationLifecycle}};
}

}  // namespace

// Prefers the model's live session and falls back to the view model's own copy when the model no
// longer finds the id, so callers need no null check. The result is a reference into one of the
// two; copy whatever has to outlive a change to it.
const KORVELSession& SessionWorkspaceViewModel::currentSession() const {
    const KORVELSession* held = model_.findSession(session_.id);
    return held != nullptr ? *held : session_;
}

// The catalogue is optional, and a null pointer tells resolve there is none to look a model up in.
SessionMessagePresentation SessionWorkspaceViewModel::messagePresentation(const KORVELTurn& turn) const {
    const std::optional<CuratedModelCatalogue>& catalogue = model_.localModels().catalogue();
    return SessionMessagePresentation::resolve(turn, catalogue ? &*catalogue : nullptr, currentSession().companionCharacter);
}

std::string SessionWorkspaceViewModel::assistantName() const { return assistantDisplayName(currentSession().companionCharacter); }

bool SessionWorkspaceViewModel::isTurnSelected(const KORVELTurn& turn) const {
    return windowState_.inspectorTurnID(session_.id) == turn.id;
}

bool SessionWorkspaceViewModel::isReadingMessage(const KORVELTurn& turn) const { return given_.reader.reading(messageSourceID(turn.id)); }

// Needs the reader feature and text that is more than white space. This is stricter than the copy
// button, which asks only for non-empty text: an answer of "\n" can be copied but not read aloud.
bool SessionWorkspaceViewModel::isReaderAvailable(const KORVELTurn& turn) const {
    return model_.featureEnabled(FeatureID::sessionReader, {}) && !isBlank(turn.finalAnswerText());
}

std::optional<std::string> SessionWorkspaceViewModel::readerProgressLabel(const KORVELTurn& turn) const {
    return given_.reader.label(messageSourceID(turn.id));
}

// Written to fit inside a longer phrase, hence the lower case: messageControls turns it into "Read
// your message aloud" or, for an assistant turn, "Read <name> message aloud".
std::string SessionWorkspaceViewModel::messageSubject(const KORVELTurn& turn) const {
    if (turn.role == KORVELTurnRole::user) return "your message";
    return assistantName() + " message";
}

// Rebuilds the whole control row from current state on each call and stores nothing, so a change
// of reader or copy state shows only once the view asks again. Identifiers end in the message's
// source id, which keeps the controls of different cards apart.
MessageControlsState SessionWorkspaceViewModel::messageControls(const KORVELTurn& turn, const SessionMessagePresentation&) const {
    const std::string id = messageSourceID(turn.id);
    const std::string subject = messageSubject(turn);
    const bool reading = isReadingMessage(turn);
    // Any copy made through copyMessage sets this id, so the menu's copy entries also turn this
    // button into the check mark.
    const bool copied = state.copiedTurnID == turn.id;
    const std::string copyHelp = copied ? "Copied" : (turn.role == KORVELTurnRole::assistant ? "Copy response" : "Copy message");
    MessageControlsState controls;
    controls.readAloud = MessageButtonState{reading ? "stop.fill" : "speaker.wave.2", isReaderAvailable(turn),
                                            reading ? "Stop reading this message" : "Read this message aloud",
                                            reading ? "Stop reading " + subject : "Read " + subject + " aloud", "reader-turn-" + id};
    // The menu builds a second pause control for the same message. The differing identifier prefix
    // and the last flag, false here and true there, tell the two apart.
    controls.pauseResume = MessagePauseResumeState{id, subject, "reader-pause-resume-turn-" + id, false};
    controls.copy = MessageButtonState{copied ? "checkmark" : "doc.on.doc", !turn.finalAnswerText().empty(), copyHelp, copyHelp,
                                       "copy-turn-" + id};
    controls.actions = MessageButtonState{"ellipsis", true, "More message actions", "More message actions", "message-actions-" + id};
    return controls;
}

// The entries depend on the turn's role, state and reasoning setting, and their order here is the
// menu's order. performMessageAction reads this same list to decide what may run, so an entry's
// enabled value is a rule for the action as well as its look.
std::vector<MessageActionItem> SessionWorkspaceViewModel::messageActions(const KORVELTurn& turn, const SessionMessagePresentation&) const {
    using Kind = MessageActionItem::Kind;
    const std::string id = messageSourceID(turn.id);
    const bool hasAnswer = !turn.finalAnswerText().empty();
    std::vector<MessageActionItem> items;
    items.push_back({Kind::copyMessage, "Copy Message", "doc.on.doc", hasAnswer, std::nullopt});
    items.push_back({Kind::copyWithMetadata, "Copy with Metadata", "doc.text", hasAnswer, std::nullopt});
    // Without enabled reasoning the entry is left out, not just disabled. With it, the entry still
    // needs at least one byte of output.
    if (turn.reasoningPresentation && turn.reasoningPresentation->enabled) {
        items.push_back({Kind::copyCompleteModelOutput, "Copy Complete Model Output", "doc.on.doc.fill",
                         turn.completeModelOutputUTF8Count() > 0, std::nullopt});
    }
    // The turn itself is counted when it is in the session, so a request with no reply yet gives 1
    // and the entry stays disabled; one request and one response give 2 and enable it.
    int partners = 0;
    for (const KORVELTurn& candidate : currentSession().turns) {
        if (candidate.requestID == turn.requestID) ++partners;
    }
    items.push_back({Kind::copyRequestAndResponse, "Copy Request and Response", "text.bubble", partners >= 2, std::nullopt});
    items.push_back({Kind::divider, "", "", true, std::nullopt});
    const bool reading = isReadingMessage(turn);
    items.push_back({Kind::readAloud, reading ? "Stop Reading" : "Read Aloud", reading ? "stop.fill" : "speaker.wave.2",
                     isReaderAvailable(turn), std::nullopt});
    items.push_back({Kind::pauseResume, "", "", true, MessagePauseResumeState{id, "this message", "reader-pause-resume-menu-" + id, true}});
    items.push_back({Kind::inspectDetails, "Inspect Details", "sidebar.right", true, std::nullopt});
    // Retry is offered just for an assistant reply that was cancelled or failed. Even then the
    // model has the last word through canRetry, which may leave the entry visible but disabled.
    if (turn.role == KORVELTurnRole::assistant &&
        (turn.state == KORVELTurnState::cancelled || turn.state == KORVELTurnState::failed)) {
        items.push_back({Kind::divider, "", "", true, std::nullopt});
        items.push_back({Kind::retryResponse, "Retry Response", "arrow.clockwise", model_.canRetry(turn, currentSession()), std::nullopt});
    }
    return items;
}

void SessionWorkspaceViewModel::performMessageAction(MessageActionItem::Kind kind, const KORVELTurn& turn,
                                                     const SessionMessagePresentation& presentation) {
    using Kind = MessageActionItem::Kind;
    // The list is built afresh, so an action chosen from a menu that has been open for a while is
    // judged by the state at this moment. A kind that is absent from the list runs off the end of
    // the loop and does nothing.
    for (const MessageActionItem& item : messageActions(turn, presentation)) {
        if (item.kind != kind) continue;
        if (!item.enabled) return;
        switch (kind) {
            case Kind::copyMessage: copyMessage(turn.finalAnswerText(), turn.id); return;
            case Kind::copyWithMetadata: copyMessage(messageMetadataText(turn, presentation), turn.id); return;
            case Kind::copyCompleteModelOutput: copyMessage(turn.completeModelOutput(), turn.id); return;
            case Kind::copyRequestAndResponse: copyMessage(requestAndResponseText(turn.requestID), turn.id); return;
            case Kind::readAloud: toggleReading(turn); return;
            // The menu entry is always enabled, so the test for whether this message is being read
            // sits in toggleReaderPause.
            case Kind::pauseResume: toggleReaderPause(messageSourceID(turn.id)); return;
            case Kind::inspectDetails: inspectDetails(turn); return;
            case Kind::retryResponse: model_.retryGeneration(turn.requestID, session_.id); return;
            case Kind::divider: return;
        }
    }
}

// One call both starts and stops reading, as the reader decides from the source id. The last
// argument says whether the answer is still streaming, in which case the text passed is only what
// has arrived so far.
void SessionWorkspaceViewModel::toggleReading(const KORVELTurn& turn) {
    if (given_.reader.toggleMessage) {
        given_.reader.toggleMessage(messageSourceID(turn.id), turn.finalAnswerText(), turn.state == KORVELTurnState::streaming);
    }
}

void SessionWorkspaceViewModel::toggleReaderPause(const std::string& sourceID) {
    if (given_.reader.pauseOrResume && given_.reader.reading(sourceID)) given_.reader.pauseOrResume(sourceID);
}

// The duration stays empty when the presentation has none, which lets copyWithMetadata tell an
// unknown duration from a short one.
std::string SessionWorkspaceViewModel::messageMetadataText(const KORVELTurn& turn, const SessionMessagePresentation& presentation) const {
    std::optional<std::string> duration;
    if (presentation.durationSeconds) duration = localizedMessageDuration(*presentation.durationSeconds);
    return presentation.copyWithMetadata(turn.finalAnswerText(), localizedMessageTimestamp(presentation.timestampDate), duration);
}

// Joins the turns of one request in session order, each as a speaker line followed by its text,
// with a blank line between turns. "Hi" answered by "Hello" gives "You\nHi\n\n<name>\nHello". No
// matching turn gives an empty string, which copyMessage ignores.
std::string SessionWorkspaceViewModel::requestAndResponseText(const UUID& requestID) const {
    const KORVELSession& session = currentSession();
    const std::string assistant = assistantDisplayName(session.companionCharacter);
    std::string text;
    bool first = true;
    for (const KORVELTurn& turn : session.turns) {
        if (turn.requestID != requestID) continue;
        if (!first) text += "\n\n";
        first = false;
        text += turn.role == KORVELTurnRole::user ? std::string("You") : assistant;
        text += '\n';
        text += turn.finalAnswerText();
    }
    return text;
}

// clearIfStillOwn removes the mark if it still belongs to the copy that started the timer, and
// returns whether it did. Copy A at 0 ms and B at 500 ms: A's timer at 1400 finds B's mark and
// leaves it, and B's clears it at 1900.
void SessionWorkspaceViewModel::startCopyFeedbackTimer(std::function<bool(ViewState&)> clearIfStillOwn) {
    // Handles of timers that have fired are dropped here, before the next is added, so the list
    // doesn't grow with every copy.
    std::erase_if(copyFeedbackTimers_, [](const TimerHandle& timer) { return !timer.isPending(); });
    std::weak_ptr<bool> alive = alive_;
    copyFeedbackTimers_.push_back(model_.mainExecutor().postAfter(copyFeedbackDuration, [this, alive, clearIfStillOwn = std::move(clearIfStillOwn)] {
        // The view model may be gone when the timer fires. Both an expired pointer and a false
        // value mean that, and state must not be touched before this test.
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living) return;
        if (clearIfStillOwn(state)) changes_.notifyChanged();
    }));
}

void SessionWorkspaceViewModel::copyMessage(const std::string& text, const UUID& turnID) {
    if (text.empty()) return;
    // A failed write still shows the feedback: the copy was asked for and the text is the card's.
    (void)(given_.writePasteboard ? given_.writePasteboard(text) : PlainTextPasteboard::write(text));
    state.copiedTurnID = turnID;
    changes_.notifyChanged();
    // The id is captured by value because the timer runs long after the caller's reference may
    // have ended.
    startCopyFeedbackTimer([turnID](ViewState& owned) {
        if (owned.copiedTurnID != turnID) return false;
        owned.copiedTurnID.reset();
        return true;
    });
}

// Unlike copyMessage, this shows the mark only after a successful write. Its mark has its own
// field, so a greeting and a message can both show as copied at once.
void SessionWorkspaceViewModel::copyCompanionGreeting(const std::string& text, const std::string& sourceID) {
    if (text.empty()) return;
    const bool written = given_.writePasteboard ? given_.writePasteboard(text) : PlainTextPasteboard::write(text);
    if (!written) return;
    state.copiedGreetingSourceID = sourceID;
    changes_.notifyChanged();
    startCopyFeedbackTimer([sourceID](ViewState& owned) {
        if (owned.copiedGreetingSourceID != sourceID) return false;
        owned.copiedGreetingSourceID.reset();
        return true;
    });
}

// The four request sections are set outright, so any that the selection doesn't name is closed.
// The session metadata section is different: it can be closed here but is never opened.
void SessionWorkspaceViewModel::applyInspectorSelection(const SessionInspectorPresentationContract::Selection& selection) {
    using Section = SessionInspectorPresentationContract::Section;
    windowState_.selectInspectorTurn(selection.turnID, session_.id);
    if (selection.collapsesSessionMetadata) state.isSessionInspectorExpanded = false;
    state.isRequestInspectorExpanded = selection.expandedSections.contains(Section::selectedRequest);
    state.isContextInspectorExpanded = selection.expandedSections.contains(Section::contextSent);
    state.isPerformanceInspectorExpanded = selection.expandedSections.contains(Section::performanceAndMemory);
    state.isGenerationLifecycleInspectorExpanded = selection.expandedSections.contains(Section::generationLifecycle);
    changes_.notifyChanged();
}

void SessionWorkspaceViewModel::setInspectorVisible(bool visible) {
    // The companion presentation shows no inspector of its own. A request to show it opens the
    // session in a detached window instead, and a request to hide it does nothing.
    if (given_.presentation == Presentation::companion) {
        if (visible && given_.openDetachedSession) given_.openDetachedSession(session_.id);
        return;
    }
    // Returning on an equal value means inspectorVisibilityWillChange is called only for a real
    // change. It is called after the new value has been stored.
    if (windowState_.isInspectorVisible() == visible) return;
    windowState_.isInspectorVisible.set(visible);
    if (given_.inspectorVisibilityWillChange) given_.inspectorVisibilityWillChange(visible);
}

void SessionWorkspaceViewModel::selectTurnForInspector(const KORVELTurn& turn) { applyInspectorSelection(cardSelection(turn)); }

// The selection goes first, so the inspector already holds this turn when it appears.
void SessionWorkspaceViewModel::inspectDetails(const KORVELTurn& turn) {
    applyInspectorSelection(cardSelection(turn));
    setInspectorVisible(true);
}

// The order of the tests matters: a request being stopped is still active and may still have
// progress, and stopping has to win. An active request without progress gives the same empty state
// as no request.
ActiveRequestProgressState SessionWorkspaceViewModel::activeRequestProgress() const {
    using Kind = ActiveRequestProgressState::Kind;
    if (!model_.isRequestActive(session_.id)) return {};
    if (model_.isStoppingRequest(session_.id)) return {Kind::stopping, std::nullopt};
    if (std::optional<RuntimeRequestProgress> progress = model_.requestProgress(session_.id)) return {Kind::progress, std::move(progress)};
    return {};
}

// No pending submission gives no cards. One that has failed still gives them, with the last field
// set so the view can show the failure.
std::optional<PendingSubmissionCardsState> SessionWorkspaceViewModel::pendingSubmissionCards() const {
    const std::optional<PendingSessionSubmission> pending = model_.pendingSubmission(session_.id);
    if (!pending) return std::nullopt;
    return PendingSubmissionCardsState{pending->prompt, assistantName(), pendingStatusText(), pending->failureMessage.has_value()};
}

}  // namespace korvel
