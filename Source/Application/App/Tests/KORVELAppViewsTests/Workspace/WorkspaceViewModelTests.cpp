/*
 * Tests the workspace window's view model: which Session is selected, what the toolbar shows, how
 * recovery reload and export proceed, which alert comes next, and when the reader is stopped. Each
 * test sets values on the fixture's model, window, companion or reader, builds the view over them
 * with make(), and then reads the view or the doubles behind it. Direct queries are checked at
 * once. Reactions to a changed value and started tasks need settle() or a longer wait before their
 * effect can be read.
 */
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QSignalSpy>

#include <stdexcept>

#include "Views/Workspace/WorkspaceViewModel.h"
#include "Workspace/WorkspaceViewSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Serves as the retry action of a kept failure: it completes at once without an error, so the
// retry counts as a successful save.
Task<void> savesFine() { co_return; }

using Kind = WorkspaceViewModel::AlertKind;

struct ViewModelFixture : BridgedWorkspaceFixture {
    std::unique_ptr<WorkspaceViewModel> view;

    explicit ViewModelFixture(bool loaded = true) : BridgedWorkspaceFixture(loaded) {}
    // The view works on the base's model, window and reader, so it must be gone before the base
    // destructor settles and resets them.
    ~ViewModelFixture() { view.reset(); }

    // A second call replaces the earlier view. Values set before the call are the state the view
    // starts from; later ones test its reactions.
    WorkspaceViewModel& make() {
        view = std::make_unique<WorkspaceViewModel>(*model, reader, *companion, *window);
        return *view;
    }

    // Failures are keyed by their target, so a second call for the same Session replaces the first
    // entry instead of adding one.
    void keepFailedWrite(const UUID& sessionID) {
        model->persistenceFailures.modify([&](auto& map) {
            map.insert_or_assign(PersistenceTarget::session(sessionID),
                                 PersistenceFailure{0, "KORVEL could not save this Session.", "KORVEL could not save this Session.", &savesFine});
        });
    }
    // The loaded flag is left alone: recovery means that loading finished without success and that
    // a message says why.
    void enterRecovery() {
        model->sessionRecoveryMessage.set(std::string("Saved data is read-only. The store is damaged."));
        model->didLoadSessionStoreSuccessfully.set(false);
    }
};

}  // namespace

// A valid selection is kept, even an archived one. Otherwise the newest unarchived Session is
// chosen, then the newest archived one, then none, and nothing changes while the store is unready
// or restoration is pending.
TEST(WorkspaceViewModel, ReselectsOnlyWhenTheStoreIsReadyAndTheSelectionInvalid) {
    const KORVELSession newer = workspaceSession("Newer", Date{2000});
    const KORVELSession older = workspaceSession("Older", Date{1000});
    const KORVELSession archivedNewer = workspaceSession("Archived newer", Date{1900}, true);
    const KORVELSession archivedOlder = workspaceSession("Archived older", Date{900}, true);
    const UUID deleted = UUID::random();
    struct Case {
        const char* name;
        std::vector<KORVELSession> sessions;
        std::optional<UUID> selected;
        bool loaded;
        bool successful;
        bool restorationPending;
        std::optional<UUID> expected;
    };
    // The lists are deliberately not in date order. With the archived dates 900 and 1900 the
    // second entry wins, and Date{2000} wins from the last place, so the choice follows the date
    // and not the position.
    const std::vector<Case> cases{
        {"no Sessions, deleted selection", {}, deleted, true, true, false, std::nullopt},
        {"no Sessions, nothing selected", {}, std::nullopt, true, true, false, std::nullopt},
        {"only archived Sessions", {archivedOlder, archivedNewer}, std::nullopt, true, true, false, archivedNewer.id},
        {"first unarchived wins over archived", {archivedNewer, older, newer}, deleted, true, true, false, newer.id},
        {"store not loaded", {older}, deleted, false, false, false, deleted},
        {"loaded unsuccessfully", {older}, std::nullopt, true, false, false, std::nullopt},
        {"restoration pending", {older}, deleted, true, true, true, deleted},
        {"valid archived selection kept", {newer, archivedOlder}, archivedOlder.id, true, true, false, archivedOlder.id},
    };
    for (const auto& c : cases) {
        // Built as not loaded, so that both store flags come from the case alone.
        ViewModelFixture f(false);
        f.model->sessions.set(c.sessions);
        f.model->isSessionStoreLoaded.set(c.loaded);
        f.model->didLoadSessionStoreSuccessfully.set(c.successful);
        f.window->isStartupRestorationPending.set(c.restorationPending);
        f.window->selectedSessionID.set(c.selected);
        // appeared() is expected to choose within the call, as no settling happens before the
        // check.
        f.make().appeared();
        EXPECT_EQ(f.window->selectedSessionID(), c.expected) << c.name;
    }
}

TEST(WorkspaceViewModel, WatchedValuesReselectButTheSelectionItselfDoesNot) {
    ViewModelFixture f;
    const KORVELSession first = workspaceSession("First", Date{2000});
    const KORVELSession second = workspaceSession("Second", Date{1000});
    f.model->sessions.set({first, second});
    f.window->selectedSessionID.set(first.id);
    auto& view = f.make();
    view.appeared();
    EXPECT_EQ(f.window->selectedSessionID(), first.id);

    // Removing the selected Session changes the sidebar's list, which moves the selection on.
    f.model->sessions.set({second});
    // The view hears of the change through a queued notification; without this pause the check
    // would still see the removed Session's id.
    f.settle();
    EXPECT_EQ(f.window->selectedSessionID(), second.id);

    // Clearing the selection alone is not a reason to choose again.
    f.window->selectedSessionID.set(std::nullopt);
    f.settle();
    EXPECT_EQ(f.window->selectedSessionID(), std::nullopt);

    // The end of the restoration is.
    f.window->isStartupRestorationPending.set(true);
    f.settle();
    // The selection is empty and a Session is available, yet nothing is chosen while the
    // restoration is pending.
    EXPECT_EQ(f.window->selectedSessionID(), std::nullopt);
    f.window->isStartupRestorationPending.set(false);
    f.settle();
    EXPECT_EQ(f.window->selectedSessionID(), second.id);
}

TEST(WorkspaceViewModel, ToolbarShowsPrivateModeOnlyWithoutAnExistingSelectionAndNamesTheSidebarToggle) {
    ViewModelFixture f;
    const KORVELSession session = workspaceSession("Notes", Date{1000});
    f.model->sessions.set({session});
    auto& view = f.make();
    EXPECT_TRUE(view.showsPrivateModeButton());
    f.window->selectedSessionID.set(session.id);
    EXPECT_FALSE(view.showsPrivateModeButton());
    // An id that belongs to no Session counts like no selection, so the button returns.
    f.window->selectedSessionID.set(UUID::random());
    EXPECT_TRUE(view.showsPrivateModeButton());

    // The title names what the next toggle will do, so it reads "Hide" while all columns are
    // visible.
    EXPECT_EQ(view.sidebarToggleTitle(), "Hide Sessions Sidebar");
    view.toggleSidebar();
    EXPECT_EQ(view.columnVisibility(), WorkspaceViewModel::ColumnVisibility::detailOnly);
    EXPECT_EQ(view.sidebarToggleTitle(), "Show Sessions Sidebar");
    view.toggleSidebar();
    EXPECT_EQ(view.columnVisibility(), WorkspaceViewModel::ColumnVisibility::all);
    EXPECT_EQ(view.sidebarToggleTitle(), "Hide Sessions Sidebar");
}

TEST(WorkspaceViewModel, RetryLoadingWithFailedWritesAsksFirstAndOnlyTheDestructiveAnswerReloads) {
    ViewModelFixture f;
    const KORVELSession session = workspaceSession("Unsaved", Date{1000});
    // The store holds the same Session as the model, so a reload has something to return.
    f.store->stored = {session};
    f.model->sessions.set({session});
    f.enterRecovery();
    f.keepFailedWrite(session.id);
    auto& view = f.make();
    EXPECT_TRUE(view.showsRecoveryBanner());
    EXPECT_EQ(view.recoveryMessage(), "Saved data is read-only. The store is damaged.");

    // The kept failure turns this call into a question; no load is started until the answer
    // arrives.
    view.retryLoading();
    EXPECT_TRUE(view.confirmsRecoveryReload());
    const KORVELAlert confirmation = WorkspaceViewModel::reloadConfirmation();
    EXPECT_EQ(confirmation.messageText, "Reload saved data?");
    EXPECT_EQ(confirmation.informativeText,
              "This discards edits that could not be saved. Export Recovery Data first if you want to retain those edits.");
    EXPECT_EQ(confirmation.buttons, (std::vector<std::string>{"Cancel", "Discard Unsaved Edits and Reload"}));
    f.settle();
    // Checked after settling, so a reload that had merely been queued would show up here too.
    EXPECT_EQ(f.store->loads, 0);

    // Declining closes the question and leaves the failed write and the banner as they were, so
    // the user can ask again.
    view.answerReloadConfirmation(false);
    f.settle();
    EXPECT_FALSE(view.confirmsRecoveryReload());
    EXPECT_EQ(f.store->loads, 0);
    EXPECT_FALSE(f.model->persistenceFailures().empty());
    EXPECT_TRUE(view.showsRecoveryBanner());

    view.retryLoading();
    view.answerReloadConfirmation(true);
    // The reload runs as a main-thread task; under load it may take longer than one settling pause.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.store->loads == 1 && !view.showsRecoveryBanner(); }, 10000));
    f.settle();
    // The count is read again after another pause to show that one answer causes one reload and
    // not a second, later one.
    EXPECT_EQ(f.store->loads, 1);
    EXPECT_TRUE(f.model->persistenceFailures().empty());
    EXPECT_FALSE(view.showsRecoveryBanner());
}

TEST(WorkspaceViewModel, RetryLoadingWithoutFailedWritesReloadsAtOnceAndTheBannerDisablesMeanwhile) {
    ViewModelFixture f;
    f.enterRecovery();
    auto& view = f.make();
    EXPECT_FALSE(view.isRecoveryOperationInProgress());
    f.model->isSessionRecoveryOperationInProgress.set(true);
    // Read without settling, because the view answers from the model's present value.
    EXPECT_TRUE(view.isRecoveryOperationInProgress());
    f.model->isSessionRecoveryOperationInProgress.set(false);

    view.retryLoading();
    // With no failed write there is nothing to lose, so no question is asked.
    EXPECT_FALSE(view.confirmsRecoveryReload());
    // The reload runs off the main thread; a busy machine can take longer than one settle.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.store->loads == 1 && !view.showsRecoveryBanner(); }, 10000));
    EXPECT_EQ(f.store->loads, 1);
}

TEST(WorkspaceViewModel, ExportAsksForAFolderAndRevealsTheItemOrReportsTheFailure) {
    ViewModelFixture f;
    f.enterRecovery();
    auto& view = f.make();
    std::vector<std::filesystem::path> revealed;
    // Replaces the reveal action, so the test records paths instead of showing them on the
    // desktop.
    view.setRevealItem([&](const std::filesystem::path& item) { revealed.push_back(item); });
    QString askedTitle;
    std::optional<std::filesystem::path> answer;
    // The script reads answer by reference each time a dialog is asked for, so assigning it later
    // changes the next reply. While it is empty it acts as a cancelled dialog.
    view.folderChooser().setScript([&](QFileDialog& dialog) {
        askedTitle = dialog.windowTitle();
        return answer;
    });

    view.exportRecoveryData();
    f.settle();
    EXPECT_EQ(askedTitle, "Choose Folder for KORVEL Recovery Data");
    EXPECT_TRUE(f.exporter->destinations.empty());
    EXPECT_TRUE(revealed.empty());

    answer = f.folder.path() / "Exports";
    view.exportRecoveryData();
    f.settle();
    ASSERT_EQ(f.exporter->destinations.size(), 1u);
    EXPECT_EQ(f.exporter->destinations[0], *answer);
    // The revealed path is the one the exporter returned, "KORVEL Recovery" inside the chosen
    // folder, not the chosen folder itself.
    EXPECT_EQ(revealed, (std::vector<std::filesystem::path>{*answer / "KORVEL Recovery"}));
    EXPECT_EQ(f.model->errorMessage(), std::nullopt);

    f.exporter->failure = std::make_exception_ptr(std::runtime_error("The recovery folder could not be written."));
    view.exportRecoveryData();
    f.settle();
    // The failed export adds no reveal; the one entry is from the successful export before it.
    EXPECT_EQ(revealed.size(), 1u);
    EXPECT_EQ(f.model->errorMessage(), "The recovery folder could not be written.");
    const auto alert = view.currentAlert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->alert.messageText, "KORVEL Error");
    EXPECT_EQ(alert->alert.informativeText, "The recovery folder could not be written.");
}

TEST(WorkspaceViewModel, AlertsComeOneAtATimeInOrderAndDismissingClearsTheirMessage) {
    ViewModelFixture f;
    const KORVELSession session = workspaceSession("Notes", Date{1000});
    f.model->sessions.set({session});
    auto& view = f.make();
    EXPECT_FALSE(view.currentAlert().has_value());
    // The three messages are set in the reverse of the order in which they appear, so the order
    // below comes from a fixed priority: error, fallback notice, configuration error.
    f.model->configurationError.set(std::string("The feature catalogue is damaged."));
    f.model->fallbackNoticeMessage.set(std::string("The fallback model answers this Session."));
    f.model->errorMessage.set(std::string("KORVEL could not save this Session."));

    auto alert = view.currentAlert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, Kind::error);
    EXPECT_EQ(alert->alert.buttons, (std::vector<std::string>{"OK"}));
    // The number is an index into the alert's buttons. Answering clears only this alert's message,
    // which lets the next one through.
    view.answerAlert(*alert, 0);
    EXPECT_EQ(f.model->errorMessage(), std::nullopt);

    alert = view.currentAlert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, Kind::fallbackNotice);
    EXPECT_EQ(alert->alert.messageText, "Using Fallback Model");
    EXPECT_EQ(alert->alert.informativeText, "The fallback model answers this Session.");
    EXPECT_EQ(alert->alert.buttons, (std::vector<std::string>{"Continue"}));
    view.answerAlert(*alert, 0);
    EXPECT_EQ(f.model->fallbackNoticeMessage(), std::nullopt);

    alert = view.currentAlert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->alert.messageText, "Configuration Error");
    view.answerAlert(*alert, 0);
    EXPECT_EQ(f.model->configurationError(), std::nullopt);
    EXPECT_FALSE(view.currentAlert().has_value());

    // With failed writes the error offers "Retry Saving", which clears the message and retries.
    f.keepFailedWrite(session.id);
    f.model->errorMessage.set(std::string("KORVEL could not save this Session."));
    alert = view.currentAlert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->alert.buttons, (std::vector<std::string>{"Retry Saving", "OK"}));
    // Index 0 is now "Retry Saving" and no longer "OK". The retry runs savesFine, and its success
    // removes the kept failure once the task has run.
    view.answerAlert(*alert, 0);
    EXPECT_EQ(f.model->errorMessage(), std::nullopt);
    f.settle();
    EXPECT_TRUE(f.model->persistenceFailures().empty());
}

TEST(WorkspaceViewModel, ASelectionChangeStopsTheReaderUnlessTheCompanionReads) {
    const KORVELSession navigation = [] {
        KORVELSession value = workspaceSession("Companion", Date{3000});
        value.turns.push_back(KORVELTurn{});
        value.turns.back().id = UUID::random();
        return value;
    }();
    const KORVELSession other = workspaceSession("Other", Date{1000});
    // The reader identifies what it reads by a string, which for a turn is the text of its id.
    const std::string companionTurn = navigation.turns.back().id.uuidString();
    const std::string greeting = "companion-greeting";
    struct Case {
        const char* name;
        bool companionOn;
        bool navigationExists;
        ReaderActivity activity;
        bool stops;
    };
    // Reading goes on only for a companion turn or the greeting, with the companion on and its
    // Session present. The preview row uses the greeting's id and still stops, since its last
    // argument marks it as a preview. Even an idle reader receives the stop.
    const std::vector<Case> cases{
        {"reading another Session's turn", true, true, ReaderActivity::speaking(UUID::random().uuidString(), 1, 2, false), true},
        {"companion turn, companion off", false, true, ReaderActivity::speaking(companionTurn, 1, 2, false), true},
        {"companion turn", true, true, ReaderActivity::speaking(companionTurn, 1, 2, false), false},
        {"companion turn waiting for text", true, true, ReaderActivity::waitingForMoreText(companionTurn), false},
        {"the greeting", true, true, ReaderActivity::speaking(greeting, 1, 1, false), false},
        {"a preview", true, true, ReaderActivity::speaking(greeting, 1, 1, true), true},
        {"navigation Session gone", true, false, ReaderActivity::speaking(companionTurn, 1, 2, false), true},
        {"idle", true, true, ReaderActivity::idle(), true},
    };
    for (const auto& c : cases) {
        ViewModelFixture f;
        f.model->sessions.set({navigation, other});
        f.window->selectedSessionID.set(navigation.id);
        f.companion->ownPreferences.setEnabled(c.companionOn);
        // A random id matches neither Session in the model, which stands for a navigation Session
        // that has been removed.
        f.companion->navigationSessionID = c.navigationExists ? navigation.id : UUID::random();
        f.companion->greeting = greeting;
        // The view must exist before the selection changes, since it is the change that it reacts
        // to.
        f.make();
        f.reader.current = c.activity;
        f.window->selectedSessionID.set(other.id);
        f.settle();
        EXPECT_EQ(f.reader.stops.size(), c.stops ? 1u : 0u) << c.name;
        // The size is tested again because EXPECT does not end the test, and stops[0] must not be
        // read from an empty list.
        if (c.stops && !f.reader.stops.empty()) {
            EXPECT_EQ(f.reader.stops[0], ReaderPlaybackOutcome::interrupted) << c.name;
        }
    }
}
