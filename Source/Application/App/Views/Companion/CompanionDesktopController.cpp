/*
 * Keeps the companion's panel in step with the desktop state and the preferences. start installs
 * the handlers and watchers, and synchronize then does the work: it settles selection, voice,
 * greeting and expansion before it creates, places, shows or focuses the panel. Hiding keeps the
 * panel for the next reveal, while shutdown deletes it and clears what was remembered about it, so
 * start can run again. isStarted_ guards the entry points, so a late callback after shutdown has
 * no effect.
 */
#include "Views/Companion/CompanionDesktopController.h"

#include <set>
#include <utility>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Reader/ReaderService.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionDesktopPanel.h"
#include "Views/Companion/CompanionPrivacyBoundarySource.h"
#include "Views/Shell/ObservationBridge.h"

namespace korvel {

// state_ must be declared before appliedFrameResetRevision_, which reads the member because
// collaborators.state has been moved from by then. The model and the appearance must not be null
// and are kept as references, so they have to outlive the controller. Missing screen frames or
// privacy boundary factories get defaults.
CompanionDesktopController::CompanionDesktopController(Collaborators collaborators, Callbacks callbacks)
    : state_(std::move(collaborators.state)),
      model_(*collaborators.model),
      reader_(std::move(collaborators.reader)),
      appearance_(*collaborators.appearance),
      makeContent_(std::move(collaborators.makeContent)),
      screenFrames_(collaborators.screenFrames ? std::move(collaborators.screenFrames) : CompanionScreenFrames::current),
      makePrivacyBoundaries_(collaborators.makePrivacyBoundaries
                                 ? std::move(collaborators.makePrivacyBoundaries)
                                 : [] { return std::unique_ptr<CompanionPrivacyBoundarySource>(new DBusCompanionPrivacyBoundarySource); }),
      watchesScreens_(collaborators.watchesScreens),
      callbacks_(std::move(callbacks)),
      appliedFrameResetRevision_(state_->resetRevision()) {}

CompanionDesktopController::~CompanionDesktopController() {
    shutdown();
    // After a shutdown that deleted the panel this is a null pointer, and deleting it does
    // nothing.
    delete panel_.data();
}

CompanionDesktopPanel* CompanionDesktopController::panel() const { return panel_.data(); }

bool CompanionDesktopController::isPanelVisible() const { return panel_ && panel_->isVisible(); }

void CompanionDesktopController::start() {
    if (isStarted_) return;
    isStarted_ = true;
    // Changed by both start and shutdown, so a revision number taken in an earlier run no longer
    // matches.
    ++observationRevision_;
    validatedRestoredSelection_ = false;
    state_->openWorkspaceHandler = callbacks_.openWorkspace;
    state_->toggleWorkspaceHandler = callbacks_.toggleWorkspace;
    state_->toggleSettingsWindowHandler = callbacks_.toggleSettings;
    if (watchesScreens_) screenWatcher_ = std::make_unique<CompanionScreenWatcher>([this] { screensChanged(); });
    privacyBoundaries_ = makePrivacyBoundaries_();
    if (privacyBoundaries_) privacyBoundaries_->start([this] { stopVoiceForPrivacyBoundary(); });
    synchronize();
    // synchronize runs outside code such as makeContent_. If that shuts the controller down,
    // observation must not begin afterwards.
    if (isStarted_) observePreferences();
}

void CompanionDesktopController::shutdown() {
    if (!isStarted_) return;
    // Cleared first, so that closeRequested, synchronize or a frame change set off by the steps
    // below returns without acting.
    isStarted_ = false;
    ++observationRevision_;
    disarmObservation();
    screenWatcher_.reset();
    if (privacyBoundaries_) {
        privacyBoundaries_->stop();
        privacyBoundaries_.reset();
    }
    state_->voice().endPresentation();
    lastVoiceContext_.reset();
    state_->openWorkspaceHandler = nullptr;
    state_->toggleWorkspaceHandler = nullptr;
    state_->toggleSettingsWindowHandler = nullptr;
    if (panel_) {
        rememberCurrentFrame();
        CompanionDesktopPanel* closing = panel_.data();
        // Cleared before closing, so code that runs during the close finds no panel.
        panel_ = nullptr;
        closing->closeForShutdown();
        delete closing;
    }
    updateGreetingReadingSource(std::nullopt);
    // Forgotten so that a new start applies a frame to its new panel.
    appliedExpanded_.reset();
    lastFocusRequest_.reset();
    wasPresented_ = false;
}

void CompanionDesktopController::stopVoiceForPrivacyBoundary() {
    if (!isStarted_) return;
    state_->voice().endPresentation();
}

void CompanionDesktopController::synchronize() {
    if (!isStarted_) return;
    using Mode = CompanionDesktopState::InteractionMode;

    // Waits for the session store, since a list not loaded yet would lack sessions that exist. It
    // happens once per start, and before the enabled check, so it is done even while the companion
    // is off.
    if (!validatedRestoredSelection_ && model_.isSessionStoreLoaded()) {
        std::set<UUID> available;
        for (const KORVELSession& session : model_.sessions()) available.insert(session.id);
        state_->validateRestoredSelection(available, true);
        validatedRestoredSelection_ = true;
    }

    CompanionPreferences& preferences = state_->preferences();
    if (!preferences.enabled()) {
        hidePanel();
        return;
    }

    const std::optional<CompanionVoiceConversation::Context> context = state_->voiceContext(model_);
    // In message mode a changed context ends the voice presentation: from A to B, or from A to
    // none. From none to A does not, as there is no earlier context to leave. In call mode the new
    // context is only recorded.
    if (state_->interactionMode() == Mode::messages && lastVoiceContext_ && context != lastVoiceContext_) state_->voice().endPresentation();
    lastVoiceContext_ = context;

    if (state_->interactionMode() == Mode::call) {
        const bool showsTranscript = preferences.showsVoiceChatTranscript(preferences.character());
        if (state_->isExpanded() != showsTranscript) state_->setExpanded(showsTranscript);
    }

    // Read and cleared in one step, so a presentation prepared ahead serves one reveal and is not
    // begun a second time. With the panel already visible, neither case begins a new one.
    const bool prepared = std::exchange(state_->hasPreparedPresentationForReveal, false);
    if (!isPanelVisible() && !prepared) {
        state_->beginPresentation(model_);
        state_->hasPreparedPresentationForReveal = false;
    }

    updateGreetingReadingSource(state_->greetingSourceID());

    if (state_->interactionMode() == Mode::messages) (void)model_.applyCompanionModel(*state_);

    CompanionDesktopPanel& panel = panel_ ? *panel_ : makePanel();
    setTitle(panel);

    // A frame is applied when none has been yet, when the expansion changed or when a reset was
    // asked for. The current frame is remembered before it is replaced, and all of this comes
    // before orderFront, so the panel appears in its place.
    if (!appliedExpanded_ || *appliedExpanded_ != state_->isExpanded() || appliedFrameResetRevision_ != state_->resetRevision()) {
        rememberCurrentFrame();
        applyModeFrame(panel);
    }

    if (!panel.isVisible()) panel.orderFront();
    wasPresented_ = true;

    const std::optional<UUID> request = state_->focusRequestID();
    if (request && request != lastFocusRequest_) focusPanel(*request);
}

void CompanionDesktopController::focusPanel(const UUID& request) {
    // Recorded before the calls below, so that a synchronize they set off does not handle the same
    // request again.
    lastFocusRequest_ = request;
    if (panel_) panel_->makeKeyAndOrderFront();
    WorkspaceWindowState& window = state_->windowState();
    const std::optional<UUID> selected = window.selectedSessionID();
    if (selected) {
        const std::optional<KORVELSession> session = model_.session(selected);
        // Only a session that exists and is not archived gets the composer focus. The random ID
        // makes a repeated request for the same session differ from the last one.
        if (session && !session->isArchived) window.composerFocusRequest.set(WorkspaceWindowState::ComposerFocusRequest{*selected, UUID::random()});
    }
    state_->consumeFocusRequest(request);
}

// Stops the Reader only if it is still busy with the greeting being left. When the source goes
// from "a" to "b", reading "a" is interrupted but reading "c" goes on. An empty source counts as a
// change too, which is how hiding and shutdown silence a greeting.
void CompanionDesktopController::updateGreetingReadingSource(const std::optional<std::string>& sourceID) {
    if (lastGreetingSourceID_ && sourceID != lastGreetingSourceID_ && reader_) {
        const ReaderActivity activity = reader_->activity();
        const bool reading = activity.kind == ReaderActivity::Kind::speaking || activity.kind == ReaderActivity::Kind::waitingForMoreText;
        if (reading && activity.sourceID == *lastGreetingSourceID_) reader_->stop(ReaderPlaybackOutcome::interrupted);
    }
    lastGreetingSourceID_ = sourceID;
}

void CompanionDesktopController::hidePanel() {
    state_->voice().endPresentation();
    lastVoiceContext_.reset();
    updateGreetingReadingSource(std::nullopt);
    rememberCurrentFrame();
    if (panel_) panel_->hide();
    // didHide is called once per presentation. The flag is cleared before the call, so hiding
    // again from within it does not repeat it.
    if (wasPresented_) {
        wasPresented_ = false;
        if (callbacks_.didHide) callbacks_.didHide();
    }
}

// The state is hidden before the panel. If that change already led to hidePanel through
// synchronize, the second pass does not report didHide again.
void CompanionDesktopController::closeRequested() {
    if (!isStarted_) return;
    rememberCurrentFrame();
    state_->hide();
    hidePanel();
}

CompanionDesktopPanel& CompanionDesktopController::makePanel() {
    QWidget* content = nullptr;
    if (makeContent_) {
        content = makeContent_(ContentInputs{model_, reader_, *state_, appearance_, callbacks_, lookSectorCount});
    }
    auto* root = new KORVELThemedRoot(appearance_, false, content);
    auto* panel = new CompanionDesktopPanel(root, root->theme().canvas, [this] { closeRequested(); });
    connect(panel, &CompanionDesktopPanel::frameChanged, this, [this] {
        // Without the check, frame changes while shutdown closes the panel could replace the frame
        // it has just remembered.
        if (isStarted_) rememberCurrentFrame();
    });
    panel_ = panel;
    return *panel;
}

void CompanionDesktopController::setTitle(CompanionDesktopPanel& panel) {
    const std::string_view name = displayName(state_->preferences().character());
    // The size is passed along because a string_view need not end in a null character. A character
    // named "Nia" gives "Nia — KORVEL".
    panel.setWindowTitle(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) + QString::fromUtf8(" \u2014 KORVEL"));
}

}  // namespace korvel
