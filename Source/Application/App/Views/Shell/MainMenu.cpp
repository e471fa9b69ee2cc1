/*
 * Builds one set of menu actions from the layout's sections and shares them among the menu bars of
 * the windows it is given. The constructor makes an action for each item that is not a separator,
 * and installMenuBar later adds those same actions to a window's own menus. Choosing an item runs
 * the trigger callback with its command. Titles, enabled states and check marks are worked out
 * from a fresh context at construction and each time a menu of a bar is about to open; the Window
 * menu then also rebuilds its list of windows.
 */
#include "Views/Shell/MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace korvel {

namespace {

// Marks the actions fillWindowList adds, its separator included, so that the next opening can
// remove them and leave the shared command actions in place.
constexpr const char* windowListProperty = "korvelWindowListEntry";

// The full-screen command takes the platform's own chord where Qt knows one and otherwise falls
// back to the layout's key; other commands read their key as portable text, such as "Ctrl+S".
QKeySequence keyFor(const MainMenuItem& item) {
    if (item.action == MainMenuAction::toggleFullScreen) {
        const QKeySequence platform(QKeySequence::FullScreen);
        if (!platform.isEmpty()) return platform;
    }
    return QKeySequence(QString::fromStdString(item.key), QKeySequence::PortableText);
}

// The items whose chord is only shown: a global shortcut owns it.
bool showsChordOnly(MainMenuAction action) {
    return action == MainMenuAction::toggleSessionWindowFromViewMenu || action == MainMenuAction::toggleCompanionFromViewMenu;
}

// A menu's title with its Alt key: the first letter no earlier menu of the bar has taken.
QString menuBarTitle(const QString& title, QString& takenKeys) {
    QString text = title;
    text.replace('&', QStringLiteral("&&"));
    // With "f" already taken by "File", "Format" skips its first letter, takes "o" and becomes
    // "F&ormat". A title whose letters are all taken gets no Alt key.
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar letter = text.at(index).toLower();
        if (!letter.isLetterOrNumber() || takenKeys.contains(letter)) continue;
        takenKeys.append(letter);
        text.insert(index, '&');
        break;
    }
    return text;
}

}  // namespace

MainMenu::MainMenu(Trigger trigger, ContextProvider context, WindowList windows, QObject* parent)
    : QObject(parent), trigger_(std::move(trigger)), context_(std::move(context)), windows_(std::move(windows)) {
    for (const MainMenuSection& section : MainMenuLayout::sections()) {
        for (const MainMenuItem& item : section.items) {
            if (item.isSeparator()) continue;
            auto* action = new QAction(QString::fromStdString(item.title), this);
            action->setObjectName(QString::fromUtf8(mainMenuActionName(item.action).data()));
            // Keeps Qt from guessing a role from the title, such as Quit or Settings, and moving
            // the action to another menu where the platform does so.
            action->setMenuRole(QAction::NoRole);
            if (!item.key.empty() && !showsChordOnly(item.action)) {
                action->setShortcut(keyFor(item));
                action->setShortcutContext(item.action == MainMenuAction::toggleSidebar ? Qt::WindowShortcut : Qt::ApplicationShortcut);
            }
            if (showsChordOnly(item.action)) action->setCheckable(true);
            const MainMenuAction command = item.action;
            connect(action, &QAction::triggered, this, [this, command] {
                if (trigger_) trigger_(command);
            });
            actions_[item.action] = action;
            items_[item.action] = item;
        }
    }
    // Calls the context provider already, so it must be usable before this constructor returns.
    validate();
}

MainMenu::~MainMenu() = default;

QAction* MainMenu::action(MainMenuAction action) const {
    const auto found = actions_.find(action);
    return found == actions_.end() ? nullptr : found->second;
}

QMenuBar* MainMenu::installMenuBar(QMainWindow& window) {
    if (auto* existing = window.findChild<QMenuBar*>("main-menu-bar", Qt::FindDirectChildrenOnly)) return existing;
    auto* bar = new QMenuBar(&window);
    bar->setObjectName("main-menu-bar");
    QString takenKeys;
    for (const MainMenuSection& section : MainMenuLayout::sections()) {
        auto* menu = bar->addMenu(menuBarTitle(QString::fromStdString(section.title), takenKeys));
        menu->setObjectName("main-menu-" + QString::fromStdString(section.title).toLower());
        for (const MainMenuItem& item : section.items) {
            if (item.isSeparator()) {
                menu->addSeparator();
            } else {
                // The lookup relies on the constructor having filled the map from the same
                // sections.
                menu->addAction(actions_.at(item.action));
            }
        }
        const bool isWindowMenu = section.title == "Window";
        connect(menu, &QMenu::aboutToShow, this, [this, menu, isWindowMenu] {
            validate();
            if (isWindowMenu) fillWindowList(*menu);
        });
    }
    window.setMenuBar(bar);
    return bar;
}

void MainMenu::validate() {
    const MenuValidationContext context = context_ ? context_() : MenuValidationContext{};
    for (const auto& [command, action] : actions_) {
        const MenuItemState state = MenuValidator::validate(items_.at(command), context);
        // A lone ampersand would mark a mnemonic ("News & Announcements…").
        QString text = QString::fromStdString(state.title).replace('&', QStringLiteral("&&"));
        // A shown-only chord sits in the shortcut column after a tab; the others come from the
        // action's own shortcut.
        if (showsChordOnly(command) && !state.shortcutText.empty()) text += '\t' + QString::fromStdString(state.shortcutText);
        if (action->text() != text) action->setText(text);
        if (action->isEnabled() != state.enabled) action->setEnabled(state.enabled);
        // setChecked emits toggled but not triggered, so applying a state here never runs the
        // command. A state without a check value leaves the mark as it is.
        if (state.checked && action->isChecked() != *state.checked) action->setChecked(*state.checked);
    }
}

void MainMenu::fillWindowList(QMenu& menu) {
    for (QAction* entry : menu.actions()) {
        if (entry->property(windowListProperty).toBool()) {
            menu.removeAction(entry);
            entry->deleteLater();
        }
    }
    const std::vector<QWidget*> windows = windows_ ? windows_() : std::vector<QWidget*>{};
    if (windows.empty()) return;
    QAction* separator = menu.addSeparator();
    separator->setProperty(windowListProperty, true);
    QWidget* key = QApplication::activeWindow();
    for (QWidget* window : windows) {
        QString title = window->windowTitle();
        if (title.isEmpty()) title = window->objectName();
        auto* entry = menu.addAction(title.replace('&', QStringLiteral("&&")));
        entry->setProperty(windowListProperty, true);
        entry->setCheckable(true);
        entry->setChecked(window == key);
        // The window may be destroyed while its entry still stands in the menu; the guarded
        // pointer then turns the choice into a no-op.
        const QPointer<QWidget> target(window);
        connect(entry, &QAction::triggered, this, [target] {
            if (!target) return;
            // Clears only the minimised flag, so a maximised or full-screen window comes back in
            // that state.
            if (target->isMinimized()) target->setWindowState(target->windowState() & ~Qt::WindowMinimized);
            target->show();
            target->raise();
            target->activateWindow();
        });
    }
}

}  // namespace korvel
