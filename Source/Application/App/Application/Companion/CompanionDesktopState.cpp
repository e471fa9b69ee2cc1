/*
 * Keeps the desktop companion's state: one remembered conversation per character, message or call
 * mode, the panels, and the current voice call with its save result. The constructor restores
 * conversations from the defaults, and validateRestoredSelection() later drops those the Session
 * store no longer has. A call passes through selectInteractionMode(), beginCall(), callContext()
 * and endCall(), which starts confirmCallSaved() to wait for requests and writes to finish. That
 * coroutine reaches this object through a weak handle and an epoch, so a newer call, a reset or
 * destruction makes its result void. Mode changes must come before the expansion changes that
 * belong to them, because writeExpanded() stores expansion in message mode only.
 */
#include "Application/Companion/CompanionDesktopState.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/StandardUserDefaults.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Cancellation.h"
#include "Companion/CompanionDesktopGeometry.h"

namespace korvel {

namespace {

// The shared cell holds the model's address, and locking fails once its owner has let go of it.
// The result is a bare pointer that keeps nothing alive, so it must be fetched again after each
// suspension.
WorkspaceModel* alive(const std::weak_ptr<WorkspaceModel*>& handle) {
    const std::shared_ptr<WorkspaceModel*> held = handle.lock();
    return held ? *held : nullptr;
}

std::string_view frameKey(bool expanded) {
    return expanded ? CompanionDesktopState::expandedFrameKey : CompanionDesktopState::compactFrameKey;
}

}  // namespace

// Needs non-null defaults and preferences, since both are read here without a check; a null voice
// is replaced by the delegated constructor.
CompanionDesktopState::CompanionDesktopState(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<CompanionPreferences> preferences,
                                             std::shared_ptr<CompanionVoiceConversation> voice)
    : CompanionDesktopState(StandInTag{}, std::move(defaults), std::move(preferences), std::move(voice)) {
    std::map<CompanionCharacter, UUID> restored;
    for (const CompanionCharacter character : CompanionCharacters::allCases) {
        const std::optional<std::string> stored = defaults_->text(conversationKey(character));
        if (!stored) continue;
        // Text that does not parse as a UUID is skipped and its key stays in place. Whether the
        // Session still exists cannot be told here; validateRestoredSelection() settles that.
        if (const std::optional<UUID> identifier = UUID::parse(*stored)) restored.emplace(character, *identifier);
    }
    conversationIDs_.set(std::move(restored));
    const auto current = conversationIDs_().find(preferences_->character());
    conversationID_.set(current == conversationIDs_().end() ? std::nullopt : std::optional<UUID>(current->second));
    // The window's selection and conversationID_ change together wherever the conversation
    // changes; updating one alone would make the window show another Session than the companion
    // owns.
    windowState_->selectedSessionID.set(conversationID_());
}

// Without defaults nothing is stored or restored, and preferences() falls back to the shared ones.
CompanionDesktopState::CompanionDesktopState() : CompanionDesktopState(StandInTag{}, nullptr, nullptr, nullptr) {}

CompanionDesktopState::CompanionDesktopState(StandInTag, std::shared_ptr<UserDefaults> defaults,
                                             std::shared_ptr<CompanionPreferences> preferences,
                                             std::shared_ptr<CompanionVoiceConversation> voice)
    : defaults_(std::move(defaults)),
      preferences_(std::move(preferences)),
      voice_(voice ? std::move(voice) : std::make_shared<CompanionVoiceConversation>()),
      lifetime_(std::make_shared<CompanionDesktopState*>(this)) {
    callController_ = std::make_unique<CompanionCallController>(thread_);
    windowState_ = std::make_unique<WorkspaceWindowState>(thread_, UUID::random(), std::nullopt, false);
    // The hook runs after each write to the value, so changes of expansion reach the defaults
    // without their callers having to store them.
    isExpanded_.setAfterWrite([this] { writeExpanded(); });
    forwarding_ = registrar_.observe("", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes_.notifyChanged();
    });
}

CompanionDesktopState::~CompanionDesktopState() {
    // The handle goes first: should cancelling let the confirmation run on, current() already
    // answers null and it leaves this object alone.
    lifetime_.reset();
    if (callSaveTask_) callSaveTask_->cancel();
}

std::shared_ptr<CompanionDesktopState> CompanionDesktopState::shared() {
    // Built on first use and kept until the program exits; later calls return the same instance.
    static const std::shared_ptr<CompanionDesktopState> state =
        std::make_shared<CompanionDesktopState>(standardUserDefaults(), CompanionPreferences::shared());
    return state;
}

std::string CompanionDesktopState::conversationKey(CompanionCharacter character) {
    // One character keeps the bare key and the others add a dot and their raw value. Changing
    // either form would orphan the conversations already stored.
    if (character == CompanionCharacter::oska) return std::string(conversationIDKey);
    return std::string(conversationIDKey) + "." + std::string(rawValue(character));
}

CompanionPreferences& CompanionDesktopState::preferences() { return preferences_ ? *preferences_ : *CompanionPreferences::shared(); }

// ---- Conversations ----

void CompanionDesktopState::validateRestoredSelection(const std::set<UUID>& availableSessionIDs, bool storeLoaded) {
    // Before the store has loaded, the available IDs may be incomplete, and going on would erase
    // remembered conversations that still exist.
    if (!storeLoaded) return;
    for (const CompanionCharacter character : CompanionCharacters::allCases) {
        const auto entry = conversationIDs_().find(character);
        if (entry == conversationIDs_().end() || availableSessionIDs.contains(entry->second)) continue;
        conversationIDs_.modify([&](auto& identifiers) { identifiers.erase(character); });
        if (defaults_) defaults_->remove(conversationKey(character));
    }
    const auto current = conversationIDs_().find(preferences().character());
    const std::optional<UUID> selected = current == conversationIDs_().end() ? std::nullopt : std::optional<UUID>(current->second);
    // Leaves both values unwritten when the selection did not change.
    if (conversationID_() == selected) return;
    conversationID_.set(selected);
    windowState_->selectedSessionID.set(selected);
}

// ---- Attachment preparations ----

std::optional<UUID> CompanionDesktopState::beginAttachmentPreparation(const UUID& sessionID) {
    if (!ownsSession(sessionID)) return std::nullopt;
    // One token per preparation lets several run for the same Session; isPreparingAttachments()
    // stays true until the last of them has ended.
    const UUID token = UUID::random();
    attachmentPreparationSessions_.modify([&](auto& sessions) { sessions.emplace(token, sessionID); });
    return token;
}

void CompanionDesktopState::endAttachmentPreparation(const std::optional<UUID>& token) {
    if (!token) return;
    // Erasing an unknown token does nothing, so ending a preparation twice, or after reset(), has
    // no effect.
    attachmentPreparationSessions_.modify([&](auto& sessions) { sessions.erase(*token); });
}

bool CompanionDesktopState::isPreparingAttachments() const {
    const std::optional<UUID> conversation = conversationID();
    if (!conversation) return false;
    for (const auto& entry : attachmentPreparationSessions()) {
        // Preparations of other conversations are passed over; they go on but do not hold up the
        // one shown.
        if (entry.second == *conversation) return true;
    }
    return false;
}

// ---- Presentation ----

void CompanionDesktopState::beginPresentation(const WorkspaceModel& model) {
    // Takes a baseline of the selected Session, so that what arrives after the presentation began
    // can be told from what was there before.
    const std::optional<UUID> selected = windowSessionID();
    presentationSessionID_.set(selected);
    std::optional<UUID> assistant;
    std::optional<UUID> user;
    if (const std::optional<KORVELSession> session = model.session(selected)) {
        for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
            // Walking backwards, the first turn found for each side is its newest; a turn that is
            // not the assistant's counts as the user's. For turns u1, a1, u2 this records a1 and
            // u2.
            std::optional<UUID>& recorded = turn->role == KORVELTurnRole::assistant ? assistant : user;
            if (!recorded) recorded = turn->id;
        }
    }
    assistantTurnIDBeforePresentation_.set(assistant);
    userTurnIDBeforePresentation_.set(user);
    std::optional<UUID> pending;
    if (selected) {
        if (const std::optional<PendingSessionSubmission> submission = model.pendingSubmission(*selected)) pending = submission->requestID;
    }
    pendingSubmissionIDBeforePresentation_.set(pending);
    hasPreparedPresentationForReveal = true;
    presentationRevision_.modify([](std::uint64_t& revision) { ++revision; });
    if (interactionMode() == InteractionMode::call) {
        CompanionPreferences& settings = preferences();
        setExpanded(settings.showsVoiceChatTranscript(settings.character()));
    } else if (!focusRequestID_()) {
        // Without a pending focus request the companion starts collapsed. A request means
        // requestComposerFocus() has just opened the panels, which must then stay open.
        setExpanded(false);
        setComposerVisible(false);
        clearFocusRequests();
    }
}

std::optional<std::string> CompanionDesktopState::greetingSourceID() const {
    const std::optional<UUID>& presented = presentationSessionID_();
    if (!presented) return std::nullopt;
    // The revision makes the ID new for each presentation: showing the same Session twice, at
    // revisions 4 and 5, gives two different IDs.
    return "companion-greeting-" + presented->uuidString() + "-" + std::to_string(presentationRevision_());
}

std::optional<UUID> CompanionDesktopState::readerNavigationSessionID() const {
    // The mode decides, not the presence of a call ID, because callSessionID() keeps its value
    // after the call has ended.
    return interactionMode() == InteractionMode::call ? callSessionID() : windowSessionID();
}

// ---- Panels and focus ----

void CompanionDesktopState::clearWindowFocusRequest() {
    if (const std::optional<WorkspaceWindowState::ComposerFocusRequest> request = windowState_->composerFocusRequest()) {
        // Hands back the token and Session of the request just read, so that this very request is
        // the one consumed.
        windowState_->consumeComposerFocusRequest(request->token, request->sessionID);
    }
}

void CompanionDesktopState::clearFocusRequests() {
    focusRequestID_.set(std::nullopt);
    clearWindowFocusRequest();
}

void CompanionDesktopState::writeExpanded() {
    // Runs after every assignment, equal ones included; only a real change made in message mode
    // reaches the key.
    const bool expanded = isExpanded_();
    if (expanded == expandedAsLastWritten_) return;
    // Updated before the mode is looked at, so a change made during a call counts as seen although
    // it is not stored. Coming back to message mode with another value is then a real change and
    // gets written.
    expandedAsLastWritten_ = expanded;
    if (defaults_ && interactionMode_() == InteractionMode::messages) defaults_->setBoolean(expandedKey, expanded);
}

void CompanionDesktopState::show() {
    CompanionPreferences& settings = preferences();
    // A companion that is already visible keeps its panels as they are.
    if (settings.enabled()) return;
    if (interactionMode() == InteractionMode::messages) {
        setExpanded(false);
        setComposerVisible(false);
        clearFocusRequests();
    }
    // Enabled last, so whoever reacts to the setting finds the panels already collapsed.
    settings.setEnabled(true);
}

void CompanionDesktopState::hide() {
    cancelCallPresentation();
    // Still needed after the line above, which does nothing when no call is open; message mode may
    // have voice activity of its own.
    voice().endPresentation();
    clearFocusRequests();
    hasPreparedPresentationForReveal = false;
    preferences().setEnabled(false);
}

void CompanionDesktopState::requestComposerFocus() {
    if (interactionMode() != InteractionMode::messages || isCallOpen()) return;
    // Must come before the panels open: for a hidden companion show() collapses them and clears
    // the focus requests.
    show();
    setExpanded(true);
    setComposerVisible(true);
    focusRequestID_.set(UUID::random());
}

void CompanionDesktopState::consumeFocusRequest(const UUID& token) {
    // A late answer to an older request carries another token and leaves the newer request
    // standing.
    if (focusRequestID_() == token) focusRequestID_.set(std::nullopt);
}

void CompanionDesktopState::toggleComposerVisibility() {
    if (!preferences().enabled() || interactionMode() != InteractionMode::messages || isCallOpen()) return;
    // Opens only when both parts are hidden. With either one visible, for example expanded without
    // a composer, the toggle closes both.
    if (!isExpanded() && !isComposerVisible()) {
        requestComposerFocus();
        return;
    }
    voice().cancelCapture();
    setExpanded(false);
    setComposerVisible(false);
    clearFocusRequests();
}

// ---- Remembered frames ----

bool CompanionDesktopState::rememberFrame(const KORVELRect& frame, bool expanded, std::optional<std::uint64_t> expectedResetRevision) {
    // A frame measured at revision 3 is refused once reset() has moved on to 4; storing it would
    // bring back the frame that the reset removed.
    if (expectedResetRevision && *expectedResetRevision != resetRevision_()) return false;
    if (!CompanionDesktopGeometry::isValid(frame)) return false;
    if (!defaults_) return false;
    // Stored as a JSON array in the order x, y, width, height, which rememberedFrame() relies on.
    const nlohmann::json numbers = nlohmann::json::array({frame.x, frame.y, frame.width, frame.height});
    defaults_->setRawValue(frameKey(expanded), numbers.dump());
    return true;
}

std::optional<KORVELRect> CompanionDesktopState::rememberedFrame(bool expanded) const {
    if (!defaults_) return std::nullopt;
    const std::optional<std::string> stored = defaults_->rawValue(frameKey(expanded));
    if (!stored) return std::nullopt;
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // array and so reads as no frame.
    const nlohmann::json value = nlohmann::json::parse(*stored, nullptr, false);
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    double numbers[4];
    for (std::size_t index = 0; index < 4; ++index) {
        if (!value[index].is_number()) return std::nullopt;
        numbers[index] = value[index].get<double>();
        if (!std::isfinite(numbers[index])) return std::nullopt;
    }
    const KORVELRect frame{numbers[0], numbers[1], numbers[2], numbers[3]};
    // The rule applied on writing is applied again on reading, because the stored text may have
    // been changed in between.
    if (!CompanionDesktopGeometry::isValid(frame)) return std::nullopt;
    return frame;
}

// ---- Reset ----

void CompanionDesktopState::reset() {
    // Ends an open call while its ID and model handle are still set. That may start a save
    // confirmation, which the next lines cancel.
    cancelCallPresentation();
    voice().endPresentation();
    if (callSaveTask_) callSaveTask_->cancel();
    callSaveTask_.reset();
    // With no epoch left, a confirmation that is still suspended matches nothing and cannot write
    // its result into the cleared state.
    callSaveEpoch_.reset();
    callModel_.reset();
    callSessionID_.set(std::nullopt);
    callOriginMessageSessionID_.set(std::nullopt);
    callStartedAt_.set(std::nullopt);
    callEndedAt_.set(std::nullopt);
    callCharacter_.set(std::nullopt);
    callModelChoice_.set(std::nullopt);
    callSaveState_.set(CallSaveState::idle);
    callSaveError_.set(std::nullopt);
    callAttachments_.set({});
    callAttachmentNames_.set({});
    callPDFProcessingMode_.set(KORVELPDFProcessingMode::automatic);
    isPreparingCallAttachments_.set(false);
    // Set before the panels are collapsed below, so that the collapsed state is stored as the one
    // for message mode.
    interactionMode_.set(InteractionMode::messages);
    messageExpansionBeforeVoiceChat_.reset();
    messageComposerVisibilityBeforeVoiceChat_.reset();
    // Makes rememberFrame() refuse frames that were measured before this point.
    resetRevision_.modify([](std::uint64_t& revision) { ++revision; });
    presentationRevision_.modify([](std::uint64_t& revision) { ++revision; });
    presentationSessionID_.set(std::nullopt);
    assistantTurnIDBeforePresentation_.set(std::nullopt);
    userTurnIDBeforePresentation_.set(std::nullopt);
    pendingSubmissionIDBeforePresentation_.set(std::nullopt);
    clearFocusRequests();
    conversationID_.set(std::nullopt);
    conversationIDs_.modify([](auto& identifiers) { identifiers.clear(); });
    attachmentPreparationSessions_.modify([](auto& sessions) { sessions.clear(); });
    windowState_->selectedSessionID.set(std::nullopt);
    setExpanded(false);
    setComposerVisible(false);
    // The state in memory is cleared by now; what follows concerns the stored keys alone.
    if (!defaults_) return;
    defaults_->remove(expandedFrameKey);
    defaults_->remove(compactFrameKey);
    for (const CompanionCharacter character : CompanionCharacters::allCases) defaults_->remove(conversationKey(character));
    defaults_->remove(legacySessionIDKey);
}

// ---- Mode and the voice call ----

bool CompanionDesktopState::isCallOpen() const { return callSessionID() && callStartedAt() && !callEndedAt_(); }

bool CompanionDesktopState::selectInteractionMode(InteractionMode mode) {
    // An open call locks the mode: asking for the current one succeeds, asking for the other is
    // refused.
    if (isCallOpen()) return mode == interactionMode();
    if (mode == interactionMode()) return true;
    voice().endPresentation();
    if (mode == InteractionMode::call) {
        // Remembers the message panels before the call changes them;
        // restoreMessagePresentationAfterVoiceChat() puts them back.
        messageExpansionBeforeVoiceChat_ = isExpanded();
        messageComposerVisibilityBeforeVoiceChat_ = isComposerVisible();
        // The mode changes before the expansion does, so expanding for the transcript is not
        // stored as the user's choice for messages.
        interactionMode_.set(InteractionMode::call);
        CompanionPreferences& settings = preferences();
        setExpanded(settings.showsVoiceChatTranscript(settings.character()));
    } else {
        restoreMessagePresentationAfterVoiceChat();
    }
    return true;
}

void CompanionDesktopState::restoreMessagePresentationAfterVoiceChat() {
    if (isCallOpen() || interactionMode() != InteractionMode::call) return;
    // If nothing was remembered, the panels keep their present state.
    const bool expanded = messageExpansionBeforeVoiceChat_.value_or(isExpanded());
    const bool composerVisible = messageComposerVisibilityBeforeVoiceChat_.value_or(isComposerVisible());
    messageExpansionBeforeVoiceChat_.reset();
    messageComposerVisibilityBeforeVoiceChat_.reset();
    // Must precede setExpanded(), or writeExpanded() would still see call mode and not store the
    // restored value. Example: expanded messages, a call without transcript, then back: false is
    // skipped and true is written.
    interactionMode_.set(InteractionMode::messages);
    setExpanded(expanded);
    setComposerVisible(composerVisible);
}

std::optional<UUID> CompanionDesktopState::beginCall(WorkspaceModel& model) {
    if (interactionMode() != InteractionMode::call || isCallOpen()) return std::nullopt;
    CompanionPreferences& settings = preferences();
    const CompanionCharacter character = settings.character();
    const std::optional<CompanionModelChoice> choice = settings.modelChoice(character);
    // The steps that can fail come before the first change to this object, so a refused call
    // leaves the previous call's record and the voice untouched.
    const std::optional<UUID> created = model.createCompanionCall(character, choice);
    if (!created) return std::nullopt;
    // A Session the model made but does not hand back stays in the model; the call does not open.
    const std::optional<KORVELSession> session = model.session(*created);
    if (!session) return std::nullopt;
    voice().endPresentation();
    if (callSaveTask_) callSaveTask_->cancel();
    callSaveTask_.reset();
    // A new epoch voids the confirmation of the call before, even if its task has not noticed the
    // cancellation yet.
    callSaveEpoch_ = UUID::random();
    callModel_ = model.weakHandle();
    callSessionID_.set(*created);
    // Remembers the message conversation the call was opened from;
    // endedCallForCurrentConversation() compares against it.
    callOriginMessageSessionID_.set(conversationID());
    callStartedAt_.set(session->createdAt);
    callEndedAt_.set(std::nullopt);
    // Character and model choice are fixed for the length of the call, and callContext() gives no
    // context once the preferences differ from them.
    callCharacter_.set(character);
    callModelChoice_.set(choice);
    callSaveState_.set(CallSaveState::saving);
    callSaveError_.set(std::nullopt);
    callAttachments_.set({});
    callAttachmentNames_.set({});
    callPDFProcessingMode_.set(KORVELPDFProcessingMode::automatic);
    isPreparingCallAttachments_.set(false);
    clearFocusRequests();
    setExpanded(settings.showsVoiceChatTranscript(character));
    return created;
}

void CompanionDesktopState::endCall(WorkspaceModel& model) {
    // Makes a second end harmless: the first end time and the confirmation already running are
    // kept.
    if (!isCallOpen()) return;
    const UUID sessionID = *callSessionID();
    callController().cancelAttachmentPreparation();
    isPreparingCallAttachments_.set(false);
    voice().endPresentation();
    // This closes the call as far as isCallOpen() is concerned, and it has to happen before the
    // message panels are restored, since that step refuses while a call is open.
    callEndedAt_.set(model.now());
    restoreMessagePresentationAfterVoiceChat();
    callSaveState_.set(CallSaveState::saving);
    callSaveError_.set(std::nullopt);
    if (callSaveTask_) callSaveTask_->cancel();
    const UUID epoch = UUID::random();
    // Stored before the task starts, so the coroutine's first check finds its own epoch.
    callSaveEpoch_ = epoch;
    callSaveTask_ = WorkspaceTask::start(model.mainExecutor(), confirmCallSaved(lifetime_, model.weakHandle(), sessionID, epoch));
}

void CompanionDesktopState::cancelCallPresentation() {
    if (!isCallOpen()) return;
    // While the model lives, the ordinary end is used, including the confirmation that the call
    // was saved.
    if (WorkspaceModel* model = alive(callModel_)) {
        endCall(*model);
        return;
    }
    callController().cancelAttachmentPreparation();
    isPreparingCallAttachments_.set(false);
    voice().endPresentation();
    // Without a model its clock is out of reach, so the system's time is taken. The save cannot be
    // confirmed either, and the call is marked as failed.
    callEndedAt_.set(Date::now());
    restoreMessagePresentationAfterVoiceChat();
    callSaveState_.set(CallSaveState::failed);
    callSaveError_.set(std::string(callStorageUnavailableMessage));
}

std::optional<UUID> CompanionDesktopState::endedCallForCurrentConversation() const {
    const std::optional<UUID> conversation = conversationID();
    // The ended call is offered in the conversation it was opened from and not after a switch to
    // another one.
    if (!callEndedAt_() || !conversation || callOriginMessageSessionID_() != conversation) return std::nullopt;
    return callSessionID();
}

CompanionDesktopState* CompanionDesktopState::current(const std::weak_ptr<CompanionDesktopState*>& state, const UUID& epoch) {
    const std::shared_ptr<CompanionDesktopState*> held = state.lock();
    // An empty epoch, as reset() leaves it, differs from each real one, so this check also covers
    // a cleared state.
    if (!held || (*held)->callSaveEpoch_ != epoch) return nullptr;
    return *held;
}

// The parameters are taken by value because they must live in the coroutine's frame across
// suspensions. The work has three stages: wait until the Session has no active request, wait until
// the model has no pending writes, then record the result if the epoch still holds.
Task<void> CompanionDesktopState::confirmCallSaved(std::weak_ptr<CompanionDesktopState*> state, std::weak_ptr<WorkspaceModel*> model,
                                                   UUID sessionID, UUID epoch) {
    if (alive(model) == nullptr) co_return;
    while (true) {
        // Looked up anew on each pass, because the model may have gone away during the sleep.
        WorkspaceModel* workspace = alive(model);
        if (workspace == nullptr) co_return;
        if (!workspace->isRequestActive(sessionID)) break;
        try {
            co_await sleep(callSavePollInterval);
        } catch (const CancellationError&) {
            co_return;
        }
        // Two separate reasons to stop: the epoch was replaced or the state is gone, or this task
        // was cancelled.
        if (current(state, epoch) == nullptr || (co_await currentStopToken()).stop_requested()) co_return;
    }
    if (current(state, epoch) == nullptr || (co_await currentStopToken()).stop_requested()) co_return;

    // Every write queued before the call ended, and each one queued while this waits, must have
    // ended; the wait follows the chain's own task and never polls.
    while (true) {
        WorkspaceModel* workspace = alive(model);
        if (workspace == nullptr) co_return;
        if (workspace->pendingPersistenceCount() < 1) break;
        const std::optional<WorkspaceTask> chain = workspace->persistenceTask();
        // Pending writes without a task offer nothing to wait for, so the failure count below
        // decides.
        if (!chain) break;
        try {
            co_await *chain;
        } catch (...) {
            // A failed write is recorded in `persistenceFailures`, which decides below.
        }
    }
    WorkspaceModel* workspace = alive(model);
    if (workspace == nullptr) co_return;
    const std::size_t failures = workspace->persistenceFailures().size();
    // Runs before the epoch is checked, so a failed write is presented even when a newer call or a
    // reset has voided this confirmation.
    if (failures > 0) workspace->presentPersistenceFailure();

    CompanionDesktopState* self = current(state, epoch);
    if (self == nullptr || (co_await currentStopToken()).stop_requested()) co_return;
    // Drops the state's handle to this very task, so a later call or reset finds no finished task
    // to cancel.
    self->callSaveTask_.reset();
    // The list of failures is not filtered by Session: one failed write of another Session is
    // enough to leave this call unconfirmed. A Session that has disappeared counts as failed too.
    if (failures > 0 || !workspace->session(sessionID)) {
        self->callSaveState_.set(CallSaveState::failed);
        self->callSaveError_.set(std::string(callSaveUnconfirmedMessage));
    } else {
        self->callSaveState_.set(CallSaveState::saved);
    }
}

// ---- Conversations and calls ----

bool CompanionDesktopState::showPresentation(KORVELCompanionCharacter character, WorkspaceModel& model) {
    if (!model.didLoadSessionStoreSuccessfully()) return false;
    CompanionPreferences& settings = preferences();
    // A hidden companion always starts on a new conversation.
    if (settings.enabled()) {
        const std::optional<UUID> conversation = conversationID();
        // The same character with a conversation that is neither missing nor archived is already
        // what was asked for, so nothing is replaced.
        if (settings.character() == character && conversation) {
            const std::optional<KORVELSession> session = model.session(conversation);
            if (session && !session->isArchived) return true;
        }
        // Going on would replace the conversation whose files are still being prepared.
        if (isPreparingAttachments()) return false;
    }
    // Created before showing, so a failure leaves a hidden companion hidden.
    if (!newConversation(character, model)) return false;
    show();
    return true;
}

std::optional<UUID> CompanionDesktopState::newConversation(KORVELCompanionCharacter character, WorkspaceModel& model) {
    if (!model.isSessionStoreLoaded()) return std::nullopt;
    // Comes before the teardown, so if no conversation can be made, a running call goes on
    // undisturbed.
    const std::optional<UUID> created = model.createCompanionConversation(character);
    if (!created) return std::nullopt;
    CompanionCallController& controller = callController();
    // The monitor is stopped before the call ends, so it does not react to an end that was asked
    // for here.
    if (const std::optional<WorkspaceTask> monitor = controller.monitor()) monitor->cancel();
    controller.setMonitor(std::nullopt);
    controller.cancelAttachmentPreparation();
    controller.setEndReason(std::nullopt);
    endCall(model);
    // endCall() does nothing without an open call, yet the mode may still be call; this brings the
    // message panels back in that case.
    restoreMessagePresentationAfterVoiceChat();
    voice().endPresentation();
    clearFocusRequests();
    preferences().setCharacter(character);
    windowState_->attachmentNotice.set(std::nullopt);
    windowState_->showsAttachmentImporter.set(false);
    conversationID_.set(*created);
    conversationIDs_.modify([&](auto& identifiers) { identifiers[character] = *created; });
    // Stored under the character's own key, from which the constructor restores it at the next
    // start.
    if (defaults_) defaults_->setText(conversationKey(character), created->uuidString());
    windowState_->selectedSessionID.set(*created);
    (void)model.companionModelChoice().applyCompanionModel(model, *this);
    // Comes last, so that the baseline is taken from the new Session and not from the one before.
    beginPresentation(model);
    return created;
}

std::optional<KORVELProviderTarget> CompanionDesktopState::refreshedTarget(const WorkspaceModel& model,
                                                                           const std::optional<KORVELProviderTarget>& target) {
    if (!target) return std::nullopt;
    KORVELProviderTarget refreshed = *target;
    const std::optional<ProviderConnection> connection = model.providers().connection(target->connectionID);
    // Replaces the recorded version with the connection's present one, or with none if the
    // connection is gone. callContext() compares the two to notice an edited connection.
    refreshed.configurationVersion = connection ? std::optional<UUID>(connection->version) : std::nullopt;
    return refreshed;
}

std::optional<CompanionVoiceConversation::Context> CompanionDesktopState::voiceContext(const WorkspaceModel& model) {
    const std::optional<UUID> selected = windowSessionID();
    // A window showing a Session that the companion does not own gives no context.
    if (!selected || !ownsSession(*selected)) return std::nullopt;
    const std::optional<KORVELSession> session = model.session(*selected);
    if (!session) return std::nullopt;
    CompanionPreferences& settings = preferences();
    const KORVELCompanionCharacter character = settings.character();
    return CompanionVoiceConversation::Context{*selected, character, settings.modelChoice(character), refreshedTarget(model, session->providerTarget),
                                               settings.voiceLocaleIdentifier(character)};
}

std::optional<CompanionVoiceConversation::Context> CompanionDesktopState::callContext(WorkspaceModel& model) {
    const std::optional<UUID> callID = callSessionID();
    const std::optional<CompanionCharacter> character = callCharacter_();
    if (!isCallOpen() || !callID || !character) return std::nullopt;
    CompanionPreferences& settings = preferences();
    if (*character != settings.character()) return std::nullopt;
    const std::optional<CompanionModelChoice> choice = callModelChoice_();
    // A call opened without a model choice has no context, and neither has one whose choice was
    // changed in the preferences since.
    if (!choice || settings.modelChoice(*character) != choice) return std::nullopt;
    if (model.companionModelIssue(choice)) return std::nullopt;
    const std::optional<KORVELSession> session = model.session(callID);
    if (!session || session->isArchived) return std::nullopt;
    // A local choice requires a Session without a provider target and with the same model and
    // revision; the other kind requires the same connection and model.
    if (choice->kind == CompanionModelChoice::Kind::local) {
        // An absent model or revision differs from every choice.
        if (session->providerTarget || session->selectedModelID != choice->id || session->selectedModelRevision != choice->revision) {
            return std::nullopt;
        }
    } else {
        const std::optional<KORVELProviderTarget>& target = session->providerTarget;
        if (!target || target->connectionID != choice->connectionID || target->modelID != choice->modelID) return std::nullopt;
        // An edit to the connection during the call changes its version. If the Session recorded
        // version A and the connection now has B, the call gets no context.
        if (target->configurationVersion != refreshedTarget(model, target)->configurationVersion) return std::nullopt;
    }
    return CompanionVoiceConversation::Context{*callID, *character, choice, refreshedTarget(model, session->providerTarget),
                                               settings.voiceLocaleIdentifier(*character)};
}

bool CompanionDesktopState::beginCallAttachmentPreparation(const UUID& sessionID, const CompanionVoiceAttachmentSelection& selection) {
    // A request that belongs to an earlier call carries another Session ID and is refused.
    if (!isCallOpen() || callSessionID() != sessionID) return false;
    std::vector<std::string> names;
    for (const KORVELAcceptedAttachment& attachment : selection.attachments) names.push_back(attachment.displayName);
    // The selection's names are shown at once, while the copies are still being made; finishing
    // replaces them with the names of the stored copies.
    callAttachmentNames_.set(std::move(names));
    callPDFProcessingMode_.set(selection.pdfProcessingMode);
    isPreparingCallAttachments_.set(true);
    return true;
}

bool CompanionDesktopState::finishCallAttachmentPreparation(const UUID& sessionID, const std::vector<KORVELAcceptedAttachment>& attachments) {
    // The flag must still be set: ending the call clears it, and so does a first finish, so a late
    // or repeated result is refused and its attachments are not taken over.
    if (!isCallOpen() || callSessionID() != sessionID || !isPreparingCallAttachments_()) return false;
    std::vector<std::string> names;
    for (const KORVELAcceptedAttachment& attachment : attachments) names.push_back(attachment.displayName);
    callAttachments_.set(attachments);
    callAttachmentNames_.set(std::move(names));
    isPreparingCallAttachments_.set(false);
    return true;
}

}  // namespace korvel
