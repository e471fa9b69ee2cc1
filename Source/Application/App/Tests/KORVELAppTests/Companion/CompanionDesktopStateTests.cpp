/*
 * Drives the real desktop state through its life: restoring conversations from user defaults,
 * showing and hiding panels, making a call, and confirming that an ended call was saved. The
 * fixture supplies a loaded workspace, preferences and a recording voice, and a state made later
 * in a test reads what was stored before it. Work on the state mostly runs as jobs through
 * `onMain`, while the tests advance the executor's clock to reach the moments at which saving is
 * checked. Where order matters, logging doubles write into one list that is compared as a whole.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "Support/CompanionDoubles.h"
#include "Support/TemporaryUserDefaults.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Mode = CompanionDesktopState::InteractionMode;
using SaveState = CompanionDesktopState::CallSaveState;
constexpr KORVELCompanionCharacter oska = KORVELCompanionCharacter::oska;
constexpr KORVELCompanionCharacter korvelCharacter = KORVELCompanionCharacter::korvel;
constexpr KORVELCompanionCharacter tarin = KORVELCompanionCharacter::tarin;

// Ends when the executor's clock has moved on by `duration`, so a test decides exactly when the
// write is finished.
Task<void> slowWrite(Executor::Clock::duration duration) { co_await sleep(duration); }

// The model choice operations with `applyCompanionModel` logged, and what the state showed then.
class LoggingChoiceOperations final : public CompanionModelChoiceOperations {
public:
    // Borrowed from the test. Null means no logging, which is how most of the tests use these
    // operations.
    std::vector<std::string>* log = nullptr;
    // Copied at the moment of the call, because the state moves on afterwards and could no longer
    // show what had been done by then.
    std::optional<UUID> selectionWhenApplied;
    std::uint64_t presentationWhenApplied = 0;
    void reconcilePrivateModeCompanionDefaults(WorkspaceModel&, CompanionDesktopState&) override {}
    bool applyCompanionModel(WorkspaceModel&, CompanionDesktopState& state) override {
        if (log != nullptr) log->push_back("applyCompanionModel");
        selectionWhenApplied = state.windowSessionID();
        presentationWhenApplied = state.presentationRevision();
        // A model that was not applied does not undo a new conversation: `newConversation` still
        // returns its Session in the tests below.
        return false;
    }
    bool companionModelIsApplied(const WorkspaceModel&, CompanionDesktopState&) const override { return false; }
    bool ownsSession(const WorkspaceModel&, const CompanionDesktopState&, const UUID&) const override { return false; }
    std::optional<std::string> companionModelSelectionIssue(const WorkspaceModel&, const CompanionDesktopState&) const override {
        return std::nullopt;
    }
    bool selectCompanionModel(WorkspaceModel&, CompanionDesktopState&, const CompanionModelChoice&) override { return false; }
};

// A call controller stand-in that logs what a new conversation asks of it.
class LoggingCallController final : public CompanionCallController {
public:
    explicit LoggingCallController(std::vector<std::string>& log) : log_(log) {}
    // Public, so a test can put a monitor in place directly, without going through the setter.
    std::optional<WorkspaceTask> monitorTask;
    std::optional<WorkspaceTask> monitor() const override { return monitorTask; }
    // Only clearing is logged. The old handle is overwritten here but not cancelled, so a
    // cancellation seen by a test came from the state.
    void setMonitor(std::optional<WorkspaceTask> monitor) override {
        if (!monitor) log_.push_back("clearMonitor");
        monitorTask = std::move(monitor);
    }
    std::optional<std::string> reason;
    std::optional<std::string> endReason() const override { return reason; }
    // Logs only the clearing of a reason, like the monitor's setter, so the list holds just the
    // steps of tearing a call down.
    void setEndReason(std::optional<std::string> value) override {
        if (!value) log_.push_back("clearEndReason");
        reason = std::move(value);
    }
    void cancelAttachmentPreparation() override { log_.push_back("cancelAttachmentPreparation"); }

private:
    std::vector<std::string>& log_;
};

// Puts the end of the voice presentation into the same list as the controller's and the state's
// calls, which makes its place among them visible.
class LoggingVoice final : public CompanionVoiceConversation {
public:
    explicit LoggingVoice(std::vector<std::string>& log) : log_(log) {}
    void endPresentation() override { log_.push_back("endPresentation"); }

private:
    std::vector<std::string>& log_;
};

// The real state with its call controller and its `endCall` logged.
class LoggingState final : public CompanionDesktopState {
public:
    // The voice, the state and the controller all keep a reference to one `log`. It must outlive
    // the state, so the test declares it first.
    LoggingState(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<CompanionPreferences> preferences, std::vector<std::string>& log)
        : CompanionDesktopState(std::move(defaults), std::move(preferences), std::make_shared<LoggingVoice>(log)), log_(log), controller(log) {}
    CompanionCallController& callController() override { return controller; }
    void endCall(WorkspaceModel& model) override {
        // Written before the real `endCall` runs, so whatever that call brings about is listed
        // after it.
        log_.push_back("endCall");
        CompanionDesktopState::endCall(model);
    }

private:
    std::vector<std::string>& log_;

public:
    LoggingCallController controller;
};

// A loaded workspace that can make calls on one installed Local model, and desktop states over
// their own user defaults, the test's preferences (oska chooses that model) and a recording
// voice conversation.
class CompanionDesktopStateTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // Shared by the states a test makes. A second `makeState` therefore behaves like a new start
    // of the application over the same stored values.
    std::shared_ptr<JSONFileUserDefaults> stored = test::temporaryUserDefaults();
    std::shared_ptr<CompanionPreferences> preferences = std::make_shared<CompanionPreferences>(test::temporaryUserDefaults(), "en-US");
    std::shared_ptr<test::RecordingVoice> voice = std::make_shared<test::RecordingVoice>();
    const CompanionModelChoice choice = CompanionModelChoice::local("CM-local", "rev-1");
    std::shared_ptr<LoggingChoiceOperations> choiceOperations = std::make_shared<LoggingChoiceOperations>();
    ProviderConnection connection;

    // Prepares everything a call needs, so that a test can take away one condition and see it
    // matter. The local model and the provider connection are in place before the workspace is
    // made.
    void SetUp() override {
        localModels->addInstalled("CM-local", "rev-1");
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.enabled = true;
        connection.models = {{"gpt-on", true}};
        providers->connections[connection.id] = connection;
        WorkspaceModel::Collaborators c = collaborators();
        // Swapped in before the collaborators are moved into the model, which is what makes the
        // state's model choices reach the logging double.
        c.companionModelChoice = choiceOperations;
        auto& m = make(std::move(c));
        onMain([&] {
            // Showing a companion is refused while the Session store has not loaded successfully,
            // so both flags are raised here.
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue catalogue;
            // The one feature that new conversations depend on. With an empty catalogue
            // `newConversation` returns nothing.
            catalogue.features = {test::implementedFeature(FeatureID::sessionCreate)};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
        preferences->setModelChoice(choice, oska);
        // With the transcript off, call mode collapses the panel, so tests that expect an expanded
        // call must turn it on.
        preferences->setShowsVoiceChatTranscript(false, oska);
    }

    // The state takes up the stored conversations as it is made, so a test must write its keys
    // first.
    std::shared_ptr<CompanionDesktopState> makeState() { return std::make_shared<CompanionDesktopState>(stored, preferences, voice); }

    // A Session in the model, stored as oska's conversation so that a new state shows it.
    UUID storedConversation() {
        const KORVELSession session = test::sampleSession("Companion", Date{1});
        onMain([&] { model->sessions.modify([&](auto& list) { list.push_back(session); }); });
        // The id is stored under oska's key, and the Session is in the model as well, so the
        // restored conversation is one that really exists.
        stored->setText(CompanionDesktopState::conversationKey(oska), session.id.uuidString());
        return session.id;
    }

    // Enters call mode and begins a call; its Session.
    UUID openCall(CompanionDesktopState& state) {
        const std::optional<UUID> call = onMain([&] {
            EXPECT_TRUE(state.selectInteractionMode(Mode::call));
            return state.beginCall(*model);
        });
        EXPECT_TRUE(call.has_value());
        // Lets the work queued by `beginCall` finish, so that later steps on the clock start with
        // no write of this call still waiting.
        executor.runUntilIdle();
        // If no call began, the expectation above has already failed; the default id merely lets
        // the test go on without reading an empty optional.
        return call.value_or(UUID{});
    }
    void setRequestActive(const UUID& sessionID, bool active) {
        // Replaces the whole set, so passing false also ends the activity of any other Session.
        onMain([&] { model->loadingSessionIDs.set(active ? WorkspaceModel::SessionIDSet{sessionID} : WorkspaceModel::SessionIDSet{}); });
    }
    // A write on the model's chain that takes `duration` on the executor's clock.
    void queueSlowWrite(Executor::Clock::duration duration) {
        // The write belongs to a Session that does not exist. It occupies the chain without
        // touching the call being tested.
        onMain([&] {
            (void)model->enqueuePersistence(PersistenceTarget::session(UUID::random()), "KORVEL could not save this Session.",
                                            [duration] { return slowWrite(duration); });
        });
    }
    SaveState saveState(const CompanionDesktopState& state) {
        return onMain([&] { return state.callSaveState(); });
    }
};

// First a state without stored values, then one restored from three keys, of which one is
// unreadable.
TEST_F(CompanionDesktopStateTests, StartsFromEachCharactersStoredConversation) {
    auto fresh = makeState();
    onMain([&] {
        EXPECT_TRUE(fresh->conversationIDs().empty());
        EXPECT_EQ(fresh->conversationID(), std::nullopt);
        EXPECT_EQ(fresh->windowSessionID(), std::nullopt);
        EXPECT_EQ(fresh->interactionMode(), Mode::messages);
        EXPECT_FALSE(fresh->isExpanded() || fresh->isComposerVisible() || fresh->focusRequestID());
        EXPECT_EQ(fresh->callSaveState(), SaveState::idle);
    });

    // The keys are compared as full text because they name values already on disk: with another
    // spelling a user's stored conversations would no longer be found. Oska has the bare key, the
    // others append their name.
    EXPECT_EQ(CompanionDesktopState::conversationKey(oska), "korvel.tessary.companion.desktop.conversationID");
    EXPECT_EQ(CompanionDesktopState::conversationKey(tarin), "korvel.tessary.companion.desktop.conversationID.tarin");
    const UUID first = UUID::random(), second = UUID::random();
    stored->setText("korvel.tessary.companion.desktop.conversationID", first.uuidString());
    stored->setText("korvel.tessary.companion.desktop.conversationID.korvel", second.uuidString());
    // Text that is no UUID gives tarin no conversation, and the state leaves the stored text as it
    // was, which the last line checks.
    stored->setText("korvel.tessary.companion.desktop.conversationID.tarin", "not-a-uuid");
    preferences->setCharacter(korvelCharacter);
    auto restored = makeState();
    onMain([&] {
        EXPECT_EQ(restored->conversationIDs(), (std::map<KORVELCompanionCharacter, UUID>{{oska, first}, {korvelCharacter, second}}));
        EXPECT_EQ(restored->conversationID(), second);
        EXPECT_EQ(restored->windowSessionID(), second);
    });
    EXPECT_EQ(stored->text("korvel.tessary.companion.desktop.conversationID.tarin"), "not-a-uuid");
}

// The current character is korvel, whose Session is missing, so the validation also has to empty
// the window and not just the map.
TEST_F(CompanionDesktopStateTests, ValidationForgetsMissingSessionsOnlyOnceTheStoreLoaded) {
    const UUID kept = UUID::random(), missing = UUID::random(), alsoMissing = UUID::random();
    stored->setText(CompanionDesktopState::conversationKey(oska), kept.uuidString());
    stored->setText(CompanionDesktopState::conversationKey(korvelCharacter), missing.uuidString());
    stored->setText(CompanionDesktopState::conversationKey(tarin), alsoMissing.uuidString());
    preferences->setCharacter(korvelCharacter);
    auto state = makeState();
    int heard = 0;
    onMain([&] {
        // Counts only finished changes. The subscription is kept in a local so that it lasts for
        // both validations.
        auto subscription = state->registrar().observe("conversationIDs", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) ++heard;
        });
        // An empty set from a store that has not loaded says nothing about which Sessions exist.
        // Treating it as an answer would wipe all three conversations.
        state->validateRestoredSelection({}, false);
        EXPECT_EQ(state->conversationIDs().size(), 3u);
        EXPECT_EQ(state->conversationID(), missing);
        EXPECT_EQ(heard, 0);

        // The set holds the Sessions that exist, archived ones among them.
        state->validateRestoredSelection({kept}, true);
        EXPECT_EQ(state->conversationIDs(), (std::map<KORVELCompanionCharacter, UUID>{{oska, kept}}));
        EXPECT_EQ(state->conversationID(), std::nullopt);
        EXPECT_EQ(state->windowSessionID(), std::nullopt);
        // One change for each forgotten character, korvel and tarin. The kept one causes none.
        EXPECT_EQ(heard, 2);
    });
    EXPECT_EQ(stored->text(CompanionDesktopState::conversationKey(oska)), kept.uuidString());
    EXPECT_EQ(stored->text(CompanionDesktopState::conversationKey(korvelCharacter)), std::nullopt);
    EXPECT_EQ(stored->text(CompanionDesktopState::conversationKey(tarin)), std::nullopt);
}

TEST_F(CompanionDesktopStateTests, APresentationCollapsesThePanelsUnlessAFocusIsPendingAndNamesANewGreeting) {
    const UUID conversation = storedConversation();
    auto state = makeState();
    onMain([&] {
        state->setExpanded(true);
        state->setComposerVisible(true);
        // No focus is waiting, so the opened panels are closed. The greeting's id ends in 1, the
        // first presentation.
        state->beginPresentation(*model);
        EXPECT_FALSE(state->isExpanded() || state->isComposerVisible());
        EXPECT_TRUE(state->hasPreparedPresentationForReveal);
        EXPECT_EQ(state->presentationSessionID(), conversation);
        EXPECT_EQ(state->greetingSourceID(), "companion-greeting-" + conversation.uuidString() + "-1");

        state->requestComposerFocus();
        const std::optional<UUID> token = state->focusRequestID();
        // The waiting request keeps the panels open and survives the presentation. The id now ends
        // in 2 although the conversation is the same, so the greeting counts as a new one.
        state->beginPresentation(*model);
        EXPECT_TRUE(state->isExpanded() && state->isComposerVisible());
        EXPECT_EQ(state->focusRequestID(), token);
        EXPECT_EQ(state->greetingSourceID(), "companion-greeting-" + conversation.uuidString() + "-2");

        // Hiding also drops the waiting focus. Otherwise the next presentation would open the
        // panels for a request made before.
        state->hide();
        EXPECT_FALSE(state->hasPreparedPresentationForReveal || state->focusRequestID() || preferences->enabled());
    });
}

// Each request for focus has its own token, which is dropped once a matching consumer has answered
// it or the composer closes.
TEST_F(CompanionDesktopStateTests, ComposerFocusOpensAHiddenCompanionAndTheToggleClosesItAgain) {
    auto state = makeState();
    onMain([&] {
        state->requestComposerFocus();
        EXPECT_TRUE(preferences->enabled());
        EXPECT_TRUE(state->isExpanded() && state->isComposerVisible());
        const std::optional<UUID> token = state->focusRequestID();
        ASSERT_TRUE(token);
        // A consumer holding some other token must not clear the request, or a late answer to an
        // earlier request would swallow the newer one.
        state->consumeFocusRequest(UUID::random());
        EXPECT_EQ(state->focusRequestID(), token);

        state->toggleComposerVisibility();
        EXPECT_FALSE(state->isExpanded() || state->isComposerVisible() || state->focusRequestID());
        // Closing the composer also stops the voice input, since the text it would fill is no
        // longer on view.
        EXPECT_EQ(voice->calls.back(), "cancelInput");

        state->toggleComposerVisibility();
        EXPECT_TRUE(state->isExpanded() && state->isComposerVisible());
        ASSERT_TRUE(state->focusRequestID());
        EXPECT_NE(state->focusRequestID(), token);
        state->consumeFocusRequest(*state->focusRequestID());
        EXPECT_EQ(state->focusRequestID(), std::nullopt);

        EXPECT_TRUE(state->selectInteractionMode(Mode::call));
        // Call mode takes no composer focus, so no token is left to open the composer after the
        // call.
        state->requestComposerFocus();
        EXPECT_EQ(state->focusRequestID(), std::nullopt);
    });
    // Only message mode's real changes reach the key: the call mode's collapse did not.
    EXPECT_EQ(stored->boolean(CompanionDesktopState::expandedKey), true);
}

TEST_F(CompanionDesktopStateTests, FramesAreStoredAsFourNumbersAndNotAcrossAReset) {
    auto state = makeState();
    const KORVELRect frame{10, 20, 560, 400};
    onMain([&] {
        EXPECT_TRUE(state->rememberFrame(frame, true));
        EXPECT_EQ(state->rememberedFrame(true), frame);
        EXPECT_EQ(state->rememberedFrame(false), std::nullopt);
        // A frame without width is refused at once and never gets stored.
        EXPECT_FALSE(state->rememberFrame(KORVELRect{0, 0, 0, 400}, false));

        state->reset();
        // 0 was the revision before the reset, which raised it to 1. A frame reported by a window
        // from before the reset would otherwise bring back the position just forgotten.
        EXPECT_FALSE(state->rememberFrame(frame, false, 0));
        EXPECT_EQ(state->rememberedFrame(false), std::nullopt);
        EXPECT_TRUE(state->rememberFrame(frame, false, state->resetRevision()));
        // Without a revision the frame is accepted as it is.
        EXPECT_TRUE(state->rememberFrame(frame, false));
        EXPECT_EQ(state->rememberedFrame(false), frame);
    });
    // Written as a plain array in the order x, y, width, height.
    EXPECT_EQ(stored->rawValue(CompanionDesktopState::compactFrameKey), "[10.0,20.0,560.0,400.0]");
    // Too few or too many numbers, a zero width, text or a boolean among the numbers, and a string
    // instead of an array. Each must read as no frame and not as a partly filled one.
    for (const char* malformed : {"[1,2,3]", "[0,0,0,400]", "[1,2,\"3\",4]", "[1,2,3,4,5]", "\"1,2,3,4\"", "[1,2,true,4]"}) {
        stored->setRawValue(CompanionDesktopState::compactFrameKey, std::string(malformed));
        onMain([&] { EXPECT_EQ(state->rememberedFrame(false), std::nullopt) << malformed; });
    }
}

TEST_F(CompanionDesktopStateTests, PreparationTokensBelongToTheConversationTheWindowShows) {
    const UUID conversation = storedConversation();
    auto state = makeState();
    onMain([&] {
        const std::optional<UUID> token = state->beginAttachmentPreparation(conversation);
        ASSERT_TRUE(token);
        EXPECT_TRUE(state->isPreparingAttachments());

        // The window now shows a different Session, so files chosen for the old one can no longer
        // be prepared through it.
        state->windowState().selectedSessionID.set(UUID::random());
        EXPECT_EQ(state->beginAttachmentPreparation(conversation), std::nullopt);

        // Without a conversation nothing is being prepared for it, whatever tokens exist.
        state->validateRestoredSelection({}, true);
        // The token is still held, since its work has not reported its end, but it no longer makes
        // the surface look busy.
        EXPECT_EQ(state->attachmentPreparationSessions().size(), 1u);
        EXPECT_FALSE(state->isPreparingAttachments());
        state->endAttachmentPreparation(token);
        // Ending without a token is accepted, so a caller whose start was refused can end in the
        // same way.
        state->endAttachmentPreparation(std::nullopt);
        EXPECT_TRUE(state->attachmentPreparationSessions().empty());
    });
}

// Fills as much of the state as it can first: a conversation, an open call, both frames, a
// preparation and a presentation. The many empty values expected afterwards would prove little on
// a fresh state.
TEST_F(CompanionDesktopStateTests, ResetReturnsToTheFirstRunConditionAndKeepsTheExpandedKey) {
    const UUID conversation = storedConversation();
    stored->setText(CompanionDesktopState::legacySessionIDKey, conversation.uuidString());
    stored->setText(CompanionDesktopState::conversationKey(tarin), UUID::random().uuidString());
    auto state = makeState();
    const UUID call = openCall(*state);
    onMain([&] {
        EXPECT_TRUE(state->rememberFrame(KORVELRect{1, 2, 300, 200}, true));
        EXPECT_TRUE(state->rememberFrame(KORVELRect{1, 2, 300, 200}, false));
        (void)state->beginAttachmentPreparation(conversation);
        state->beginPresentation(*model);
    });
    stored->setBoolean(CompanionDesktopState::expandedKey, true);
    const std::uint64_t presentations = onMain([&] { return state->presentationRevision(); });
    // The call is still waiting for its reply when the reset ends it, so its transcript cannot be
    // confirmed at once and a saving task may still be pending.
    setRequestActive(call, true);
    onMain([&] { state->reset(); });
    onMain([&] {
        EXPECT_EQ(state->resetRevision(), 1u);
        // The revision goes up by one instead of returning to zero, so a value remembered from
        // before the reset cannot match a later presentation.
        EXPECT_EQ(state->presentationRevision(), presentations + 1);
        EXPECT_FALSE(state->conversationID() || state->windowSessionID() || state->presentationSessionID() ||
                     state->assistantTurnIDBeforePresentation() || state->userTurnIDBeforePresentation() ||
                     state->pendingSubmissionIDBeforePresentation() || state->focusRequestID() || state->callSessionID() ||
                     state->callOriginMessageSessionID() || state->callStartedAt() || state->callEndedAt() || state->callCharacter() ||
                     state->callModelChoice() || state->callSaveError() || state->callSaveEpoch() || state->callSaveTask());
        EXPECT_TRUE(state->conversationIDs().empty() && state->attachmentPreparationSessions().empty());
        EXPECT_EQ(state->interactionMode(), Mode::messages);
        EXPECT_EQ(state->callSaveState(), SaveState::idle);
        EXPECT_FALSE(state->isExpanded() || state->isComposerVisible());
    });
    for (const std::string_view key :
         {CompanionDesktopState::expandedFrameKey, CompanionDesktopState::compactFrameKey, CompanionDesktopState::legacySessionIDKey}) {
        EXPECT_EQ(stored->rawValue(key), std::nullopt) << key;
    }
    for (const KORVELCompanionCharacter character : {oska, korvelCharacter, tarin}) {
        EXPECT_EQ(stored->rawValue(CompanionDesktopState::conversationKey(character)), std::nullopt);
    }
    // The panels are collapsed, yet the stored wish to have them expanded stays as it was written.
    EXPECT_EQ(stored->boolean(CompanionDesktopState::expandedKey), true);

    // The saving task of the call that the reset ended has no effect when it wakes.
    setRequestActive(call, false);
    // Long enough for a check of the reply, made every 100 ms, to wake up now that the request has
    // ended.
    executor.advance(1s);
    EXPECT_EQ(saveState(*state), SaveState::idle);
}

// The two cases differ in the panels before the call and in the transcript setting, chosen so that
// call mode has to show the opposite of message mode. Whatever comes back afterwards was therefore
// remembered and not merely left in place.
TEST_F(CompanionDesktopStateTests, AnOpenCallHoldsTheModeAndItsEndRestoresThePanels) {
    struct Case {
        bool expanded;
        bool composerVisible;
        bool transcript;
    };
    for (const Case c : {Case{true, true, false}, Case{false, false, true}}) {
        auto state = makeState();
        preferences->setShowsVoiceChatTranscript(c.transcript, oska);
        // Removes the value written by the previous case, so the check at the end sees this
        // round's writes.
        stored->remove(CompanionDesktopState::expandedKey);
        onMain([&] {
            state->setExpanded(c.expanded);
            state->setComposerVisible(c.composerVisible);
        });
        const UUID call = openCall(*state);
        onMain([&] {
            // During a call the panel follows the transcript setting, whatever it was in message
            // mode.
            EXPECT_EQ(state->isExpanded(), c.transcript);
            const int ends = voice->presentationEnds;
            EXPECT_FALSE(state->selectInteractionMode(Mode::messages));
            EXPECT_TRUE(state->selectInteractionMode(Mode::call));
            EXPECT_EQ(state->interactionMode(), Mode::call);
            // Neither the refused change nor choosing call mode again may end the voice
            // presentation, which would cut off the running call.
            EXPECT_EQ(voice->presentationEnds, ends);
            EXPECT_TRUE(state->isCallOpen());
            EXPECT_EQ(state->callSessionID(), call);
            EXPECT_EQ(state->readerNavigationSessionID(), call);

            state->endCall(*model);
            EXPECT_FALSE(state->isCallOpen());
            EXPECT_EQ(state->interactionMode(), Mode::messages);
            EXPECT_EQ(state->isExpanded(), c.expanded);
            EXPECT_EQ(state->isComposerVisible(), c.composerVisible);
            // The call is closed at once, but its transcript still has to be confirmed, which
            // happens when the executor runs on.
            EXPECT_EQ(state->callSaveState(), SaveState::saving);
        });
        // Call mode's own panel changes never reached the key; only message mode's did.
        EXPECT_EQ(stored->boolean(CompanionDesktopState::expandedKey), c.expanded) << c.transcript;
        executor.runUntilIdle();
        EXPECT_EQ(saveState(*state), SaveState::saved);
    }
}

TEST_F(CompanionDesktopStateTests, AnEndedCallIsConfirmedOnlyAfterItsReplyAndEveryQueuedWriteEnded) {
    auto state = makeState();
    const UUID call = openCall(*state);
    setRequestActive(call, true);
    onMain([&] { state->endCall(*model); });
    // Checks fall at 100, 200 and 300 ms, and the reply is still active at each of them. After it
    // ends, the next check is due at 400 ms, so 399 ms still reads as saving.
    executor.advance(300ms);
    EXPECT_EQ(saveState(*state), SaveState::saving);
    // The reply ends between two checks; the next check, 100 ms after the last, sees it.
    setRequestActive(call, false);
    executor.advance(99ms);
    EXPECT_EQ(saveState(*state), SaveState::saving);
    executor.advance(1ms);
    EXPECT_EQ(saveState(*state), SaveState::saved);

    // The chain is waited for, a write queued during the wait included.
    (void)openCall(*state);
    queueSlowWrite(1s);
    onMain([&] { state->endCall(*model); });
    executor.advance(500ms);
    // The first write runs from 0 to 1000 ms. This one is queued at 500 ms, waits for the first
    // and runs from 1000 to 2000 ms. The steps below stop at 1000 and 1999 ms, both still saving,
    // and reach 2000 ms with the last one.
    queueSlowWrite(1s);
    executor.advance(500ms);
    EXPECT_EQ(saveState(*state), SaveState::saving);
    executor.advance(999ms);
    EXPECT_EQ(saveState(*state), SaveState::saving);
    executor.advance(1ms);
    onMain([&] {
        EXPECT_EQ(state->callSaveState(), SaveState::saved);
        EXPECT_EQ(state->callSaveError(), std::nullopt);
        // The finished task is let go, so a later call starts without a handle to it.
        EXPECT_EQ(state->callSaveTask(), std::nullopt);
    });
}

TEST_F(CompanionDesktopStateTests, ACallWhoseTranscriptCannotBeConfirmedFails) {
    // A failed save of the call Session.
    repository->failure = [](const std::string& call) -> std::exception_ptr {
        // Only the saving of Sessions fails. Other repository calls go on as usual, so the failure
        // seen below comes from the transcript.
        if (call.starts_with("save session")) return std::make_exception_ptr(std::runtime_error("disk full"));
        return nullptr;
    };
    auto failing = makeState();
    (void)openCall(*failing);
    onMain([&] {
        // Opening the call has failed to save already and left its message. It is cleared so that
        // the message found below was raised by ending the call.
        model->errorMessage.set(std::nullopt);
        failing->endCall(*model);
    });
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(failing->callSaveState(), SaveState::failed);
        EXPECT_EQ(failing->callSaveError(), CompanionDesktopState::callSaveUnconfirmedMessage);
        EXPECT_EQ(model->errorMessage(), "KORVEL could not save this Session.");
    });
    repository->failure = nullptr;

    // A call Session deleted before the confirmation.
    auto deleted = makeState();
    // Drops the failures recorded by the first half. Otherwise this half could fail for the old
    // reason and prove nothing about a deleted Session.
    onMain([&] { model->persistenceFailures.set({}); });
    const UUID call = openCall(*deleted);
    onMain([&] {
        // The Session goes before the call ends, so there is no transcript left to confirm, even
        // though saving itself works again.
        model->sessions.modify([&](auto& list) { std::erase_if(list, [&](const KORVELSession& s) { return s.id == call; }); });
        deleted->endCall(*model);
    });
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(deleted->callSaveState(), SaveState::failed);
        EXPECT_EQ(deleted->callSaveError(), "KORVEL could not confirm that the call transcript was saved. Review the storage error in Sessions.");
    });
}

// The first call is still waiting for its reply when the second begins, so its saving task stays
// alive beside the new call.
TEST_F(CompanionDesktopStateTests, ANewerCallLeavesTheFormerSavingTaskWithoutEffect) {
    auto state = makeState();
    const UUID first = openCall(*state);
    setRequestActive(first, true);
    onMain([&] { state->endCall(*model); });
    const std::optional<UUID> firstEpoch = onMain([&] { return state->callSaveEpoch(); });
    const UUID second = openCall(*state);
    onMain([&] {
        // The new call has its own epoch and no task yet. The epoch is what tells the former task
        // that it no longer speaks for the state.
        EXPECT_NE(state->callSaveEpoch(), firstEpoch);
        EXPECT_EQ(state->callSaveTask(), std::nullopt);
        EXPECT_EQ(state->callSessionID(), second);
    });
    setRequestActive(first, false);
    // The former task wakes and finds its reply ended. Had it written its result, the open call
    // would show as saved.
    executor.advance(1s);
    onMain([&] {
        EXPECT_TRUE(state->isCallOpen());
        EXPECT_EQ(state->callSaveState(), SaveState::saving);
        EXPECT_EQ(state->callEndedAt(), std::nullopt);
    });
}

// `hide` is given no model, so it depends on the one the call was begun with, and that one is
// destroyed here first.
TEST_F(CompanionDesktopStateTests, HidingDuringACallWhoseModelIsGoneEndsItUnconfirmed) {
    auto state = makeState();
    preferences->setEnabled(true);
    (void)openCall(*state);
    model.reset();
    state->hide();
    EXPECT_FALSE(state->isCallOpen());
    // The call is closed in full, with an end time and a return to message mode. Only the saving
    // is reported as failed, with its own message, because there is no storage left to ask.
    EXPECT_TRUE(state->callEndedAt().has_value());
    EXPECT_EQ(state->interactionMode(), Mode::messages);
    EXPECT_EQ(state->callSaveState(), SaveState::failed);
    EXPECT_EQ(state->callSaveError(), "The call ended, but transcript storage is unavailable.");
    EXPECT_FALSE(preferences->enabled());
}

// An ended call is offered only beside the conversation from which it was started, so it does not
// turn up under another character.
TEST_F(CompanionDesktopStateTests, TheEndedCallBelongsToTheConversationItWasMadeFrom) {
    const UUID conversation = storedConversation();
    const UUID other = UUID::random();
    stored->setText(CompanionDesktopState::conversationKey(korvelCharacter), other.uuidString());
    auto state = makeState();
    const UUID call = openCall(*state);
    onMain([&] {
        EXPECT_EQ(state->callOriginMessageSessionID(), conversation);
        EXPECT_EQ(state->endedCallForCurrentConversation(), std::nullopt);
        state->endCall(*model);
        EXPECT_EQ(state->endedCallForCurrentConversation(), call);
        preferences->setCharacter(korvelCharacter);
        // Validation also makes the state take up the new character's conversation, which is what
        // hides the former call.
        state->validateRestoredSelection({conversation, other}, true);
        EXPECT_EQ(state->conversationID(), other);
        EXPECT_EQ(state->endedCallForCurrentConversation(), std::nullopt);
    });
}

// ---- Conversations and calls over the workspace ----

TEST_F(CompanionDesktopStateTests, ShowingKeepsAShownUsableConversationAndOtherwiseMakesANewOne) {
    const UUID restored = storedConversation();
    auto state = makeState();
    const auto sessionCount = [&] { return onMain([&] { return model->sessions().size(); }); };
    onMain([&] {
        model->didLoadSessionStoreSuccessfully.set(false);
        EXPECT_FALSE(state->showPresentation(oska, *model));
        // A refusal must not switch the companion on, or an empty window would be waiting once the
        // store is loaded.
        EXPECT_FALSE(preferences->enabled());
        model->didLoadSessionStoreSuccessfully.set(true);

        // A hidden companion starts on a new conversation even when its own still exists.
        EXPECT_TRUE(state->showPresentation(oska, *model));
        EXPECT_TRUE(preferences->enabled());
        EXPECT_NE(state->conversationID(), restored);
    });
    const std::optional<UUID> shown = onMain([&] { return state->conversationID(); });
    const std::size_t sessions = sessionCount();
    onMain([&] {
        state->setExpanded(true);
        const std::uint64_t presentations = state->presentationRevision();
        // Showing what is already on view changes nothing: no new Session, no further presentation
        // and no collapsed panel.
        EXPECT_TRUE(state->showPresentation(oska, *model));
        EXPECT_EQ(state->conversationID(), shown);
        EXPECT_EQ(state->presentationRevision(), presentations);
        EXPECT_TRUE(state->isExpanded());

        // Another character is refused while the shown conversation prepares attachments.
        const std::optional<UUID> token = state->beginAttachmentPreparation(*shown);
        EXPECT_FALSE(state->showPresentation(tarin, *model));
        // The character is left alone too, since changing it would part the window from the files
        // being prepared for it.
        EXPECT_EQ(preferences->character(), oska);
        state->endAttachmentPreparation(token);
    });
    EXPECT_EQ(sessionCount(), sessions);

    onMain([&] {
        (void)model->editSession(*shown, [](KORVELSession& session) { session.isArchived = true; });
        EXPECT_TRUE(state->showPresentation(oska, *model));
        EXPECT_NE(state->conversationID(), shown);
    });
}

// Fills the state with leftovers of an earlier conversation, all of which have to be gone from the
// new one, and then reads the order of the steps from the log.
TEST_F(CompanionDesktopStateTests, ANewConversationEndsWhatWasShownBeforeItSelectsTheNewSession) {
    std::vector<std::string> log;
    auto state = std::make_shared<LoggingState>(stored, preferences, log);
    choiceOperations->log = &log;
    const UUID other = UUID::random();
    onMain([&] {
        // The task would run for an hour on the clock, so it cannot have ended by itself when it
        // is found cancelled.
        state->controller.monitorTask = WorkspaceTask::start(executor, slowWrite(1h));
        state->controller.reason = "The call ended.";
        state->requestComposerFocus();
        state->windowState().composerFocusRequest.set(WorkspaceWindowState::ComposerFocusRequest{other, UUID::random()});
        state->windowState().attachmentNotice.set("Too large.");
        state->windowState().showsAttachmentImporter.set(true);
    });
    const std::uint64_t presentations = onMain([&] { return state->presentationRevision(); });
    // A copy of the handle, because the controller gives up its own during the change.
    const std::optional<WorkspaceTask> monitor = state->controller.monitorTask;
    const std::optional<UUID> created = onMain([&] { return state->newConversation(tarin, *model); });
    ASSERT_TRUE(created);
    EXPECT_TRUE(monitor->isCancelled());
    // Everything belonging to the old call ends first, and the model is applied last. An
    // attachment or voice task ending later would otherwise meet the new conversation.
    EXPECT_EQ(log, (std::vector<std::string>{"clearMonitor", "cancelAttachmentPreparation", "clearEndReason", "endCall", "endPresentation",
                                             "applyCompanionModel"}));
    onMain([&] {
        EXPECT_FALSE(state->controller.monitorTask || state->controller.reason);
        EXPECT_FALSE(state->focusRequestID() || state->windowState().composerFocusRequest() || state->windowState().attachmentNotice() ||
                     state->windowState().showsAttachmentImporter());
        EXPECT_EQ(preferences->character(), tarin);
        EXPECT_EQ(state->conversationID(), created);
        EXPECT_EQ(state->conversationIDs().at(tarin), *created);
        EXPECT_EQ(state->windowSessionID(), created);
        // The selection was made before the model was applied, and the presentation after.
        EXPECT_EQ(choiceOperations->selectionWhenApplied, created);
        EXPECT_EQ(choiceOperations->presentationWhenApplied, presentations);
        EXPECT_EQ(state->presentationRevision(), presentations + 1);
        EXPECT_EQ(state->presentationSessionID(), created);
    });
    const std::string text = created->uuidString();
    EXPECT_EQ(stored->text("korvel.tessary.companion.desktop.conversationID.tarin"), text);
    // The id is stored in capital letters, so a search for small hexadecimal letters finds none.
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);

    // When the model refuses, nothing changes.
    log.clear();
    onMain([&] {
        state->requestComposerFocus();
        const std::optional<UUID> token = state->focusRequestID();
        // Takes away the feature that allows new Sessions. The refusal has to come before anything
        // is ended, which the empty log and the kept focus token show.
        model->featureCatalogue.set(FeatureCatalogue{});
        EXPECT_EQ(state->newConversation(oska, *model), std::nullopt);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(state->focusRequestID(), token);
        EXPECT_EQ(preferences->character(), tarin);
        EXPECT_EQ(state->windowSessionID(), created);
    });
}

// Takes away one condition after another and then restores them all, so the call that finally
// begins shows that the earlier refusals had no other cause.
TEST_F(CompanionDesktopStateTests, ACallBeginsOnlyInCallModeWithAModelTheWorkspaceAccepts) {
    const UUID conversation = storedConversation();
    auto state = makeState();
    preferences->setShowsVoiceChatTranscript(true, oska);
    onMain([&] {
        EXPECT_EQ(state->beginCall(*model), std::nullopt);
        EXPECT_TRUE(state->selectInteractionMode(Mode::call));

        preferences->setModelChoice(std::nullopt, oska);
        EXPECT_EQ(state->beginCall(*model), std::nullopt);
        // A provider's model is refused while private mode is on, although the connection and the
        // model are both enabled.
        privateMode->enabled = true;
        preferences->setModelChoice(CompanionModelChoice::provider(connection.id, "gpt-on"), oska);
        EXPECT_EQ(state->beginCall(*model), std::nullopt);
        // The refused attempts leave no Session id and no epoch behind, so they cannot be taken
        // for a call being saved.
        EXPECT_FALSE(state->callSessionID() || state->callSaveEpoch());
        EXPECT_EQ(state->callSaveState(), SaveState::idle);
        privateMode->enabled = false;
        preferences->setModelChoice(choice, oska);

        state->requestComposerFocus();  // refused in call mode
        const std::optional<UUID> call = state->beginCall(*model);
        ASSERT_TRUE(call);
        const std::optional<KORVELSession> session = model->session(call);
        ASSERT_TRUE(session);
        EXPECT_EQ(state->callSessionID(), call);
        EXPECT_EQ(state->callOriginMessageSessionID(), conversation);
        // The start is the Session's own creation time, so the timer and the stored Session agree.
        EXPECT_EQ(state->callStartedAt(), session->createdAt);
        EXPECT_EQ(state->callEndedAt(), std::nullopt);
        EXPECT_EQ(state->callCharacter(), oska);
        EXPECT_EQ(state->callModelChoice(), choice);
        // An open call counts as saving from its first moment. It does not mean that the call has
        // ended.
        EXPECT_EQ(state->callSaveState(), SaveState::saving);
        EXPECT_TRUE(state->callSaveEpoch());
        EXPECT_TRUE(state->isExpanded());
        EXPECT_FALSE(state->focusRequestID());
        EXPECT_EQ(state->callPDFProcessingMode(), KORVELPDFProcessingMode::automatic);

        // A second start is refused and keeps the first call, whose transcript would otherwise
        // lose its owner.
        EXPECT_EQ(state->beginCall(*model), std::nullopt);
        EXPECT_EQ(state->callSessionID(), call);
    });
}

// The context is worked out anew for each request. It disappears as soon as the character, model,
// Session or connection differs from what the call began with, and returns when the difference is
// undone.
TEST_F(CompanionDesktopStateTests, TheCallContextHoldsOnlyWhileTheCallStillMatchesItsModel) {
    auto local = makeState();
    const UUID localCall = openCall(*local);
    onMain([&] {
        EXPECT_EQ(local->callContext(*model), (CompanionVoiceConversation::Context{localCall, oska, choice, std::nullopt, "en-US"}));
        preferences->setCharacter(tarin);
        EXPECT_EQ(local->callContext(*model), std::nullopt);
        preferences->setCharacter(oska);
        // The same model in another revision counts as a different one.
        preferences->setModelChoice(CompanionModelChoice::local("CM-local", "rev-2"), oska);
        EXPECT_EQ(local->callContext(*model), std::nullopt);
        preferences->setModelChoice(choice, oska);
        EXPECT_TRUE(local->callContext(*model));
        (void)model->editSession(localCall, [](KORVELSession& session) { session.isArchived = true; });
        EXPECT_EQ(local->callContext(*model), std::nullopt);
        local->endCall(*model);
    });

    const CompanionModelChoice client = CompanionModelChoice::provider(connection.id, "gpt-on");
    preferences->setModelChoice(client, oska);
    auto remote = makeState();
    const UUID remoteCall = openCall(*remote);
    onMain([&] {
        const KORVELProviderTarget target{connection.id, "gpt-on", connection.version};
        EXPECT_EQ(remote->callContext(*model), (CompanionVoiceConversation::Context{remoteCall, oska, client, target, "en-US"}));
        // The target names the connection in the version it had at the start. An edited connection
        // gets a new version, and the call must not go on talking to something other than what was
        // chosen.
        providers->connections[connection.id].version = UUID::random();
        EXPECT_EQ(remote->callContext(*model), std::nullopt);
        providers->connections[connection.id].version = connection.version;
        EXPECT_TRUE(remote->callContext(*model));
        providers->connections.erase(connection.id);
        EXPECT_EQ(remote->callContext(*model), std::nullopt);
    });
}

// Unlike a call, dictation is not bound to one version. The Session still names a former version,
// and the context replaces it with the current one.
TEST_F(CompanionDesktopStateTests, TheDictationContextCarriesTheTargetAtItsConnectionsCurrentVersion) {
    const UUID conversation = storedConversation();
    const UUID former = UUID::random();
    onMain([&] {
        (void)model->editSession(conversation, [&](KORVELSession& session) {
            session.providerTarget = KORVELProviderTarget{connection.id, "gpt-on", former};
        });
    });
    auto state = makeState();
    onMain([&] {
        const KORVELProviderTarget current{connection.id, "gpt-on", connection.version};
        EXPECT_EQ(state->voiceContext(*model), (CompanionVoiceConversation::Context{conversation, oska, choice, current, "en-US"}));
        providers->connections.erase(connection.id);
        // With the connection gone the target is kept, but without a version, so the context still
        // tells where the conversation was meant to go.
        EXPECT_EQ(state->voiceContext(*model)->providerTarget, (KORVELProviderTarget{connection.id, "gpt-on", std::nullopt}));

        // The window and the conversation no longer agree, so there is no Session that the
        // dictated words could safely be meant for.
        state->windowState().selectedSessionID.set(UUID::random());
        EXPECT_EQ(state->voiceContext(*model), std::nullopt);
        state->windowState().selectedSessionID.set(conversation);
        model->sessions.set({});
        EXPECT_EQ(state->voiceContext(*model), std::nullopt);
    });
}

TEST_F(CompanionDesktopStateTests, TheFilesOfACallArePreparedOnlyForItsOpenSession) {
    auto state = makeState();
    const KORVELAcceptedAttachment notes = test::textAttachment("notes.txt");
    const KORVELAcceptedAttachment plan = test::textAttachment("plan.md");
    // The files are given in the order plan, notes, and the names shown later must keep that
    // order.
    const CompanionVoiceAttachmentSelection selection{UUID::random(), {plan, notes}, KORVELPDFProcessingMode::visual};
    const UUID call = openCall(*state);
    onMain([&] {
        // Nothing has been started yet, so there is no preparation to finish, even for the right
        // Session.
        EXPECT_FALSE(state->finishCallAttachmentPreparation(call, {notes}));
        EXPECT_FALSE(state->beginCallAttachmentPreparation(UUID::random(), selection));
        EXPECT_TRUE(state->beginCallAttachmentPreparation(call, selection));
        EXPECT_EQ(state->callAttachmentNames(), (std::vector<std::string>{"plan.md", "notes.txt"}));
        EXPECT_EQ(state->callPDFProcessingMode(), KORVELPDFProcessingMode::visual);
        EXPECT_TRUE(state->isPreparingCallAttachments());
        // The names can be shown while the work goes on, but the files themselves are not handed
        // over before it is finished.
        EXPECT_TRUE(state->callAttachments().empty());

        EXPECT_FALSE(state->finishCallAttachmentPreparation(UUID::random(), {notes}));
        EXPECT_TRUE(state->finishCallAttachmentPreparation(call, {notes}));
        EXPECT_EQ(state->callAttachments(), (std::vector<KORVELAcceptedAttachment>{notes}));
        // The names now follow what was accepted: plan.md was chosen but did not come through, so
        // it is no longer listed.
        EXPECT_EQ(state->callAttachmentNames(), (std::vector<std::string>{"notes.txt"}));
        EXPECT_FALSE(state->isPreparingCallAttachments());

        state->endCall(*model);
        // Work that ends after the call can neither start again nor replace the files, so the
        // ended call keeps the ones it was made with.
        EXPECT_FALSE(state->beginCallAttachmentPreparation(call, selection));
        EXPECT_FALSE(state->finishCallAttachmentPreparation(call, {plan}));
        EXPECT_EQ(state->callAttachments(), (std::vector<KORVELAcceptedAttachment>{notes}));
    });
}

}  // namespace
}  // namespace korvel
