/*
 * Drives the Settings window the way a user does, by opening, clicking, typing, tabbing,
 * minimising and closing it, and checks the widgets, the stored preferences and the view state
 * after each step. Most tests go through SettingsHost, which wires one JSON settings store, the
 * preference objects built on it and the maintenance fixture into the window by callbacks. A test
 * calls open() with a category text, gets the current SettingsView back and reaches pages and
 * controls from there. Changes travel from a control to the store or model, and from the store's
 * preference objects back to the controls, and both directions are checked. The info page and the
 * card and tab picker parts are also built on their own, inside a themed root or as a bare widget.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Maintenance/MaintenancePageFixture.h"
#include "Support/Artifacts.h"
#include "Support/MnemonicText.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Views/Maintenance/MaintenancePage.h"
#include "Views/Providers/ProviderSettingsView.h"
#include "Views/Settings/AdvancedSettingsPage.h"
#include "Views/Settings/AdaptiveGridLayout.h"
#include "Views/Settings/InfoSettingsPage.h"
#include "Views/Settings/GeneralSettingsPage.h"
#include "Views/Settings/PersonalisationSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Application/KORVELLaunchPreferences.h"
#include <QComboBox>
#include <QFile>
#include "Application/Settings/ManualOutputBudgetModel.h"
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include <QLineEdit>
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Settings/SettingsWindowCloseProtection.h"
#include "Views/Shell/SettingsAndSetupWindows.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Handed out as the visible screen frame, so the window is given the same area whatever display
// the tests run on.
const QRect screen{0, 0, 1600, 1000};

// The Settings window as the shell opens it, over a loaded workspace, the real maintenance
// coordinator and the Client connections of the workspace.
struct SettingsHost : MaintenancePageFixture {
    // The one store behind appearance, launch, personalisation and setup. It has to stay declared
    // above them, because members are initialised in declaration order and each of those takes it
    // in its initialiser.
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "settings.json");
    KORVELAppearanceCoordinator appearance{defaults};
    KORVELLaunchPreferences launch{defaults};
    KORVELPersonalisationPreferences personalisation{defaults};
    KORVELSetupAssistantCoordinator setup{executor, defaults};
    // Belongs to the host and not to a window, so the sidebar state can be read before the first
    // open and carries over from one open to the next.
    SettingsWindowChrome chrome;
    int samples = 0;
    // Null means the window shows the private mode preference of the fixture. A test that wants
    // another one sets this before open() and keeps the object alive longer than the host.
    PrivateModePreferences* shownPrivateMode = nullptr;
    // A pointer because the object can be built only once the callbacks are filled in, and because
    // the destructor must be able to end it early.
    std::unique_ptr<SettingsAndSetupWindows> windows;

    SettingsHost() {
        SettingsAndSetupWindows::Callbacks callbacks;
        callbacks.mainExecutor = &executor;
        callbacks.primaryWindow = [] { return nullptr; };
        callbacks.visibleScreenFrame = [](QWidget&) { return std::optional<QRect>(screen); };
        // This callback and those below capture the host and look the object up at the time of the
        // call, so a host must stay at its address for as long as the windows exist.
        callbacks.providerConnections = [this]() -> ProviderConnectionStore* { return connections.get(); };
        callbacks.workspace = [this]() -> WorkspaceModel* { return model.get(); };
        callbacks.maintenanceCoordinator = [this]() -> KORVELMaintenanceCoordinator* { return &coordinator; };
        callbacks.folderChooser = [this]() -> FolderChooser* { return &folderChooser; };
        callbacks.defaults = defaults;
        callbacks.launchPreferences = [this]() -> KORVELLaunchPreferences* { return &launch; };
        callbacks.personalisationPreferences = [this]() -> KORVELPersonalisationPreferences* { return &personalisation; };
        // Replaces only what the window reads as the private mode preference. The workspace model
        // keeps the fixture's own, so the two can disagree, which the advanced page test uses.
        callbacks.privateModePreferences = [this]() -> PrivateModePreferences* { return shownPrivateMode ? shownPrivateMode : privateMode.get(); };
        windows = std::make_unique<SettingsAndSetupWindows>(appearance, setup, chrome, alerts, std::move(callbacks));
    }
    // The windows go first, while the store, the coordinators and the fixture they were wired to
    // are still alive. Settling afterwards gives work left over from the teardown a chance to run
    // before those members are destroyed too.
    ~SettingsHost() {
        windows.reset();
        settle();
    }

    // Opens or reopens the window on the category named by the text and returns once it is exposed
    // and settled. A reopening gives new content in the same window, so use the returned reference
    // from then on and drop views and pages from an earlier open. A window that is not exposed in
    // time is recorded as a failure, but the test goes on.
    SettingsView& open(const char* text) {
        windows->openSettings(text);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(windows->settingsWindow()));
        settle();
        return *windows->settingsView();
    }
    QMainWindow& window() const { return *windows->settingsWindow(); }
    // Found by its identifier in the window itself, so it is null if the action was never added
    // there. Needs an open window.
    QAction* toggle() const { return window().findChild<QAction*>(SettingsWindowChrome::sidebarIdentifier); }
};

// Searches the current page only. Pages built earlier stay in the stack with titles of their own,
// and a search over the whole view could return one of those. The view must already show a page; a
// page without a title gives an empty string.
QString shownTitle(SettingsView& view) {
    auto* pages = view.findChild<QStackedWidget*>();
    auto* title = pages->currentWidget()->findChild<QLabel*>("settings-page-title");
    return title != nullptr ? title->text() : QString();
}

// Null is a valid answer here and means that the page has no subtitle line, so callers check the
// pointer before they read the text.
QLabel* shownSubtitle(SettingsView& view) {
    return view.findChild<QStackedWidget*>()->currentWidget()->findChild<QLabel*>("settings-page-subtitle");
}

TEST(SettingsWindowTests, EveryCategoryHasItsSidebarSymbol) {
    for (const SettingsCategory category : allSettingsCategories) {
        // The length is passed along with the data, so the conversion does not depend on a
        // terminating zero. A category added to the list without a matching resource fails here
        // with the path that was looked up.
        const QString path = QStringLiteral(":/korvel/symbols/") + QString::fromUtf8(symbolOf(category).data(), static_cast<qsizetype>(symbolOf(category).size())) +
                             QStringLiteral(".svg");
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
}

// All cases run through one host, so each open after the first also replaces the content left by
// the case before it.
TEST(SettingsWindowTests, OpensOnTheRequestedCategoryAndTheMaintenanceBackupTab) {
    SettingsHost host;
    struct Case {
        const char* text;
        SettingsCategory category;
        const char* title;
        const char* subtitle;  // null: no subtitle line
    };
    // "backup" is accepted as another word for Maintenance. "Models" lands on General although the
    // sidebar has a row of that name, just as an unknown word does, so the request text is not
    // matched against the row labels.
    const std::vector<Case> cases = {
        {"backup", SettingsCategory::maintenance, "Maintenance", "Protect, restore, or reset KORVEL data and managed resources."},
        {"info", SettingsCategory::info, "About KORVEL", nullptr},
        {"Models", SettingsCategory::general, "General", "Application startup, appearance and reading comfort."},
        {"nonsense", SettingsCategory::general, "General", "Application startup, appearance and reading comfort."},
        {"personalisation", SettingsCategory::personalisation, "Personalisation", nullptr},
        {"reader", SettingsCategory::reader, "Reader", "Configure local text-to-speech playback."},
        {"companion", SettingsCategory::companion, "Companions", "Choose a desktop companion and configure each one separately."},
        {"advanced", SettingsCategory::advanced, "Advanced User Options", "Control request privacy, output budgeting and diagnostic behavior."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SettingsView& view = host.open(c.text);
        EXPECT_EQ(view.objectName(), "settings-view");
        EXPECT_EQ(view.selectedCategory(), c.category);
        // The enum value doubles as the row number, so the order of the categories and the order
        // of the sidebar rows have to change together.
        EXPECT_EQ(view.sidebar()->currentRow(), static_cast<int>(c.category));
        EXPECT_EQ(shownTitle(view), c.title);
        QLabel* subtitle = shownSubtitle(view);
        if (c.subtitle == nullptr) {
            EXPECT_EQ(subtitle, nullptr);
        } else {
            ASSERT_NE(subtitle, nullptr);
            EXPECT_EQ(subtitle->text(), c.subtitle);
        }
        // Only the pages chosen so far are built.
        EXPECT_EQ(view.findChild<QStackedWidget*>()->count(), 1);
    }

    // The Maintenance page, then other choices, then reopening: the requested category and Backup.
    SettingsView& maintenance = host.open("backup");
    ASSERT_NE(maintenance.maintenancePage(), nullptr);
    EXPECT_EQ(maintenance.maintenancePage()->objectName(), "maintenance-settings");
    EXPECT_EQ(maintenance.maintenancePage()->tabPicker()->selectedIndex(), 0);
    // Leaves Backup for the third tab and then the page for another category, so that index 0
    // after the reopening can only come from a reset and not from a selection that never moved.
    maintenance.maintenancePage()->tabPicker()->button(2)->click();
    maintenance.selectCategory(SettingsCategory::client);
    SettingsView& reopened = host.open("maintenance");
    ASSERT_NE(reopened.maintenancePage(), nullptr);
    EXPECT_EQ(reopened.maintenancePage()->tabPicker()->selectedIndex(), 0);
    // The picker and the model each hold the selected tab. Checking both shows that the reset
    // reached the model and not just the buttons.
    EXPECT_EQ(reopened.maintenanceModel()->selectedTab(), MaintenanceTab::backup);

    std::vector<QString> rows;
    for (int row = 0; row < reopened.sidebar()->count(); ++row) rows.push_back(reopened.sidebar()->item(row)->text());
    // Pins the texts together with their order. The row texts are separate from the page titles:
    // the row "Companion" opens a page titled "Companions".
    EXPECT_EQ(rows, (std::vector<QString>{"General", "Personalisation", "Models", "Client", "Maintenance", "Reader", "Companion",
                                          "Advanced User Options", "About KORVEL"}));
    host.open("general");
    saveGrab(host.window(), "settings-window");
}

TEST(SettingsWindowTests, TheToolbarHoldsOneSidebarToggleThatKeepsTheCategory) {
    // A toggle before any toolbar only flips the state.
    SettingsWindowChrome early;
    early.toggleSidebar();
    EXPECT_FALSE(early.sidebarState().isVisible());
    EXPECT_EQ(early.sidebarItem(), nullptr);

    SettingsHost host;
    EXPECT_TRUE(host.chrome.sidebarState().isVisible());  // a new chrome starts shown
    SettingsView& view = host.open("client");
    auto* toolbar = host.window().findChild<QToolBar*>("korvel.settings.toolbar");
    ASSERT_NE(toolbar, nullptr);
    // Fatal on purpose, since front() on an empty list in the next line would be undefined.
    ASSERT_EQ(toolbar->actions().size(), 1);
    QAction* toggle = toolbar->actions().front();
    EXPECT_EQ(toggle, host.toggle());
    EXPECT_EQ(toggle->text(), "Hide Sidebar");
    EXPECT_EQ(toggle->toolTip(), "Hide Sidebar");
    EXPECT_EQ(toggle->property("paletteLabel").toString(), "Settings Sidebar");
    EXPECT_EQ(toolbar->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_FALSE(toolbar->isMovable());
    EXPECT_EQ(toolbar->contextMenuPolicy(), Qt::PreventContextMenu);
    // The toolbar creates the button for an action itself, so it can only be reached through the
    // action. The cast gives null if the toolbar used some other kind of widget.
    auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(toggle));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->accessibleDescription(), "Toggle Settings sidebar");
    auto* pane = view.findChild<ProviderSettingsView*>("client-settings");
    ASSERT_NE(pane, nullptr);
    saveGrab(host.window(), "settings-client");

    toggle->trigger();
    EXPECT_EQ(toggle->text(), "Show Sidebar");
    EXPECT_EQ(toggle->toolTip(), "Show Sidebar");
    // Only the list goes away. The category and the client pane next to it must be untouched,
    // which the following lines check.
    EXPECT_FALSE(view.sidebar()->isVisible());
    EXPECT_EQ(view.selectedCategory(), SettingsCategory::client);
    EXPECT_TRUE(pane->isVisible());
    host.settle();
    saveGrab(host.window(), "settings-sidebar-hidden");

    // The hidden state survives the new content because the chrome holds it. The action taken from
    // the first open is triggered again below, so reopening must keep the same toolbar and action;
    // a second toolbar would show up in the count.
    SettingsView& reopened = host.open("general");
    EXPECT_FALSE(reopened.sidebar()->isVisible());
    EXPECT_EQ(host.window().findChildren<QToolBar*>().size(), 1);
    toggle->trigger();
    EXPECT_TRUE(reopened.sidebar()->isVisible());
    EXPECT_EQ(toggle->text(), "Hide Sidebar");
}

TEST(SettingsWindowTests, PagesKeepTheirStateWhileTheWindowStaysOpen) {
    SettingsHost host;
    SettingsView& view = host.open("maintenance");
    ASSERT_NE(view.maintenancePage(), nullptr);
    std::vector<SettingsCategory> appeared, disappeared;
    // Connected after the first open, so the appearance of Maintenance at opening is not in the
    // lists and the first recorded pair is the switch to Client.
    QObject::connect(&view, &SettingsView::pageAppeared, [&](SettingsCategory c) { appeared.push_back(c); });
    QObject::connect(&view, &SettingsView::pageDisappeared, [&](SettingsCategory c) { disappeared.push_back(c); });
    EXPECT_EQ(view.appearedCategory(), SettingsCategory::maintenance);
    // Looks the checkbox up again on each call instead of keeping a pointer, so the checks after a
    // switch read whatever page is there at that moment.
    auto notebooks = [&view] {
        return view.maintenancePage()->tabContent(0)->findChild<DataScopeControls*>()->box(0);
    };
    ASSERT_TRUE(notebooks()->isChecked());
    notebooks()->click();
    ASSERT_FALSE(notebooks()->isChecked());
    // Kept only to compare addresses later. The same address after the round trip means that the
    // page was hidden and shown again, not rebuilt.
    QWidget* page = view.page(SettingsCategory::maintenance);

    view.selectCategory(SettingsCategory::client);
    view.selectCategory(SettingsCategory::maintenance);
    EXPECT_EQ(view.page(SettingsCategory::maintenance), page);
    EXPECT_FALSE(notebooks()->isChecked());
    EXPECT_FALSE(view.maintenanceModel()->dataBackupSelection().notebooks);
    // Two switches give two entries in each list. Going to Client records Maintenance as gone and
    // Client as appeared, and going back records the reverse.
    EXPECT_EQ(appeared, (std::vector{SettingsCategory::client, SettingsCategory::maintenance}));
    EXPECT_EQ(disappeared, (std::vector{SettingsCategory::maintenance, SettingsCategory::client}));

    // Minimising is no disappearance, but it stops the memory refresh.
    EXPECT_TRUE(view.state().isRefreshing());
    host.window().showMinimized();
    host.settle();
    EXPECT_EQ(view.appearedCategory(), SettingsCategory::maintenance);
    EXPECT_FALSE(view.state().isRefreshing());
    host.window().showNormal();
    host.settle();
    EXPECT_TRUE(view.state().isRefreshing());

    // Closing: the page disappears and the refresh ends.
    host.window().close();
    host.settle();
    // Read through the old reference, which works because closing hides the content without
    // destroying it. After the open() below the old reference must not be used.
    EXPECT_EQ(view.appearedCategory(), std::nullopt);
    EXPECT_EQ(disappeared.back(), SettingsCategory::maintenance);
    EXPECT_FALSE(view.state().isRefreshing());

    SettingsView& reopened = host.open("maintenance");
    EXPECT_TRUE(reopened.state().isRefreshing());
    // The box unticked above is ticked again, so the selection lasts as long as the content and is
    // not carried into a new one.
    EXPECT_TRUE(reopened.maintenancePage()->tabContent(0)->findChild<DataScopeControls*>()->box(0)->isChecked());
}

// Runs one operation from begin to finish and checks the close button property and close() itself
// at each stage, since the button state alone would not stop a close from code.
TEST(SettingsWindowTests, TheWindowRefusesToCloseWhileMaintenanceRuns) {
    SettingsHost host;
    host.open("maintenance");
    QMainWindow& window = host.window();
    ASSERT_TRUE(host.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Writing", Date{100}));
    host.settle();
    EXPECT_FALSE(window.property(SettingsWindowCloseProtection::closeButtonEnabledProperty).toBool());
    // QWidget::close() returns false when the close event is refused, so this proves that the
    // request was turned down and not merely delayed.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    window.showMinimized();
    host.settle();
    // Protection covers closing only; a running operation must not keep the user from putting the
    // window aside.
    EXPECT_TRUE(window.isMinimized());
    window.showNormal();
    host.settle();
    saveGrab(window, "settings-maintenance");

    // Reopened while running: the new content protects too.
    host.open("general");
    host.settle();
    // The running operation began before this content existed, so its protection has to read the
    // current state when it is created and cannot wait for the next change.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());

    host.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    host.settle();
    EXPECT_TRUE(window.property(SettingsWindowCloseProtection::closeButtonEnabledProperty).toBool());
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());

    // Destroying an active protection enables closing again.
    host.open("general");
    ASSERT_TRUE(host.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Writing", Date{200}));
    host.settle();
    ASSERT_FALSE(window.property(SettingsWindowCloseProtection::closeButtonEnabledProperty).toBool());
    // The operation begun above is still running, so the property can turn true only through the
    // destructor of the protection and not through a finished operation.
    delete host.windows->settingsView()->closeProtection();
    EXPECT_TRUE(window.property(SettingsWindowCloseProtection::closeButtonEnabledProperty).toBool());
    EXPECT_TRUE(window.close());
    // Ends the second operation so that the coordinator is idle again before the host is torn
    // down.
    host.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
}

TEST(SettingsWindowTests, AFactoryResetConfirmationAsksAndCancelLeavesNoKind) {
    SettingsHost host;
    SettingsView& view = host.open("backup");
    host.alerts.answer = 1;  // "Cancel"
    // Setting the kind is what raises the question, so the prepared answer has to be in place
    // before this line.
    view.maintenanceModel()->confirmationKind.set(MaintenanceConfirmationKind::factoryReset);
    host.settle();
    ASSERT_EQ(host.alerts.alerts.size(), 1u);
    EXPECT_EQ(host.alerts.alerts[0].messageText, "Reset KORVEL to factory settings?");
    EXPECT_EQ(host.alerts.alerts[0].buttons.back(), "Cancel");
    // Cancelling must empty the kind again.
    EXPECT_FALSE(view.maintenanceModel()->confirmationKind());
}

TEST(SettingsWindowTests, KeyboardWalksTheSidebarThePageAndTheToolbar) {
    SettingsHost host;
    SettingsView& view = host.open("general");
    // A widget has keyboard focus only in the active window, so without this the hasFocus() check
    // below could fail however the sidebar behaves.
    host.window().activateWindow();
    view.sidebar()->setFocus();
    host.settle();
    EXPECT_TRUE(view.sidebar()->hasFocus());
    // From General in row 0, four steps pass Personalisation, Models and Client and stop on
    // Maintenance in row 4. The selection follows the current row, without Return.
    for (int i = 0; i < 4; ++i) QTest::keyClick(view.sidebar(), Qt::Key_Down);
    EXPECT_EQ(view.selectedCategory(), SettingsCategory::maintenance);
    ASSERT_NE(view.maintenancePage(), nullptr);
    EXPECT_TRUE(view.maintenancePage()->isVisible());

    SettingsTabPicker* tabs = view.maintenancePage()->tabPicker();
    bool reached = false;
    // Each key goes to whichever widget has the focus at that moment, as real typing would. The
    // limit turns a focus chain that never reaches the tabs into a failure instead of an endless
    // loop.
    for (int i = 0; i < 12 && !reached; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = QApplication::focusWidget() != nullptr && tabs->isAncestorOf(QApplication::focusWidget());
    }
    ASSERT_TRUE(reached);
    EXPECT_EQ(tabs->objectName(), "maintenance-settings-tabs");
    // To the first tab, then one to the right.
    while (QApplication::focusWidget() != tabs->button(0)) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    // The arrow key moves the focus and selects in one step, and the selection must reach the
    // model as well, where index 1 is the restore tab.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(tabs->selectedIndex(), 1);
    EXPECT_EQ(view.maintenanceModel()->selectedTab(), MaintenanceTab::restore);

    QWidget* button = host.window().findChild<QToolButton*>(SettingsWindowChrome::sidebarToggleIdentifier);
    reached = false;
    for (int i = 0; i < 80 && !reached; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Compares with the button itself, so the walk has to leave the page and enter the
        // toolbar. Space then presses it, which shows that the toggle works without a mouse.
        reached = QApplication::focusWidget() == button;
    }
    ASSERT_TRUE(reached);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_FALSE(host.chrome.sidebarState().isVisible());
    EXPECT_FALSE(view.sidebar()->isVisible());
}

// Keeps its flag whatever it is asked.
class StubbornPrivateMode final : public PrivateModePreferences {
public:
    // With a flag that stays off, a switch that simply kept its own new state after a click would
    // be told apart from one that reads the preference again.
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
};

// One long session in which each step starts from the value the step before it stored: 4096, 7,
// 512, then 0. Inserting or moving a step changes what the later ones expect.
TEST(SettingsAdvancedPageTests, TheTokenFieldSubmitsOnReturnFocusLossAndDisappearance) {
    StubbornPrivateMode stubborn;  // outlives the window
    SettingsHost host;
    host.shownPrivateMode = &stubborn;
    // Holds both settings in one number: 0 stands for the automatic budget, and a positive value
    // is the manual limit in tokens.
    constexpr std::string_view key = KORVELOutputBudgetPreferenceKeys::manualMaximumTokens;
    SettingsView& view = host.open("advanced");
    AdvancedSettingsPage* page = view.advancedPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(shownTitle(view), "Advanced User Options");
    EXPECT_TRUE(page->automaticSwitch()->isChecked());
    EXPECT_FALSE(page->tokenField()->isVisible());

    // Switched off: 4096 stored and shown before typing.
    page->automaticSwitch()->click();
    EXPECT_EQ(host.defaults->integer(key), 4096);
    ASSERT_TRUE(page->tokenField()->isVisible());
    EXPECT_EQ(page->tokenField()->text(), "4096");
    EXPECT_EQ(page->tokenField()->placeholderText(), "Tokens");
    EXPECT_EQ(page->tokenField()->width(), 110);

    // Typed "007" and Return: 7, shown "7".
    page->tokenField()->setFocus();
    // Selecting first makes the typed digits replace the old text. Without it they would be added
    // to 4096.
    page->tokenField()->selectAll();
    QTest::keyClicks(page->tokenField(), "007");
    QTest::keyClick(page->tokenField(), Qt::Key_Return);
    EXPECT_EQ(host.defaults->integer(key), 7);
    EXPECT_EQ(page->tokenField()->text(), "7");

    // A rejected draft shows the orange warning; leaving the field stores nothing.
    page->tokenField()->selectAll();
    QTest::keyClicks(page->tokenField(), "12.0");
    // The warning depends on the draft, not on a submission, so it shows while typing, before
    // Return or a loss of focus.
    EXPECT_TRUE(page->warningLabel()->isVisible());
    EXPECT_EQ(page->warningLabel()->text(), "Enter a whole number from 1 to 262144 tokens.");
    host.settle();
    saveGrab(host.window(), "settings-advanced-manual");
    // Moving the focus to another control submits the draft. A rejected one must leave the last
    // good value, 7, in the store.
    page->privateModeSwitch()->setFocus();
    EXPECT_EQ(host.defaults->integer(key), 7);

    // A valid draft, then another category: submitted on disappearance.
    page->tokenField()->setText("512");
    // QLineEdit::setText() does not emit textEdited, the signal for typed changes, so the draft is
    // given to the budget model directly as well.
    page->budget().setDraft("512");
    view.selectCategory(SettingsCategory::general);
    EXPECT_EQ(host.defaults->integer(key), 512);

    // A rejected draft, then the window closes: unchanged, and shown again on reopening.
    view.selectCategory(SettingsCategory::advanced);
    page->budget().setDraft("-5");
    host.window().close();
    host.settle();
    // Closing submits like a change of category does, and -5 is refused like 12.0 was, so 512
    // stays.
    EXPECT_EQ(host.defaults->integer(key), 512);
    SettingsView& reopened = host.open("advanced");
    EXPECT_EQ(reopened.advancedPage()->tokenField()->text(), "512");

    // Switched on while the field has focus: 0, the field gone.
    reopened.advancedPage()->tokenField()->setFocus();
    reopened.advancedPage()->automaticSwitch()->click();
    // Hiding the focused field also takes its focus away. That must not submit the old 512 on top
    // of the 0 just written.
    EXPECT_EQ(host.defaults->integer(key), 0);
    EXPECT_FALSE(reopened.advancedPage()->tokenField()->isVisible());
    EXPECT_FALSE(reopened.advancedPage()->warningLabel()->isVisible());

    // The Private Mode switch asks the workspace and shows the stored flag again.
    QCheckBox* privateSwitch = reopened.advancedPage()->privateModeSwitch();
    EXPECT_FALSE(privateSwitch->isChecked());
    privateSwitch->click();
    EXPECT_TRUE(host.privateMode->enabled);  // the workspace's preference took the request
    EXPECT_FALSE(privateSwitch->isChecked());  // the shown one kept its flag
    // Takes back the request that the click made, so the workspace ends with private mode off.
    host.model->setPrivateModeEnabled(false);
}

TEST(SettingsInfoPageTests, IdentityTilesBrandColourAndNewsWithoutACoordinator) {
    // Arguments are width, smallest tile width and spacing. Three tiles need 3 * 220 + 2 * 12 =
    // 684, so 684 gives 3 and 683 gives 2. Two tiles need 2 * 220 + 12 = 452, so 451 gives 1. A
    // width below a single tile still gives 1, never 0.
    EXPECT_EQ(AdaptiveGridLayout::columnsFor(684, 220, 12), 3);
    EXPECT_EQ(AdaptiveGridLayout::columnsFor(683, 220, 12), 2);
    EXPECT_EQ(AdaptiveGridLayout::columnsFor(451, 220, 12), 1);
    EXPECT_EQ(AdaptiveGridLayout::columnsFor(10, 220, 12), 1);

    QtMainExecutor executor;
    TemporaryFolder folder;
    auto store = std::make_shared<JSONFileUserDefaults>(folder / "d.json");
    KORVELAppearanceCoordinator appearance{store};
    // The function returns a default snapshot, so the page does not depend on the memory figures
    // of the machine.
    SettingsViewState state{executor, {{}, [] { return SystemMemorySnapshot{}; }}};
    KORVELBundleInfo bundle;
    bundle.info["version"] = "2.4.0";
    bundle.info["build"] = "318";
    // "(none)" marks a tile that was not found at all, which an empty string could not tell apart
    // from a tile with an empty value.
    const auto valueOf = [](InfoSettingsPage& page, const char* tile) {
        auto* found = page.findChild<QWidget*>(tile);
        return found != nullptr ? found->findChild<QLabel*>("settings-info-value")->text() : QString("(none)");
    };
    {
        // Given to the themed root below and not deleted here. The inner scope ends this root
        // before a second one is built on the same appearance and view state.
        auto* page = new InfoSettingsPage(state, nullptr, bundle);
        KORVELThemedRoot root(appearance, true, page);
        root.resize(900, 640);
        root.show();
        QApplication::processEvents();
        EXPECT_EQ(valueOf(*page, "settings-info-codename"), "Tessary");
        EXPECT_EQ(valueOf(*page, "settings-info-version"), "2.4.0");
        EXPECT_EQ(valueOf(*page, "settings-info-build"), "318");
        EXPECT_FALSE(page->tabPicker()->label()->isVisible());
        EXPECT_EQ(page->tabPicker()->objectName(), "info-settings-tabs");
        EXPECT_EQ(page->brandTitle()->text(), "KORVEL Tessary");
        // Under the standard skin the title has the ordinary text colour of the root. The same
        // label is checked again after the switch to Tech-Dark, where it must take the accent
        // colour, so it has to follow a change while it is shown.
        EXPECT_EQ(page->brandTitle()->palette().color(QPalette::WindowText), root.palette().color(QPalette::WindowText));
        EXPECT_EQ(page->findChild<QLabel*>("settings-page-subtitle"), nullptr);
        saveGrab(root, "settings-info-overview");
        EXPECT_EQ(page->tileGrid()->columnCount(), 3);
        root.resize(380, 640);  // narrower than two tiles
        QApplication::processEvents();
        // Two tiles would need 452, more than the whole window has, so the grid must fall back to
        // a single column on a resize and not only when it is first laid out.
        EXPECT_EQ(page->tileGrid()->columnCount(), 1);
        root.resize(900, 640);
        QApplication::processEvents();

        appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
        QApplication::processEvents();
        EXPECT_EQ(page->brandTitle()->palette().color(QPalette::WindowText), root.theme().accent);

        // News without a coordinator: the unavailable card, and the tab kept in the view state.
        page->tabPicker()->button(1)->click();
        EXPECT_EQ(state.selectedInfoTab(), InfoTab::news);
        QWidget* unavailable = page->findChild<QWidget*>("info-settings-news-unavailable");
        ASSERT_NE(unavailable, nullptr);
        EXPECT_TRUE(unavailable->isVisible());
        bool said = false;
        // Looks through all labels of the card, so the test depends on the sentence but not on
        // where in the card it stands.
        for (QLabel* label : unavailable->findChildren<QLabel*>()) said = said || label->text() == "News & Announcements is unavailable in this build.";
        EXPECT_TRUE(said);
        QApplication::processEvents();
        saveGrab(root, "settings-info-news");
        // The second root uses the same appearance object, so the skin is put back before that
        // root is built.
        appearance.setInterfaceSkin(KORVELInterfaceSkin::standard);
    }
    // Without version entries the tiles say so.
    auto* bare = new InfoSettingsPage(state, nullptr, KORVELBundleInfo{});
    KORVELThemedRoot root(appearance, true, bare);
    // The root is never shown here; the texts are set when the page is built and can be read
    // without it.
    EXPECT_EQ(valueOf(*bare, "settings-info-version"), "Unavailable");
    EXPECT_EQ(valueOf(*bare, "settings-info-build"), "Unavailable");
}

TEST(SettingsGeneralPageTests, StartupAppearanceAndOutsideChanges) {
    SettingsHost host;
    SettingsView& view = host.open("general");
    GeneralSettingsPage* page = view.generalPage();
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->startup(), nullptr);
    QComboBox* start = page->startup()->picker();
    EXPECT_EQ(start->objectName(), "startup-destination-picker");
    EXPECT_EQ(start->currentText(), "Session Window");
    EXPECT_EQ(page->activeSkin()->text(), "Active skin: Standard");
    EXPECT_EQ(page->activeSize()->text(), QString::fromUtf8("Active size: Standard \xC2\xB7 100%"));
    EXPECT_EQ(page->fontSizePicker()->button(page->fontSizePicker()->selectedIndex())->text(), QString::fromUtf8("Standard \xC2\xB7 100%"));
    saveGrab(host.window(), "settings-general");

    start->setCurrentIndex(0);
    // setCurrentIndex() does not emit activated, which QComboBox keeps for choices made by the
    // user, so the signal is sent by hand to stand for a pick from the list.
    emit start->activated(0);
    EXPECT_EQ(host.defaults->text("korvel.tessary.launchDestination"), "companion");
    int skinChanges = 0, sizeChanges = 0;
    // Counted from here on, after the page is built, so that only the picks below are heard.
    QObject::connect(&host.appearance, &KORVELAppearanceCoordinator::interfaceSkinChanged, [&] { ++skinChanges; });
    QObject::connect(&host.appearance, &KORVELAppearanceCoordinator::fontSizeChanged, [&] { ++sizeChanges; });
    // The selected card and size picked again: nothing heard.
    emit page->skinCard(KORVELInterfaceSkin::standard)->selectRequested();
    // Index 1 is the standard size already in use; index 0 is small and index 3 extra large.
    page->fontSizePicker()->button(1)->click();
    EXPECT_EQ(skinChanges + sizeChanges, 0);
    emit page->skinCard(KORVELInterfaceSkin::techDark)->selectRequested();
    page->fontSizePicker()->button(3)->click();
    // The store holds text identifiers, not enum numbers. Renaming one would keep existing
    // settings files from being understood.
    EXPECT_EQ(host.defaults->text("KORVELSelectedSkinID"), "tech-dark");
    EXPECT_EQ(host.defaults->text("KORVELFontSizeID"), "extra-large");

    // A change made elsewhere: card, status line, picker and preview follow at once.
    host.appearance.setInterfaceSkin(KORVELInterfaceSkin::techLight);
    host.appearance.setFontSize(KORVELFontSize::small);
    // Checked without settling first, so the page has to update within the setter call itself.
    // Both cards are checked because the old one must also lose its selection.
    EXPECT_TRUE(page->skinCard(KORVELInterfaceSkin::techLight)->isSelected());
    EXPECT_FALSE(page->skinCard(KORVELInterfaceSkin::techDark)->isSelected());
    EXPECT_EQ(page->activeSkin()->text(), "Active skin: Tech-Light");
    EXPECT_EQ(page->fontSizePicker()->selectedIndex(), 0);
    EXPECT_EQ(page->activeSize()->text(), QString::fromUtf8("Active size: Small \xC2\xB7 90%"));
    host.launch.setDestination(KORVELLaunchDestination::sessionWindow);
    EXPECT_EQ(start->currentText(), "Session Window");
    host.appearance.setInterfaceSkin(KORVELInterfaceSkin::standard);
    host.appearance.setFontSize(KORVELFontSize::standard);
}

TEST(SettingsPersonalisationPageTests, TheFieldStoresTheDraftFormAndTheInfoButtonToggles) {
    SettingsHost host;
    SettingsView& view = host.open("personalisation");
    PersonalisationSettingsPage* page = view.personalisationPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(shownTitle(view), "Personalisation");
    EXPECT_EQ(shownSubtitle(view), nullptr);
    KORVELPersonalisationPreferences& preferences = host.personalisation;
    QLineEdit* field = page->field();
    EXPECT_EQ(field->placeholderText(), "");
    // Each flag is two code points, so 80 flags are 160 code points and the limit of 80 keeps 40
    // flags. Counting bytes would keep 10, and counting visible characters would keep all 80.
    std::string flags;
    for (int i = 0; i < 80; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // 80 flags, 8 bytes each
    std::string flagsStored;
    for (int i = 0; i < 40; ++i) flagsStored += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    struct Case {
        std::string typed, stored;
    };
    // Rules shown by the cases: a tab or line break becomes one space each, so two breaks give two
    // spaces; the text is cut to 80 code points; the joiners between the three emoji are dropped
    // and the emoji stay; spaces at the ends are kept; empty input is stored as empty.
    const std::vector<Case> cases = {
        {"a\tb\n\nc", "a b  c"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {flags, flagsStored},
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "\xF0\x9F\x91\xA8\xF0\x9F\x91\xA9\xF0\x9F\x91\xA7"},
        {"  x  ", "  x  "},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        field->setFocus();
        field->selectAll();
        if (c.typed.empty()) {
            // Inserting an empty text would not stand for a user's edit, so the selected text is
            // deleted with a key instead.
            QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            // As a paste arrives: one edit of the whole text.
            field->insert(QString::fromStdString(c.typed));
            emit field->textEdited(field->text());
        }
        EXPECT_EQ(preferences.storedName(), c.stored);
        // The field must show the cleaned text too, not just store it. Otherwise the user would
        // see a name that differs from the saved one.
        EXPECT_EQ(field->text().toStdString(), c.stored);
    }
    EXPECT_EQ(field->placeholderText(), "");

    // Written by a restore: the field follows.
    preferences.setStoredName(std::string("Ada"));
    EXPECT_EQ(field->text(), "Ada");

    page->infoButton()->click();
    ASSERT_NE(page->infoPopup(), nullptr);
    EXPECT_TRUE(page->infoPopup()->isVisible());
    EXPECT_EQ(page->infoPopup()->width(), 340);
    bool titled = false;
    for (QLabel* label : page->infoPopup()->findChildren<QLabel*>()) titled = titled || label->text() == "How would you like to be called?";
    EXPECT_TRUE(titled);
    EXPECT_TRUE(view.state().showsPersonalisationInfo());
    saveGrab(*page->infoPopup(), "settings-personalisation-popover");
    page->infoButton()->click();
    // The accessor gives null once the popup is dismissed, so its pointer must be fetched again
    // after each click and never kept.
    EXPECT_EQ(page->infoPopup(), nullptr);
    EXPECT_FALSE(view.state().showsPersonalisationInfo());
    // Any dismissal clears the flag.
    page->infoButton()->click();
    ASSERT_NE(page->infoPopup(), nullptr);
    page->infoPopup()->close();
    // Closing the popup directly bypasses the button, yet the flag must follow. If it stayed set,
    // the next click on the button would be taken as a request to close.
    EXPECT_FALSE(view.state().showsPersonalisationInfo());
}

// The widgets Tab reaches from `start`, in order, until it comes back or after `limit` steps.
std::vector<QWidget*> tabWalk(QWidget* start, int limit = 40) {
    std::vector<QWidget*> reached;
    // The start widget is the first entry, since each pass records the focus before it presses
    // Tab. A chain that goes from A to B and back to A gives A, B.
    start->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < limit; ++i) {
        QWidget* now = QApplication::focusWidget();
        // Without a focused widget there is nothing to send the next key to, so the walk ends with
        // what it has reached.
        if (now == nullptr) break;
        reached.push_back(now);
        QTest::keyClick(now, Qt::Key_Tab);
        if (QApplication::focusWidget() == start) break;
    }
    return reached;
}

// True if the wanted widgets occur in the walk in this order, with others allowed between them.
// For the walk A, X, B the wish A, B holds and B, A does not, because each search starts where the
// last one stopped. An empty wish is always met.
bool reachesInOrder(const std::vector<QWidget*>& walk, const std::vector<QWidget*>& wanted) {
    auto at = walk.begin();
    for (QWidget* each : wanted) {
        at = std::find(at, walk.end(), each);
        if (at == walk.end()) return false;
    }
    return true;
}

TEST(SettingsPagesKeyboardTests, TabWalksEveryControlOfTheGeneralPersonalisationAndAdvancedPages) {
    SettingsHost host;
    SettingsView& view = host.open("general");
    host.window().activateWindow();
    GeneralSettingsPage* general = view.generalPage();
    const auto walk = tabWalk(general->startup()->picker());
    // Checks a few landmarks and not the whole chain, so further skin cards or sizes may be added
    // between them without breaking the test.
    EXPECT_TRUE(reachesInOrder(walk, {general->startup()->picker(), general->skinCard(KORVELInterfaceSkin::standard),
                                      general->skinCard(KORVELInterfaceSkin::techDark), general->fontSizePicker()->button(0)}));
    general->skinCard(KORVELInterfaceSkin::techDark)->setFocus(Qt::TabFocusReason);
    // Reaching a card with Tab is not enough; Space has to choose it as a click would.
    QTest::keyClick(general->skinCard(KORVELInterfaceSkin::techDark), Qt::Key_Space);
    EXPECT_EQ(host.appearance.interfaceSkin(), KORVELInterfaceSkin::techDark);
    host.appearance.setInterfaceSkin(KORVELInterfaceSkin::standard);

    view.selectCategory(SettingsCategory::personalisation);
    PersonalisationSettingsPage* personal = view.personalisationPage();
    EXPECT_TRUE(reachesInOrder(tabWalk(personal->infoButton()), {personal->infoButton(), personal->field()}));

    view.selectCategory(SettingsCategory::advanced);
    AdvancedSettingsPage* advanced = view.advancedPage();
    advanced->automaticSwitch()->setFocus(Qt::TabFocusReason);
    // Must come before the walk, because Tab skips a hidden field and the token field is hidden
    // while the budget is automatic.
    QTest::keyClick(advanced->automaticSwitch(), Qt::Key_Space);  // manual: the field appears
    ASSERT_TRUE(advanced->tokenField()->isVisible());
    EXPECT_TRUE(reachesInOrder(tabWalk(advanced->privateModeSwitch()),
                               {advanced->privateModeSwitch(), advanced->automaticSwitch(), advanced->tokenField()}));
}

TEST(SettingsPagePartsTests, CardsFollowTheThemeAndTheTitleRule) {
    TemporaryFolder folder;
    auto store = std::make_shared<JSONFileUserDefaults>(folder / "d.json");
    KORVELAppearanceCoordinator appearance{store};
    auto* content = new QWidget;
    auto* untitled = new SettingsSectionCard(QString(), content);
    // Both cards sit in the same content widget, so one change of skin reaches the titled and the
    // untitled card alike.
    auto* titled = new SettingsSectionCard("Local Data", content);
    KORVELThemedRoot root(appearance, true, content);
    root.show();
    QApplication::processEvents();
    // An empty title must create no label at all, not an empty one that would still take up room.
    EXPECT_EQ(untitled->findChild<QLabel*>("settings-section-card-title"), nullptr);
    ASSERT_NE(titled->findChild<QLabel*>("settings-section-card-title"), nullptr);
    EXPECT_EQ(untitled->shadowOffset(), QPointF(0, 0));  // standard: shadow radius 0
    appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    QApplication::processEvents();
    // The offset changes on a card that already exists, so the cards must listen for theme changes
    // and not read the theme once when built.
    EXPECT_EQ(titled->shadowOffset(), QPointF(0, 2));

    SettingsTabPicker picker("Section", {"Overview", "News & Announcements"}, 0);
    EXPECT_EQ(picker.label()->text(), "Section");
    EXPECT_EQ(mnemonicTexts(picker), std::vector<std::string>{});
    QStringList segments;
    // Qt reads a single & in a button text as the mark of a shortcut key, so a literal one has to
    // be escaped in the stored text. The comparison therefore uses the text as shown and not the
    // raw one.
    for (const QAbstractButton* button : picker.findChildren<QAbstractButton*>()) segments << shownText(button->text());
    EXPECT_TRUE(segments.contains("News & Announcements")) << segments.join(" | ").toStdString();
    // Hidden before the picker is first shown, since showing a parent must not bring back a label
    // that was hidden explicitly.
    picker.setLabelHidden(true);
    picker.show();
    EXPECT_FALSE(picker.label()->isVisible());
}

}  // namespace
