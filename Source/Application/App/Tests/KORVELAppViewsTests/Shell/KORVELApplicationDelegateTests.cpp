/*
 * Drives the application delegate through launch, consent, start-up, the primary window and the
 * companion, and checks which windows exist after each step. The first test calls a static method
 * on a defaults file; the others make any changes to the fixture before make(), so the delegate is
 * built with them in place. Without valid consent the requests end at the agreement window; with
 * it they reach the workspace, the setup assistant or the settings. Part of the work runs from the
 * event loop, so the tests wait or settle before they look at such results.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <fstream>

#include "Application/KORVELAlert.h"
#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Companion/CompanionShortcutManager.h"
#include "Application/KORVELFirstRunConsentCoordinator.h"
#include "Application/KORVELLaunchPreferences.h"
#include "Application/KORVELStandardStartup.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "Support/Artifacts.h"
#include "Views/Legal/KORVELFirstRunAgreementView.h"
#include "Views/Settings/SettingsView.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Views/Shell/KORVELApplicationDelegate.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/SettingsAndSetupWindows.h"
#include "Views/Shell/WindowFrameAutosave.h"
#include "Shell/DelegateFixture.h"
#include "Workspace/WorkspaceViewSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Clicks 8 pixels from the left edge at half the height, where the box itself is drawn. QTest's
// default is the widget's centre, which in a check box stretched wider than its label can lie
// outside the area that reacts to a click.
void tick(QCheckBox* checkbox) { QTest::mouseClick(checkbox, Qt::LeftButton, {}, QPoint(8, checkbox->height() / 2)); }

}  // namespace

TEST(KORVELApplicationDelegate, RemovesTheFourReasoningKeysAndNothingElse) {
    TemporaryFolder folder;
    JSONFileUserDefaults defaults(folder / "defaults.json");
    // All five keys hold true beforehand, so an empty optional afterwards means that the key was
    // removed. The fifth, nemotronThinkingEnabled, is the control that has to survive.
    for (std::string_view key : {KORVELReasoningPreferenceKeys::separatesReasoning, KORVELReasoningPreferenceKeys::reasoningPanelExpanded,
                                 KORVELReasoningPreferenceKeys::includeReasoningInExports,
                                 KORVELReasoningPreferenceKeys::retainRawModelStreamForDiagnostics,
                                 KORVELReasoningPreferenceKeys::nemotronThinkingEnabled}) {
        defaults.setBoolean(key, true);
    }
    KORVELApplicationDelegate::disableReasoningOutputPreferences(defaults);
    // has_value() tells a removed key from one set to false: a stored false would still give a
    // filled optional and fail here.
    EXPECT_FALSE(defaults.boolean(KORVELReasoningPreferenceKeys::separatesReasoning).has_value());
    EXPECT_FALSE(defaults.boolean(KORVELReasoningPreferenceKeys::reasoningPanelExpanded).has_value());
    EXPECT_FALSE(defaults.boolean(KORVELReasoningPreferenceKeys::includeReasoningInExports).has_value());
    EXPECT_FALSE(defaults.boolean(KORVELReasoningPreferenceKeys::retainRawModelStreamForDiagnostics).has_value());
    // Comparing the optional with true fails for a missing key as well as for a stored false.
    EXPECT_EQ(defaults.boolean(KORVELReasoningPreferenceKeys::nemotronThinkingEnabled), true);
}

TEST(KORVELApplicationDelegate, LaunchWithoutConsentShowsOnlyTheAgreementAndDropsTheReasoningKeys) {
    DelegateFixture f;
    // Stored before make(), so that the launch below has a key to remove.
    f.defaults->setBoolean(KORVELReasoningPreferenceKeys::separatesReasoning, true);
    f.make();
    // Making the delegate does not make the model; it is there once
    // applicationDidFinishLaunching() has run.
    EXPECT_FALSE(f.delegate->hasModel());
    // Making the delegate shows nothing.
    EXPECT_EQ(f.delegate->firstRunAgreementWindow(), nullptr);
    f.delegate->applicationDidFinishLaunching();
    // Without a feature catalogue the reasoning output is off.
    EXPECT_FALSE(f.defaults->boolean(KORVELReasoningPreferenceKeys::separatesReasoning).has_value());
    EXPECT_TRUE(f.delegate->hasModel());
    EXPECT_NE(f.delegate->mainMenu(), nullptr);
    // The shortcuts are started with the three commands; without consent each shows the agreement.
    EXPECT_TRUE(f.shortcuts->isStarted());
    // The stored actions are called directly, as if the shortcuts had been pressed. None of the
    // three may open the workspace.
    f.shortcuts->companionAction()();
    f.shortcuts->sessionAction()();
    f.shortcuts->directCompanionAction()(KORVELCompanionCharacter::tarin);
    EXPECT_EQ(f.delegate->workspaceWindow(), nullptr);
    // Without consent the companion desktop does not start.
    f.delegate->startCompanionDesktop();
    EXPECT_FALSE(f.delegate->hasCompanionDesktopController());
    EXPECT_EQ(f.delegate->workspaceWindow(), nullptr);
    QWidget* agreement = f.delegate->firstRunAgreementWindow();
    ASSERT_NE(agreement, nullptr);
    EXPECT_TRUE(agreement->isVisible());
    EXPECT_EQ(agreement->windowTitle(), "Welcome to KORVEL");
    EXPECT_FALSE(agreement->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(agreement->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(agreement->windowFlags() & Qt::WindowMaximizeButtonHint);
    // A close from the window manager is ignored.
    agreement->close();
    EXPECT_TRUE(agreement->isVisible());
    // The window takes the view's size.
    auto* view = agreement->findChild<KORVELFirstRunAgreementView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(agreement->width(), view->width());

    f.delegate->presentFirstRunAgreement();
    // Asking again while the agreement is open gives back the same window, not a second one.
    EXPECT_EQ(f.delegate->firstRunAgreementWindow(), agreement);
    // Showing the workspace or the companion without consent shows the agreement instead.
    f.delegate->showPrimaryWorkspace(false);
    // The false return tells the caller that no companion was shown. These requests must not begin
    // the start-up either, hence the check of hasBegun() below.
    EXPECT_FALSE(f.delegate->showDefaultCompanion(false));
    EXPECT_EQ(f.delegate->workspaceWindow(), nullptr);
    EXPECT_FALSE(f.delegate->standardStartup().hasBegun());
}

TEST(KORVELApplicationDelegate, AcceptingTheAgreementRecordsConsentAndOpensThePrimaryWindow) {
    DelegateFixture f;
    f.make();
    f.delegate->applicationDidFinishLaunching();
    QWidget* agreement = f.delegate->firstRunAgreementWindow();
    ASSERT_NE(agreement, nullptr);
    // The clicks and the screenshot need a window that is shown and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(agreement));
    auto* view = agreement->findChild<KORVELFirstRunAgreementView*>();
    for (auto* box : view->findChildren<QCheckBox*>()) tick(box);
    settle();
    saveGrab(*agreement, "application-first-run-agreement");
    auto* accept = view->findChild<QPushButton*>("first-run-accept");
    // A click on a disabled button does nothing, so the test stops here if ticking every box was
    // not enough to enable it.
    ASSERT_TRUE(accept->isEnabled());
    QTest::mouseClick(accept, Qt::LeftButton);
    settle();

    // Accepting leaves its mark in three places: the record on disk, the delegate's view of the
    // consent, and the start-up, which begins without a further call from the test.
    EXPECT_TRUE(std::filesystem::exists(f.recordURL));
    EXPECT_TRUE(f.delegate->consentIsValid());
    EXPECT_EQ(f.delegate->firstRunAgreementWindow(), nullptr);
    EXPECT_TRUE(f.delegate->standardStartup().hasBegun());
    KORVELPrimaryWorkspaceWindow* window = f.delegate->workspaceWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "KORVEL Tessary");
    EXPECT_EQ(window->objectName(), "tech.quillmark.korvel.tessary.primary-workspace");
    // The router keys its window states by the same string as the window's object name. If the two
    // differed, a lookup by that name would find no state.
    EXPECT_EQ(f.delegate->commandRouter().statesByWindowIdentifier().count("tech.quillmark.korvel.tessary.primary-workspace"), 1u);
    // The store loads; the start-up finishes and the setup assistant, due on a fresh install, opens.
    f.delegate->model().isSessionStoreLoaded.set(true);
    f.delegate->model().didLoadSessionStoreSuccessfully.set(true);
    QTest::qWait(100);
    settle();
    // One launch makes exactly one check, however many times announcements are offered afterwards.
    EXPECT_EQ(f.announcements->startupChecks(), 1);
    // The start-up offers at its end; the agreement closing and windows losing activation offer again.
    EXPECT_GE(f.announcements->offers(), 1);
    EXPECT_NE(f.delegate->settingsAndSetupWindows().setupAssistantWindow(), nullptr);
    saveGrab(*window, "application-primary-workspace");
}

TEST(KORVELApplicationDelegate, AFailedConsentSaveKeepsTheAgreementOpenWithItsTicks) {
    DelegateFixture f;
    // The record's folder cannot be made: its parent is a file.
    std::filesystem::create_directories(f.folder.path());
    { std::ofstream(f.folder / "Consent") << "not a folder"; }
    f.make();
    f.delegate->applicationDidFinishLaunching();
    QWidget* agreement = f.delegate->firstRunAgreementWindow();
    ASSERT_NE(agreement, nullptr);
    auto* view = agreement->findChild<KORVELFirstRunAgreementView*>();
    const auto boxes = view->findChildren<QCheckBox*>();
    for (auto* box : boxes) tick(box);
    QTest::mouseClick(view->findChild<QPushButton*>("first-run-accept"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(f.delegate->consentIsValid());
    // The same window stays, not a new one, which is why the ticks made above are still there for
    // another try.
    EXPECT_EQ(f.delegate->firstRunAgreementWindow(), agreement);
    EXPECT_TRUE(agreement->isVisible());
    for (auto* box : boxes) EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(f.delegate->workspaceWindow(), nullptr);
    EXPECT_FALSE(f.delegate->standardStartup().hasBegun());
    EXPECT_TRUE(f.alerts->alerts.empty());
}

TEST(KORVELApplicationDelegate, ThePrimaryWindowIsMadeOnceSizedPlacedAndBroughtBack) {
    DelegateFixture f;
    // Consent has to be on record, otherwise showPrimaryWorkspace() brings up the agreement and
    // workspaceWindow() stays null.
    f.recordConsent();
    f.make();
    f.delegate->showPrimaryWorkspace(false);
    KORVELPrimaryWorkspaceWindow* window = f.delegate->workspaceWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(1240, 780));
    EXPECT_EQ(window->minimumSize(), QSize(900, 600));
    EXPECT_GE(window->x(), 12);
    EXPECT_GE(window->y(), 12);

    window->showMinimized();
    // Gives the change of window state time to arrive before the window is asked for again.
    QTest::qWait(20);
    f.delegate->showPrimaryWorkspace(false);
    EXPECT_EQ(f.delegate->workspaceWindow(), window);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());

    // Ordering it out forgets it; the next request makes a new one at the saved frame.
    window->move(40, 50);
    // 1000 by 700 is above the minimum of 900 by 600, so it is not clamped, and it differs from
    // the first size of 1240 by 780, so the last check can tell the saved frame from the default.
    window->resize(1000, 700);
    QTest::qWait(20);
    window->orderOut();
    // The delegate lets go of the window at once, without waiting for the event loop; `window` is
    // not used after this.
    EXPECT_EQ(f.delegate->workspaceWindow(), nullptr);
    // The frame is stored as text in the order x, y, width, height.
    EXPECT_EQ(f.defaults->text(WindowFrameAutosave::key("KORVELPrimaryWorkspace")), "40 50 1000 700");
    settle();
    f.delegate->showPrimaryWorkspace(false);
    ASSERT_NE(f.delegate->workspaceWindow(), nullptr);
    EXPECT_EQ(f.delegate->workspaceWindow()->size(), QSize(1000, 700));
}

TEST(KORVELApplicationDelegate, WithoutAScreenTheWindowGetsTheMinimumAndIsCentred) {
    DelegateFixture f;
    f.screen = std::nullopt;
    f.recordConsent();
    f.make();
    f.delegate->showPrimaryWorkspace(false);
    KORVELPrimaryWorkspaceWindow* window = f.delegate->workspaceWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->minimumSize(), QSize(900, 600));
    EXPECT_EQ(window->size(), QSize(1240, 780));
    const QRect desktop = QGuiApplication::primaryScreen()->geometry();
    // QRect::center() rounds to whole pixels, hence the tolerance of 2. On a desktop 1920 wide, a
    // window 1240 wide at x 340 has its centre at (340 + 1579) / 2 = 959, the same as (0 + 1919) /
    // 2.
    EXPECT_LE(std::abs(window->geometry().center().x() - desktop.center().x()), 2);
}

TEST(KORVELApplicationDelegate, TheDefaultCompanionIsRefusedWithoutAPanelAndNeverShownWhileQuitting) {
    DelegateFixture f;
    f.companion->canShow = false;
    f.recordConsent();
    f.make();
    f.delegate->setTerminating(true);
    // This call and the one after quitting is called off both return false, so the settings window
    // tells them apart: while quitting nothing opens, and afterwards the refusal leads to the
    // settings.
    EXPECT_FALSE(f.delegate->showDefaultCompanion(false));
    EXPECT_EQ(f.delegate->settingsAndSetupWindows().settingsWindow(), nullptr);

    f.delegate->setTerminating(false);
    EXPECT_FALSE(f.delegate->showDefaultCompanion(false));
    EXPECT_TRUE(f.delegate->companionDesktopController().isStarted());
    // Menu commands aimed at the panel reach the companion's own window state.
    const auto& routed = f.delegate->commandRouter().statesByWindowIdentifier();
    const auto companionWindow = routed.find(CompanionDesktopController::windowIdentifier);
    ASSERT_NE(companionWindow, routed.end());
    // Compared by address: the router must hold the companion's own state object, since commands
    // sent to a copy would not reach the panel.
    EXPECT_EQ(companionWindow->second.get(), &f.companion->windowState());
    QMainWindow* settings = f.delegate->settingsAndSetupWindows().settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
}

TEST(KORVELApplicationDelegate, TheStartupOpensTheWorkspaceForTheSessionWindowDestination) {
    DelegateFixture f;
    f.recordConsent();
    const KORVELSession session = workspaceSession("Restored", Date{1000});
    f.store->stored = {session};
    f.make();
    // Setup done, so the launch preference decides.
    f.delegate->setupAssistantCoordinator().complete();
    f.delegate->launchPreferences().setDestination(KORVELLaunchDestination::sessionWindow);
    f.delegate->applicationDidFinishLaunching();
    ASSERT_NE(f.delegate->workspaceWindow(), nullptr);
    // The window opens before the sessions are loaded, so the choice of session stays pending
    // until then.
    EXPECT_TRUE(f.delegate->primaryWindowState().isStartupRestorationPending());
    // The list is filled before the flags are set, so that the restoration waiting for them finds
    // the session it has to select.
    f.delegate->model().sessions.set({session});
    f.delegate->model().isSessionStoreLoaded.set(true);
    f.delegate->model().didLoadSessionStoreSuccessfully.set(true);
    QTest::qWait(100);
    settle();
    EXPECT_FALSE(f.delegate->primaryWindowState().isStartupRestorationPending());
    EXPECT_EQ(f.delegate->primaryWindowState().selectedSessionID(), session.id);
    EXPECT_EQ(f.delegate->restorationStore().load().primarySelectedSessionID, session.id);
    EXPECT_EQ(f.delegate->settingsAndSetupWindows().setupAssistantWindow(), nullptr);

    // A consent reset stops the start-up; once consent is given again a new one runs.
    f.delegate->resetFirstRunConsent();
    EXPECT_FALSE(f.delegate->consentIsValid());
    EXPECT_FALSE(f.delegate->standardStartup().hasBegun());
    // Beginning the start-up without consent brings up the agreement and leaves hasBegun() false.
    f.delegate->beginStandardStartup();
    EXPECT_FALSE(f.delegate->standardStartup().hasBegun());
    EXPECT_NE(f.delegate->firstRunAgreementWindow(), nullptr);
}
