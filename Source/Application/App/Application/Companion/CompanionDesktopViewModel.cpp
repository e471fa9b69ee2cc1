/*
 * Turns the state of the model, the Reader and the companion into display values on demand, and
 * forwards panel actions to the objects and optional handlers that carry them out.
 * `presentation()` gathers the request and reading state into one snapshot, which callers hand
 * back to `sprite()`, `options()` and `perform()`. `evaluate()` compares fresh values with the
 * stored ones and feeds differences to the motion code. A motion that passes `triggerMotion()` is
 * stored in `motionEvent_`, and the next `sprite()` carries it to the view. The first `evaluate()`
 * has to come before a change for that change to be noticed.
 */
#include "Application/Companion/CompanionDesktopViewModel.h"

#include <utility>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionCallWorkspace.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/CompanionReadingActions.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionOpeningGreeting.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Companion/NYLAMouthShape.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "Reader/ReaderService.h"

namespace korvel {

namespace {

using Mode = CompanionDesktopState::InteractionMode;
using SaveState = CompanionDesktopState::CallSaveState;

}  // namespace

CompanionDesktopViewModel::Metrics CompanionDesktopViewModel::Metrics::forSize(CompanionSize size) {
    double height = 260;
    switch (size) {
        case CompanionSize::compact: height = 220; break;
        case CompanionSize::standard: height = 260; break;
        case CompanionSize::large: height = 280; break;
    }
    // Keeps the 192:208 cell ratio: a height of 260 gives 260 * 192 / 208 = 240 for the sprite and
    // 360 for the column, while 220 gives about 203 and 323.
    const double width = height * 192 / 208;
    return {height, width, width + 120};
}

// Without a personalisation object the shared one is taken, so `personalisation_` can be
// dereferenced later without a check. The Reader, the state and the call workspace have no such
// fallback and must not be null.
CompanionDesktopViewModel::CompanionDesktopViewModel(WorkspaceModel& model, std::shared_ptr<ReaderService> reader,
                                                     std::shared_ptr<CompanionDesktopState> state,
                                                     std::shared_ptr<CompanionCallWorkspace> callWorkspace,
                                                     std::shared_ptr<KORVELPersonalisationPreferences> personalisation, int lookSectorCount)
    : model_(model),
      reader_(std::move(reader)),
      state_(std::move(state)),
      callWorkspace_(std::move(callWorkspace)),
      personalisation_(personalisation ? std::move(personalisation) : KORVELPersonalisationPreferences::shared()),
      lookSectorCount_(lookSectorCount) {}

// ---- What the panel shows ----

CompanionPresentation CompanionDesktopViewModel::presentation() const {
    // In call mode the call's Session wins over the selected one, so a selection made during a
    // call does not change what is shown. `openSessionWindow()` makes the same choice and has to
    // stay in step with this.
    const std::optional<UUID> sessionID = state_->interactionMode() == Mode::call ? state_->callSessionID() : state_->windowSessionID();
    const std::optional<KORVELSession> session = model_.session(sessionID);
    CompanionPresentation::Inputs inputs;
    // The inputs hold a pointer into the local `session`, which therefore has to stay in scope
    // until `make` has run. It is null when there is no ID or the model does not know it.
    inputs.session = session ? &*session : nullptr;
    // Tests the ID rather than the Session, so request state is still read for an ID whose Session
    // the model does not return. Without an ID these inputs keep their defaults.
    if (sessionID) {
        inputs.phase = model_.requestPhase(*sessionID);
        inputs.requestID = model_.companionActiveRequestID(*sessionID);
        inputs.progress = model_.requestProgress(*sessionID);
        inputs.isStopping = model_.isStoppingRequest(*sessionID);
        inputs.offersHardStop = model_.canHardStopRequest(*sessionID);
    }
    inputs.readerActivity = reader_->activity();
    inputs.readerEnabled = model_.featureEnabled(FeatureID::sessionReader, {});
    return CompanionPresentation::make(inputs);
}

CompanionDesktopViewModel::Content CompanionDesktopViewModel::content() const {
    if (state_->interactionMode() == Mode::call) return Content::call;
    // A selected ID alone is not enough: when the model has no Session for it, the welcome content
    // shows instead of an empty Session.
    return shownSession() ? Content::session : Content::welcome;
}

std::optional<KORVELSession> CompanionDesktopViewModel::shownSession() const {
    if (state_->interactionMode() == Mode::call) return std::nullopt;
    return model_.session(state_->windowSessionID());
}

std::string CompanionDesktopViewModel::name() const { return std::string(displayName(state_->preferences().character())); }

CompanionDesktopViewModel::Metrics CompanionDesktopViewModel::metrics() const {
    CompanionPreferences& preferences = state_->preferences();
    // Size is stored per character, so a change of character can change the sizes as well.
    return Metrics::forSize(preferences.size(preferences.character()));
}

bool CompanionDesktopViewModel::showsGreeting() const { return state_->isExpanded(); }

bool CompanionDesktopViewModel::showsComposerCapsule() const { return state_->isComposerVisible(); }

bool CompanionDesktopViewModel::showsNotices() const { return state_->isExpanded() || state_->isComposerVisible(); }

bool CompanionDesktopViewModel::showsLeftColumn() const {
    // Unlike the notices, which an expanded reply panel also brings up, this column needs the
    // composer itself.
    return state_->interactionMode() == Mode::messages && state_->isComposerVisible();
}

std::string CompanionDesktopViewModel::greeting() const {
    return CompanionOpeningGreeting::message(state_->preferences().character(), personalisation_->friendlyName());
}

// Combines the lasting animation from `presentation` with the one-shot event and gaze held here.
// Pausing the voice conversation overrides several fields at once: the animation becomes idle,
// animating stops and listening is off.
CompanionSpritePresentation CompanionDesktopViewModel::sprite(const CompanionPresentation& presentation, bool isVisible) const {
    CompanionPreferences& preferences = state_->preferences();
    const CompanionVoiceConversation& voice = state_->voice();
    const KORVELCompanionCharacter character = preferences.character();
    const bool speaks = supportsSpeechAnimation(character);
    const bool paused = voice.isConversationPaused();

    CompanionSpritePresentation sprite;
    sprite.character = character;
    sprite.dressColour = preferences.dressColour(character);
    sprite.tarinOutfit = preferences.tarinOutfit(character);
    // A character with speech animation rests at idle while a reply is read, leaving the movement
    // to the speech progress set below. A character without it keeps the presentation's animation
    // during reading, unless the conversation is paused.
    if ((speaks && presentation.readingSourceID) || paused) {
        sprite.animation = CompanionAnimation::idle;
    } else if (presentation.animation == CompanionAnimation::failed || presentation.animation == CompanionAnimation::review) {
        // Failed and review are not kept up as a lasting pose. The reaction to a finished reply
        // runs once instead, as an event from `reactToTerminalTransition()`.
        sprite.animation = CompanionAnimation::idle;
    } else {
        sprite.animation = presentation.animation;
    }
    sprite.size = metrics().spriteWidth;
    sprite.isAnimating = isVisible && preferences.enabled() && preferences.animationsEnabled(character) && !paused && !reduceMotion;
    sprite.lookDirection = lookDirection_;
    sprite.lookSectorCount = lookSectorCount_;
    sprite.event = motionEvent_;
    sprite.isListening = !paused && voice.inputState() == CompanionVoiceInputState::listening;
    // A non-owning pointer into the Reader, so the sprite must not be used after the Reader is
    // gone. It is null for characters without speech animation.
    sprite.speechProgress = speaks ? &reader_->speechProgress() : nullptr;
    if (presentation.readingSourceID) sprite.speechSourceIDs.insert(*presentation.readingSourceID);
    // The greeting has its own source ID next to that of a reply being read, so the set can hold
    // none, one or both.
    if (const std::optional<std::string> greetingSource = state_->greetingSourceID()) sprite.speechSourceIDs.insert(*greetingSource);
    return sprite;
}

// Gives the first message found, in order of precedence: dictation error, save error, the call's
// end reason, then the application notice. With either panel open it gives none, since the notices
// are visible there.
std::optional<std::string> CompanionDesktopViewModel::compactAttention() const {
    if (state_->isExpanded() || state_->isComposerVisible()) return std::nullopt;
    if (std::optional<std::string> error = state_->voice().dictationError()) return error;
    // A save error counts only while the ended call belongs to the current conversation; otherwise
    // the search goes on to the end reason.
    if (state_->endedCallForCurrentConversation() && state_->callSaveError()) return state_->callSaveError();
    if (std::optional<std::string> reason = state_->callController().endReason()) return reason;
    return applicationNotice();
}

std::optional<std::string> CompanionDesktopViewModel::applicationNotice() const {
    if (model_.errorMessage()) return model_.errorMessage();
    if (model_.configurationError()) return model_.configurationError();
    return model_.fallbackNoticeMessage();
}

std::optional<std::string> CompanionDesktopViewModel::summaryEndReason() const {
    if (!showsVoiceChatSummary()) return std::nullopt;
    return state_->callController().endReason();
}

std::optional<CompanionDesktopViewModel::SaveStatusRow> CompanionDesktopViewModel::summarySaveStatus() const {
    if (!showsVoiceChatSummary()) return std::nullopt;
    const std::optional<UUID> call = state_->endedCallForCurrentConversation();
    if (!call) return std::nullopt;
    SaveStatusRow row;
    row.sessionID = *call;
    // Looked up in the model on each call, so the offer disappears once the Session no longer
    // exists, even if the save status stays the same.
    row.offersOpenInSessions = model_.session(call).has_value();
    switch (state_->callSaveState()) {
        // Idle still yields a row, with the call's ID and the open offer but no text or symbol. No
        // row at all means that the summary is hidden or there is no ended call for this
        // conversation.
        case SaveState::idle: break;
        case SaveState::saving:
            row.showsProgress = true;
            row.text = savingText;
            break;
        case SaveState::saved:
            row.text = savedText;
            row.symbol = "checkmark.circle";
            break;
        case SaveState::failed:
            row.text = state_->callSaveError().value_or(saveUnconfirmedText);
            row.symbol = "exclamationmark.triangle";
            row.isWarning = true;
            break;
    }
    return row;
}

std::optional<std::string> CompanionDesktopViewModel::voiceChatStartIssue() const {
    return state_->callController().startIssue(*callWorkspace_, reader_, *state_);
}

std::string CompanionDesktopViewModel::voiceChatAccessibilityHint() const { return voiceChatStartIssue().value_or(voiceChatHint); }

// ---- The actions row and the options menu ----

bool CompanionDesktopViewModel::showsStatusInActions(const CompanionPresentation& presentation) {
    return presentation.canStop || presentation.readingSourceID.has_value();
}

CompanionDesktopViewModel::ResponsesToggle CompanionDesktopViewModel::responsesToggle() const {
    if (state_->isExpanded()) return {"bubble.left.fill", "Hide responses; keep the input available", "Hide responses"};
    return {"bubble.left", "Show " + name() + "\u2019s reply", "Show reply"};
}

std::optional<std::string> CompanionDesktopViewModel::readingProfileIssue() const {
    CompanionPreferences& preferences = state_->preferences();
    return reader_->voiceProfilePlaybackIssue(preferences.voiceProfileID(preferences.character()));
}

std::vector<CompanionDesktopViewModel::MenuItem> CompanionDesktopViewModel::options(const CompanionPresentation& presentation) const {
    using Kind = MenuItem::Kind;
    std::vector<MenuItem> items;
    if (presentation.readingSourceID) {
        items.push_back({Kind::pauseResume, pauseResumeSubject(), {}, true});
        items.push_back({Kind::stopReading, "Stop Reading", "speaker.slash", true});
    } else {
        // A latest reply that was already there before this presentation began does not count as
        // new, so the entry is disabled even if the reply could be read. `perform()` repeats this
        // comparison.
        const bool unchanged = presentation.latestAssistantID == state_->assistantTurnIDBeforePresentation();
        items.push_back({Kind::readLatest, "Read Latest", "speaker.wave.2", presentation.canRead && !unchanged});
    }
    items.push_back({Kind::openInKORVEL, "Open in KORVEL", "macwindow", true});
    items.push_back({Kind::divider, {}, {}, true});
    items.push_back({Kind::settings, "Settings", "gearshape", true});
    items.push_back({Kind::hide, "Hide " + name(), "eye.slash", true});
    return items;
}

// `displayed` is the snapshot the menu was built from and may be out of date by the time an entry
// is chosen. The reading and opening entries therefore check it against current state before
// acting.
void CompanionDesktopViewModel::perform(MenuItem::Kind kind, const CompanionPresentation& displayed) {
    using Kind = MenuItem::Kind;
    switch (kind) {
        case Kind::pauseResume: {
            if (!displayed.readingSourceID) return;
            const std::string& source = *displayed.readingSourceID;
            // One entry serves both directions: if the Reader's paused source is the displayed one
            // it resumes, otherwise it pauses. With source "a" displayed and "a" paused, choosing
            // the entry resumes "a".
            if (reader_->pausedSourceID() == source) {
                reader_->resume(source);
            } else {
                reader_->pause(source);
            }
            return;
        }
        case Kind::stopReading:
            // Both the fresh presentation and the Reader must still agree with the displayed
            // reading. Otherwise a menu left open could stop a different reading that began in the
            // meantime.
            if (displayed.permitsReadingStop(presentation()) && reader_->activity().isActive(*displayed.readingSourceID)) {
                reader_->stop(ReaderPlaybackOutcome::interrupted);
            }
            return;
        case Kind::readLatest:
            if (displayed.latestAssistantID == state_->assistantTurnIDBeforePresentation()) return;
            CompanionReadingActions::readLatest(displayed, presentation(), model_.session(displayed.sessionID), *reader_,
                                                state_->preferences());
            return;
        case Kind::openInKORVEL:
            // Does nothing if the selection moved on after the menu was built, so the window does
            // not open on a Session the panel has left.
            if (displayed.sessionID == state_->windowSessionID() && state_->openWorkspaceHandler) {
                state_->openWorkspaceHandler(displayed.sessionID);
            }
            return;
        case Kind::divider: return;
        case Kind::settings: openSettings(); return;
        case Kind::hide: state_->hide(); return;
    }
}

// ---- Lifecycle and reactions ----

void CompanionDesktopViewModel::appeared() { waveOnAppearance(); }

void CompanionDesktopViewModel::disappeared() { resetAppearance(); }

// Clearing the wave flag lets the next appearance wave again. `lastTerminalReactionID_` is kept on
// purpose of the once-per-turn rule: hiding and showing the panel does not make an old reply
// eligible again.
void CompanionDesktopViewModel::resetAppearance() {
    lookDirection_.reset();
    motionEvent_.reset();
    hasWavedForCurrentAppearance_ = false;
    changed();
}

// Each block stores the new value before running its hook, so a nested call made by a listener
// does not find the same change again. The blocks run in a fixed order, and several can act in one
// call.
void CompanionDesktopViewModel::evaluate() {
    CompanionPreferences& preferences = state_->preferences();
    if (!watched_) {
        watched_ = Watched{preferences.enabled(), preferences.character(), state_->windowSessionID(), presentation()};
        return;
    }
    if (const bool enabled = preferences.enabled(); enabled != watched_->enabled) {
        watched_->enabled = enabled;
        if (enabled) {
            // Disabling clears the wave flag through `resetAppearance()`, so switching the
            // companion off and on again waves even though the panel did not reappear in between.
            waveOnAppearance();
        } else {
            resetAppearance();
        }
    }
    if (const KORVELCompanionCharacter character = preferences.character(); character != watched_->character) {
        watched_->character = character;
        lookDirection_.reset();
        motionEvent_.reset();
        // Forgetting the last turn allows the new character its own reaction to that turn, should
        // it go through a terminal transition again.
        lastTerminalReactionID_.reset();
        changed();
        // Calls `triggerMotion()` directly, since `waveOnAppearance()` would refuse once this
        // appearance has waved.
        if (preferences.enabled()) triggerMotion(CompanionAnimation::waving);
    }
    if (const std::optional<UUID> selection = state_->windowSessionID(); selection != watched_->selectedSessionID) {
        watched_->selectedSessionID = selection;
        // Skipped when the state already presents this Session, which keeps a presentation begun
        // elsewhere from being started a second time. It runs before the presentation is read
        // below, so its effects are included in that comparison.
        if (preferences.enabled() && state_->presentationSessionID() != selection) state_->beginPresentation(model_);
    }
    if (CompanionPresentation current = presentation(); current != watched_->presentation) {
        // The exchange keeps the old snapshot for the comparison while the new one is already
        // stored for the next evaluation.
        const CompanionPresentation previous = std::exchange(watched_->presentation, std::move(current));
        reactToTerminalTransition(previous, watched_->presentation);
    }
}

void CompanionDesktopViewModel::triggerMotion(CompanionAnimation animation) {
    CompanionPreferences& preferences = state_->preferences();
    if (!preferences.enabled() || !preferences.animationsEnabled(preferences.character()) || reduceMotion) return;
    // The random ID tells two motions of the same kind apart, so two waves in a row are two
    // events. A new event replaces the one held; a refused motion leaves it in place.
    motionEvent_ = CompanionMotionEvent{UUID::random(), animation};
    changed();
}

void CompanionDesktopViewModel::waveOnAppearance() {
    if (!state_->preferences().enabled() || hasWavedForCurrentAppearance_) return;
    // Set before the motion gate is asked, so an appearance counts as waved even if animations are
    // off or motion is reduced. A disabled companion returns earlier and keeps its wave for when
    // it is enabled.
    hasWavedForCurrentAppearance_ = true;
    changed();
    triggerMotion(CompanionAnimation::waving);
}

// Reacts in two cases. Either a request ended: R1 was active, now none is, and latest turn A2 has
// a reaction. Or A2 was already the latest turn with no request active, and its reaction has only
// now appeared. Moving from A1 to A2 with no request on either side plays nothing, and neither
// does a change of Session.
void CompanionDesktopViewModel::reactToTerminalTransition(const CompanionPresentation& from, const CompanionPresentation& to) {
    if (!to.sessionID || to.sessionID != from.sessionID) return;
    const std::optional<UUID>& target = to.latestAssistantID;
    if (!target || target == lastTerminalReactionID_) return;
    // While a request is active the turn is not treated as finished. Returning before the ID is
    // recorded leaves the reaction available for the later transition.
    if (to.requestID) return;
    const std::optional<CompanionAnimation> reaction = to.terminalReaction;
    if (!reaction) return;
    const bool requestEnded = from.requestID.has_value();
    const bool becameTerminal = !from.requestID && from.latestAssistantID == target && !from.terminalReaction;
    if (!requestEnded && !becameTerminal) return;
    // Recorded whether or not the motion is then allowed, so a reaction suppressed by the settings
    // is not made up for later.
    lastTerminalReactionID_ = target;
    changed();
    triggerMotion(*reaction);
}

// ---- The pointer handle ----

void CompanionDesktopViewModel::click() {
    triggerMotion(CompanionAnimation::waving);
    // The motion also plays during a call, but the composer is toggled only in message mode.
    if (state_->interactionMode() == Mode::messages) state_->toggleComposerVisibility();
}

void CompanionDesktopViewModel::doubleClick() {
    triggerMotion(CompanionAnimation::jumping);
    if (state_->interactionMode() == Mode::messages) state_->toggleComposerVisibility();
}

void CompanionDesktopViewModel::dragCompleted(double distance) {
    // Only the sign matters: 12 runs right, -12 runs left, and 0 counts as left.
    triggerMotion(distance > 0 ? CompanionAnimation::runningRight : CompanionAnimation::runningLeft);
}

void CompanionDesktopViewModel::lookDirectionChanged(std::optional<int> sector) {
    // Repeated reports of the same sector, or of none, end here, so listeners are told only when
    // the gaze really changes.
    if (sector == lookDirection_) return;
    lookDirection_ = sector;
    changed();
}

// ---- Buttons ----

void CompanionDesktopViewModel::exitApplication() {
    if (requestApplicationTermination) requestApplicationTermination();
}

void CompanionDesktopViewModel::toggleSettingsWindow() {
    if (state_->toggleSettingsWindowHandler) state_->toggleSettingsWindowHandler();
}

void CompanionDesktopViewModel::openSessionWindow() {
    const std::optional<UUID> sessionID = state_->interactionMode() == Mode::call ? state_->callSessionID() : state_->windowSessionID();
    // The toggling handler is preferred, and the opening one stands in when it is not installed.
    // The ID may be empty and is passed on as it is.
    if (state_->toggleWorkspaceHandler) {
        state_->toggleWorkspaceHandler(sessionID);
    } else if (state_->openWorkspaceHandler) {
        state_->openWorkspaceHandler(sessionID);
    }
}

// Checks first, then switches to call mode, then starts the call. A call that is already open
// makes this a no-op, so a second press does not disturb it.
void CompanionDesktopViewModel::startVoiceChat() {
    if (state_->isCallOpen()) return;
    CompanionCallController& controller = state_->callController();
    if (std::optional<std::string> issue = controller.startIssue(*callWorkspace_, reader_, *state_)) {
        // Storing the issue as the end reason makes it visible in the places that show why a call
        // ended: the summary, or the compact text while the panels are closed.
        controller.setEndReason(std::move(issue));
        return;
    }
    if (!state_->selectInteractionMode(Mode::call)) return;
    // The mode was switched before the start, so a failed start has to bring the message
    // presentation back. That is skipped if a call is open all the same, because its view would
    // otherwise be taken away.
    if (!controller.start(callWorkspace_, reader_, state_) && !state_->isCallOpen()) state_->restoreMessagePresentationAfterVoiceChat();
}

void CompanionDesktopViewModel::openSettings() {
    if (state_->openSettingsHandler) state_->openSettingsHandler();
}

std::optional<UUID> CompanionDesktopViewModel::createConversation() {
    const std::optional<UUID> created = state_->newConversation(state_->preferences().character(), model_);
    // Focus is requested only on success; a failed creation leaves it alone and returns none.
    if (created) state_->requestComposerFocus();
    return created;
}

void CompanionDesktopViewModel::openKORVEL() {
    if (state_->openWorkspaceHandler) state_->openWorkspaceHandler(state_->windowSessionID());
}

// Searches in the order `applicationNotice()` uses and clears one message at most. If the error
// was replaced while the old text was on screen, the new one does not match and stays. If two
// messages hold the same text, the first is cleared and the second shows next.
void CompanionDesktopViewModel::dismissNotice(const std::string& shown) {
    for (Observed<std::optional<std::string>>* message : {&model_.errorMessage, &model_.configurationError, &model_.fallbackNoticeMessage}) {
        if ((*message)() == shown) {
            message->set(std::nullopt);
            return;
        }
    }
}

void CompanionDesktopViewModel::openEndedCallInSessions() {
    const std::optional<UUID> call = state_->endedCallForCurrentConversation();
    // Goes by the ended call of the current conversation rather than the selected Session, and
    // does nothing without one.
    if (call && state_->openWorkspaceHandler) state_->openWorkspaceHandler(call);
}

void CompanionDesktopViewModel::toggleResponses() { state_->setExpanded(!state_->isExpanded()); }

void CompanionDesktopViewModel::showResponses() { state_->setExpanded(true); }

void CompanionDesktopViewModel::hideResponses() { state_->setExpanded(false); }

void CompanionDesktopViewModel::openDetachedSession(const UUID& sessionID) {
    if (state_->openWorkspaceHandler) state_->openWorkspaceHandler(sessionID);
}

}  // namespace korvel
