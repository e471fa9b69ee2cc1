#include <gtest/gtest.h>

#include <QAction>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Shell/DelegateFixture.h"
#include "Support/Artifacts.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Shell/DetachedSessionWindow.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/MainMenu.h"
#include "Views/Shell/SettingsAndSetupWindows.h"
#include "Views/Shell/WindowFrameAutosave.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr const char* companionIdentifier = "korvel.tessary.companion.desktop";

// A launched delegate with consent and the given Sessions loaded.
struct LaunchedDelegate : DelegateFixture {
    explicit LaunchedDelegate(std::vector<KORVELSession> sessions = {}) {
        recordConsent();
        make();
        delegate->model();
        delegate->installMainMenu();
        load(std::move(sessions));
    }
    QAction* action(MainMenuAction command) const { return delegate->mainMenu()->action(command); }
    MenuItemState state(MainMenuAction command) {
        for (const MainMenuSection& section : MainMenuLayout::sections()) {
            for (const MainMenuItem& item : section.items) {
                if (item.action == command) return MenuValidator::validate(item, delegate->menuValidationContext());
            }
        }
        return {};
    }
    void press(MainMenuAction command) {
        delegate->validateMenus();
        action(command)->trigger();
    }
    // A stand-in window with an identifier, as the companion panel will be.
    std::unique_ptr<QWidget> panelWindow(const UUID& selected) {
        auto state = std::make_shared<WorkspaceWindowState>(executor, UUID::random(), selected, false);
        delegate->commandRouter().registerState(state, companionIdentifier);
        panelStates.push_back(state);
        auto widget = std::make_unique<QWidget>();
        widget->setObjectName(companionIdentifier);
        return widget;
    }
    std::vector<std::shared_ptr<WorkspaceWindowState>> panelStates;
};

// How often the saved restoration snapshot lists the Session as detached.
long listedDetached(KORVELApplicationDelegate& delegate, const UUID& sessionID) {
    const WorkspaceWindowRestorationSnapshot snapshot = delegate.restorationStore().load();
    return std::count(snapshot.detachedSessionIDs.begin(), snapshot.detachedSessionIDs.end(), sessionID);
}

KORVELSession pinnedSession(const std::string& title) {
    KORVELSession session = workspaceSession(title, Date{2000});
    session.isPinned = true;
    return session;
}

}  // namespace

TEST(KORVELApplicationDelegateMenu, ValidationFollowsTheKeyWindowsSession) {
    const KORVELSession plain = workspaceSession("Plain", Date{1000});
    const KORVELSession archived = workspaceSession("Archived", Date{1100}, true);
    const KORVELSession pinned = pinnedSession("Pinned");
    LaunchedDelegate f({plain, archived, pinned});
    using A = MainMenuAction;
    const std::vector<A> sessionItems{A::detachSelectedSession, A::attachFilesToSelectedSession, A::togglePinnedSelectedSession,
                                      A::toggleArchivedSelectedSession, A::exportSelectedSession};

    // No key window, then the Settings window as key window: every Session item is off.
    f.key = nullptr;
    for (const A item : sessionItems) EXPECT_FALSE(f.state(item).enabled) << mainMenuActionName(item);
    f.delegate->openSettings("general");
    f.key = f.delegate->settingsAndSetupWindows().settingsWindow();
    for (const A item : sessionItems) EXPECT_FALSE(f.state(item).enabled) << mainMenuActionName(item);
    EXPECT_EQ(f.state(A::togglePinnedSelectedSession).title, "Pin Session");
    EXPECT_EQ(f.state(A::toggleArchivedSelectedSession).title, "Archive Session");

    // The primary window without a selection, then with each Session.
    f.delegate->showPrimaryWorkspace(false);
    f.key = f.delegate->workspaceWindow();
    f.delegate->primaryWindowState().selectedSessionID.set(archived.id);
    EXPECT_EQ(f.state(A::toggleArchivedSelectedSession), (MenuItemState{"Restore Session", "", true, std::nullopt}));
    EXPECT_FALSE(f.state(A::togglePinnedSelectedSession).enabled);
    EXPECT_FALSE(f.state(A::attachFilesToSelectedSession).enabled);
    EXPECT_TRUE(f.state(A::detachSelectedSession).enabled);
    EXPECT_TRUE(f.state(A::exportSelectedSession).enabled);
    f.delegate->primaryWindowState().selectedSessionID.set(pinned.id);
    EXPECT_EQ(f.state(A::togglePinnedSelectedSession).title, "Unpin Session");
    // A Session deleted behind the window's back gives none.
    f.delegate->primaryWindowState().selectedSessionID.set(UUID::random());
    EXPECT_FALSE(f.state(A::detachSelectedSession).enabled);

    // A detached window and the companion panel act on their own Sessions.
    f.delegate->primaryWindowState().selectedSessionID.set(plain.id);
    f.delegate->showDetachedSession(pinned.id, false);
    f.key = f.delegate->detachedWindow(pinned.id);
    EXPECT_EQ(f.state(A::togglePinnedSelectedSession).title, "Unpin Session");
    auto panel = f.panelWindow(archived.id);
    f.key = panel.get();
    EXPECT_EQ(f.state(A::toggleArchivedSelectedSession).title, "Restore Session");

    // The menu's own actions follow as well: the focus or the model changing revalidates them.
    f.key = f.delegate->workspaceWindow();
    f.delegate->validateMenus();
    EXPECT_TRUE(f.action(A::togglePinnedSelectedSession)->isEnabled());
    EXPECT_EQ(f.action(A::togglePinnedSelectedSession)->text(), "Pin Session");
    f.delegate->model().togglePin(plain.id);
    settle();
    EXPECT_EQ(f.action(A::togglePinnedSelectedSession)->text(), "Unpin Session");
}

TEST(KORVELApplicationDelegateMenu, TheViewItemsReadTheShortcutsThePrimaryWindowAndTheCompanion) {
    LaunchedDelegate f;
    using A = MainMenuAction;
    EXPECT_EQ(f.state(A::toggleSessionWindowFromViewMenu), (MenuItemState{"Show Session Window (Ctrl+Alt+S unavailable)", "", true, false}));
    EXPECT_EQ(f.state(A::toggleCompanionFromViewMenu), (MenuItemState{"Show Companion (Ctrl+Alt+C unavailable)", "", true, false}));
    f.shortcuts->sessionRegistered = true;
    f.shortcuts->companionRegistered = true;
    f.companion->ownPreferences.setEnabled(true);
    f.delegate->showPrimaryWorkspace(false);
    EXPECT_EQ(f.state(A::toggleSessionWindowFromViewMenu), (MenuItemState{"Show Session Window", "Ctrl+Alt+S", true, true}));
    EXPECT_EQ(f.state(A::toggleCompanionFromViewMenu), (MenuItemState{"Show Companion", "Ctrl+Alt+C", true, true}));
    // Minimised, the window exists but the check mark is off.
    f.delegate->workspaceWindow()->showMinimized();
    QTest::qWait(20);
    EXPECT_EQ(f.state(A::toggleSessionWindowFromViewMenu).checked, false);
    EXPECT_EQ(f.state(A::showAnnouncements).title, "News & Announcements…");
    // The primary window carries the menu bar.
    EXPECT_NE(f.delegate->workspaceWindow()->findChild<QMenuBar*>("main-menu-bar"), nullptr);
}

TEST(KORVELApplicationDelegateMenu, SessionAndCompanionWindowCommands) {
    const KORVELSession first = workspaceSession("First", Date{1000});
    const KORVELSession second = workspaceSession("Second", Date{1100});
    LaunchedDelegate f({first, second});
    KORVELApplicationDelegate& d = *f.delegate;

    // "Show Session Window" while minimised shows the same window again instead of hiding it.
    d.showPrimaryWorkspace(false);
    KORVELPrimaryWorkspaceWindow* primary = d.workspaceWindow();
    primary->showMinimized();
    QTest::qWait(20);
    d.toggleSessionWindowFromViewMenu();
    EXPECT_EQ(d.workspaceWindow(), primary);
    EXPECT_TRUE(d.isPrimaryWindowOnScreen());

    // The session shortcut twice: hidden (and forgotten), then a new window; the companion hides.
    d.toggleSessionWindowFromViewMenu();
    EXPECT_EQ(d.workspaceWindow(), nullptr);
    settle();
    f.companion->ownPreferences.setEnabled(true);
    d.toggleSessionWindowFromViewMenu();
    ASSERT_NE(d.workspaceWindow(), nullptr);
    EXPECT_TRUE(d.isPrimaryWindowOnScreen());
    EXPECT_EQ(f.companion->hides, 1);
    EXPECT_FALSE(f.companion->ownPreferences.enabled());

    // The companion's Session button: hides the window on screen, then reveals the given Session
    // in a new window and hands over from the companion.
    d.companionDesktopController().callbacks().toggleWorkspace(second.id);
    EXPECT_EQ(d.workspaceWindow(), nullptr);
    settle();
    f.companion->ownPreferences.setEnabled(true);
    d.companionDesktopController().callbacks().toggleWorkspace(second.id);
    ASSERT_NE(d.workspaceWindow(), nullptr);
    EXPECT_EQ(d.primaryWindowState().selectedSessionID(), second.id);
    EXPECT_FALSE(f.companion->ownPreferences.enabled());
    // An identifier the model does not know keeps the selection.
    d.companionDesktopController().callbacks().toggleWorkspace(std::nullopt);
    settle();
    d.companionDesktopController().callbacks().toggleWorkspace(UUID::random());
    EXPECT_EQ(d.primaryWindowState().selectedSessionID(), second.id);

    // The companion shortcuts: shown (the primary window minimises), the same character hides,
    // another character switches.
    d.toggleConfiguredCompanion();
    EXPECT_EQ(f.companion->shown.back(), KORVELCompanionCharacter::oska);
    EXPECT_TRUE(f.companion->ownPreferences.enabled());
    EXPECT_TRUE(d.workspaceWindow()->isMinimized());
    d.toggleCompanion(KORVELCompanionCharacter::tarin);
    EXPECT_EQ(f.companion->shown.back(), KORVELCompanionCharacter::tarin);
    EXPECT_TRUE(f.companion->ownPreferences.enabled());
    const int hides = f.companion->hides;
    d.toggleCompanion(KORVELCompanionCharacter::tarin);
    EXPECT_EQ(f.companion->hides, hides + 1);
    EXPECT_FALSE(f.companion->ownPreferences.enabled());

    // A companion that cannot be shown: the store loaded only beeps.
    f.companion->canShow = false;
    f.press(MainMenuAction::toggleCompanionFromViewMenu);
    EXPECT_EQ(f.beeps, 1);
    EXPECT_EQ(d.settingsAndSetupWindows().settingsWindow(), nullptr);
    // Not loaded, Settings opens on its companion page.
    d.model().isSessionStoreLoaded.set(false);
    f.press(MainMenuAction::toggleCompanionFromViewMenu);
    EXPECT_EQ(f.beeps, 1);
    ASSERT_NE(d.settingsAndSetupWindows().settingsWindow(), nullptr);
    EXPECT_TRUE(d.settingsAndSetupWindows().settingsWindow()->isVisible());

    // While quitting no companion command does anything.
    f.companion->canShow = true;
    const std::size_t shownBefore = f.companion->shown.size();
    d.setTerminating(true);
    d.toggleConfiguredCompanion();
    d.toggleCompanion(KORVELCompanionCharacter::korvel);
    EXPECT_EQ(f.companion->shown.size(), shownBefore);
}

TEST(KORVELApplicationDelegateMenu, BeforeConsentTheWindowCommandsShowTheAgreement) {
    DelegateFixture f;
    f.make();
    f.delegate->installMainMenu();
    f.delegate->toggleSessionWindowFromViewMenu();
    EXPECT_EQ(f.delegate->workspaceWindow(), nullptr);
    ASSERT_NE(f.delegate->firstRunAgreementWindow(), nullptr);
    f.delegate->firstRunAgreementWindow()->hide();
    f.delegate->mainMenu()->action(MainMenuAction::toggleCompanionFromViewMenu)->trigger();
    EXPECT_TRUE(f.delegate->firstRunAgreementWindow()->isVisible());
    f.delegate->firstRunAgreementWindow()->hide();
    f.delegate->toggleCompanion(KORVELCompanionCharacter::oska);
    EXPECT_TRUE(f.delegate->firstRunAgreementWindow()->isVisible());
    EXPECT_TRUE(f.companion->shown.empty());
    EXPECT_FALSE(f.delegate->hasCompanionDesktopController() && f.delegate->companionDesktopController().isStarted());
}

TEST(KORVELApplicationDelegateMenu, NewSessionsAndDetachedWindows) {
    const KORVELSession first = workspaceSession("First", Date{1000});
    LaunchedDelegate f({first});
    KORVELApplicationDelegate& d = *f.delegate;

    // "New Session" with the companion panel as key window starts a companion conversation only.
    auto panel = f.panelWindow(first.id);
    f.key = panel.get();
    f.companion->nextConversation = UUID::random();
    f.companion->ownPreferences.setCharacter(KORVELCompanionCharacter::tarin);
    f.press(MainMenuAction::createSession);
    EXPECT_EQ(f.companion->conversationsStarted, std::vector<KORVELCompanionCharacter>{KORVELCompanionCharacter::tarin});
    EXPECT_EQ(f.companion->focusRequests, 1);
    EXPECT_EQ(d.workspaceWindow(), nullptr);
    EXPECT_EQ(d.model().sessions().size(), 1u);
    // No conversation made, no focus request.
    f.companion->nextConversation.reset();
    f.press(MainMenuAction::createSession);
    EXPECT_EQ(f.companion->focusRequests, 1);

    // Elsewhere it makes a Session, selects it in the primary window and shows that window.
    f.key = nullptr;
    f.press(MainMenuAction::createSession);
    ASSERT_EQ(d.model().sessions().size(), 2u);
    ASSERT_NE(d.workspaceWindow(), nullptr);
    const std::optional<UUID> created = d.primaryWindowState().selectedSessionID();
    ASSERT_TRUE(created.has_value());
    EXPECT_NE(*created, first.id);

    // "New Independent Session Window" opens its new Session detached.
    f.press(MainMenuAction::createIndependentSessionWindow);
    ASSERT_EQ(d.model().sessions().size(), 3u);
    EXPECT_EQ(d.detachedWindowCount(), 1u);

    // "Detach This Session" twice: one window, listed once in the snapshot, identified and
    // autosaved by its Session.
    f.key = d.workspaceWindow();
    d.primaryWindowState().selectedSessionID.set(first.id);
    f.press(MainMenuAction::detachSelectedSession);
    DetachedSessionWindow* window = d.detachedWindow(first.id);
    ASSERT_NE(window, nullptr);
    f.press(MainMenuAction::detachSelectedSession);
    EXPECT_EQ(d.detachedWindow(first.id), window);
    EXPECT_EQ(d.detachedWindowCount(), 2u);
    EXPECT_EQ(listedDetached(d, first.id), 1);
    EXPECT_EQ(window->objectName().toStdString(), "tech.quillmark.korvel.tessary.session." + first.id.uuidString());
    EXPECT_EQ(window->windowTitle(), "First");
    EXPECT_EQ(window->size(), QSize(900, 700));
    EXPECT_EQ(window->minimumSize(), QSize(700, 520));
    EXPECT_TRUE(isCentred(*window, *f.screen));
    EXPECT_EQ(d.commandRouter().selectedSessionID(window->objectName().toStdString()), first.id);
    EXPECT_NE(window->findChild<QMenuBar*>("main-menu-bar"), nullptr);
    // The primary window keeps showing the Session.
    EXPECT_EQ(d.primaryWindowState().selectedSessionID(), first.id);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    saveGrab(*window, "application-detached-session");

    // Closing it forgets the window, its routing and its place in the snapshot; its frame stays
    // saved, and the next window has the saved size, centred.
    window->resize(1000, 760);
    QTest::qWait(20);
    window->close();
    EXPECT_EQ(d.detachedWindow(first.id), nullptr);
    EXPECT_FALSE(d.commandRouter().selectedSessionID(DetachedSessionWindow::identifier(first.id)).has_value());
    EXPECT_EQ(listedDetached(d, first.id), 0);
    EXPECT_TRUE(f.defaults->text(WindowFrameAutosave::key("KORVELSession-" + first.id.uuidString())).has_value());
    settle();
    d.showDetachedSession(first.id, false);
    window = d.detachedWindow(first.id);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(1000, 760));
    EXPECT_TRUE(isCentred(*window, *f.screen));

    // A Session that no longer exists opens nothing.
    d.showDetachedSession(UUID::random(), false);
    EXPECT_EQ(d.detachedWindowCount(), 2u);
}

TEST(KORVELApplicationDelegateMenu, NothingOpensWhenTheModelRefusesANewSession) {
    LaunchedDelegate f;
    // A store that failed to load refuses every change.
    f.delegate->model().didLoadSessionStoreSuccessfully.set(false);
    f.press(MainMenuAction::createIndependentSessionWindow);
    EXPECT_TRUE(f.delegate->model().sessions().empty());
    EXPECT_EQ(f.delegate->detachedWindowCount(), 0u);
}
