/*
 * Drives the delegate's quit path through a fixture that counts terminations, so a test can go on
 * after a quit has been accepted. A request is either refused on the spot or starts an
 * asynchronous preparation, which settle() carries forward. That preparation ends in one
 * termination with an ordered teardown, or in a refusal that brings up the workspace window and
 * leaves the application running. Most tests put one obstacle in place, request a quit, check the
 * state before and after settling, then remove the obstacle and quit again. What is checked before
 * settle() has to happen inside the request itself.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Logger.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Shell/DelegateFixture.h"
#include "Support/CompanionVoiceConversationTestAccess.h"
#include "Support/ScriptedVoiceInputDriver.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/MainMenu.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Reply = KORVELApplicationDelegate::TerminateReply;

struct QuitFixture : DelegateFixture {
    // The adjustment has to be stored before make(), so that it is in place when the delegate is
    // built. Tests that pass nothing leave it empty.
    explicit QuitFixture(std::function<void(KORVELAnnouncementCoordinator::Configuration&)> adjusting = {}) {
        adjustAnnouncements = std::move(adjusting);
        recordConsent();
        make();
        delegate->installMainMenu();
        load({});
        // Started with handlers that do nothing, so that a later isStarted() of false means the
        // teardown stopped them, not that they were never running.
        shortcuts->start([] {}, [] {}, [](KORVELCompanionCharacter) {});
    }
};

}  // namespace

TEST(KORVELApplicationDelegateQuit, AnAcceptedQuitWaitsForThePreparationThenTearsDownOnce) {
    QuitFixture f;
    KORVELApplicationDelegate& d = *f.delegate;
    // "Quit KORVEL" twice: one preparation answers both.
    EXPECT_EQ(d.applicationShouldTerminate(), Reply::terminateLater);
    // The first request has only begun the preparation here; the termination count below stays at
    // 0 until settle() lets it finish.
    EXPECT_TRUE(d.isQuitPreparationRunning());
    // The second request takes the menu's route instead of a direct call. It must join the running
    // preparation: a second one would show as a termination count of 2 after settling.
    f.delegate->mainMenu()->action(MainMenuAction::terminate)->trigger();
    EXPECT_EQ(f.terminations, 0);
    settle();
    EXPECT_EQ(f.terminations, 1);
    EXPECT_TRUE(d.isTerminating());
    EXPECT_FALSE(d.isQuitPreparationRunning());
    // The teardown: shortcuts, companion, Reader.
    EXPECT_FALSE(f.shortcuts->isStarted());
    EXPECT_FALSE(d.companionDesktopController().isStarted());
    // Compares the whole list, so a second stop fails the test as much as a wrong outcome does.
    EXPECT_EQ(f.reader->stops, std::vector<ReaderPlaybackOutcome>{ReaderPlaybackOutcome::interrupted});
    EXPECT_FALSE(d.announcementWindowActivity().isVisible());
    // A request after acceptance is answered at once and tears down nothing twice.
    EXPECT_EQ(d.applicationShouldTerminate(), Reply::terminateNow);
    d.requestQuit();
    // Still one entry after two further requests, so neither of them stopped the Reader again.
    EXPECT_EQ(f.reader->stops.size(), 1u);
}

TEST(KORVELApplicationDelegateQuit, AReadingStopsAVoiceChatAndQuittingEndsTheVoicePresentation) {
    QuitFixture f;
    f.delegate->applicationDidFinishLaunching();
    settle();
    const auto recognizer = std::make_shared<ScriptedVoiceInputDriver>();
    const auto voice = CompanionVoiceConversationModel::make(f.executor, CompanionVoiceInput::make(f.executor, recognizer));
    f.companion->adoptVoice(voice);
    f.companion->usesAdoptedVoice = true;
    CompanionVoiceConversationTestAccess::beginConversation(*voice, UUID::random(), f.reader, [] { return true; }, {});
    // Any reading but the conversation's own reply ends the conversation, through the hook the
    // delegate installed at launch.
    f.reader->start("settings-reader-preview", "The quick brown fox jumps over the lazy dog.", true);
    // Checked without settling: the hook has to end the conversation within the Reader's start()
    // call.
    EXPECT_FALSE(voice->isConversationActive());
    EXPECT_EQ(voice->notice(), CompanionVoiceConversationModel::otherReadingNotice);

    f.delegate->requestQuit();
    settle();
    EXPECT_EQ(f.terminations, 1);
    // The notice was set a few lines up, so its absence shows that quitting cleared the voice
    // presentation and not merely that there was nothing to show.
    EXPECT_FALSE(voice->notice().has_value());
    EXPECT_EQ(f.reader->stops.back(), ReaderPlaybackOutcome::interrupted);
    f.companion->adoptVoice(nullptr);
}

TEST(KORVELApplicationDelegateQuit, AnActiveDownloadRefusesAfterThePreparationAndShowsTheWorkspace) {
    QuitFixture f;
    // The workspace window shows the refusal's banner as an alert; it goes to a transcript here.
    const std::filesystem::path transcript = f.folder / "alerts.jsonl";
    ::setenv("KORVEL_ALERT_TRANSCRIPT", transcript.c_str(), 1);
    // The environment belongs to the whole process. A destructor clears the variable even when an
    // ASSERT leaves the test early, so later tests don't inherit it.
    struct Unset {
        ~Unset() { ::unsetenv("KORVEL_ALERT_TRANSCRIPT"); }
    } unset;
    KORVELApplicationDelegate& d = *f.delegate;
    CuratedModel model;
    model.id = "CM-download";
    f.localModels->activeDownload = model;
    // No window exists yet, so the one found after the refusal must have been made by it.
    EXPECT_EQ(d.workspaceWindow(), nullptr);
    d.requestQuit();
    settle();
    EXPECT_EQ(f.terminations, 0);
    EXPECT_FALSE(d.isTerminating());
    EXPECT_FALSE(d.isQuitPreparationRunning());
    // A refused quit must leave no shutdown request behind on the model, or the application would
    // not be usable afterwards.
    EXPECT_FALSE(d.model().isPersistenceShutdownRequested());
    // Refused, the primary window comes up, made anew when it was closed.
    ASSERT_NE(d.workspaceWindow(), nullptr);
    EXPECT_TRUE(d.workspaceWindow()->isVisible());
    // The banner text reached the user (and was cleared when dismissed).
    settle();
    EXPECT_NE(readWholeFile(transcript).find(KORVELApplicationDelegate::quitBlockedMessage), std::string::npos);
    // The application stays usable: the next quit, without the download, goes through.
    f.localModels->activeDownload.reset();
    d.requestQuit();
    settle();
    EXPECT_EQ(f.terminations, 1);
}

TEST(KORVELApplicationDelegateQuit, EveryRequestEndsTheVoicePresentationAndAQueuedWriteRefusesQuietly) {
    QuitFixture f;
    KORVELApplicationDelegate& d = *f.delegate;
    WorkspaceModel& model = d.model();
    // A write still queued when the model has answered: refused with no message of the shell's.
    model.pendingPersistenceCount.set(1);
    d.requestQuit();
    // Counted before settle(): the voice presentation ends with the request, without waiting for
    // the quit's outcome.
    EXPECT_EQ(f.companion->scriptedVoice.presentationEnds, 1);
    settle();
    EXPECT_EQ(f.terminations, 0);
    EXPECT_FALSE(d.isQuitPreparationRunning());
    EXPECT_FALSE(model.isPersistenceShutdownRequested());
    // The model may carry a message of its own; these two checks rule out only the shell's two
    // texts.
    EXPECT_NE(model.errorMessage(), std::optional<std::string>(KORVELApplicationDelegate::quitBlockedMessage));
    EXPECT_NE(model.errorMessage(), std::optional<std::string>(KORVELApplicationDelegate::maintenanceRunningMessage));
    ASSERT_NE(d.workspaceWindow(), nullptr);
    EXPECT_TRUE(d.workspaceWindow()->isVisible());
    model.pendingPersistenceCount.set(0);
    d.requestQuit();
    d.requestQuit();
    // Two requests share one preparation, yet each ends the presentation: 1 + 2 = 3. The request
    // after acceptance below makes it 4.
    EXPECT_EQ(f.companion->scriptedVoice.presentationEnds, 3);
    settle();
    EXPECT_EQ(f.terminations, 1);
    d.requestQuit();
    EXPECT_EQ(f.companion->scriptedVoice.presentationEnds, 4);
}

TEST(KORVELApplicationDelegateQuit, AnAcceptedQuitWaitsForTheAnnouncementWritesAndTearsDownInOrder) {
    QuitFixture f;
    KORVELApplicationDelegate& d = *f.delegate;
    d.presentAnnouncements(KORVELAnnouncementsMode::history());
    ASSERT_TRUE(d.announcementWindowActivity().isVisible());
    ASSERT_NE(f.announcements, nullptr);
    // Left undecided to hold the preparation open. The coordinator gets a copy that shares the
    // outcome, so deciding this one later releases it.
    const OneShot<bool> writes;
    f.announcements->writes = writes;
    std::vector<std::string> steps;
    // Keeps only the teardown's log lines and cuts the prefix, so "Teardown: reader" is recorded
    // as "reader".
    Logger::setSinkForTesting([&steps](Logger::Level, std::string_view, std::string_view, std::string_view message) {
        constexpr std::string_view prefix = "Teardown: ";
        if (message.starts_with(prefix)) steps.emplace_back(message.substr(prefix.size()));
    });
    // The sink holds a reference to steps. This object is declared after steps and so destroyed
    // before it, which removes the sink while the vector still exists; the fixture, destroyed
    // last, can then log without reaching it.
    struct Restore {
        ~Restore() { Logger::setSinkForTesting({}); }
    } restore;

    d.requestQuit();
    settle();
    // The window closes and the coordinator stops during the preparation, while the teardown
    // proper has not logged a single step.
    EXPECT_FALSE(d.announcementWindowActivity().isVisible());
    EXPECT_TRUE(f.announcements->isStopped());
    EXPECT_EQ(f.terminations, 0);
    EXPECT_FALSE(d.isTerminating());
    EXPECT_TRUE(d.isQuitPreparationRunning());
    EXPECT_TRUE(steps.empty());
    writes.succeed(true);
    settle();
    EXPECT_EQ(f.announcements->finishedWrites, 1);
    EXPECT_EQ(f.terminations, 1);
    // The order is part of the check: adding, renaming or moving a teardown step means changing
    // this list too.
    const std::vector<std::string> expected{"terminating",
                                            "announcement observation generation",
                                            "announcement transitions",
                                            "announcement window activity",
                                            "global shortcuts",
                                            "companion settings handler",
                                            "companion",
                                            "companion window routing",
                                            "announcement coordinator",
                                            "reader",
                                            "model downloads",
                                            "runtime workers"};
    EXPECT_EQ(steps, expected);
}

TEST(KORVELApplicationDelegateQuit, AnAcceptedQuitEndsOnlyAfterTheQueuedAnnouncementSaveIsOnDisk) {
    // The save waits on the storage's thread until the gate opens.
    std::promise<void> gate;
    // A shared future lets the hook wait any number of times; once the gate is open, later waits
    // return at once.
    const std::shared_future<void> opened = gate.get_future().share();
    // Declared before the fixture, so the folder outlives the delegate that writes into it.
    TemporaryFolder announcements;
    QuitFixture f([&](KORVELAnnouncementCoordinator::Configuration& configuration) {
        configuration.storageDirectory = announcements / "Announcements";
        // Holds the save after its temporary file is created, which is why the state file itself
        // is still absent when the test looks for it before opening the gate.
        configuration.storageOptions.folderHooks.afterWriteStep = [opened](std::string_view point) {
            if (point == "temporary-created") opened.wait();
        };
    });
    KORVELApplicationDelegate& d = *f.delegate;
    ASSERT_NE(f.announcements, nullptr);
    const OneShot<bool> loaded = start(f.executor, f.announcements->ensureLoaded());
    settle();
    // isDecided() comes first so that wait() can't block the test's thread when the load hasn't
    // finished.
    ASSERT_TRUE(loaded.isDecided() && loaded.wait());
    f.announcements->markShown(AnnouncementIdentity{"news", 1});
    const std::filesystem::path stateFile = announcements / "Announcements" / "NewsState.json";

    d.requestQuit();
    settle();
    EXPECT_EQ(f.terminations, 0);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    gate.set_value();
    // The save finishes on another thread, so one settle() may be too few. The limit of 50 rounds
    // turns a save that hangs into a failed check instead of an endless loop.
    for (int i = 0; i < 50 && f.terminations == 0; ++i) settle();
    EXPECT_EQ(f.terminations, 1);
    EXPECT_TRUE(std::filesystem::exists(stateFile));
}

TEST(KORVELApplicationDelegateQuit, ARefusedQuitOffersPendingAnnouncementsAgain) {
    // Uses the base fixture because the order differs here: setup is completed and the launch run
    // before the load, with the Reader already speaking.
    DelegateFixture f;
    // The refusal's banner goes to a transcript instead of a modal box.
    const std::filesystem::path transcript = f.folder / "alerts.jsonl";
    ::setenv("KORVEL_ALERT_TRANSCRIPT", transcript.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("KORVEL_ALERT_TRANSCRIPT"); }
    } unset;
    f.recordConsent();
    f.make();
    f.delegate->setupAssistantCoordinator().complete();
    f.delegate->applicationDidFinishLaunching();
    ASSERT_NE(f.announcements, nullptr);
    f.announcements->items = {{"news", "News"}};
    // The Reader holds them back through the start-up; it stops without a word.
    f.reader->current = ReaderActivity::speaking("turn", 1, 2, false);
    f.load({});
    QTest::qWait(50);
    settle();
    ASSERT_EQ(f.delegate->announcementsWindow(), nullptr);
    f.reader->current = ReaderActivity::idle();
    CuratedModel model;
    model.id = "CM-download";
    f.localModels->activeDownload = model;
    // Start-up may already have made offers, so only growth beyond this count is credited to the
    // refusal.
    const int offers = f.announcements->offers();
    f.delegate->requestQuit();
    // While the preparation runs, the quit itself counts as a flow that goes ahead of
    // announcements.
    EXPECT_TRUE(f.delegate->higherPriorityFlowActive());
    settle();
    EXPECT_EQ(f.terminations, 0);
    EXPECT_GT(f.announcements->offers(), offers);
    // The download still holds them back; once it ends, the next offer shows them.
    EXPECT_EQ(f.delegate->announcementsWindow(), nullptr);
    f.localModels->activeDownload.reset();
    // Clearing the field notifies nobody; this explicit change notice leads to the next offer.
    f.localModels->changes().notifyChanged();
    settle();
    ASSERT_NE(f.delegate->announcementsWindow(), nullptr);
    EXPECT_TRUE(f.delegate->announcementsWindow()->isVisible());
}

TEST(KORVELApplicationDelegateQuit, RunningMaintenanceRefusesAtOnceWithoutAPreparation) {
    QuitFixture f;
    const std::filesystem::path transcript = f.folder / "alerts.jsonl";
    ::setenv("KORVEL_ALERT_TRANSCRIPT", transcript.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("KORVEL_ALERT_TRANSCRIPT"); }
    } unset;
    KORVELApplicationDelegate& d = *f.delegate;
    KORVELMaintenanceCoordinator& maintenance = d.maintenanceCoordinator();
    ASSERT_TRUE(maintenance.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", Date{0}));
    // The answer is a cancel straight from the call, unlike a download, which is refused only once
    // the preparation has run. The message and the window are therefore checked before any
    // settle().
    EXPECT_EQ(d.applicationShouldTerminate(), Reply::terminateCancel);
    EXPECT_EQ(d.model().errorMessage(), std::optional<std::string>(KORVELApplicationDelegate::maintenanceRunningMessage));
    EXPECT_FALSE(d.isQuitPreparationRunning());
    EXPECT_FALSE(d.model().isPersistenceShutdownRequested());
    ASSERT_NE(d.workspaceWindow(), nullptr);
    EXPECT_TRUE(d.workspaceWindow()->isVisible());
    settle();
    // Settling first shows that the refused request left no termination pending for later.
    EXPECT_EQ(f.terminations, 0);
    maintenance.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    d.requestQuit();
    settle();
    EXPECT_EQ(f.terminations, 1);
}
