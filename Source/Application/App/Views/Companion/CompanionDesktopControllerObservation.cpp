#include <set>
#include <string_view>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"

// How the controller hears that a pass is due: one tracked read of everything the pass depends
// on, heard through bridges over the registrars it read from. The first change, on the next turn
// of the event loop, runs one pass and arms a new observation.

namespace korvel {

void CompanionDesktopController::readObservedValues() {
    CompanionPreferences& preferences = state_->preferences();
    (void)preferences.enabled();
    const CompanionCharacter character = preferences.character();
    (void)preferences.modelChoice(character);
    (void)preferences.voiceLocaleIdentifier(character);
    (void)preferences.showsVoiceChatTranscript(character);

    (void)state_->isPreparingAttachments();
    (void)state_->isExpanded();
    (void)state_->focusRequestID();
    (void)state_->resetRevision();
    (void)state_->presentationRevision();
    (void)state_->interactionMode();
    const std::optional<UUID> call = state_->callSessionID();
    const std::optional<UUID> conversation = state_->conversationID();

    if (conversation) (void)model_.requestPhase(*conversation);
    if (call) (void)model_.requestPhase(*call);
    (void)model_.localModels().states();
    (void)model_.localModels().disabledModelIDs();
    (void)model_.providers().connections();
    if (!validatedRestoredSelection_) (void)model_.isSessionStoreLoaded();
}

void CompanionDesktopController::observePreferences() {
    disarmObservation();
    std::set<std::string_view> read;
    {
        ObservationTracking tracking;
        readObservedValues();
        read = tracking.accessedProperties();
    }
    const std::uint64_t revision = observationRevision_;
    // The names are the properties' own; a bridge hears those its registrar has.
    const auto bridgeOver = [&](ObservationRegistrar& registrar) {
        auto bridge = std::make_unique<ObservationBridge>(registrar);
        bridge->observe(read);
        connect(bridge.get(), &ObservationBridge::changed, this, [this, revision] { observationFired(revision); });
        bridges_.push_back(std::move(bridge));
    };
    // A store without a registrar is heard as a whole.
    const auto listenTo = [&](ChangeNotifier& notifier) {
        notifiers_.push_back(notifier.observe([this, revision] {
            postOnce(this, notifierChangeQueued_, [this, revision] { observationFired(revision); });
        }));
    };
    bridgeOver(state_->preferences().registrar());
    bridgeOver(state_->registrar());
    bridgeOver(model_.registrar());
    if (ObservationRegistrar* library = model_.localModels().registrar()) {
        bridgeOver(*library);
    } else {
        listenTo(model_.localModels().changes());
    }
    if (ObservationRegistrar* providers = model_.providers().registrar()) {
        bridgeOver(*providers);
    } else {
        listenTo(model_.providers().changes());
    }
    observationArmed_ = true;
}

void CompanionDesktopController::disarmObservation() {
    observationArmed_ = false;
    notifiers_.clear();
    // A bridge may be the one whose signal runs now: it goes once that has returned.
    for (std::unique_ptr<ObservationBridge>& bridge : bridges_) {
        bridge->observe({});
        bridge->disconnect(this);
        bridge.release()->deleteLater();
    }
    bridges_.clear();
}

void CompanionDesktopController::observationFired(std::uint64_t revision) {
    if (!observationArmed_ || !isStarted_ || revision != observationRevision_) return;
    disarmObservation();
    synchronize();
    if (isStarted_) observePreferences();
}

}  // namespace korvel
