/*
 * Drives KORVELStandardStartup with a scripted host, a virtual clock and a snapshot store kept in
 * a temporary folder. begin() takes its immediate steps, then polls the host until the session
 * store has loaded or the wait runs out, and goes on to the windows, the companion or setup, and
 * the announcements. The tests steer this by changing the host's fields between steps of virtual
 * time, then compare the order of the logged calls, the stored snapshot and the window's
 * selection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Application/KORVELStandardStartup.h"
#include "Application/Workspace/WorkspaceWindowRestorationStore.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Driving.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A scripted model and shell: the store flags and Sessions are set by the test; every shell call
// is logged ("workspace(startup)", "companion", "detached <id>", …).
class ScriptedHost final : public KORVELStandardStartup::Host {
public:
    bool loaded = false;
    bool successful = true;
    std::set<UUID> sessions;
    // Becomes the primary selection when the stored one is not among the existing Sessions; if
    // this is empty too, nothing is selected.
    std::optional<UUID> firstUnarchived;
    bool setupDue = false;
    KORVELLaunchDestination destination = KORVELLaunchDestination::sessionWindow;
    bool quitting = false;
    bool companionShows = true;
    // Mutable because the const query below counts its own calls, which lets a test prove how
    // often the start-up polled.
    mutable int loadChecks = 0;
    std::vector<std::string> calls;

    bool isSessionStoreLoaded() const override {
        ++loadChecks;
        return loaded;
    }
    bool didLoadSessionStoreSuccessfully() const override { return successful; }
    std::set<UUID> sessionIDs() const override { return sessions; }
    std::optional<UUID> firstUnarchivedSessionID() const override { return firstUnarchived; }
    bool isSetupAssistantDue() const override { return setupDue; }
    KORVELLaunchDestination launchDestination() const override { return destination; }
    bool isQuitting() const override { return quitting; }
    void showPrimaryWorkspace(bool startup) override { calls.push_back(startup ? "workspace(startup)" : "workspace"); }
    // The attempt is logged even when it is refused, so a test can see the refusal followed by the
    // fallback.
    bool showDefaultCompanion(bool) override {
        calls.push_back("companion");
        return companionShows;
    }
    void showDetachedSession(const UUID& id, bool) override { calls.push_back("detached " + id.uuidString()); }
    void startCompanionDesktop() override { calls.push_back("startCompanionDesktop"); }
    void openSetupAssistant() override { calls.push_back("setup"); }
    void activateApplication() override { calls.push_back("activate"); }
    void connectAnnouncements() override { calls.push_back("connectAnnouncements"); }
    void offerPendingAnnouncements() override { calls.push_back("offerAnnouncements"); }

    // Compares whole entries: "workspace" does not match "workspace(startup)", and a detached call
    // needs its id.
    bool called(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// The order of the members matters: the folder must exist before the defaults placed in it, the
// defaults before the store, and the executor, host and store before the start-up that is given
// them.
class StandardStartup : public ::testing::Test {
protected:
    TestExecutor executor;
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    WorkspaceWindowRestorationStore store{defaults};
    ScriptedHost host;
    std::unique_ptr<WorkspaceWindowState> window;
    std::unique_ptr<KORVELStandardStartup> startup;
    std::vector<std::optional<UUID>> reported;

    // The start-up and the window refer to each other, so one link has to be lazy. The start-up is
    // built first, with a getter that dereferences the window when called, which must not happen
    // before the next statement fills it. The window's callback then finds a start-up to report
    // its selection to.
    void SetUp() override {
        test::runAsJob(executor, [&] {
            startup = std::make_unique<KORVELStandardStartup>(executor, host, store, [this]() -> WorkspaceWindowState& { return *window; });
            window = std::make_unique<WorkspaceWindowState>(executor, UUID::random(), std::nullopt, false,
                                                            [this](const std::optional<UUID>& id) { startup->primarySelectionChanged(id); });
        });
    }
    // The start-up goes first, while the window behind its getter still exists.
    void TearDown() override {
        test::runAsJob(executor, [&] {
            startup.reset();
            window.reset();
        });
    }

    void save(const WorkspaceWindowRestorationSnapshot& snapshot) { store.save(snapshot); }
    // On return the immediate steps are already in the log; what lies behind the wait needs the
    // clock to move.
    void begin() { test::runAsJob(executor, [&] { startup->begin(); }); }
    // Lets the store load after `delay` of virtual time.
    void loadAfter(std::chrono::milliseconds delay) {
        // The flag flips between two advances, so checks made during the delay see an unloaded
        // store. The extra 100 ms cover several polls, which come about 25 ms apart (a hundred in
        // 2.5 s), and let the steps behind the wait run.
        executor.advance(delay);
        host.loaded = true;
        executor.advance(100ms);
    }
    // Raw text instead of a decoded snapshot, so a test can tell that the stored value was left
    // exactly as it was.
    std::optional<std::string> storedBytes() const { return defaults->rawValue(WorkspaceWindowRestorationStore::standardKey); }
};

}  // namespace

// The host reports no Sessions here, just as a loaded but empty store would. Reconciling against
// that would wipe the saved selection, so a wait that ran out must leave the snapshot alone.
TEST_F(StandardStartup, AStoreThatNeverLoadsIsCheckedAHundredTimesAndLeavesTheSnapshot) {
    const UUID primary = UUID::random();
    save({1, primary, {}});
    const auto before = storedBytes();
    // Empty until the coroutine finishes, which keeps a wait that is still running apart from one
    // that returned false.
    std::optional<bool> restored;
    test::runAsJob(executor, [&] {
        startup->begin();
        // The lambda captures nothing because the coroutine outlives the temporary closure:
        // parameters are kept in the coroutine's frame, captures would go with the closure. The id
        // is taken by value, while the two references name objects that outlast the wait.
        detach(executor, [](KORVELStandardStartup& s, UUID id, std::optional<bool>& out) -> Task<void> {
            out = co_await s.restoreWorkspaceWindowsWhenSessionsAreAvailable({KORVELLaunchDestination::sessionWindow}, id, {});
        }(*startup, *startup->generation(), restored));
    });
    executor.advance(10s);
    ASSERT_TRUE(restored.has_value());
    EXPECT_FALSE(*restored);
    // Two waits ran (the start-up's own and the direct one), a hundred checks each.
    EXPECT_EQ(host.loadChecks, 200);
    EXPECT_EQ(storedBytes(), before);
    // The session-window plan keeps the window it opened at once; the start-up goes on to the end.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"workspace(startup)", "activate", "connectAnnouncements", "startCompanionDesktop",
                                                    "offerAnnouncements"}));
    // The pending flag is cleared even though nothing was restored.
    test::runAsJob(executor, [&] { EXPECT_FALSE(window->isStartupRestorationPending()); });
}

// Brackets the limit: the step behind the wait has not run after 2400 ms and has run after 2600
// ms.
TEST_F(StandardStartup, TheWaitEndsAfterTwoAndAHalfSecondsOfVirtualTime) {
    begin();
    executor.advance(2400ms);
    EXPECT_FALSE(host.called("startCompanionDesktop"));
    executor.advance(200ms);
    EXPECT_TRUE(host.called("startCompanionDesktop"));
    EXPECT_EQ(host.loadChecks, 100);
}

TEST_F(StandardStartup, CompanionDestinationShowsOnlyTheCompanionAndRestoresTheSelection) {
    const UUID selected = UUID::random();
    host.destination = KORVELLaunchDestination::companion;
    host.sessions = {selected};
    host.firstUnarchived = selected;
    save({1, selected, {}});
    begin();
    // No window yet: with this destination the choice is put off until the store has loaded.
    EXPECT_TRUE(host.calls == (std::vector<std::string>{"activate", "connectAnnouncements"}));
    loadAfter(300ms);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"activate", "connectAnnouncements", "startCompanionDesktop", "companion",
                                                    "offerAnnouncements"}));
    test::runAsJob(executor, [&] {
        EXPECT_EQ(window->selectedSessionID(), selected);
        EXPECT_EQ(startup->presentationID(), std::nullopt);
        EXPECT_FALSE(startup->isAnnouncementPresentationPending());
    });
    // A restoration the start-up applied is not the user's: the snapshot keeps its one write.
    EXPECT_EQ(store.load().primarySelectedSessionID, selected);
}

// Setup outranks the companion. The workspace opens before the store has loaded and the companion
// is not shown, while setup itself waits for the store and comes just before the announcements.
TEST_F(StandardStartup, CompanionDestinationWithSetupDueOpensTheWorkspaceAtOnceAndSetupAfterwards) {
    host.destination = KORVELLaunchDestination::companion;
    host.setupDue = true;
    begin();
    EXPECT_EQ(host.calls.front(), "workspace(startup)");
    EXPECT_FALSE(host.called("setup"));
    loadAfter(50ms);
    EXPECT_FALSE(host.called("companion"));
    ASSERT_TRUE(host.called("setup"));
    EXPECT_EQ(host.calls.back(), "offerAnnouncements");
    EXPECT_EQ(*(host.calls.end() - 2), "setup");
}

// The refused attempt stays in the log and the workspace follows it, so the launch still ends with
// a window.
TEST_F(StandardStartup, ARefusedOrUnrestoredCompanionFallsBackToTheWorkspace) {
    host.destination = KORVELLaunchDestination::companion;
    host.companionShows = false;
    begin();
    loadAfter(0ms);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"activate", "connectAnnouncements", "startCompanionDesktop", "companion",
                                                    "workspace(startup)", "offerAnnouncements"}));
}

// Traces one reconciliation. The stored primary no longer exists, so s1, the first unarchived
// Session, replaces it. Of the two stored detached ids s2 exists and stays, the other is dropped.
// The result is both written back and applied to the windows.
TEST_F(StandardStartup, TheSnapshotIsReconciledSavedAndOpensOnlyExistingDetachedSessions) {
    const UUID s1 = UUID::random();
    const UUID s2 = UUID::random();
    const UUID deletedPrimary = UUID::random();
    const UUID deletedS3 = UUID::random();
    host.sessions = {s1, s2};
    host.firstUnarchived = s1;
    save({1, deletedPrimary, WorkspaceWindowRestorationSnapshot::normalized({s2, deletedS3})});
    begin();
    loadAfter(100ms);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "detached " + s2.uuidString()), 1);
    EXPECT_FALSE(host.called("detached " + deletedS3.uuidString()));
    const auto saved = store.load();
    EXPECT_EQ(saved.primarySelectedSessionID, s1);
    EXPECT_EQ(saved.detachedSessionIDs, std::vector<UUID>{s2});
    test::runAsJob(executor, [&] { EXPECT_EQ(window->selectedSessionID(), s1); });
    // The detached windows first, then the primary one to the front.
    const auto detached = std::find(host.calls.begin(), host.calls.end(), "detached " + s2.uuidString());
    // Checked by position, because the same entry also stands at the start of the log, from the
    // workspace this destination opens right away.
    EXPECT_EQ(*(detached + 1), "workspace(startup)");
}

// A loaded store without Sessions is a real answer, unlike a wait that ran out, so here the saved
// ids are cleared from the snapshot.
TEST_F(StandardStartup, WithoutSessionsNothingIsSelected) {
    save({1, UUID::random(), {UUID::random()}});
    begin();
    loadAfter(0ms);
    EXPECT_EQ(store.load().primarySelectedSessionID, std::nullopt);
    EXPECT_TRUE(store.load().detachedSessionIDs.empty());
    test::runAsJob(executor, [&] { EXPECT_EQ(window->selectedSessionID(), std::nullopt); });
}

TEST_F(StandardStartup, AWindowTheUserOpensDuringTheWaitWinsOverTheRestoration) {
    const UUID s1 = UUID::random();
    const UUID s2 = UUID::random();
    host.sessions = {s1, s2};
    host.firstUnarchived = s1;
    // Restoring this snapshot would show: the unknown primary would be replaced by s1 and a window
    // would open for s2. Unchanged bytes and a missing call therefore mean that neither happened.
    save({1, UUID::random(), {s2}});
    const auto before = storedBytes();
    std::optional<bool> restored;
    test::runAsJob(executor, [&] {
        startup->begin();
        detach(executor, [](KORVELStandardStartup& s, UUID id, std::optional<bool>& out) -> Task<void> {
            out = co_await s.restoreWorkspaceWindowsWhenSessionsAreAvailable({KORVELLaunchDestination::sessionWindow}, id, {1, std::nullopt, {}});
        }(*startup, *startup->generation(), restored));
    });
    const auto selectionBefore = test::runAsJob(executor, [&] { return window->selectedSessionID(); });
    // Opening Settings gives the presentation up.
    test::runAsJob(executor, [&] { startup->invalidatePresentation(); });
    loadAfter(200ms);
    ASSERT_TRUE(restored.has_value());
    // True although nothing was applied: the store did load, and giving up the presentation does
    // not count as a wait that ran out, which returns false.
    EXPECT_TRUE(*restored);
    EXPECT_EQ(storedBytes(), before);
    EXPECT_FALSE(host.called("detached " + s2.uuidString()));
    test::runAsJob(executor, [&] { EXPECT_EQ(window->selectedSessionID(), selectionBefore); });
}

TEST_F(StandardStartup, QuittingDuringTheWaitStopsEverythingAfterTheRestoration) {
    host.destination = KORVELLaunchDestination::companion;
    host.setupDue = false;
    begin();
    executor.advance(500ms);
    // Set in the middle of the wait, so the earlier calls stay in the log and nothing follows
    // them, not even the companion or the announcements.
    host.quitting = true;
    loadAfter(0ms);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"activate", "connectAnnouncements"}));
    test::runAsJob(executor, [&] { EXPECT_FALSE(window->isStartupRestorationPending()); });
}

TEST_F(StandardStartup, ASecondBeginChangesNothingButAResetLetsANewStartupRunOnce) {
    begin();
    const auto generation = startup->generation();
    begin();
    // The same generation shows that the first run, still waiting, was not replaced.
    EXPECT_EQ(startup->generation(), generation);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "connectAnnouncements"), 1);

    // A reset while the first one waits stops it at its next check.
    test::runAsJob(executor, [&] { startup->reset(); });
    EXPECT_FALSE(startup->hasBegun());
    // The store loads only now, so the old run would carry on from here if the reset had not ended
    // it.
    loadAfter(100ms);
    EXPECT_FALSE(host.called("startCompanionDesktop"));

    begin();
    begin();
    // The store still counts as loaded from the step above, so the new run needs no more than
    // this. Both runs connected the announcements before their wait, but only the second got past
    // it: hence 2 and 1 below.
    executor.advance(100ms);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "connectAnnouncements"), 2);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "startCompanionDesktop"), 1);
}

TEST_F(StandardStartup, AUsersSelectionEndsThePendingRestorationAndIsSavedButTheStartupsIsNot) {
    const UUID stored = UUID::random();
    const UUID chosen = UUID::random();
    // Both Sessions exist, so the restoration has a valid stored target, and keeping the chosen
    // one cannot be a fallback for a missing Session.
    host.sessions = {stored, chosen};
    save({1, stored, {}});
    begin();
    // The start-up's own write of the stored selection changed nothing in the snapshot.
    EXPECT_EQ(store.load().primarySelectedSessionID, stored);
    test::runAsJob(executor, [&] {
        EXPECT_TRUE(window->isStartupRestorationPending());
        // The window's callback reaches primarySelectionChanged() before set() returns, which is
        // why the effects can be checked within the same job.
        window->selectedSessionID.set(chosen);
        EXPECT_FALSE(window->isStartupRestorationPending());
        EXPECT_EQ(startup->presentationID(), std::nullopt);
    });
    EXPECT_EQ(store.load().primarySelectedSessionID, chosen);
    loadAfter(0ms);
    // The restoration then leaves the user's choice alone.
    EXPECT_EQ(store.load().primarySelectedSessionID, chosen);
    test::runAsJob(executor, [&] { EXPECT_EQ(window->selectedSessionID(), chosen); });
}

}  // namespace korvel
