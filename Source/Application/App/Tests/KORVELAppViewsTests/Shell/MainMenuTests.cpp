/*
 * Builds the application's menu bar over a small fixture and reads it back as rows of title and
 * key. The fixture hands the menu three lambdas, for running a command, for the validation context
 * and for the open windows, so a test changes the fixture's fields and then calls validate or
 * emits a menu's aboutToShow to have them read. Commands that run come back through the triggered
 * vector. Tests that click keys show the window and wait until it is active first, because
 * shortcuts go to the active window. The last test saves pictures of the bar and its menus.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <string>
#include <vector>

#include "Application/MainMenuLayout.h"
#include "Support/Artifacts.h"
#include "Views/Shell/MainMenu.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// One row of a menu as a person reads it: "Title | Key", or "-" for a separator.
std::vector<std::string> dump(QMenu& menu) {
    std::vector<std::string> rows;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            rows.emplace_back("-");
            continue;
        }
        QString text = action->text();
        // PortableText spells keys the same on every platform and in every language, so the
        // expected rows can be plain literals.
        QString key = action->shortcut().toString(QKeySequence::PortableText);
        // Qt shows what follows a tab in the key column without making it a shortcut. A text of
        // "Show Companion", a tab and "Ctrl+Alt+C" becomes the row "Show Companion | Ctrl+Alt+C",
        // although the action's own shortcut is empty.
        if (const qsizetype tab = text.indexOf('\t'); tab >= 0) {
            key = text.mid(tab + 1);
            text = text.left(tab);
        }
        // A doubled ampersand is how Qt draws a literal one, so "News && Announcements…" reads
        // "News & Announcements…". An item without a key still gets the bar, which is why such
        // rows end in " | ".
        rows.push_back(text.replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString() + " | " + key.toStdString());
    }
    return rows;
}

// Compares without the Alt-key marker, so "File" finds "&File". Gives null when no title matches,
// and callers check that or rely on the title being there.
QMenu* menuTitled(QMenuBar& bar, const QString& title) {
    for (QAction* action : bar.actions()) {
        if (action->text().remove('&') == title) return action->menu();
    }
    return nullptr;
}

// The lambdas given to the menu capture this, so a fixture must stay where it was made; a copy's
// menu would still read the first one's fields.
struct MenuFixture {
    MenuValidationContext context;
    std::vector<MainMenuAction> triggered;
    std::vector<QWidget*> windows;
    // Declared last, so the fields its lambdas use are built before the menu and destroyed after
    // it. The context and the window list are copied out on each call, so a later change is seen
    // the next time the menu asks.
    MainMenu menu{[this](MainMenuAction action) { triggered.push_back(action); }, [this] { return context; }, [this] { return windows; }};
};

}  // namespace

TEST(MainMenu, TheMenuBarHoldsTheApplicationsCommandsWithLinuxKeys) {
    MenuFixture f;
    // Both chords count as registered here, which gives the plain titles with their keys. The
    // validation test below leaves them unregistered and gets "(Ctrl+Alt+S unavailable)" in the
    // title instead.
    f.context.isSessionShortcutRegistered = true;
    f.context.isCompanionShortcutRegistered = true;
    f.menu.validate();
    QMainWindow window;
    QMenuBar* bar = f.menu.installMenuBar(window);
    std::vector<std::string> titles;
    for (QAction* action : bar->actions()) titles.push_back(action->text().toStdString());
    // Each title carries its Alt key.
    EXPECT_EQ(titles, (std::vector<std::string>{"&KORVEL", "&File", "&Edit", "&View", "&Window", "&Help"}));

    const std::vector<std::pair<QString, std::vector<std::string>>> expected{
        {"KORVEL", {"About KORVEL | ", "-", "Settings… | Ctrl+,", "-", "Quit KORVEL | Ctrl+Q"}},
        {"File",
         {"New Session | Ctrl+Shift+N", "New Independent Session Window | ", "-", "Detach This Session | ", "Attach Files… | Ctrl+Shift+A",
          "-", "Pin Session | ", "Archive Session | ", "-", "Export Session… | Ctrl+Shift+E", "-", "Close Window | Ctrl+W"}},
        {"Edit",
         {"Undo | Ctrl+Z", "Redo | Ctrl+Shift+Z", "-", "Cut | Ctrl+X", "Copy | Ctrl+C", "Paste | Ctrl+V", "Delete | ", "-",
          "Select All | Ctrl+A"}},
        {"View",
         {"Show Session Window | Ctrl+Alt+S", "Show Companion | Ctrl+Alt+C", "-", "Toggle Sidebar | F9", "-", "Enter Full Screen | F11"}},
        {"Window", {"Minimize | Ctrl+M", "Zoom | ", "-", "Bring All to Front | "}},
        {"Help",
         {"KORVEL Setup Assistant… | ", "About Installed Models… | ", "News & Announcements… | ", "-", "End User Licence Agreement… | ",
          "Privacy Notice… | ", "Third-Party Notices… | ", "-", "Export Redacted Diagnostics… | "}},
    };
    for (const auto& [title, rows] : expected) {
        QMenu* menu = menuTitled(*bar, title);
        ASSERT_NE(menu, nullptr) << title.toStdString();
        EXPECT_EQ(dump(*menu), rows) << title.toStdString();
    }
    // The global chords are shown only: Qt does not own them.
    EXPECT_TRUE(f.menu.action(MainMenuAction::toggleSessionWindowFromViewMenu)->shortcut().isEmpty());
    EXPECT_TRUE(f.menu.action(MainMenuAction::toggleCompanionFromViewMenu)->shortcut().isEmpty());
    // "Toggle Sidebar" belongs to its window; the others work in every window.
    EXPECT_EQ(f.menu.action(MainMenuAction::toggleSidebar)->shortcutContext(), Qt::WindowShortcut);
    EXPECT_EQ(f.menu.action(MainMenuAction::createSession)->shortcutContext(), Qt::ApplicationShortcut);

    // A second window gets its own bar over the same actions.
    QMainWindow other;
    QMenuBar* second = f.menu.installMenuBar(other);
    EXPECT_NE(second, bar);
    // Installing on the same window again must return the bar it already has rather than stack a
    // second one.
    EXPECT_EQ(f.menu.installMenuBar(other), second);
    // The two bars hold the same QAction pointer, so one validation changes the item in both
    // windows.
    EXPECT_EQ(menuTitled(*second, "File")->actions().front(), menuTitled(*bar, "File")->actions().front());
}

TEST(MainMenu, AltAndAMenusLetterOpensThatMenuFromTheKeyboard) {
    MenuFixture f;
    QMainWindow window;
    QMenuBar* bar = f.menu.installMenuBar(window);
    auto* editor = new QLineEdit;
    window.setCentralWidget(editor);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    editor->setFocus();
    QMenu* file = menuTitled(*bar, "File");
    ASSERT_NE(file, nullptr);
    // The key goes to the focused text field and not to the bar, which shows that the field does
    // not swallow Alt+F as typing.
    QTest::keyClick(editor, Qt::Key_F, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 2000));
    // An open popup grabs mouse and keyboard, so it is closed before the window goes away.
    file->hide();
}

TEST(MainMenu, ValidationRewritesTitlesStatesAndChecksAndRunsWhenAMenuOpens) {
    MenuFixture f;
    QMainWindow window;
    QMenuBar* bar = f.menu.installMenuBar(window);
    QMenu* file = menuTitled(*bar, "File");
    QMenu* view = menuTitled(*bar, "View");
    QAction* pin = f.menu.action(MainMenuAction::togglePinnedSelectedSession);
    QAction* sessionWindow = f.menu.action(MainMenuAction::toggleSessionWindowFromViewMenu);
    // Nothing registered, no key window.
    EXPECT_FALSE(pin->isEnabled());
    // No validate call comes before these checks, so the menu must already reflect the context
    // once its bar is installed.
    EXPECT_EQ(dump(*view)[0], "Show Session Window (Ctrl+Alt+S unavailable) | ");
    EXPECT_EQ(dump(*view)[1], "Show Companion (Ctrl+Alt+C unavailable) | ");
    EXPECT_FALSE(sessionWindow->isChecked());

    f.context.hasKeyWindow = true;
    // With the first flag true the pin command reads "Unpin Session" further down.
    f.context.keySession = MenuValidationContext::KeySession{true, false};
    f.context.isPrimaryWindowOnScreen = true;
    f.context.unreadAnnouncements = 3;
    // Opening a menu validates first.
    emit file->aboutToShow();
    EXPECT_TRUE(pin->isEnabled());
    EXPECT_EQ(pin->text(), "Unpin Session");
    // Only the File menu's signal was emitted, yet this item is in View and the next one in Help.
    // Validation has to cover the whole bar, since shortcuts work without their menu being opened.
    EXPECT_TRUE(sessionWindow->isChecked());
    EXPECT_EQ(f.menu.action(MainMenuAction::showAnnouncements)->text(), "News && Announcements… (3)");

    // A disabled item's shortcut does not fire; an enabled one runs its command.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(f.triggered, std::vector<MainMenuAction>{MainMenuAction::exportSelectedSession});
    f.context.keySession.reset();
    // The menu asks for the context and is not told of changes, so the dropped key session counts
    // only after this call. The next key click must then leave the triggered count at one.
    f.menu.validate();
    QTest::keyClick(&window, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(f.triggered.size(), 1u);
    QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(f.triggered.back(), MainMenuAction::redo);
    // "New Session" answers the key the sidebar's tooltip names.
    EXPECT_EQ(MainMenuLayout::keyOf(MainMenuAction::createSession), "Ctrl+Shift+N");
    QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(f.triggered.back(), MainMenuAction::createSession);
}

TEST(MainMenu, TheWindowMenuListsTheOpenWindowsWhenItOpens) {
    MenuFixture f;
    QMainWindow window;
    window.setWindowTitle("KORVEL Tessary");
    QMainWindow settings;
    settings.setWindowTitle("Notes & Plans");
    f.windows = {&window, &settings};
    QMenuBar* bar = f.menu.installMenuBar(window);
    QMenu* windows = menuTitled(*bar, "Window");
    emit windows->aboutToShow();
    // The four fixed rows are followed by a separator and one row for each window, in the order of
    // the list.
    EXPECT_EQ(dump(*windows), (std::vector<std::string>{"Minimize | Ctrl+M", "Zoom | ", "-", "Bring All to Front | ", "-",
                                                       "KORVEL Tessary | ", "Notes & Plans | "}));
    // Opening it again lists the windows of that moment, once.
    f.windows = {&window};
    emit windows->aboutToShow();
    // Four fixed rows, one separator and one window make six. Entries left over from the first
    // opening would make it longer.
    EXPECT_EQ(dump(*windows).size(), 6u);
    QAction* entry = windows->actions().back();
    entry->trigger();
    // The window was never shown before, so being visible now can only come from its menu entry.
    EXPECT_TRUE(window.isVisible());
}

TEST(MainMenu, PicturesOfTheMenus) {
    MenuFixture f;
    f.context.hasKeyWindow = true;
    f.context.keySession = MenuValidationContext::KeySession{false, true};
    // The companion chord is left unregistered, so the picture of View shows one item with its key
    // and one marked unavailable.
    f.context.isSessionShortcutRegistered = true;
    f.context.unreadAnnouncements = 3;
    QMainWindow window;
    window.resize(700, 420);
    QMenuBar* bar = f.menu.installMenuBar(window);
    window.setCentralWidget(new QLineEdit);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    saveGrab(window, "main-menu-bar");
    for (const QString title : {"File", "Edit", "View", "Window", "Help"}) {
        QMenu* menu = menuTitled(*bar, title);
        // popup returns at once, where exec would block until the menu closes, and it emits
        // aboutToShow, so the picture shows validated items.
        menu->popup(window.mapToGlobal(QPoint(0, 0)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        saveGrab(*menu, "main-menu-" + title.toLower().toStdString());
        menu->hide();
    }
}
