/*
 * Builds the primary workspace window over a test model, then works it from both ends: a test sets
 * model values and checks the widgets, or clicks widgets and checks the model. The model is filled
 * first and make() is called afterwards, so the views start from state that is already there.
 * Alerts do not wait for a person, because a script records them and answers from a queue. Widgets
 * may follow the model on a later turn of the event loop, so checks often come after settle() or
 * inside qWaitFor.
 */
#include <gtest/gtest.h>

#include "Views/Workspace/SessionTranscriptView.h"

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Providers/PrivateModeButton.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"
#include "Views/Workspace/Sidebar/SidebarItemModel.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarList.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarView.h"
#include "Views/Workspace/SessionWorkspaceView.h"
#include "Views/Workspace/WorkspaceDetailView.h"
#include "Views/Workspace/WorkspaceView.h"
#include "Workspace/WorkspaceViewSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The operation stored in the failure that keepFailedWrite() records. It finishes without throwing
// and changes nothing.
Task<void> savesFine() { co_return; }

// The primary window as the shell builds it: a themed root around the workspace view.
struct WorkspaceWindowFixture : BridgedWorkspaceFixture {
    // Declared before the coordinator because members are initialised in order and the coordinator
    // takes this pointer in its own initialiser.
    std::shared_ptr<JSONFileUserDefaults> appearanceDefaults = std::make_shared<JSONFileUserDefaults>(folder / "appearance.json");
    KORVELAppearanceCoordinator appearance{appearanceDefaults};
    std::vector<KORVELAlert> presented;
    // Button indexes for coming alerts, used from the front. With {1} the first alert gets 1 and
    // the next gets 0, since an empty queue answers 0.
    std::vector<std::size_t> answers;
    int companionOpened = 0;
    // Hides the base fixture's member of the same name, which is why the tests write
    // BridgedWorkspaceFixture::window when they mean the workspace state.
    std::unique_ptr<KORVELPrimaryWorkspaceWindow> window;
    WorkspaceView* view = nullptr;

    // Kept apart from construction so that a test can prepare the model before any view reads it.
    // find() needs the window made here.
    void make() {
        WorkspaceView::Callbacks callbacks;
        callbacks.openDefaultCompanion = [this] { ++companionOpened; };
        view = new WorkspaceView(*model, reader, companion->ownPreferences, *companion, *BridgedWorkspaceFixture::window,
                                 std::move(callbacks));
        // Set before the window is shown and events run, so that alerts for messages already in
        // the model reach the script too.
        view->alertPresenter().setScript([this](const KORVELAlert& alert, QMessageBox&) {
            presented.push_back(alert);
            const std::size_t answer = answers.empty() ? 0 : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return KORVELAlertResponse{answer, false};
        });
        window = std::make_unique<KORVELPrimaryWorkspaceWindow>();
        window->setCentralWidget(new KORVELThemedRoot(appearance, true, view));
        window->resize(1240, 780);
        window->show();
        settle();
    }

    ~WorkspaceWindowFixture() {
        // Destroys the views while the model, the appearance coordinator and the counters they
        // refer to are still alive. Left to member destruction, this would depend on the
        // declaration order.
        window.reset();
        settle();
    }

    template <class W>
    W* find(const char* name) const {
        // Looks the widget up by object name below the window. The result is null when no child
        // has both that name and that type.
        return window->findChild<W*>(name);
    }

    void keepFailedWrite() {
        // A random Session id is enough here: the entry only has to make the map of failures
        // non-empty, and it matches no Session in the model.
        model->persistenceFailures.modify([&](auto& map) {
            map.insert_or_assign(PersistenceTarget::session(UUID::random()),
                                 PersistenceFailure{0, "KORVEL could not save this Session.", "KORVEL could not save this Session.", &savesFine});
        });
    }
};

}  // namespace

TEST(WorkspaceView, TheRecoveryBannerOffersExportAndRetryAndDisablesThemDuringAnOperation) {
    WorkspaceWindowFixture f;
    // Both values are set before make(), so the banner has to be there when the window first
    // appears, not just after a later change.
    f.model->sessionRecoveryMessage.set(std::string(
        "Saved data is read-only. The Session store could not be opened. You can browse readable Sessions, export recovery data, or retry loading."));
    f.model->didLoadSessionStoreSuccessfully.set(false);
    f.make();
    auto* banner = f.find<QWidget>("session-store-recovery");
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(f.find<QLabel>("session-store-recovery-title")->text(), "Saved data recovery");
    auto* exportButton = f.find<QPushButton>("session-store-recovery-export");
    auto* retryButton = f.find<QPushButton>("session-store-recovery-retry");
    EXPECT_EQ(exportButton->text(), "Export Recovery Data\u2026");
    EXPECT_EQ(retryButton->text(), "Retry Loading");
    // Plain text keeps Qt from reading markup into a message that may quote arbitrary error text.
    EXPECT_EQ(f.find<QLabel>("session-store-recovery-message")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(exportButton->isEnabled());
    saveGrab(*f.window, "workspace-window-recovery-banner");

    f.model->isSessionRecoveryOperationInProgress.set(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !exportButton->isEnabled(); }, 5000));
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_FALSE(retryButton->isEnabled());
    EXPECT_TRUE(banner->findChild<QProgressBar*>()->isVisible());
    saveGrab(*f.window, "workspace-window-recovery-in-progress");
    f.model->isSessionRecoveryOperationInProgress.set(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return retryButton->isEnabled(); }, 5000));

    // With failed writes, Retry Loading asks; the destructive answer reloads and the banner goes.
    f.keepFailedWrite();
    // Queued before the click, since the script takes its answer while the alert is being
    // presented. Index 1 is the destructive button; an empty queue would answer 0 instead.
    f.answers = {1};
    retryButton->click();
    // Waits for the reload and the hidden banner together. The separate checks below then tell
    // which of the two was missing if the wait runs out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.store->loads == 1 && !banner->isVisible(); }, 5000));
    ASSERT_EQ(f.presented.size(), 1u);
    EXPECT_EQ(f.presented[0].messageText, "Reload saved data?");
    EXPECT_EQ(f.store->loads, 1);
    EXPECT_FALSE(banner->isVisible());
}

TEST(WorkspaceView, ToolbarItemsFollowTheSelectionAndTheSidebar) {
    WorkspaceWindowFixture f;
    KORVELSession session = workspaceSession("Project notes", Date{1000});
    KORVELTurn question;
    question.id = UUID::random();
    question.requestID = UUID::random();
    question.text = "What is left on the list?";
    question.createdAt = Date{1000};
    // Copying the question gives both turns the same requestID. Only the id, role, text and
    // completion time are then made the answer's own.
    KORVELTurn answer = question;
    answer.id = UUID::random();
    answer.role = KORVELTurnRole::assistant;
    answer.text = "Two items: the tide tables and the harbour map.";
    answer.completedAt = Date{1002};
    session.turns = {question, answer};
    f.model->sessions.set({session});
    f.model->buildProfile.set(TessaryDevelopmentBuildProfile{});  // the sidebar's brand header holds the launcher
    f.BridgedWorkspaceFixture::window->isStartupRestorationPending.set(true);
    f.make();
    auto* privateMode = f.find<PrivateModeButton>("workspace-private-mode");
    ASSERT_NE(privateMode, nullptr);
    EXPECT_TRUE(privateMode->isVisible());
    auto* detail = dynamic_cast<WorkspaceDetailView*>(f.view->detail());
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->placeholder()->isVisible());
    saveGrab(*f.window, "workspace-window-empty");

    // Private Mode shows and switches the model's preference.
    privateMode->click();
    // f.privateMode is the fixture's preference, while the local privateMode is the toolbar
    // button; the click has to change both.
    EXPECT_TRUE(f.privateMode->enabled);
    EXPECT_TRUE(privateMode->isChecked());

    // Choosing the Session in the sidebar selects it; Private Mode then belongs to the Session's view.
    auto* sidebar = dynamic_cast<WorkspaceSidebarView*>(f.view->sidebar());
    ASSERT_NE(sidebar, nullptr);
    // Finding the row by its key keeps the test independent of where the sidebar places the
    // Session.
    const QModelIndex row =
        sidebar->itemModel()->indexForKey(SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), session.id}));
    ASSERT_TRUE(row.isValid());
    EXPECT_EQ(row.data(Qt::DisplayRole).toString(), "Project notes");
    // Changing the current index stands in for a click on the row. The window state has to follow
    // at once, as the next check does not wait.
    sidebar->list()->setCurrentIndex(row);
    EXPECT_EQ(f.BridgedWorkspaceFixture::window->selectedSessionID(), session.id);
    // The toolbar hears of the selection on a later turn of the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !privateMode->isVisible(); }, 2000));
    EXPECT_FALSE(detail->placeholder()->isVisible());
    ASSERT_NE(detail->sessionView(), nullptr);
    EXPECT_EQ(detail->sessionView()->findChild<QLabel*>("session-title")->text(), "Project notes");
    auto* sessionPrivateMode = f.find<PrivateModeButton>("session-private-mode");
    ASSERT_NE(sessionPrivateMode, nullptr);
    EXPECT_TRUE(sessionPrivateMode->isVisible());
    // Nobody clicked this button: it starts checked because it shows the preference switched on
    // earlier through the toolbar.
    EXPECT_TRUE(sessionPrivateMode->isChecked());
    // The detail column shows the Session's transcript, a card per turn.
    auto* transcript = f.view->detail()->findChild<SessionTranscriptView*>("session-transcript");
    ASSERT_NE(transcript, nullptr);
    f.settle();
    EXPECT_EQ(transcript->rowCount(), 2u);
    EXPECT_NE(transcript->cardFor(answer.id), nullptr);
    saveGrab(*f.window, "workspace-window-session-selected");

    auto* toggle = f.find<QToolButton>("sessions-sidebar-toggle");
    // The tooltip and accessible name tell what the next click does, not the present state, so
    // they change to "Show" once the sidebar is hidden.
    EXPECT_EQ(toggle->toolTip(), "Hide Sessions Sidebar");
    EXPECT_EQ(toggle->accessibleName(), "Hide Sessions Sidebar");
    EXPECT_TRUE(f.view->sidebar()->isVisible());
    toggle->click();
    f.settle();
    EXPECT_EQ(toggle->toolTip(), "Show Sessions Sidebar");
    EXPECT_FALSE(f.view->sidebar()->isVisible());
    // Brings the sidebar back, which the width checks and the launcher click below rely on.
    toggle->click();
    f.settle();
    EXPECT_TRUE(f.view->sidebar()->isVisible());

    // The sidebar sits between its limits and the launcher opens the companion.
    EXPECT_GE(f.view->sidebar()->width(), WorkspaceView::sidebarMinimumWidth);
    EXPECT_LE(f.view->sidebar()->width(), WorkspaceView::sidebarMaximumWidth);
    f.find<DefaultCompanionLauncher>("open-default-companion")->click();
    EXPECT_EQ(f.companionOpened, 1);
}

TEST(WorkspaceView, AlertsArePresentedOneAfterAnotherUntilEveryMessageIsCleared) {
    WorkspaceWindowFixture f;
    // Both messages are pending before the window exists. The queue of answers stays empty, so the
    // script gives 0 for both alerts.
    f.model->errorMessage.set(std::string("KORVEL could not save this Session."));
    f.model->configurationError.set(std::string("The feature catalogue is damaged."));
    f.make();
    f.settle();
    ASSERT_EQ(f.presented.size(), 2u);
    EXPECT_EQ(f.presented[0].messageText, "KORVEL Error");
    EXPECT_EQ(f.presented[0].informativeText, "KORVEL could not save this Session.");
    EXPECT_EQ(f.presented[1].messageText, "Configuration Error");
    // Dismissing an alert has to reset its message to nullopt, otherwise the same text would still
    // be waiting to be shown.
    EXPECT_EQ(f.model->errorMessage(), std::nullopt);
    EXPECT_EQ(f.model->configurationError(), std::nullopt);

    // A message that arrives after the first two are done must still be presented. It lands at
    // index 2 because presented keeps the earlier alerts.
    f.model->fallbackNoticeMessage.set(std::string("The fallback model answers this Session."));
    f.settle();
    ASSERT_EQ(f.presented.size(), 3u);
    EXPECT_EQ(f.presented[2].buttons, (std::vector<std::string>{"Continue"}));
    EXPECT_EQ(f.model->fallbackNoticeMessage(), std::nullopt);
}

// The keyboard path of a new user: from "New Session", Tab goes through the sidebar and the
// Session's header into the message editor, and on past it to the inspector's close button and
// section headers, typing nothing.
TEST(WorkspaceView, TabFromNewSessionReachesTheEditorAndGoesOnToTheInspector) {
    WorkspaceWindowFixture f;
    const KORVELSession session = workspaceSession("Project notes", Date{1000});
    f.model->sessions.set({session});
    f.BridgedWorkspaceFixture::window->selectedSessionID.set(session.id);
    f.BridgedWorkspaceFixture::window->isInspectorVisible.set(true);
    f.make();
    // Qt reports a focus widget only for an active window, so the Tab walk cannot start before
    // activation has succeeded.
    QApplication::setActiveWindow(f.window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
    auto* sidebar = dynamic_cast<WorkspaceSidebarView*>(f.view->sidebar());
    ASSERT_NE(sidebar, nullptr);
    ASSERT_NE(f.find<QWidget>("session-inspector-close"), nullptr);
    ASSERT_TRUE(f.find<QWidget>("session-inspector-close")->isVisible());

    sidebar->newSessionButton()->setFocus(Qt::TabFocusReason);
    // Object names from the editor onwards, the editor included. Widgets passed before it are not
    // recorded.
    std::vector<std::string> visited;
    bool reachedEditor = false;
    // The walk normally ends when focus comes round to the button it started from. The limit of
    // 150 stops it if focus gets caught somewhere and never returns.
    for (int step = 0; step < 150; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        // The next key press is sent to the focus widget, so losing focus has to end the test
        // here.
        ASSERT_NE(focus, nullptr);
        if (focus == sidebar->newSessionButton()) break;
        if (qobject_cast<AttachmentAwareTextEditor*>(focus) != nullptr) reachedEditor = true;
        if (reachedEditor) visited.push_back(focus->objectName().toStdString());
    }
    EXPECT_TRUE(reachedEditor);
    // Still one Session, so walking away from the "New Session" button did not trigger it.
    EXPECT_EQ(f.model->sessions().size(), 1u);
    auto* editor = f.window->findChild<AttachmentAwareTextEditor*>();
    ASSERT_NE(editor, nullptr);
    // An editor that took Tab as input would now hold a tab character.
    EXPECT_EQ(editor->currentText(), "");
    const auto close = std::find(visited.begin(), visited.end(), "session-inspector-close");
    ASSERT_NE(close, visited.end());
    // The search starts at the close button, so the order counts: editor, close, section passes,
    // while editor, section, close fails.
    EXPECT_NE(std::find(close, visited.end(), "session-inspector-section-session"), visited.end());
}
