/*
 * Drives a real desktop controller and checks the panel it shows, the frames it saves and what it
 * asks of the voice, the Reader and the workspace model. The fixture wires these together, with
 * doubles where a test has to count calls or set off an event. A test changes one of them and then
 * runs settle(), since the controller answers such changes in a pass on a later turn of the event
 * loop. Positions come in two forms: panel geometry counts y down from the top, saved frames count
 * it up from the bottom of the 1080 high screen.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Reader/ReaderService.h"
#include "Support/Artifacts.h"
#include "Support/PrivateServers.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/WorkspaceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Views/Companion/CompanionDesktopPanel.h"
#include "Views/Companion/CompanionPrivacyBoundarySource.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

using Mode = CompanionDesktopState::InteractionMode;

// A voice conversation that counts how often its presentation was ended.
class CountingVoice final : public CompanionVoiceConversation {
public:
    int ended = 0;
    void endPresentation() override { ++ended; }
};

// A Reader reading what the test says, writing down how it was stopped.
class ScriptedReader final : public ReaderService {
public:
    explicit ScriptedReader(Executor& main) : ReaderService(main, test::readerDoubleDependencies()) {}
    ReaderActivity reading = ReaderActivity::idle();
    std::vector<ReaderPlaybackOutcome> stops;
    ReaderActivity activity() const override { return reading; }
    void stop(ReaderPlaybackOutcome outcome) override {
        stops.push_back(outcome);
        // Going idle as part of the stop means that a later pass finds nothing being read and has
        // no reason to stop it again.
        reading = ReaderActivity::idle();
    }
};

// The real desktop state, counting the passes: each reads the greeting source once.
class CountingState final : public CompanionDesktopState {
public:
    using CompanionDesktopState::CompanionDesktopState;
    mutable int greetingReads = 0;
    std::optional<std::string> greetingSourceID() const override {
        ++greetingReads;
        return CompanionDesktopState::greetingSourceID();
    }
};

// A boundary source the test sets off itself. start() publishes the address of its callback
// through the fixture's pointer and stop() clears both, so the pointer also tells whether the
// controller has started or stopped its source.
class FakeBoundaries final : public CompanionPrivacyBoundarySource {
public:
    explicit FakeBoundaries(std::function<void()>*& slot) : slot_(slot) {}
    void start(std::function<void()> onBoundary) override {
        onBoundary_ = std::move(onBoundary);
        slot_ = &onBoundary_;
    }
    void stop() override {
        onBoundary_ = nullptr;
        slot_ = nullptr;
    }

private:
    std::function<void()>*& slot_;
    std::function<void()> onBoundary_;
};

// A controller over a real desktop state, preferences and workspace model, on one injected
// 1920 x 1080 screen, with the companion's conversation restored and present in the model.
class CompanionDesktopControllerTest : public ::testing::Test {
public:
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    std::shared_ptr<test::RecordingUserDefaults> defaults = std::make_shared<test::RecordingUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    std::shared_ptr<CompanionPreferences> preferences = std::make_shared<CompanionPreferences>(defaults, "en-US");
    std::shared_ptr<CountingVoice> voice = std::make_shared<CountingVoice>();
    std::shared_ptr<CountingState> state;
    std::unique_ptr<WorkspaceModel> model;
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>(executor);
    // First the height used to flip between the two y directions, then the screen frames with y
    // upwards. The controller reads this through a callback, so a test can add or remove frames
    // later.
    CompanionScreenSpace screens{1080, {{0, 0, 1920, 1080}}};
    std::function<void()>* boundary = nullptr;
    // Default: a fake whose crossings the test sets off through `boundary`.
    std::function<std::unique_ptr<CompanionPrivacyBoundarySource>()> boundaries;
    int hides = 0;
    std::unique_ptr<CompanionDesktopController> controller;
    KORVELSession conversation = test::sampleSession("Companion", Date{1});

    CompanionDesktopControllerTest() {
        defaults->setText(CompanionDesktopState::conversationKey(CompanionCharacter::oska), conversation.id.uuidString());
        state = std::make_shared<CountingState>(defaults, preferences, voice);
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = defaults;
        c.repository = std::make_shared<test::RecordingRepository>();
        c.providers = std::make_shared<test::FakeProviders>();
        c.privateModePreferences = std::make_shared<test::FakePrivateMode>();
        // Background work shares the main executor, so it runs on the test's own thread while
        // settle() handles events.
        c.background = &executor;
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        model->sessions.set({conversation});
        model->isSessionStoreLoaded.set(true);
        makeController();
    }
    ~CompanionDesktopControllerTest() override {
        // The controller goes before the members it borrows, such as the model and the appearance.
        // Events drained afterwards still find those alive.
        controller.reset();
        settle();
    }

    // Builds a controller without starting it. `boundaries` is copied in here, so a test that
    // changes it has to call this again.
    void makeController() {
        CompanionDesktopController::Collaborators collaborators;
        collaborators.state = state;
        collaborators.model = model.get();
        collaborators.reader = reader;
        collaborators.appearance = &appearance;
        collaborators.makeContent = [](const CompanionDesktopController::ContentInputs& inputs) {
            auto* content = new QLabel(QString::fromUtf8(displayName(inputs.state.preferences().character()).data()));
            content->setAlignment(Qt::AlignCenter);
            content->setStyleSheet(QStringLiteral("background: #c9b8f0; border-radius: 24px; font-size: 32px;"));
            return content;
        };
        collaborators.screenFrames = [this] { return screens; };
        collaborators.makePrivacyBoundaries = boundaries ? boundaries : [this]() -> std::unique_ptr<CompanionPrivacyBoundarySource> {
            return std::make_unique<FakeBoundaries>(boundary);
        };
        collaborators.watchesScreens = false;
        CompanionDesktopController::Callbacks callbacks;
        callbacks.openWorkspace = [](std::optional<UUID>) {};
        callbacks.didHide = [this] { ++hides; };
        controller = std::make_unique<CompanionDesktopController>(std::move(collaborators), std::move(callbacks));
    }

    // Handling one event may post another, as when a pass resizes the panel and the panel reports
    // its new frame. Six rounds let such chains run out without waiting for real time.
    static void settle() {
        for (int round = 0; round < 6; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
    // Enables the companion, starts the controller if needed and hands out its panel. The throw
    // ends the test when there is none. The reference lasts until shutdown() destroys the panel.
    CompanionDesktopPanel& shown() {
        preferences->setEnabled(true);
        if (!controller->isStarted()) controller->start();
        settle();
        CompanionDesktopPanel* panel = controller->panel();
        if (panel == nullptr) throw std::runtime_error("no panel");
        return *panel;
    }
    int frameWrites(bool expanded) const {
        const std::string_view key = expanded ? CompanionDesktopState::expandedFrameKey : CompanionDesktopState::compactFrameKey;
        return static_cast<int>(std::count(defaults->writes.begin(), defaults->writes.end(), std::string(key)));
    }
};

TEST_F(CompanionDesktopControllerTest, ShowsOnlyWhileEnabledAtTheBottomRightTitledForTheCharacterAndGrowsAroundThatCorner) {
    // Starting while the companion is disabled makes no panel. Enabling it later is enough:
    // shown() finds the controller started and doesn't start it again.
    controller->start();
    settle();
    EXPECT_EQ(controller->panel(), nullptr);

    CompanionDesktopPanel& panel = shown();
    EXPECT_TRUE(panel.isVisible());
    // The panel keeps 12 points from the right and bottom edges: x is 1920 - 560 - 12 = 1348 and y
    // is 1080 - 400 - 12 = 668.
    EXPECT_EQ(panel.geometry(), QRect(1348, 668, 560, 400));
    EXPECT_EQ(panel.windowTitle(), QString::fromUtf8("NYLA \u2014 KORVEL"));
    EXPECT_EQ(panel.objectName(), QStringLiteral("korvel.tessary.companion.desktop"));
    test::saveGrab(panel, "companion-panel-compact");

    preferences->setCharacter(CompanionCharacter::tarin);
    settle();
    EXPECT_EQ(panel.windowTitle(), QString::fromUtf8("TARIN \u2014 KORVEL"));

    state->setExpanded(true);
    settle();
    // The bottom edge stays at 1068, as 668 + 400 and 268 + 800 agree, so the panel grows upwards
    // by 400.
    EXPECT_EQ(panel.geometry(), QRect(1348, 268, 560, 800));
    test::saveGrab(panel, "companion-panel-expanded");
    // The compact frame stays what it was: the move the expansion caused is not taken for it.
    EXPECT_EQ(state->rememberedFrame(false), (KORVELRect{1348, 12, 560, 400}));
    EXPECT_EQ(state->rememberedFrame(true), (KORVELRect{1348, 12, 560, 800}));

    state->setExpanded(false);
    settle();
    EXPECT_EQ(panel.geometry(), QRect(1348, 668, 560, 400));
}

TEST_F(CompanionDesktopControllerTest, RemembersTheUsersMovesOnceAndForgetsThemAfterAReset) {
    CompanionDesktopPanel& panel = shown();
    // The frame the controller set is saved by it, once; the move events it caused add nothing.
    EXPECT_EQ(frameWrites(false), 1);

    panel.move(900, 300);
    settle();
    // The saved y is 1080 - 300 - 400 = 380, measured from the bottom of the screen to the bottom
    // of the panel.
    EXPECT_EQ(state->rememberedFrame(false), (KORVELRect{900, 380, 560, 400}));
    EXPECT_EQ(frameWrites(false), 2);

    state->reset();
    // Enabled again before events run, so the next pass meets the emptied state and an enabled
    // companion together, with the user's position still on the panel.
    preferences->setEnabled(true);
    settle();
    // Neither saved under the reset nor anchored on: the panel is back at its default place.
    EXPECT_EQ(panel.geometry(), QRect(1348, 668, 560, 400));
    EXPECT_EQ(state->rememberedFrame(false), (KORVELRect{1348, 12, 560, 400}));
}

TEST_F(CompanionDesktopControllerTest, FitsAPanelOnARemovedScreenOntoTheRemainingOneAtItsSize) {
    // A second screen on the right, from x = 1920 to 3200. The frame remembered below spans 2500
    // to 3060 and fits within it.
    screens.frames.push_back({1920, 56, 1280, 1024});
    ASSERT_TRUE(state->rememberFrame({2500, 100, 560, 400}, false));
    CompanionDesktopPanel& panel = shown();
    // y flips against the first screen's 1080 even on the second screen: 1080 - 100 - 400 = 580.
    EXPECT_EQ(panel.geometry(), QRect(2500, 580, 560, 400));

    screens.frames.pop_back();
    controller->screensChanged();
    EXPECT_EQ(panel.size(), QSize(560, 400));
    EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(panel.geometry())) << panel.geometry().x() << " " << panel.geometry().y();
}

TEST_F(CompanionDesktopControllerTest, AClosedPanelHidesTheCompanionOnceAndShutdownClosesItQuietly) {
    CompanionDesktopPanel& panel = shown();
    EXPECT_FALSE(panel.close());
    settle();
    EXPECT_FALSE(preferences->enabled());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(hides, 1);
    // Hidden again without having been presented since: nobody is told.
    state->setExpanded(true);
    settle();
    EXPECT_EQ(hides, 1);

    // QPointer turns null when the panel is destroyed, which is how the shutdown below is seen to
    // delete it and not merely hide it.
    const QPointer<CompanionDesktopPanel> first(&shown());
    EXPECT_TRUE(first->isVisible());
    controller->shutdown();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(controller->panel(), nullptr);
    EXPECT_EQ(hides, 1);
    // The state outlives the controller, so a handler left in place would lead into a controller
    // that has shut down.
    EXPECT_EQ(state->openWorkspaceHandler, nullptr);

    controller->start();
    settle();
    ASSERT_NE(controller->panel(), nullptr);
    EXPECT_TRUE(controller->panel()->isVisible());
}

TEST_F(CompanionDesktopControllerTest, ActsOnAFocusRequestOnceAndAsksTheComposerOnlyForAnUnarchivedSelection) {
    shown();
    ASSERT_EQ(state->windowState().selectedSessionID(), conversation.id);
    state->requestComposerFocus();
    settle();
    EXPECT_EQ(state->focusRequestID(), std::nullopt);
    const std::optional<WorkspaceWindowState::ComposerFocusRequest> asked = state->windowState().composerFocusRequest();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->sessionID, conversation.id);
    // Later passes leave the request as it was.
    state->setExpanded(false);
    settle();
    EXPECT_EQ(state->windowState().composerFocusRequest(), asked);

    // Emptied first, so that a request found afterwards could come only from the archived case.
    state->windowState().composerFocusRequest.set(std::nullopt);
    KORVELSession archived = conversation;
    archived.isArchived = true;
    model->sessions.set({archived});
    state->requestComposerFocus();
    settle();
    // An archived Session uses up the request too, and the panel still becomes the active window.
    // Just the composer is left out.
    EXPECT_EQ(state->focusRequestID(), std::nullopt);
    EXPECT_EQ(state->windowState().composerFocusRequest(), std::nullopt);
    EXPECT_EQ(QApplication::activeWindow(), controller->panel());
}

TEST_F(CompanionDesktopControllerTest, StopsTheReaderOnlyWhenTheGreetingItReadsIsReplaced) {
    shown();
    const std::optional<std::string> greeting = state->greetingSourceID();
    ASSERT_TRUE(greeting);
    // The Reader claims to speak the current greeting. Beginning another presentation gives the
    // greeting a new source, which leaves the one being read outdated.
    reader->reading = ReaderActivity::speaking(*greeting, 0, 1, false);
    state->beginPresentation(*model);
    settle();
    EXPECT_EQ(reader->stops, std::vector<ReaderPlaybackOutcome>{ReaderPlaybackOutcome::interrupted});

    reader->reading = ReaderActivity::speaking("another-source", 0, 1, false);
    state->beginPresentation(*model);
    settle();
    EXPECT_EQ(reader->stops.size(), 1U);
}

TEST_F(CompanionDesktopControllerTest, FollowsTheTranscriptSettingInACallAndEndsTheVoiceOnADifferentContext) {
    CompanionDesktopPanel& panel = shown();
    // The first context after none ends nothing.
    EXPECT_EQ(voice->ended, 0);
    preferences->setVoiceLocaleIdentifier("fr-FR", CompanionCharacter::oska);
    settle();
    EXPECT_EQ(voice->ended, 1);

    // Switched off before the call begins, so the call starts at 400 high and the later switch
    // alone explains the growth to 800.
    preferences->setShowsVoiceChatTranscript(false, CompanionCharacter::oska);
    ASSERT_TRUE(state->selectInteractionMode(Mode::call));
    settle();
    EXPECT_EQ(panel.height(), 400);
    preferences->setShowsVoiceChatTranscript(true, CompanionCharacter::oska);
    settle();
    EXPECT_TRUE(state->isExpanded());
    EXPECT_EQ(panel.geometry(), QRect(1348, 268, 560, 800));
    // In a call a changed context is the call's business.
    const int ended = voice->ended;
    preferences->setVoiceLocaleIdentifier("en-GB", CompanionCharacter::oska);
    settle();
    EXPECT_EQ(voice->ended, ended);
}

TEST_F(CompanionDesktopControllerTest, RunsOnePassForAllChangesOfATurnAndNoneArmedBeforeAShutdown) {
    shown();
    // The greeting reads serve as a pass counter. The three changes come from the state, the
    // preferences and the model, and one added read shows that they were joined into a single
    // pass.
    const int before = state->greetingReads;
    state->setExpanded(true);
    preferences->setShowsVoiceChatTranscript(false, CompanionCharacter::oska);
    model->isSessionStoreLoaded.set(false);
    settle();
    EXPECT_EQ(state->greetingReads, before + 1);

    // This change arms a pass that shutdown() has to drop. The count below is taken after start(),
    // so what start() itself reads doesn't blur the check that nothing follows.
    state->setExpanded(false);
    controller->shutdown();
    controller->start();
    const int afterRestart = state->greetingReads;
    settle();
    EXPECT_EQ(state->greetingReads, afterRestart);
}

TEST_F(CompanionDesktopControllerTest, APrivacyBoundaryEndsTheVoicePresentationAndLeavesThePanel) {
    CompanionDesktopPanel& panel = shown();
    ASSERT_NE(boundary, nullptr);
    const int ended = voice->ended;
    (*boundary)();
    // No settle() in between: the presentation has ended before the boundary callback returns.
    EXPECT_EQ(voice->ended, ended + 1);
    EXPECT_TRUE(panel.isVisible());
    controller->shutdown();
    EXPECT_EQ(boundary, nullptr);
}

// The desktop's own announcement, on a session bus of the test's own: the screen saver came on.
TEST_F(CompanionDesktopControllerTest, HearsTheScreenSaverOnTheSessionBusAndStartsWithoutAnyBus) {
    if (::access(test::PrivateSessionBus::executable, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    test::PrivateSessionBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty());
    // An address of the right form with no socket behind it, so connecting to it fails.
    const std::string nowhere = "unix:path=" + (folder / "no-bus").string();
    boundaries = [&] { return std::make_unique<DBusCompanionPrivacyBoundarySource>(DBusCompanionPrivacyBoundarySource::Buses{bus.address(), nowhere}); };
    makeController();
    CompanionDesktopPanel& panel = shown();
    const int ended = voice->ended;
    // A separate program sends the signal, so it crosses the bus as a desktop's own would. The
    // argument true says that the screen saver became active.
    ASSERT_TRUE(test::runProgram("/usr/bin/dbus-send", {"--bus=" + bus.address(), "--type=signal", "/org/freedesktop/ScreenSaver",
                                                        "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true"}));
    EXPECT_TRUE(test::spinUntil([&] { return voice->ended > ended; }));
    // The condition can't come true, so this runs events for 200 ms, time in which a second ending
    // for the same signal would show up.
    test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(voice->ended, ended + 1);
    EXPECT_TRUE(panel.isVisible());

    // Dropped first because makeController() builds the new controller before it replaces the old
    // one.
    controller.reset();
    boundaries = [&] { return std::make_unique<DBusCompanionPrivacyBoundarySource>(DBusCompanionPrivacyBoundarySource::Buses{nowhere, nowhere}); };
    makeController();
    EXPECT_TRUE(shown().isVisible());
}

}  // namespace
}  // namespace korvel
