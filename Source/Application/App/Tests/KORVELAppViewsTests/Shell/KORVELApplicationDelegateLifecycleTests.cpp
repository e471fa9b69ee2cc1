/*
 * Checks when the delegate forgets a workspace window and releases the idle runtime, and when it
 * must do neither. A release follows a close later, not within it, so tests call settle() before
 * they read the fixture's count. That count comes from an observer on the model and runs on
 * through a test. The remaining tests cover reopening, stopping the reader, and closing a detached
 * window while quitting.
 */
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QTest>

#include "Shell/DelegateFixture.h"
#include "Views/Shell/DetachedSessionWindow.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/SettingsAndSetupWindows.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// A launched delegate with consent and the Sessions loaded; it counts the idle-worker releases.
struct LifecycleFixture : DelegateFixture {
    int releases = 0;
    ObservationRegistrar::Subscription releaseCount;

    explicit LifecycleFixture(std::vector<KORVELSession> sessions = {}) {
        recordConsent();
        make();
        delegate->installMainMenu();
        load(std::move(sessions));
        WorkspaceModel& model = delegate->model();
        // Subscribed after the load, so changes made during launch are not counted. Only a change
        // that leaves the value at 1 counts; one that leaves 0, for example, is ignored, so the
        // total tells how often the value reached 1.
        releaseCount = model.registrar().observe("idleWorkerReleaseCount", [this, &model](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange && model.idleWorkerReleaseCount() == 1) ++releases;
        });
    }
    // The observer refers to this fixture and to the model, so it is dropped while both still
    // exist; the delegate in the base part is destroyed only afterwards.
    ~LifecycleFixture() { releaseCount = {}; }
    // Makes the window when there is none, so calling this after a close opens a new one.
    KORVELPrimaryWorkspaceWindow& primary() {
        if (delegate->workspaceWindow() == nullptr) delegate->showPrimaryWorkspace(false);
        return *delegate->workspaceWindow();
    }
};

}  // namespace

TEST(KORVELApplicationDelegateLifecycle, ClosingTheLastWorkspaceWindowReleasesTheIdleRuntimeOnce) {
    LifecycleFixture f;
    KORVELApplicationDelegate& d = *f.delegate;
    f.primary().close();
    EXPECT_EQ(d.workspaceWindow(), nullptr);
    // Closing leaves the cleanup pending, and settle() then lets it run.
    EXPECT_TRUE(d.isIdleWindowCleanupPending());
    settle();
    EXPECT_EQ(f.releases, 1);
    EXPECT_FALSE(d.isIdleWindowCleanupPending());

    // A second launch stands for the reopen: a new window; closing it releases again.
    d.applicationShouldHandleReopen();
    ASSERT_NE(d.workspaceWindow(), nullptr);
    settle();
    d.workspaceWindow()->close();
    settle();
    EXPECT_EQ(f.releases, 2);

    // Ordering out acts as a close: forgotten, released, and the next show makes a new window.
    KORVELPrimaryWorkspaceWindow* before = &f.primary();
    before->orderOut();
    EXPECT_EQ(d.workspaceWindow(), nullptr);
    settle();
    EXPECT_EQ(f.releases, 3);
    EXPECT_NE(&f.primary(), nullptr);
}

TEST(KORVELApplicationDelegateLifecycle, NothingIsReleasedWhileAWorkspaceOrTheCompanionIsThere) {
    const KORVELSession session = workspaceSession("Kept", Date{1000});
    // The primary window already exists when arrange runs; act then minimises or closes it.
    struct Case {
        const char* name;
        std::function<void(LifecycleFixture&)> arrange;
        std::function<void(LifecycleFixture&)> act;
    };
    const std::vector<Case> cases{
        {"minimised", [](LifecycleFixture&) {},
         [](LifecycleFixture& f) {
             f.primary().showMinimized();
             QTest::qWait(20);
         }},
        {"companion on", [](LifecycleFixture& f) { f.companion->ownPreferences.setEnabled(true); },
         [](LifecycleFixture& f) { f.primary().close(); }},
        {"a detached window visible", [&](LifecycleFixture& f) { f.delegate->showDetachedSession(session.id, false); },
         [](LifecycleFixture& f) { f.primary().close(); }},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, so neither a window nor the count carries over.
        LifecycleFixture f({session});
        f.primary();
        c.arrange(f);
        c.act(f);
        settle();
        EXPECT_EQ(f.releases, 0) << c.name;
    }
}

TEST(KORVELApplicationDelegateLifecycle, AReopenWhileThePrimaryWindowIsOnScreenOnlyDropsTheStartupPresentation) {
    LifecycleFixture f;
    KORVELPrimaryWorkspaceWindow* window = &f.primary();
    f.delegate->applicationShouldHandleReopen();
    EXPECT_EQ(f.delegate->workspaceWindow(), window);
    // Minimised, the reopen brings the same window back.
    window->showMinimized();
    QTest::qWait(20);
    f.delegate->applicationShouldHandleReopen();
    // The same pointer shows that the window was restored and not replaced.
    EXPECT_EQ(f.delegate->workspaceWindow(), window);
    EXPECT_FALSE(window->isMinimized());
    settle();
    EXPECT_EQ(f.releases, 0);
}

TEST(KORVELApplicationDelegateLifecycle, ClosingAWindowStopsTheReaderAndHidingThePrimaryWindowForgetsIt) {
    LifecycleFixture f;
    f.delegate->openSettings("general");
    QMainWindow* settings = f.delegate->settingsAndSetupWindows().settingsWindow();
    ASSERT_NE(settings, nullptr);
    f.reader->current = ReaderActivity::speaking("ABC", 1, 3, false);
    settings->close();
    EXPECT_EQ(f.reader->stops, std::vector<ReaderPlaybackOutcome>{ReaderPlaybackOutcome::interrupted});
    // Hiding without a close stops nothing.
    f.delegate->openSettings("general");
    // The reader is set speaking again, so a stop caused by hiding would add a second entry.
    f.reader->current = ReaderActivity::speaking("ABC", 1, 3, false);
    settings->hide();
    EXPECT_EQ(f.reader->stops.size(), 1u);

    // The primary window hidden by some other way than a close is forgotten when it loses focus.
    KORVELPrimaryWorkspaceWindow& primary = f.primary();
    primary.show();
    // The window has to be active first: one that never had the focus has none to lose, and losing
    // it is what makes the delegate forget the window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&primary));
    primary.hide();
    settle();
    EXPECT_EQ(f.delegate->workspaceWindow(), nullptr);
    // The total covers the Settings window as well, whose close and hide added no release.
    EXPECT_EQ(f.releases, 1);
}

TEST(KORVELApplicationDelegateLifecycle, WhileQuittingClosingADetachedWindowKeepsTheSnapshot) {
    const KORVELSession session = workspaceSession("Kept", Date{1000});
    LifecycleFixture f({session});
    f.delegate->showDetachedSession(session.id, false);
    DetachedSessionWindow* window = f.delegate->detachedWindow(session.id);
    ASSERT_NE(window, nullptr);
    // Set before the close, because an ordinary close takes the Session out of the snapshot and
    // the router. While quitting, both must keep it, so the saved list still names the windows
    // that were open.
    f.delegate->setTerminating(true);
    window->close();
    EXPECT_EQ(f.delegate->restorationStore().load().detachedSessionIDs, std::vector<UUID>{session.id});
    EXPECT_EQ(f.delegate->commandRouter().selectedSessionID(window->objectName().toStdString()), session.id);
    // Cleared so that the fixture is torn down with the delegate no longer marked as quitting.
    f.delegate->setTerminating(false);
}
