#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <vector>

#include "Application/MainMenuLayout.h"
#include "Application/MenuValidator.h"

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;

namespace korvel {

// The application's menu bar. Linux has no menu bar of the application itself, so one set of
// QActions (one per command of MainMenuLayout) goes into a QMenuBar of every workspace window;
// each window's bar has its own menus over the same actions. Chords stand in the shortcut column
// through QKeySequence; the two View toggles show the global chords there without owning them.
// Shortcuts work in every window while a menu bar is on screen, except "Toggle Sidebar", which
// belongs to the window it toggles.
//
// The titles, enabled states and check marks come from MenuValidator over the context the owner
// provides; `validate` applies them to every action, and runs whenever a menu opens. The Window
// menu lists the open windows after its own rows each time it opens; choosing one brings it up.
// Main thread only.
class MainMenu final : public QObject {
    Q_OBJECT

public:
    using Trigger = std::function<void(MainMenuAction)>;
    using ContextProvider = std::function<MenuValidationContext()>;
    // The windows the Window menu lists, in order, and which one is the key window.
    using WindowList = std::function<std::vector<QWidget*>()>;

    MainMenu(Trigger trigger, ContextProvider context, WindowList windows, QObject* parent = nullptr);
    ~MainMenu() override;

    QAction* action(MainMenuAction action) const;
    // Gives `window` a menu bar over the shared actions (once; a second call keeps the first).
    QMenuBar* installMenuBar(QMainWindow& window);
    void validate();

private:
    void fillWindowList(QMenu& menu);

    Trigger trigger_;
    ContextProvider context_;
    WindowList windows_;
    std::map<MainMenuAction, QAction*> actions_;
    std::map<MainMenuAction, MainMenuItem> items_;
};

}  // namespace korvel
