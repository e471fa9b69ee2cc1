/*
 * Opens the Settings window and the Setup Assistant window and checks their placement, the page or
 * step they start on and what closing them asks. The fixture builds SettingsAndSetupWindows over
 * real coordinators and a defaults file in a temporary folder, while alerts and the shell's
 * callbacks are scripted. Several callbacks append their name to one list, so a test can check
 * which were called and in what order. Others read fixture fields when called, so a test sets the
 * screen, the stores or the quitting flag before the step that needs them.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QColor>
#include <QImage>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/KORVELAlert.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/Artifacts.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/Providers/ProviderSettingsView.h"
#include "Views/Settings/GeneralSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Settings/SettingsWindowLayout.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Setup/KORVELSetupWindowLayout.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/SettingsAndSetupWindows.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/QtText.h"
#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Answers alerts as a test tells it and keeps what it was asked.
class ScriptedAlerts final : public KORVELAlertPresenting {
public:
    // Holds copies, so a test can read an alert's texts and check box after present has returned.
    std::vector<KORVELAlert> asked;
    // Given to every alert until a test changes it. The number is the position of the chosen
    // button and the flag is the state of the check box.
    KORVELAlertResponse answer;

    KORVELAlertResponse present(const KORVELAlert& alert) override {
        asked.push_back(alert);
        return answer;
    }
};

// Large enough for both windows at full size: less 12 points on each side it leaves 1576 × 976,
// against contents of 980 × 700 and 1020 × 720.
const QRect screen{0, 0, 1600, 1000};

// Members are destroyed from the last to the first, so the windows go before the preferences,
// store and coordinators they were built over, and the folder goes last. New members the windows
// use belong above them.
class WindowsTests : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    OwningThreadExecutor setupExecutor;
    KORVELSetupAssistantCoordinator setup{setupExecutor, defaults};
    SettingsWindowChrome chrome;
    ScriptedAlerts alerts;
    std::vector<std::string> calls;
    bool terminating = false;
    // No value stands for having no screen; the windows then cannot be fitted and fall back on
    // their own rules.
    std::optional<QRect> visibleFrame = screen;
    // The Client page's store; it outlives the windows.
    OwningThreadExecutor main;
    std::unique_ptr<StoredProviderConnectionStore> providers;
    // The Personalisation page's preference; without it the page shows no content.
    std::unique_ptr<KORVELPersonalisationPreferences> personalisation;
    std::unique_ptr<SettingsAndSetupWindows> windows;

    void SetUp() override {
        SettingsAndSetupWindows::Callbacks callbacks;
        callbacks.invalidateStartupPresentation = [this] { calls.push_back("invalidate"); };
        callbacks.showPrimaryWorkspace = [this] { calls.push_back("showPrimaryWorkspace"); };
        // These tests have no primary window, so the shell's answer is null throughout.
        callbacks.primaryWindow = [] { return nullptr; };
        callbacks.resetFirstRunConsent = [this] { calls.push_back("resetFirstRunConsent"); };
        callbacks.isTerminating = [this] { return terminating; };
        callbacks.prepareHandOver = [this] { calls.push_back("prepareHandOver"); };
        // Ignores which window is asked about, so a test can pretend to have a small screen or
        // none by setting one field.
        callbacks.visibleScreenFrame = [this](QWidget&) { return visibleFrame; };
        // Reads the pointer at the time of the call, so a test may create the store after SetUp,
        // as long as it does so before opening the page. Until then the answer is null.
        callbacks.providerConnections = [this]() -> ProviderConnectionStore* { return providers.get(); };
        callbacks.personalisationPreferences = [this] { return personalisation.get(); };
        windows = std::make_unique<SettingsAndSetupWindows>(appearance, setup, chrome, alerts, std::move(callbacks));
    }

    // The content rectangle's centre, which for a frameless offscreen window is the frame's.
    static QPoint centreOf(const QWidget& window) { return window.frameGeometry().center(); }
};

TEST(WindowLayouts, ShrinkToASmallScreenAndCentreOnIt) {
    // Left 1, top 28, right 1, bottom 1: a frame is 2 wider and 29 higher than its content.
    const QMargins margins(1, 28, 1, 1);
    struct Case {
        QRect visible;
        QSize settingsMinimum, settingsContent, setupMinimum, setupContent;
    };
    // In the first case 1440 × 875 less 12 on each side is 1416 × 851, and less the margins 1414 ×
    // 822. Both windows fit, so they keep their preferred sizes and the usual minimum.
    const std::vector<Case> cases = {
        {QRect(0, 25, 1440, 875), {820, 560}, {980, 700}, {820, 560}, {1020, 720}},
        // 1000 × 740 less the margins and the title bar leaves 974 × 687.
        {QRect(100, 0, 1000, 740), {820, 560}, {974, 687}, {820, 560}, {974, 687}},
        // 800 × 560 leaves 774 × 507: both minimums go below 820 × 560.
        {QRect(0, 0, 800, 560), {774, 507}, {774, 507}, {774, 507}, {774, 507}},
    };
    for (const auto& c : cases) {
        // Names the failing case by its screen width.
        SCOPED_TRACE(c.visible.width());
        // A gap of 12 points is kept on all four sides. The offset of the visible area stays in,
        // so a screen that starts at x 100 is centred there and not at 0.
        const QRect available = c.visible.adjusted(12, 12, -12, -12);
        const auto settings = SettingsWindowLayout::placement(c.visible, margins);
        EXPECT_EQ(settings.minimumContentSize, c.settingsMinimum);
        EXPECT_EQ(settings.contentSize, c.settingsContent);
        // The frame is the content plus the margins. In the second case 974 × 687 grows to 976 ×
        // 716, which is 1000 × 740 less 24 each way.
        EXPECT_EQ(settings.frame.size(), c.settingsContent.grownBy(margins));
        // Halving an odd remainder in whole points can land one point to either side, so a
        // difference of 1 is accepted.
        EXPECT_LE(std::abs(settings.frame.center().x() - available.center().x()), 1);
        EXPECT_LE(std::abs(settings.frame.center().y() - available.center().y()), 1);
        EXPECT_TRUE(available.contains(settings.frame));
        const auto assistant = KORVELSetupWindowLayout::placement(c.visible, margins);
        EXPECT_EQ(assistant.minimumContentSize, c.setupMinimum);
        EXPECT_EQ(assistant.contentSize, c.setupContent);
        EXPECT_TRUE(available.contains(assistant.frame));
    }
}

TEST(WindowLayouts, TheAssistantOpensAt1020By720OnALargeScreenAndFillsASmallOne) {
    struct Case {
        QRect visible;
        QSize minimum, content;
    };
    // A title bar of 28 and 1-point borders: 800 × 600 leaves a 776 × 576 frame, 774 × 547 inside it.
    const QMargins margins(1, 28, 1, 1);
    for (const Case& c : {Case{QRect(0, 0, 1920, 1080), {820, 560}, {1020, 720}}, Case{QRect(0, 0, 800, 600), {774, 547}, {774, 547}}}) {
        SCOPED_TRACE(c.visible.width());
        const QRect inset = c.visible.adjusted(12, 12, -12, -12);
        const auto placement = KORVELSetupWindowLayout::placement(c.visible, margins);
        EXPECT_EQ(placement.minimumContentSize, c.minimum);
        EXPECT_EQ(placement.contentSize, c.content);
        EXPECT_EQ(placement.frame.center(), inset.center());
        // True only for the small screen, where 774 × 547 plus the margins is 776 × 576, the whole
        // inset area. On the large one the frame is 1022 × 749 and only its centre is checked.
        if (c.content.grownBy(margins) == inset.size()) {
            EXPECT_EQ(placement.frame, inset);
        }
    }
}

TEST_F(WindowsTests, TheClientPageIsTheConnectionPaneOverTheWorkspacesStore) {
    // The page gets its store through the callback, which hands out null until this line, so the
    // store is made before the window opens.
    providers = std::make_unique<StoredProviderConnectionStore>(main, folder / "Client" / "Connections.json",
                                                                std::make_shared<ProviderCredentialMemoryStore>());
    ProviderConnection connection;
    connection.name = "Office server";
    connection.baseURL = "https://llm.example.com/v1";
    connection.enabled = true;
    connection.models = {{"writer", true}};
    // The returned connection is kept because the row looked up below is named after its id.
    connection = providers->save(connection, "sk-office");
    windows->openSettings("client");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windows->settingsWindow()));
    auto* page = windows->settingsView()->findChild<QWidget*>("settings-page-client");
    ASSERT_NE(page, nullptr);
    auto* pane = page->findChild<ProviderSettingsView*>("client-settings");
    ASSERT_NE(pane, nullptr);
    EXPECT_NE(pane->findChild<QWidget*>(QString::fromStdString("client-connection-" + connection.id.uuidString())), nullptr);
    // Lets queued layout and paint work finish before the picture is taken.
    QTest::qWait(20);
    saveGrab(*windows->settingsWindow(), "settings-window-client");
}

TEST_F(WindowsTests, SettingsOpensOnTheNamedCategoryAndReopeningSwitchesAndRecentres) {
    windows->openSettings("models");
    QMainWindow* window = windows->settingsWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->windowTitle(), "KORVEL Settings");
    // One opening asks the shell once to invalidate the startup presentation and calls nothing
    // else that is recorded.
    EXPECT_EQ(calls, std::vector<std::string>{"invalidate"});
    auto* toolbar = window->findChild<QToolBar*>("korvel.settings.toolbar");
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_FALSE(toolbar->isMovable());
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_EQ(windows->settingsView()->selectedCategory(), SettingsCategory::models);
    EXPECT_EQ(window->size(), QSize(980, 700));
    EXPECT_EQ(window->minimumSize(), QSize(820, 560));
    EXPECT_EQ(centreOf(*window), screen.adjusted(12, 12, -12, -12).center());

    // "About KORVEL" while it is open elsewhere on another category.
    window->move(40, 30);
    // Moved and resized by hand, so the checks after the next opening can pass only if that
    // opening sets size and centre again.
    window->resize(900, 640);
    SettingsView* first = windows->settingsView();
    windows->openSettings("info");
    QApplication::processEvents();
    EXPECT_EQ(windows->settingsWindow(), window);
    // The window is reused but its content is made anew, so a view pointer taken before
    // openSettings must be fetched again afterwards.
    EXPECT_NE(windows->settingsView(), first);
    EXPECT_EQ(windows->settingsView()->selectedCategory(), SettingsCategory::info);
    EXPECT_EQ(window->size(), QSize(980, 700));
    EXPECT_EQ(centreOf(*window), screen.adjusted(12, 12, -12, -12).center());
    // The toolbar belongs to the window and not to the content, so replacing the content must not
    // add another.
    EXPECT_EQ(window->findChildren<QToolBar*>().size(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"invalidate", "invalidate"}));
    saveGrab(*window, "settings-window-info");

    struct Case {
        const char* name;
        SettingsCategory category;
    };
    // "backup" is a second name for Maintenance. A name that is not known gives General, and the
    // match is case sensitive, as "Models" shows.
    for (const Case& c : {Case{"general", SettingsCategory::general}, Case{"personalisation", SettingsCategory::personalisation},
                          Case{"client", SettingsCategory::client}, Case{"maintenance", SettingsCategory::maintenance},
                          Case{"reader", SettingsCategory::reader}, Case{"companion", SettingsCategory::companion},
                          Case{"advanced", SettingsCategory::advanced}, Case{"backup", SettingsCategory::maintenance},
                          Case{"nonsense", SettingsCategory::general}, Case{"Models", SettingsCategory::general},
                          Case{"", SettingsCategory::general}}) {
        windows->openSettings(c.name);
        EXPECT_EQ(windows->settingsView()->selectedCategory(), c.category) << c.name;
        // The enum value is used as the row number, so the order of SettingsCategory and the order
        // of the sidebar have to change together.
        EXPECT_EQ(windows->settingsView()->sidebar()->currentRow(), static_cast<int>(c.category)) << c.name;
    }
    // Without a workspace the Maintenance page is only its heading.
    windows->openSettings("backup");
    EXPECT_EQ(windows->settingsView()->maintenancePage(), nullptr);

    // Closing hides the window; the next opening shows it again.
    window->close();
    EXPECT_FALSE(window->isVisible());
    windows->openSettings("general");
    EXPECT_EQ(windows->settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowsTests, SettingsFitsASmallScreenAndFallsBackWithoutOne) {
    visibleFrame = QRect(0, 0, 900, 570);
    windows->openSettings("general");
    QMainWindow* window = windows->settingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QMargins margins = frameMarginsOf(*window);
    // 900 × 570 less 12 on each side is 876 × 546. The frame margins depend on the platform, so
    // they are taken from the real window and the expected sizes are worked out from them.
    const QSize room = QSize(876, 546).shrunkBy(margins);
    EXPECT_EQ(window->size(), QSize(std::min(room.width(), 980), std::min(room.height(), 700)));
    EXPECT_EQ(window->minimumSize(), QSize(std::min(room.width(), 820), std::min(room.height(), 560)));
    // At most 546 points of height are left, so the minimum must have gone below its usual 560.
    EXPECT_LT(window->minimumSize().height(), 560);

    visibleFrame = std::nullopt;
    // Without this the old minimum would hold the window above 400 × 300, and the growth checked
    // below would start from another size.
    window->setMinimumSize(0, 0);
    window->resize(400, 300);
    window->move(200, 150);
    const QPoint centre = centreOf(*window);
    windows->openSettings("general");
    EXPECT_EQ(window->minimumSize(), QSize(820, 560));
    EXPECT_EQ(window->size(), QSize(980, 700));
    // Without a screen the window returns to its standard sizes but grows around the centre it
    // had. One point is allowed for rounding.
    EXPECT_LE((centreOf(*window) - centre).manhattanLength(), 1);
}

TEST_F(WindowsTests, GeneralPageChoosesTheSkinAndFontSizeAndTheToolbarTogglesTheSidebar) {
    windows->openSettings("general");
    QMainWindow* window = windows->settingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    SettingsView* view = windows->settingsView();
    // Stops the test here if a skin has no card, before the clicks below would use a null pointer.
    for (const auto skin : allInterfaceSkins) ASSERT_NE(view->skinCard(skin), nullptr);
    EXPECT_TRUE(view->skinCard(KORVELInterfaceSkin::standard)->isSelected());
    saveGrab(*window, "settings-window-general");

    QTest::mouseClick(view->skinCard(KORVELInterfaceSkin::techDark), Qt::LeftButton);
    // The click has to reach the shared coordinator and not just the card. The selection then
    // moves, so exactly one of the two cards checked is selected.
    EXPECT_EQ(appearance.interfaceSkin(), KORVELInterfaceSkin::techDark);
    EXPECT_TRUE(view->skinCard(KORVELInterfaceSkin::techDark)->isSelected());
    EXPECT_FALSE(view->skinCard(KORVELInterfaceSkin::standard)->isSelected());

    SettingsTabPicker* size = view->generalPage()->fontSizePicker();
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->objectName(), "appearance-font-size");
    EXPECT_EQ(size->selectedIndex(), static_cast<int>(KORVELFontSize::standard));
    // The key click below goes to whichever widget has the focus, so the selected button takes it
    // first. One step to the right of standard is large.
    size->button(size->selectedIndex())->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(appearance.fontSize(), KORVELFontSize::large);
    QApplication::processEvents();
    saveGrab(*window, "settings-window-general-tech-dark");

    auto* toggle = window->findChild<QToolButton*>(SettingsWindowChrome::sidebarToggleIdentifier);
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(view->sidebar()->isVisible());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(view->sidebar()->isVisible());
    // The sidebar state outlives the content.
    windows->openSettings("reader");
    QApplication::processEvents();
    // A child of a hidden parent also counts as not visible, so the next check says something
    // about the sidebar only if the view itself is shown.
    ASSERT_TRUE(windows->settingsView()->isVisible());
    EXPECT_FALSE(windows->settingsView()->sidebar()->isVisible());
    ASSERT_FALSE(chrome.sidebarState().isVisible());
    // The state is kept in the chrome, outside the view, so setting it there moves the sidebar of
    // the current view without a click on the button.
    chrome.sidebarState().setVisible(true);
    EXPECT_TRUE(windows->settingsView()->sidebar()->isVisible());

    // The view's callbacks reach the shell: a factory reset's consent reset, and local model
    // verification opens the assistant on the step it names.
    windows->settingsView()->callbacks().resetFirstRunConsent();
    windows->settingsView()->callbacks().openLocalModelVerification(KORVELSetupStep::modelRoles);
    ASSERT_NE(windows->setupAssistantView(), nullptr);
    EXPECT_EQ(windows->setupAssistantView()->selectedStep(), KORVELSetupStep::modelRoles);
    // Searched for and not compared as a whole list, because each opening above has added its own
    // entry.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "resetFirstRunConsent"), calls.end());
}

// The mean luminance (0 to 1) of a picture's visible pixels; -1 when it shows none.
double inkLuminance(const QImage& picture) {
    // This format does not store colours multiplied by their alpha, so a half-transparent white
    // pixel still counts as white.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    double sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // fromRgba keeps the alpha; fromRgb would make each pixel opaque and the test on the
            // next line would skip nothing.
            const QColor pixel = QColor::fromRgba(image.pixel(x, y));
            // Leaves out the empty background and the faint edges of the strokes, which would pull
            // the mean away from the symbol's own colour.
            if (pixel.alpha() < 160) continue;
            // Weights for the eye's response to red, green and blue. They add up to 1, so white
            // gives 1, black 0 and pure green 0.7152.
            sum += 0.2126 * pixel.redF() + 0.7152 * pixel.greenF() + 0.0722 * pixel.blueF();
            count += 1;
        }
    }
    return count > 0 ? sum / count : -1;
}

// The two overloads let addSymbols read buttons and labels in the same way.
QImage pictureOf(const QAbstractButton& button) { return button.icon().pixmap(16, 16).toImage(); }
QImage pictureOf(const QLabel& label) { return label.pixmap().toImage(); }

// The symbols of an open window that carry no tint of their own, by where they are shown.
struct UntintedSymbols {
    // The text says where a symbol is shown. It serves the failure messages and the search for the
    // page's own symbol in expectTone.
    std::vector<std::pair<std::string, QImage>> pictures;
};

// Searches root and everything below it for one widget type and keeps those whose symbol is in the
// given set. Symbols outside the set are passed over, so a tinted one does not reach the tone
// check.
template <typename Widget>
void addSymbols(UntintedSymbols& found, const QWidget& root, const std::string& where, const std::set<QString>& symbols) {
    for (const Widget* widget : root.findChildren<Widget*>()) {
        const QString symbol = SymbolIcon::symbolOf(*widget);
        if (symbols.contains(symbol)) found.pictures.emplace_back(where + " " + symbol.toStdString(), pictureOf(*widget));
    }
}

TEST_F(WindowsTests, UntintedSymbolsTakeTheSkinsTextColourAndFollowASkinChangeWithTheWindowsOpen) {
    // The pages show their own symbols: the Personalisation info button and the Client page's
    // "Add Connection".
    personalisation = std::make_unique<KORVELPersonalisationPreferences>(defaults);
    // Made before the Client page is opened, since that page shows its "Add Connection" symbol
    // over this store.
    providers = std::make_unique<StoredProviderConnectionStore>(main, folder / "Client" / "Connections.json",
                                                                std::make_shared<ProviderCredentialMemoryStore>());
    appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    windows->openSetupAssistant();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windows->setupAssistantWindow()));
    windows->openSettings("personalisation");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windows->settingsWindow()));
    // Picks the step icons out of the labels in a row, which also holds other labels such as the
    // check.
    const std::set<QString> stepSymbols = [] {
        std::set<QString> names;
        for (const KORVELSetupStep step : allSetupSteps) names.insert(qt(sidebarSymbolOf(step)));
        return names;
    }();

    const auto symbolsShown = [&](const std::string& page) {
        UntintedSymbols found;
        // Fetched on each call because opening another page replaces the view and its sidebar.
        QListWidget* sidebar = windows->settingsView()->sidebar();
        for (int row = 0; row < sidebar->count(); ++row) {
            // List items are not widgets, so findChildren cannot see them and their icons are read
            // from the list itself.
            found.pictures.emplace_back("sidebar row " + std::to_string(row), sidebar->item(row)->icon().pixmap(16, 16).toImage());
        }
        for (const SetupStepRow* row : windows->setupAssistantView()->findChildren<SetupStepRow*>()) {
            addSymbols<QLabel>(found, *row, "setup step " + row->label().toStdString(), stepSymbols);
        }
        // A page's symbol exists only while that page is open, so it is looked for only under its
        // own name.
        if (page == "personalisation") addSymbols<QAbstractButton>(found, *windows->settingsWindow(), "personalisation", {"info.circle"});
        if (page == "client") addSymbols<QAbstractButton>(found, *windows->settingsWindow(), "client", {"plus"});
        return found;
    };
    // Light symbols are expected under Tech-Dark and dark ones under the standard skin. Queued
    // events run first, so that a skin change has reached the widgets before they are read.
    const auto expectTone = [&](const std::string& page, bool light) {
        QApplication::processEvents();
        const UntintedSymbols found = symbolsShown(page);
        // Every row of the sidebar, every step row and the page's own symbol.
        std::string shown;
        for (const auto& picture : found.pictures) shown += picture.first + "; ";
        // Guards against a search that finds too little: the loop below would pass on an empty
        // list. There must be one picture for each sidebar row, one for each setup step and at
        // least one from the page.
        EXPECT_GE(found.pictures.size(), static_cast<std::size_t>(windows->settingsView()->sidebar()->count()) + allSetupSteps.size() + 1) << shown;
        const std::string pageSymbol = page == "personalisation" ? "personalisation info.circle" : "client plus";
        EXPECT_NE(shown.find(pageSymbol + ";"), std::string::npos) << shown;
        for (const auto& [where, picture] : found.pictures) {
            const double luminance = inkLuminance(picture);
            // A picture with nothing visible gives -1, which would otherwise pass the test for a
            // dark symbol.
            ASSERT_GE(luminance, 0) << where << " shows nothing";
            if (light) {
                // The limits 0.6 and 0.4 leave a gap, so a middling grey fails under both skins.
                EXPECT_GT(luminance, 0.6) << where;
            } else {
                EXPECT_LT(luminance, 0.4) << where;
            }
        }
        // A completed step keeps its green check.
        const auto checks = windows->setupAssistantView()->findChildren<QLabel*>("setup-step-check");
        // Without this the loop below could pass by having no check to look at.
        ASSERT_FALSE(checks.empty());
        for (const QLabel* check : checks) {
            // Asks whether the check would show inside the assistant, so steps that hide theirs
            // are skipped whatever the state of the window.
            if (!check->isVisibleTo(windows->setupAssistantView())) continue;
            const QColor mean = [&] {
                const QImage image = pictureOf(*check).convertToFormat(QImage::Format_ARGB32);
                double r = 0, g = 0, b = 0, n = 0;
                for (int y = 0; y < image.height(); ++y) {
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor pixel = QColor::fromRgba(image.pixel(x, y));
                        if (pixel.alpha() < 160) continue;
                        r += pixel.redF(), g += pixel.greenF(), b += pixel.blueF(), n += 1;
                    }
                }
                // An invalid colour stands for a picture without visible pixels, and the check
                // that follows then fails.
                return n > 0 ? QColor::fromRgbF(static_cast<float>(r / n), static_cast<float>(g / n), static_cast<float>(b / n)) : QColor();
            }();
            ASSERT_TRUE(mean.isValid());
            // A symbol recoloured to a neutral text colour would have nearly equal channels. Green
            // has to lead red by 0.15 and blue by 0.1, under either skin.
            EXPECT_GT(mean.greenF(), mean.redF() + 0.15f);
            EXPECT_GT(mean.greenF(), mean.blueF() + 0.1f);
        }
    };

    // Opened under Tech-Dark, then the skin changes twice with both windows open.
    expectTone("personalisation", true);
    saveGrab(*windows->settingsWindow(), "settings-window-personalisation-tech-dark");
    saveGrab(*windows->setupAssistantWindow(), "setup-assistant-window-tech-dark");
    // Both windows stay open across this change, so the pictures read next come from widgets made
    // under the other skin.
    appearance.setInterfaceSkin(KORVELInterfaceSkin::standard);
    expectTone("personalisation", false);
    saveGrab(*windows->settingsWindow(), "settings-window-personalisation-standard");
    appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    expectTone("personalisation", true);

    windows->openSettings("client");
    expectTone("client", true);
    saveGrab(*windows->settingsWindow(), "settings-window-client-tech-dark");
    appearance.setInterfaceSkin(KORVELInterfaceSkin::standard);
    expectTone("client", false);
}

TEST_F(WindowsTests, SetupReopenedWhileOpenOrMinimisedKeepsItsStepAndAfterClosingStartsAtTheLastOne) {
    // Recorded before a window exists, so the first opening without a named step has to take it
    // from the coordinator.
    setup.visit(KORVELSetupStep::memory);
    windows->openSetupAssistant();
    QWidget* window = windows->setupAssistantWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->windowTitle(), "KORVEL Setup Assistant");
    EXPECT_EQ(window->size(), QSize(1020, 720));
    EXPECT_EQ(window->minimumSize(), QSize(820, 560));
    EXPECT_EQ(centreOf(*window), screen.adjusted(12, 12, -12, -12).center());
    KORVELSetupAssistantView* view = windows->setupAssistantView();
    EXPECT_EQ(view->selectedStep(), KORVELSetupStep::memory);
    ASSERT_NE(view->findChild<QPushButton*>("setup-close"), nullptr);
    EXPECT_EQ(view->findChild<QPushButton*>("setup-close")->text(), "Close Setup");
    QTest::mouseClick(view->stepButton(KORVELSetupStep::models), Qt::LeftButton);
    EXPECT_EQ(setup.state().lastStep, KORVELSetupStep::models);
    saveGrab(*window, "setup-assistant-window");

    // A step named while the assistant is open is ignored, so the person's place is not lost:
    // readiness is asked for and models stays.
    windows->openSetupAssistant(KORVELSetupStep::readiness);
    EXPECT_EQ(windows->setupAssistantView(), view);
    EXPECT_EQ(view->selectedStep(), KORVELSetupStep::models);

    window->showMinimized();
    // A minimised window counts as open. It is restored with the same view and step, and the named
    // step is ignored again.
    windows->openSetupAssistant(KORVELSetupStep::appearance);
    EXPECT_EQ(windows->setupAssistantView(), view);
    EXPECT_EQ(view->selectedStep(), KORVELSetupStep::models);
    EXPECT_FALSE(window->isMinimized());

    // Closed with "Close Setup", then opened again: the step the coordinator last recorded.
    alerts.answer = {0, false};
    // Answer 0 is the alert's first button, "Close Setup", with the check box left clear.
    QTest::mouseClick(view->findChild<QPushButton*>("setup-close"), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(alerts.asked.size(), 1U);
    windows->openSetupAssistant();
    QApplication::processEvents();
    EXPECT_EQ(windows->setupAssistantWindow(), window);
    ASSERT_NE(windows->setupAssistantView(), nullptr);
    // Once closed, the assistant gets a new view at the next opening, so the earlier pointer is of
    // no further use here.
    EXPECT_NE(windows->setupAssistantView(), view);
    EXPECT_EQ(windows->setupAssistantView()->selectedStep(), KORVELSetupStep::models);
    // hide sends no close event, so no question is asked, and the next opening counts as a fresh
    // one that heeds the named step.
    window->hide();
    // Appearance waits for a verification decision: the furthest open step is shown instead.
    windows->openSetupAssistant(KORVELSetupStep::appearance);
    EXPECT_EQ(windows->setupAssistantView()->selectedStep(), KORVELSetupStep::modelRoles);
    // Five openings so far: the first, two while open or minimised, and two after it was closed or
    // hidden. Those that changed no step count too.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "invalidate"), 5);

    // Without a screen the window keeps its frame.
    window->hide();
    // The usual minimum of 820 × 560 would not allow the 700 × 500 set next.
    window->setMinimumSize(0, 0);
    window->setGeometry(10, 20, 700, 500);
    visibleFrame = std::nullopt;
    windows->openSetupAssistant();
    // Settings goes back to its standard size when there is no screen; the assistant leaves size
    // and position untouched.
    EXPECT_EQ(window->geometry(), QRect(10, 20, 700, 500));
}

TEST_F(WindowsTests, ClosingAnUnfinishedSetupAsksAndStoresTheCheckBoxOnlyForCloseSetup) {
    struct Case {
        const char* name;
        bool suppressedBefore;
        KORVELAlertResponse answer;
        bool closes;
        bool suppressedAfter;
    };
    const std::string onText =
        "Your committed progress is saved. Automatic startup presentation is currently off; you can reopen Setup Assistant from Help or "
        "Settings.";
    const std::string offText =
        "Your committed progress is saved. Because setup is incomplete, Setup Assistant will open again the next time KORVEL starts.";
    // Answer 1 keeps the window open and drops whatever the check box says, so the stored setting
    // stays as it was. Answer 0 closes and stores the box: ticked turns suppression on, and clear
    // turns it off even if it was on before.
    for (const Case& c : {Case{"keep setting up", false, {1, true}, false, false}, Case{"keep, suppressed", true, {1, false}, false, true},
                          Case{"close, checked", false, {0, true}, true, true}, Case{"close, unchecked", true, {0, false}, true, false}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from an unfinished setup, since a finished one would close without the
        // question.
        setup.state.set(KORVELSetupPersistentState{});
        setup.setSuppressesAutomaticPresentation(c.suppressedBefore);
        // Taken after both writes above, so an equal value later means that asking and keeping the
        // window open stored nothing.
        const auto storedBefore = defaults->data(KORVELSetupAssistantCoordinator::stateKey);
        windows->openSetupAssistant();
        QWidget* window = windows->setupAssistantWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // The presenter is shared by all cases, so earlier alerts are dropped before this one is
        // counted.
        alerts.asked.clear();
        alerts.answer = c.answer;
        // The window system's close button.
        window->close();
        ASSERT_EQ(alerts.asked.size(), 1U);
        const KORVELAlert& alert = alerts.asked.front();
        EXPECT_EQ(alert.style, KORVELAlert::Style::informational);
        EXPECT_EQ(alert.messageText, "Close Setup?");
        // The text follows the setting stored before the question, not the state the box is left
        // in.
        EXPECT_EQ(alert.informativeText, c.suppressedBefore ? onText : offText);
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Close Setup", "Keep Setting Up"}));
        ASSERT_TRUE(alert.checkBox.has_value());
        EXPECT_EQ(alert.checkBox->title, "Do not open Setup Assistant automatically at startup");
        EXPECT_EQ(alert.checkBox->isChecked, c.suppressedBefore);
        EXPECT_EQ(window->isVisible(), !c.closes);
        EXPECT_EQ(setup.state().suppressesAutomaticPresentation, c.suppressedAfter);
        if (!c.closes) {
            // Compares the stored data itself, so a write that left the one flag unchanged but
            // altered something else would be noticed.
            EXPECT_EQ(defaults->data(KORVELSetupAssistantCoordinator::stateKey), storedBefore);
        }
        // Cases that kept the window open are put away without another question, so the next case
        // opens the assistant afresh.
        window->hide();
    }
}

TEST_F(WindowsTests, ACompletedSetupOrAQuittingApplicationClosesWithoutAQuestion) {
    windows->openSetupAssistant();
    QWidget* window = windows->setupAssistantWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Setup is still unfinished here, so the flag alone has to prevent the question.
    terminating = true;
    window->close();
    EXPECT_FALSE(window->isVisible());
    // Cleared again so that the second half depends on the completed setup and not on quitting.
    terminating = false;
    setup.complete();
    windows->openSetupAssistant();
    // With setup complete the confirmation agrees at once. The button is then clicked as well, to
    // go through the visible way of closing.
    EXPECT_TRUE(windows->confirmSetupAssistantClose());
    QTest::mouseClick(windows->setupAssistantView()->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(alerts.asked.empty());
}

TEST_F(WindowsTests, TheHandOverPreparesASessionShowsThePrimaryWindowAndHidesSetupWithoutAsking) {
    // Without a decision on verification the later steps stay shut and the assistant stops at the
    // model roles step, as a test above shows. A deferral counts as a decision and lets it open at
    // readiness.
    setup.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    windows->openSetupAssistant(KORVELSetupStep::readiness);
    QWidget* window = windows->setupAssistantWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Drops the entry left by the opening, so the comparison below sees only the hand-over.
    calls.clear();
    QPushButton* finish = windows->setupAssistantView()->primaryButton();
    ASSERT_EQ(finish->text(), "Finish Setup");
    QTest::mouseClick(finish, Qt::LeftButton);
    // The order matters: the session is prepared before the primary window is shown, so the window
    // has it from the start.
    EXPECT_EQ(calls, (std::vector<std::string>{"prepareHandOver", "showPrimaryWorkspace"}));
    EXPECT_FALSE(window->isVisible());
    // The window is unfinished business no longer: finishing marks setup as complete and hides the
    // window without the closing question.
    EXPECT_TRUE(alerts.asked.empty());
    EXPECT_TRUE(setup.state().isCompleted);
}

}  // namespace
