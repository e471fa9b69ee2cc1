#include <gtest/gtest.h>

#include <QTest>

#include "Application/KORVELAnnouncementCoordinator.h"
#include "Companion/CompanionDesktopController.h"
#include "KORVELPlatform/AtomicFile.h"
#include "Shell/DelegateFixture.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/MainMenu.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Reply = KORVELApplicationDelegate::TerminateReply;

struct QuitFixture : DelegateFixture {
    QuitFixture() {
        recordConsent();
        make();
        delegate->installMainMenu();
        load({});
        shortcuts->start([] {}, [] {}, [](KORVELCompanionCharacter) {});
    }
};

}  // namespace

TEST(KORVELApplicationDelegateQuit, AnAcceptedQuitWaitsForThePreparationThenTearsDownOnce) {
    QuitFixture f;
    KORVELApplicationDelegate& d = *f.delegate;
    // "Quit KORVEL" twice: one preparation answers both.
    EXPECT_EQ(d.applicationShouldTerminate(), Reply::terminateLater);
    EXPECT_TRUE(d.isQuitPreparationRunning());
    f.delegate->mainMenu()->action(MainMenuAction::terminate)->trigger();
    EXPECT_EQ(f.terminations, 0);
    settle();
    EXPECT_EQ(f.terminations, 1);
    EXPECT_TRUE(d.isTerminating());
    EXPECT_FALSE(d.isQuitPreparationRunning());
    // The teardown: shortcuts, companion, Reader.
    EXPECT_FALSE(f.shortcuts->isStarted());
    EXPECT_FALSE(d.companionDesktopController().isStarted());
    EXPECT_EQ(f.reader->stops, std::vector<ReaderPlaybackOutcome>{ReaderPlaybackOutcome::interrupted});
    EXPECT_FALSE(d.announcementWindowActivity().isVisible);
    // A request after acceptance is answered at once and tears down nothing twice.
    EXPECT_EQ(d.applicationShouldTerminate(), Reply::terminateNow);
    d.requestQuit();
    EXPECT_EQ(f.reader->stops.size(), 1u);
}

TEST(KORVELApplicationDelegateQuit, AnActiveDownloadRefusesAfterThePreparationAndShowsTheWorkspace) {
    QuitFixture f;
    // The workspace window shows the refusal's banner as an alert; it goes to a transcript here.
    const std::filesystem::path transcript = f.folder / "alerts.jsonl";
    ::setenv("KORVEL_ALERT_TRANSCRIPT", transcript.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("KORVEL_ALERT_TRANSCRIPT"); }
    } unset;
    KORVELApplicationDelegate& d = *f.delegate;
    CuratedModel model;
    model.id = "CM-download";
    f.localModels->activeDownload = model;
    EXPECT_EQ(d.workspaceWindow(), nullptr);
    d.requestQuit();
    settle();
    EXPECT_EQ(f.terminations, 0);
    EXPECT_FALSE(d.isTerminating());
    EXPECT_FALSE(d.isQuitPreparationRunning());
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
