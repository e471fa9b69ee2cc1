/*
 * Checks the desktop companion's view model against a real workspace model, a real ReaderService
 * and a controlled desktop state, with voice, speech and settings replaced by test doubles. Tests
 * change preferences, model values or the selection, then read what the view model derives from
 * them. Motions are different: the view model compares successive snapshots when evaluate() is
 * called, so the tests call it once to record a starting point and again after a change. Code that
 * touches the model, the state or the view runs inside onMain, and the fixture's log records which
 * window or settings handler was called, in order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/CompanionDesktopViewModel.h"
#include "Application/Companion/CompanionReadingActions.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Reader/ReaderService.h"
#include "Support/CompanionCallDoubles.h"
#include "Support/CompanionTurnSamples.h"
#include "Support/ReaderServiceFixture.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ScriptedReaderSpeechDriver.h"
#include "Support/TemporaryUserDefaults.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using A = CompanionAnimation;
using Content = CompanionDesktopViewModel::Content;
using Item = CompanionDesktopViewModel::MenuItem::Kind;
using Mode = CompanionDesktopState::InteractionMode;
// The character in use when a test does not call setCharacter; its texts call it NYLA.
constexpr KORVELCompanionCharacter oska = KORVELCompanionCharacter::oska;
constexpr KORVELCompanionCharacter korvelCharacter = KORVELCompanionCharacter::korvel;

// A voice conversation whose pause, dictation error and input state a test sets.
class ScriptedVoice final : public CompanionVoiceConversation {
public:
    // Neutral starting values: not paused, no error and not listening. A test that leaves them
    // alone gets no influence from voice, and one that sets them sees the change on the next read
    // of the view, without an evaluate().
    bool paused = false;
    std::optional<std::string> error;
    CompanionVoiceInputState input = CompanionVoiceInputState::idle;
    bool isConversationPaused() const override { return paused; }
    std::optional<std::string> dictationError() const override { return error; }
    CompanionVoiceInputState inputState() const override { return input; }
};

using DesktopState = test::ControlledDesktopState;

using test::turn;

// A loaded workspace that can create Sessions and read them aloud, an enabled companion over
// the test's preferences, voice and personalisation, a real Reader, and the view model.
class CompanionDesktopViewModelTest : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // Backed by temporary defaults, so nothing a test stores here reaches real settings. The state
    // shares this object, which is how a later setCharacter or setEnabled shows up in the view.
    std::shared_ptr<CompanionPreferences> preferences = std::make_shared<CompanionPreferences>(test::temporaryUserDefaults(), "en-US");
    std::shared_ptr<ScriptedVoice> voice = std::make_shared<ScriptedVoice>();
    std::shared_ptr<KORVELPersonalisationPreferences> personalisation =
        std::make_shared<KORVELPersonalisationPreferences>(test::temporaryUserDefaults());
    std::shared_ptr<test::ScriptedReaderSpeechDriver> speech = std::make_shared<test::ScriptedReaderSpeechDriver>();
    std::shared_ptr<ReaderService> reader;
    std::shared_ptr<DesktopState> state;
    // Stands between the view and the model for calls. Its storeLoaded flag can be turned off
    // without changing the model's own loaded flags.
    std::shared_ptr<test::ScriptedCallWorkspace> port;
    std::unique_ptr<CompanionDesktopViewModel> view;
    // One entry per handler call, in call order: "open " or "toggle " followed by the Session id,
    // or "-" when no id was passed, and plain "settings".
    std::vector<std::string> log;

    // Builds from the inside out: model, reader, state, port, then the view that takes them all.
    // The companion is enabled and given its model after that, so the view picks these up from the
    // shared preferences.
    void SetUp() override {
        // The id and revision must match the model choice made at the end of SetUp. With a choice
        // that is not installed a call cannot start, as the voice chat test shows with
        // "missing-model".
        localModels->addInstalled("CM-local", "rev-1");
        auto& m = make();
        speech->installedVoices = {test::readervoices::zoe};
        onMain([&] {
            // Both flags are set by hand because no store is loaded here. The feature catalogue
            // and build profile that follow complete what creating a Session and reading aloud
            // rely on.
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue catalogue;
            catalogue.features = {test::implementedFeature(FeatureID::sessionCreate), test::implementedFeature(FeatureID::sessionReader)};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            reader = std::make_shared<ReaderService>(
                executor, ReaderService::Dependencies{speech, std::make_shared<test::RecordingUserDefaults>(folder / "reader.json"), "en_US",
                                                      std::make_shared<test::ManualVoiceAvailabilityNotifier>()});
            state = std::make_shared<DesktopState>(preferences, voice, executor);
            port = std::make_shared<test::ScriptedCallWorkspace>(executor, m);
            view = std::make_unique<CompanionDesktopViewModel>(m, reader, state, port, personalisation);
            // toggleWorkspaceHandler is deliberately left unset, so openSessionWindow() falls back
            // to this handler until a test installs a toggle.
            state->openWorkspaceHandler = [this](std::optional<UUID> id) { log.push_back("open " + (id ? id->uuidString() : "-")); };
            state->openSettingsHandler = [this] { log.push_back("settings"); };
        });
        preferences->setEnabled(true);
        preferences->setModelChoice(CompanionModelChoice::local("CM-local", "rev-1"), oska);
        preferences->setShowsVoiceChatTranscript(false, oska);
    }
    // Releases the view first, because it was built over the state and the reader, and then those
    // two. It happens in onMain, like their construction.
    void TearDown() override {
        onMain([&] {
            view.reset();
            state.reset();
            reader.reset();
        });
    }

    // A Session ending in an assistant turn in `state`, added to the model and selected.
    KORVELSession showSession(KORVELTurnState last = KORVELTurnState::completed) {
        KORVELSession session = test::sampleSession("Companion", Date{1});
        // Two turns, so turns.back() is the assistant's reply. Tests rely on that when they use
        // its id as the reading source or change its state.
        session.turns = {turn(KORVELTurnRole::user, KORVELTurnState::completed), turn(KORVELTurnRole::assistant, last)};
        onMain([&] {
            // The Session joins the list before it is selected, so the selection resolves at once.
            // The returned value is a copy: editing it changes nothing in the model until it is
            // passed to replaceSession().
            model->sessions.modify([&](auto& list) { list.push_back(session); });
            state->windowState().selectedSessionID.set(session.id);
        });
        return session;
    }
    // Overwrites the stored Session that has the same id. With an id the model does not hold,
    // nothing changes and nothing is added.
    void replaceSession(const KORVELSession& session) {
        onMain([&] {
            model->sessions.modify([&](auto& list) {
                for (KORVELSession& stored : list) {
                    if (stored.id == session.id) stored = session;
                }
            });
        });
    }
    // Starts or ends a reply's request. The loading set and the request map are written together
    // so that they agree. Both are replaced whole, so at most one Session has a request
    // afterwards, and passing no request id clears them for every Session, whatever sessionID
    // says.
    void setRequest(const UUID& sessionID, std::optional<UUID> requestID) {
        onMain([&] {
            model->loadingSessionIDs.set(requestID ? WorkspaceModel::SessionIDSet{sessionID} : WorkspaceModel::SessionIDSet{});
            model->generationRequestIDsBySession.set(requestID ? WorkspaceModel::SessionMap<UUID>{{sessionID, *requestID}}
                                                               : WorkspaceModel::SessionMap<UUID>{});
        });
    }
    // Reduces the current motion event to its animation, or to nullopt when there is none, so a
    // test can compare both cases in one expectation. It enters onMain itself, so the tests call
    // it outside their own onMain blocks.
    std::optional<A> motion() {
        return onMain([&] { return view->motionEvent() ? std::optional<A>(view->motionEvent()->animation) : std::nullopt; });
    }
};

// The width is the height times 12/13, and the column is 120 wider than the sprite. For compact,
// 220 * 12 / 13 = 203.077 and 203.077 + 120 = 323.077; for standard, 260 gives exactly 240 and
// 360.
TEST(CompanionDesktopViewModelMetrics, EachSizeScalesOneCellToItsHeight) {
    struct Case {
        CompanionSize size;
        double height, width, column;
    };
    for (const Case& c : {Case{CompanionSize::compact, 220, 203.077, 323.077}, Case{CompanionSize::standard, 260, 240, 360},
                          Case{CompanionSize::large, 280, 258.462, 378.462}}) {
        const auto metrics = CompanionDesktopViewModel::Metrics::forSize(c.size);
        EXPECT_EQ(metrics.height, c.height);
        // Compared with a tolerance because the table rounds to three decimals: 280 * 12 / 13 is
        // 258.4615..., written as 258.462. The heights are whole numbers and are compared exactly.
        EXPECT_NEAR(metrics.spriteWidth, c.width, 0.001);
        EXPECT_NEAR(metrics.columnWidth, c.column, 0.001);
    }
}

// Walks one view from nothing selected to a Session and then to a call, checking which parts are
// on screen at each stage.
TEST_F(CompanionDesktopViewModelTest, ContentAndPanelsFollowTheModeSelectionAndFlags) {
    onMain([&] {
        // Nothing selected, both panels closed: only the character and the right column.
        EXPECT_EQ(view->content(), Content::welcome);
        EXPECT_FALSE(view->showsGreeting() || view->showsComposerCapsule() || view->showsNotices() || view->showsLeftColumn());
        EXPECT_TRUE(view->showsVoiceChatButton());
        EXPECT_EQ(view->accessibilityLabel(), "NYLA desktop companion");

        // A selection that does not resolve still shows the welcome stack.
        state->windowState().selectedSessionID.set(UUID::random());
        EXPECT_EQ(view->content(), Content::welcome);
    });
    // Called between the two blocks because showSession() enters onMain itself.
    const KORVELSession session = showSession();
    onMain([&] {
        EXPECT_EQ(view->content(), Content::session);
        EXPECT_EQ(view->shownSession()->id, session.id);
        struct Row {
            bool expanded, composer, greeting, capsule, left, notices;
        };
        // The rows show what each part depends on: the greeting follows the expanded panel, the
        // capsule and the left column follow the composer, and notices need either of the two.
        // With expanded off and composer on, for example, the greeting is hidden while the other
        // three show.
        for (const Row& r : {Row{false, true, false, true, true, true}, Row{true, false, true, false, false, true},
                             Row{true, true, true, true, true, true}}) {
            state->setExpanded(r.expanded);
            state->setComposerVisible(r.composer);
            EXPECT_EQ(view->showsGreeting(), r.greeting);
            EXPECT_EQ(view->showsComposerCapsule(), r.capsule);
            EXPECT_EQ(view->showsLeftColumn(), r.left);
            EXPECT_EQ(view->showsNotices(), r.notices);
            EXPECT_EQ(view->compactAttention(), std::nullopt);
        }
        // Call mode shows the call, without the left column or the voice-chat button.
        ASSERT_TRUE(state->selectInteractionMode(Mode::call));
        // The composer is opened explicitly, because a closed composer would hide the left column
        // in messages mode too. This way the missing column can be put down to call mode alone.
        state->setComposerVisible(true);
        EXPECT_EQ(view->content(), Content::call);
        EXPECT_FALSE(view->showsLeftColumn());
        EXPECT_FALSE(view->showsVoiceChatButton());
    });
}

TEST_F(CompanionDesktopViewModelTest, TheGreetingNamesTheUserWhenThereIsAName) {
    preferences->setCharacter(korvelCharacter);
    onMain([&] {
        EXPECT_EQ(view->greeting(), "Hello, I\u2019m KORVEL, your personal AI Assistant. Systems ready. What can we explore?");
        // The surrounding spaces test trimming: "  Ada " has to appear as "Ada" followed directly
        // by the full stop. Without a name the greeting goes straight from "Hello," to the
        // introduction.
        personalisation->setFriendlyName("  Ada ");
        EXPECT_EQ(view->greeting(), "Hello, Ada. I\u2019m KORVEL, your personal AI Assistant. Systems ready. What can we explore?");
    });
}

// Separates two steps: presentation() says what the companion is doing, and sprite() turns that
// into what is drawn, taking the character, the voice and the motion settings into account.
TEST_F(CompanionDesktopViewModelTest, TheSpriteIdlesWhileReadingOrPausedAndAnimatesOnlyWhenAllowed) {
    const KORVELSession session = showSession(KORVELTurnState::completed);
    const std::string source = session.turns.back().id.uuidString();
    onMain([&] {
        // Begun before the sprite is read; the expectations below dereference greetingSourceID(),
        // so it must hold a value by then.
        state->beginPresentation(*model);
        // A finished answer shows `review`, which the sprite draws as idle.
        CompanionPresentation presentation = view->presentation();
        EXPECT_EQ(presentation.animation, A::review);
        CompanionSpritePresentation sprite = view->sprite(presentation);
        EXPECT_EQ(sprite.animation, A::idle);
        EXPECT_TRUE(sprite.isAnimating);
        // The sprite's size is its width, not its height: the standard size is 260 high and 240
        // wide.
        EXPECT_NEAR(sprite.size, 240, 0.001);
        EXPECT_EQ(sprite.lookSectorCount, 64);
        // Compares addresses. The sprite points at the reader's own progress object instead of
        // holding a copy, so the reader has to outlive it.
        EXPECT_EQ(sprite.speechProgress, &reader->speechProgress());
        EXPECT_EQ(sprite.speechSourceIDs, (std::set<std::string>{*state->greetingSourceID()}));

        // Reading by a speaking character idles it; the reading joins the speech sources.
        reader->toggleMessage(source, "Some words", false);
        presentation = view->presentation();
        ASSERT_EQ(presentation.readingSourceID, source);
        EXPECT_EQ(presentation.animation, A::working);
        sprite = view->sprite(presentation);
        EXPECT_EQ(sprite.animation, A::idle);
        EXPECT_EQ(sprite.speechSourceIDs, (std::set<std::string>{source, *state->greetingSourceID()}));

        // KORVEL has no mouth: it works while reading and gets no cues.
        preferences->setCharacter(korvelCharacter);
        // The same presentation value is reused from here on. The result still changes, from idle
        // to working, because sprite() looks up the current character and voice at the time of the
        // call.
        sprite = view->sprite(presentation);
        EXPECT_EQ(sprite.animation, A::working);
        EXPECT_EQ(sprite.speechProgress, nullptr);

        voice->input = CompanionVoiceInputState::listening;
        EXPECT_TRUE(view->sprite(presentation).isListening);
        // The input state stays at listening, so this shows that a pause overrides it: the sprite
        // goes idle, stops animating and no longer counts as listening.
        voice->paused = true;
        sprite = view->sprite(presentation);
        EXPECT_EQ(sprite.animation, A::idle);
        EXPECT_FALSE(sprite.isAnimating);
        EXPECT_FALSE(sprite.isListening);
        voice->paused = false;

        // Four switches follow, each enough to stop the animation: the second argument, reduced
        // motion, the character's own animation setting and the companion being disabled. Each is
        // put back before the next is tried, so a still sprite has a single cause.
        EXPECT_FALSE(view->sprite(presentation, false).isAnimating);
        view->reduceMotion = true;
        EXPECT_FALSE(view->sprite(presentation).isAnimating);
        view->reduceMotion = false;
        preferences->setAnimationsEnabled(false, korvelCharacter);
        EXPECT_FALSE(view->sprite(presentation).isAnimating);
        preferences->setAnimationsEnabled(true, korvelCharacter);
        preferences->setEnabled(false);
        EXPECT_FALSE(view->sprite(presentation).isAnimating);
    });
}

// Messages are added from the lowest rank to the highest, and earlier ones stay set, so each step
// proves that the new text outranks those before it. The order from the top is dictation error,
// end reason, error, configuration error, fallback notice.
TEST_F(CompanionDesktopViewModelTest, CompactAttentionTakesTheFirstTextInOrderOnlyWhileBothPanelsAreClosed) {
    onMain([&] {
        model->fallbackNoticeMessage.set("Fallback");
        EXPECT_EQ(view->compactAttention(), "Fallback");
        model->configurationError.set("Configuration");
        EXPECT_EQ(view->compactAttention(), "Configuration");
        model->errorMessage.set("Error");
        EXPECT_EQ(view->compactAttention(), "Error");
        // The application notice covers just the three messages held by the model, so the end
        // reason and the dictation error added next belong to compactAttention() and not to it.
        EXPECT_EQ(view->applicationNotice(), "Error");
        state->controller.setEndReason("Ended");
        EXPECT_EQ(view->compactAttention(), "Ended");
        voice->error = "Dictation";
        EXPECT_EQ(view->compactAttention(), "Dictation");
        // Opening one panel is enough to silence the compact text. The end reason is not lost: the
        // summary still reports it.
        state->setExpanded(true);
        EXPECT_EQ(view->compactAttention(), std::nullopt);
        EXPECT_EQ(view->summaryEndReason(), "Ended");
        // No ended call of the shown conversation: no save row.
        EXPECT_EQ(view->summarySaveStatus(), std::nullopt);
    });
}

TEST_F(CompanionDesktopViewModelTest, TheSummaryFollowsTheSavingOfTheConversationsEndedCall) {
    using Row = CompanionDesktopViewModel::SaveStatusRow;
    // The first call's reply still runs when it ends, so its saving waits.
    const auto endCall = [&](bool deleteFirst) {
        // Runs one whole call and returns its Session id. Expectations in here are EXPECT, since
        // gtest's ASSERT returns without a value and cannot be used in a lambda that returns one.
        // For the same reason the id is read with value_or, which stays valid after a failed
        // expectation.
        return onMain([&] {
            EXPECT_TRUE(state->selectInteractionMode(Mode::call));
            const std::optional<UUID> call = state->beginCall(*model);
            EXPECT_TRUE(call.has_value());
            // Marks the call's Session as still loading, which keeps its save pending after
            // endCall() until a later poll finds the mark gone.
            if (!deleteFirst) model->loadingSessionIDs.set(WorkspaceModel::SessionIDSet{*call});
            if (deleteFirst) {
                // Removes the call's Session while the call is still open, so endCall() has
                // nothing left to confirm as saved.
                model->sessions.modify([&](auto& list) { std::erase_if(list, [&](const KORVELSession& s) { return s.id == call; }); });
            }
            state->endCall(*model);
            return call.value_or(UUID{});
        });
    };
    // The ended call is reported for the conversation it was made from, so one is created first.
    // The end of this test moves to another conversation to show the link breaking.
    const std::optional<UUID> conversation = onMain([&] { return view->createConversation(); });
    ASSERT_TRUE(conversation.has_value());
    const UUID call = endCall(false);
    onMain([&] {
        ASSERT_TRUE(view->showsVoiceChatSummary());
        const std::optional<Row> saving = view->summarySaveStatus();
        ASSERT_TRUE(saving.has_value());
        EXPECT_EQ(saving->sessionID, call);
        EXPECT_TRUE(saving->showsProgress);
        EXPECT_EQ(saving->text, "Saving voice chat\u2026");
        // The reply is now finished, but the row does not change until the next poll, so the clock
        // is moved on by exactly one poll interval below.
        model->loadingSessionIDs.set({});
    });
    executor.advance(CompanionDesktopState::callSavePollInterval);
    executor.runUntilIdle();
    onMain([&] {
        const std::optional<Row> saved = view->summarySaveStatus();
        ASSERT_TRUE(saved.has_value());
        EXPECT_FALSE(saved->showsProgress);
        EXPECT_EQ(saved->text, "Voice chat saved");
        EXPECT_EQ(saved->symbol, "checkmark.circle");
        EXPECT_TRUE(saved->offersOpenInSessions);
        // Opens the call's own Session, not the conversation it was started from.
        view->openEndedCallInSessions();
        EXPECT_EQ(log, (std::vector<std::string>{"open " + call.uuidString()}));
    });

    // A call whose Session went before it was confirmed: failed, with the state's text, and no
    // Session to open. Collapsed, its error comes before the end reason.
    endCall(true);
    // No clock step is needed this time: the failure is known as soon as the queued work has run.
    executor.runUntilIdle();
    onMain([&] {
        const std::optional<Row> failed = view->summarySaveStatus();
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->text, CompanionDesktopState::callSaveUnconfirmedMessage);
        EXPECT_EQ(failed->symbol, "exclamationmark.triangle");
        EXPECT_TRUE(failed->isWarning);
        EXPECT_FALSE(failed->offersOpenInSessions);

        // An end reason is set as well, so that the save error has something to outrank. With both
        // panels closed the save row disappears and its text moves to the compact line.
        state->controller.setEndReason("Ended");
        state->setExpanded(false);
        state->setComposerVisible(false);
        EXPECT_EQ(view->summarySaveStatus(), std::nullopt);
        EXPECT_EQ(view->compactAttention(), CompanionDesktopState::callSaveUnconfirmedMessage);
    });
    // Another conversation: the call is no longer its own, so its error no longer counts.
    onMain([&] {
        ASSERT_TRUE(view->createConversation().has_value());
        // Creating a conversation opens the composer, and the compact text is absent while a panel
        // is open, so both are closed again before it is read.
        state->setExpanded(false);
        state->setComposerVisible(false);
        EXPECT_EQ(state->endedCallForCurrentConversation(), std::nullopt);
        // Set again after the switch, so the check does not depend on whether the earlier reason
        // survived it.
        state->controller.setEndReason("Ended");
        EXPECT_EQ(view->compactAttention(), "Ended");
    });
}

// A notice is dismissed by its text. The view compares that text with what the model holds now,
// which protects a newer message from a click meant for an older one.
TEST_F(CompanionDesktopViewModelTest, DismissClearsOnlyTheMessageStillShownAndOpenKORVELOpensTheSelection) {
    const KORVELSession session = showSession();
    onMain([&] {
        model->errorMessage.set("Error");
        model->configurationError.set("Configuration");
        model->fallbackNoticeMessage.set("Fallback");
        // "Error" is the one on display, yet "Configuration" can still be cleared: the text picks
        // the message, not its rank. The two others must stay as they are.
        view->dismissNotice("Configuration");
        EXPECT_EQ(model->errorMessage(), "Error");
        EXPECT_EQ(model->configurationError(), std::nullopt);
        EXPECT_EQ(model->fallbackNoticeMessage(), "Fallback");
        // A message replaced meanwhile stays.
        view->dismissNotice("Old error");
        EXPECT_EQ(model->errorMessage(), "Error");
        view->dismissNotice("Error");
        // With the error and the configuration error both gone, the fallback notice is the next in
        // rank.
        EXPECT_EQ(view->applicationNotice(), "Fallback");

        view->openKORVEL();
        EXPECT_EQ(log, (std::vector<std::string>{"open " + session.id.uuidString()}));
    });
}

// Covers two kinds of failure: an issue known beforehand, which stops the start before the mode
// changes, and a call that turns out to be impossible once it is attempted.
TEST_F(CompanionDesktopViewModelTest, VoiceChatIssueDisablesTheButtonAndIsStoredWhenPressed) {
    onMain([&] {
        port->storeLoaded = false;
        EXPECT_EQ(view->voiceChatStartIssue(), CompanionCallController::sessionsLoadingIssue);
        EXPECT_EQ(view->voiceChatAccessibilityHint(), CompanionCallController::sessionsLoadingIssue);
        // Starting anyway does not open a call. The issue is stored as the end reason, so the user
        // gets to read why nothing happened.
        view->startVoiceChat();
        EXPECT_EQ(state->controller.endReason(), CompanionCallController::sessionsLoadingIssue);
        EXPECT_EQ(state->interactionMode(), Mode::messages);

        port->storeLoaded = true;
        EXPECT_EQ(view->voiceChatAccessibilityHint(), "Start a hands-free conversation using the current Files to Send selection");
        // The call cannot be made (its model is not installed): back to messages with the panels
        // as before.
        preferences->setModelChoice(CompanionModelChoice::local("missing-model", "r1"), oska);
        // Opened beforehand so that the restore can be observed: after the failed start the
        // composer must be visible again and the mode back to messages.
        state->setComposerVisible(true);
        view->startVoiceChat();
        EXPECT_FALSE(state->isCallOpen());
        EXPECT_EQ(state->interactionMode(), Mode::messages);
        EXPECT_TRUE(state->isComposerVisible());
        EXPECT_EQ(state->controller.endReason(), CompanionCallController::couldNotStartReason);
    });
}

TEST_F(CompanionDesktopViewModelTest, AReplyThatEndsWhileShownReactsOnceForItsTurn) {
    KORVELSession session = showSession(KORVELTurnState::completed);
    const UUID requestID = UUID::random();
    // Records the starting point. The reply on screen was already complete, so no motion may
    // follow from it.
    onMain([&] { view->evaluate(); });
    EXPECT_EQ(motion(), std::nullopt);

    // A new reply streams, then completes: one review.
    session.turns.push_back(turn(KORVELTurnRole::assistant, KORVELTurnState::streaming));
    replaceSession(session);
    setRequest(session.id, requestID);
    onMain([&] { view->evaluate(); });
    EXPECT_EQ(motion(), std::nullopt);
    // The turn's state and its request both change before the next evaluate(), so the view sees
    // the end of the reply as a single step.
    session.turns.back().state = KORVELTurnState::completed;
    replaceSession(session);
    setRequest(session.id, std::nullopt);
    onMain([&] { view->evaluate(); });
    EXPECT_EQ(motion(), A::review);
    // The event id is kept because the animation alone could not tell a second review from the
    // first.
    const std::optional<UUID> first = onMain([&] { return view->motionEvent()->id; });
    EXPECT_EQ(onMain([&] { return view->lastTerminalReactionID(); }), session.turns.back().id);

    // Nothing more for a re-render, or for leaving the Session and coming back.
    onMain([&] {
        view->evaluate();
        state->windowState().selectedSessionID.set(std::nullopt);
        view->evaluate();
        state->windowState().selectedSessionID.set(session.id);
        view->evaluate();
        EXPECT_EQ(view->motionEvent()->id, first);
    });

    // A failed reply plays `failed`; a cancelled one plays nothing.
    for (const auto& [ending, expected] : {std::pair{KORVELTurnState::failed, std::optional<A>(A::failed)},
                                           std::pair{KORVELTurnState::cancelled, std::optional<A>()}}) {
        // Clears the motion left by the previous round. Without it the cancelled reply would still
        // show the `failed` event of the round before, and the expected nullopt could not be
        // checked.
        onMain([&] { view->disappeared(); });
        session.turns.push_back(turn(KORVELTurnRole::assistant, KORVELTurnState::streaming));
        replaceSession(session);
        setRequest(session.id, UUID::random());
        onMain([&] { view->evaluate(); });
        session.turns.back().state = ending;
        replaceSession(session);
        setRequest(session.id, std::nullopt);
        onMain([&] { view->evaluate(); });
        EXPECT_EQ(motion(), expected);
    }
}

// Feeds hand-made snapshots straight to reactToTerminalTransition(). A row expects a motion when
// both snapshots show the same Session, the new one has a reaction and no request, and the old one
// either had a request or showed this same turn before it was terminal. "another Session" fails
// the first condition even though its old request has ended.
TEST_F(CompanionDesktopViewModelTest, OnlyAJustEndedTurnOfTheSameSessionReacts) {
    const UUID session = UUID::random();
    struct Case {
        const char* name;
        bool oldRequest, sameSession, sameTurn, oldTerminal, newRequest;
        std::optional<A> reaction;
        std::optional<A> expected;
    };
    const std::vector<Case> cases{
        {"request ended", true, true, true, false, false, A::review, A::review},
        {"same turn became terminal", false, true, true, false, false, A::failed, A::failed},
        {"turn was terminal already", false, true, true, true, false, A::review, std::nullopt},
        {"another turn without a request", false, true, false, false, false, A::review, std::nullopt},
        {"another Session", true, false, true, false, false, A::review, std::nullopt},
        {"request still active", true, true, true, false, true, A::review, std::nullopt},
        {"cancelled", true, true, true, false, false, std::nullopt, std::nullopt},
    };
    onMain([&] {
        const auto played = [&] { return view->motionEvent() ? std::optional<A>(view->motionEvent()->animation) : std::nullopt; };
        for (const Case& c : cases) {
            // A new id per row, so a turn recorded by an earlier row cannot be mistaken for this
            // one.
            const UUID target = UUID::random();
            CompanionPresentation from, to;
            from.sessionID = c.sameSession ? session : UUID::random();
            to.sessionID = session;
            from.latestAssistantID = c.sameTurn ? target : UUID::random();
            to.latestAssistantID = target;
            if (c.oldRequest) from.requestID = UUID::random();
            if (c.oldTerminal) from.terminalReaction = A::review;
            if (c.newRequest) to.requestID = UUID::random();
            to.terminalReaction = c.reaction;
            view->disappeared();
            view->reactToTerminalTransition(from, to);
            EXPECT_EQ(played(), c.expected) << c.name;
            // The turn is recorded exactly when it reacts. A refused transition leaves it
            // unrecorded, so it is not used up.
            EXPECT_EQ(view->lastTerminalReactionID() == target, c.expected.has_value()) << c.name;
            if (!c.expected) continue;
            // The same turn never reacts twice.
            view->disappeared();
            // disappeared() has cleared the motion but not the recorded turn, so the identical
            // transition is now refused by its id.
            view->reactToTerminalTransition(from, to);
            EXPECT_EQ(played(), std::nullopt) << c.name;
        }
    });
}

TEST_F(CompanionDesktopViewModelTest, ReducedMotionPlaysNothingYetRecordsTheTurnAndTheWave) {
    KORVELSession session = showSession(KORVELTurnState::streaming);
    onMain([&] {
        // Set before appeared(), so the greeting wave is suppressed as well, although it still
        // counts as done.
        view->reduceMotion = true;
        view->appeared();
        EXPECT_TRUE(view->hasWavedForCurrentAppearance());
        // Records the turn while it is streaming; the next evaluate() needs this to notice that
        // the same turn has become terminal.
        view->evaluate();
    });
    // The same turn becomes terminal without a request having been seen.
    session.turns.back().state = KORVELTurnState::completed;
    replaceSession(session);
    onMain([&] {
        view->evaluate();
        EXPECT_EQ(view->motionEvent(), std::nullopt);
        // Recorded although nothing was played, so the turn counts as having reacted.
        EXPECT_EQ(view->lastTerminalReactionID(), session.turns.back().id);
    });
}

// A click and a double click both toggle the composer but play different motions; a drag picks its
// direction from the sign of the distance, so 12 runs right and -3 runs left.
TEST_F(CompanionDesktopViewModelTest, PointerGesturesPlayTheirMotionsAndToggleTheComposerInMessages) {
    onMain([&] {
        view->click();
        EXPECT_EQ(view->motionEvent()->animation, A::waving);
        EXPECT_TRUE(state->isComposerVisible());
        view->doubleClick();
        EXPECT_EQ(view->motionEvent()->animation, A::jumping);
        EXPECT_FALSE(state->isComposerVisible());
        view->dragCompleted(12);
        EXPECT_EQ(view->motionEvent()->animation, A::runningRight);
        const UUID previous = view->motionEvent()->id;
        view->dragCompleted(-3);
        EXPECT_EQ(view->motionEvent()->animation, A::runningLeft);
        view->dragCompleted(-3);
        // The same drag twice gives the same animation under a new id. The id is what marks it as
        // a fresh motion and not the old one still showing.
        EXPECT_NE(view->motionEvent()->id, previous);

        ASSERT_TRUE(state->selectInteractionMode(Mode::call));
        // The composer was closed by the double click. In call mode a click still waves but must
        // leave it closed.
        view->click();
        EXPECT_EQ(view->motionEvent()->animation, A::waving);
        EXPECT_FALSE(state->isComposerVisible());
    });
}

TEST_F(CompanionDesktopViewModelTest, AppearanceWavesOnceAndACharacterChangeWavesAgain) {
    onMain([&] {
        // The first evaluation only records what it watches.
        view->evaluate();
        EXPECT_EQ(view->motionEvent(), std::nullopt);
        view->appeared();
        EXPECT_EQ(view->motionEvent()->animation, A::waving);
        const UUID wave = view->motionEvent()->id;
        // A second appeared() without a disappearance in between keeps the existing event, as the
        // unchanged id shows.
        view->appeared();
        EXPECT_EQ(view->motionEvent()->id, wave);

        // Gives the character change something to undo: a look direction that has to be cleared
        // and a jump that the new wave has to replace.
        view->lookDirectionChanged(7);
        view->triggerMotion(A::jumping);
        preferences->setCharacter(korvelCharacter);
        view->evaluate();
        EXPECT_EQ(view->lookDirection(), std::nullopt);
        EXPECT_EQ(view->motionEvent()->animation, A::waving);
        EXPECT_NE(view->motionEvent()->id, wave);
        EXPECT_TRUE(view->hasWavedForCurrentAppearance());

        // Disabling clears the appearance; enabling again waves once more.
        preferences->setEnabled(false);
        // Changing the preference does nothing to the motion by itself; evaluate() is the step
        // that notices it.
        view->evaluate();
        EXPECT_EQ(view->motionEvent(), std::nullopt);
        EXPECT_FALSE(view->hasWavedForCurrentAppearance());
        preferences->setEnabled(true);
        view->evaluate();
        EXPECT_EQ(view->motionEvent()->animation, A::waving);
    });
}

TEST_F(CompanionDesktopViewModelTest, ASelectionChangeBeginsAPresentationOnlyForAnotherSession) {
    // Records that nothing is selected, so the Session shown next counts as a change.
    onMain([&] { view->evaluate(); });
    const KORVELSession session = showSession();
    onMain([&] {
        // Read after the selection but before evaluate(), so the single increase checked below
        // belongs to evaluate().
        const std::uint64_t before = state->presentationRevision();
        view->evaluate();
        EXPECT_EQ(state->presentationSessionID(), session.id);
        EXPECT_EQ(state->presentationRevision(), before + 1);
        // Both changes fall between two evaluations. The view compares against the Session it saw
        // last, finds the same one and does not begin a new presentation.
        state->windowState().selectedSessionID.set(std::nullopt);
        state->windowState().selectedSessionID.set(session.id);
        view->evaluate();
        EXPECT_EQ(state->presentationRevision(), before + 1);
    });
}

// The new Session also becomes the window's selection. The composer is made visible and a focus
// request is left for it.
TEST_F(CompanionDesktopViewModelTest, NewConversationCreatesASessionAndAsksForTheComposer) {
    onMain([&] {
        const std::optional<UUID> created = view->createConversation();
        ASSERT_TRUE(created.has_value());
        EXPECT_EQ(state->windowSessionID(), created);
        EXPECT_TRUE(state->isComposerVisible());
        EXPECT_TRUE(state->focusRequestID().has_value());
    });
}

TEST_F(CompanionDesktopViewModelTest, WindowButtonsPassTheShownSessionToTheToggleBeforeTheOpenHandler) {
    const KORVELSession session = showSession();
    onMain([&] {
        // No toggle handler is set yet, so this goes to the open handler. Once one is set, the
        // second press goes to it alone: the log holds two entries, not three.
        view->openSessionWindow();
        state->toggleWorkspaceHandler = [this](std::optional<UUID> id) { log.push_back("toggle " + (id ? id->uuidString() : "-")); };
        view->openSessionWindow();
        EXPECT_EQ(log, (std::vector<std::string>{"open " + session.id.uuidString(), "toggle " + session.id.uuidString()}));

        // In a call the button means the call's Session.
        ASSERT_TRUE(state->selectInteractionMode(Mode::call));
        const std::optional<UUID> call = state->beginCall(*model);
        ASSERT_TRUE(call.has_value());
        view->openSessionWindow();
        EXPECT_EQ(log.back(), "toggle " + call->uuidString());
    });
}

TEST_F(CompanionDesktopViewModelTest, AMissingVoiceProfileIsReportedInTheActionsRow) {
    onMain([&] {
        EXPECT_EQ(view->readingProfileIssue(), std::nullopt);
        // A missing profile on the character not in use is no issue; the same kind of unknown id
        // on oska, who is in use, is reported.
        preferences->setVoiceProfileID(UUID::random(), korvelCharacter);
        EXPECT_EQ(view->readingProfileIssue(), std::nullopt);
        preferences->setVoiceProfileID(UUID::random(), oska);
        EXPECT_EQ(view->readingProfileIssue(), reader->voiceProfilePlaybackIssue(preferences->voiceProfileID(oska)));
        // Guards the comparison above, which would also pass if both sides were nullopt.
        EXPECT_TRUE(view->readingProfileIssue().has_value());
    });
}

// Each action receives the presentation its menu was built from. perform() checks it against what
// is shown now, so a menu left open cannot act on a Session that has since been replaced.
TEST_F(CompanionDesktopViewModelTest, TheOptionsOfferReadLatestOnlyForANewAnswerAndStopWhileReading) {
    KORVELSession session = showSession(KORVELTurnState::completed);
    onMain([&] {
        state->beginPresentation(*model);
        const CompanionPresentation before = view->presentation();
        std::vector<CompanionDesktopViewModel::MenuItem> items = view->options(before);
        ASSERT_EQ(items.front().kind, Item::readLatest);
        // The answer was there when the presentation began.
        EXPECT_FALSE(items.front().enabled);
        // The disabled item is performed anyway to show that the action itself refuses,
        // independently of the menu's enabled flag.
        view->perform(Item::readLatest, before);
        EXPECT_TRUE(reader->activity().isIdle());
        EXPECT_EQ(items.back().title, "Hide NYLA");
    });
    session.turns.push_back(turn(KORVELTurnRole::assistant, KORVELTurnState::completed, "New answer"));
    replaceSession(session);
    const std::string source = session.turns.back().id.uuidString();
    onMain([&] {
        const CompanionPresentation displayed = view->presentation();
        EXPECT_TRUE(view->options(displayed).front().enabled);
        // This answer arrived after the presentation began, so it counts as new and its reading
        // starts under the turn's id.
        view->perform(Item::readLatest, displayed);
        EXPECT_TRUE(reader->activity().isActive(source));

        const CompanionPresentation reading = view->presentation();
        const std::vector<CompanionDesktopViewModel::MenuItem> items = view->options(reading);
        ASSERT_EQ(items[0].kind, Item::pauseResume);
        EXPECT_EQ(items[0].title, "NYLA\u2019s reply");
        ASSERT_EQ(items[1].kind, Item::stopReading);
        // Another Session shown since: stopping no longer applies.
        state->windowState().selectedSessionID.set(std::nullopt);
        view->perform(Item::stopReading, reading);
        EXPECT_TRUE(reader->activity().isActive(source));
        // Opening is refused for the same reason as stopping, so the log stays empty. After the
        // Session is selected again, the same stored presentation works for both actions.
        view->perform(Item::openInKORVEL, reading);
        EXPECT_TRUE(log.empty());
        state->windowState().selectedSessionID.set(session.id);
        view->perform(Item::stopReading, reading);
        EXPECT_TRUE(reader->activity().isIdle());
        // Stopping by hand is reported as interrupted, not as a reading that reached its end.
        EXPECT_EQ(reader->lastPlaybackCompletion()->outcome, ReaderPlaybackOutcome::interrupted);
        view->perform(Item::openInKORVEL, reading);
        EXPECT_EQ(log, (std::vector<std::string>{"open " + session.id.uuidString()}));
    });
}

// Passes the same presentation twice, so the Session argument alone decides the outcome. The
// refusals cover a newer last turn, an answer without text and no Session.
TEST_F(CompanionDesktopViewModelTest, ReadLatestRefusesAnotherNewestTurnOrAnEmptyAnswer) {
    KORVELSession session = showSession(KORVELTurnState::completed);
    onMain([&] {
        const CompanionPresentation displayed = view->presentation();
        KORVELSession newer = session;
        newer.turns.push_back(turn(KORVELTurnRole::assistant, KORVELTurnState::completed));
        EXPECT_FALSE(CompanionReadingActions::readLatest(displayed, displayed, newer, *reader, *preferences));
        KORVELSession empty = session;
        empty.turns.back().text.clear();
        EXPECT_FALSE(CompanionReadingActions::readLatest(displayed, displayed, empty, *reader, *preferences));
        EXPECT_FALSE(CompanionReadingActions::readLatest(displayed, displayed, std::nullopt, *reader, *preferences));
        EXPECT_TRUE(reader->activity().isIdle());
        // The counterpart to the refusals: with the unchanged Session the same call succeeds, so
        // they were not caused by the setup.
        EXPECT_TRUE(CompanionReadingActions::readLatest(displayed, displayed, session, *reader, *preferences));
        EXPECT_TRUE(reader->activity().isActive(session.turns.back().id.uuidString()));
    });
}

TEST_F(CompanionDesktopViewModelTest, TheResponsesToggleAndCapsuleButtonsActOnTheState) {
    onMain([&] {
        auto toggle = view->responsesToggle();
        EXPECT_EQ(toggle.symbol, "bubble.left");
        EXPECT_EQ(toggle.help, "Show NYLA\u2019s reply");
        EXPECT_EQ(toggle.accessibilityLabel, "Show reply");
        view->toggleResponses();
        // The toggle's description is a value taken at the time of the call, so it is fetched
        // again after the state has changed.
        toggle = view->responsesToggle();
        EXPECT_TRUE(state->isExpanded());
        EXPECT_EQ(toggle.symbol, "bubble.left.fill");
        EXPECT_EQ(toggle.help, "Hide responses; keep the input available");
        EXPECT_EQ(toggle.accessibilityLabel, "Hide responses");
        // The direct button and the menu item lead to the same handler, hence two equal entries.
        view->openSettings();
        view->perform(Item::settings, view->presentation());
        EXPECT_EQ(log, (std::vector<std::string>{"settings", "settings"}));
        // Hiding turns off the companion's enabled preference, so it is a stored setting and not
        // just a closed window.
        view->perform(Item::hide, view->presentation());
        EXPECT_FALSE(preferences->enabled());
    });
}

}  // namespace
}  // namespace korvel
