#pragma once

#include <QObject>
#include <QPointer>

class QAction;
class QMainWindow;
class QToolBar;

namespace korvel {

// Whether the Settings window shows its category sidebar; kept across openings of the window for
// the rest of the run. Observers hear only real changes.
class SettingsSidebarState final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool isVisible() const { return isVisible_; }
    void setVisible(bool visible);
    void toggle() { setVisible(!isVisible_); }

signals:
    void visibilityChanged(bool visible);

private:
    bool isVisible_ = true;
};

// The Settings window's chrome, made once by the application: the sidebar state every new Settings
// view reads, and the toolbar ("korvel.settings.toolbar": icons only, not movable, no context
// menu) holding exactly one action, the sidebar toggle ("korvel.settings.sidebar"), whose text and
// tool tip read "Hide Sidebar" or "Show Sidebar". Main thread only.
class SettingsWindowChrome final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* toolbarIdentifier = "korvel.settings.toolbar";
    static constexpr const char* sidebarIdentifier = "korvel.settings.sidebar";
    // The toolbar button of the toggle, which the main menu's "Toggle Sidebar" presses.
    static constexpr const char* sidebarToggleIdentifier = "settings-sidebar-toggle";
    static constexpr const char* paletteLabel = "Settings Sidebar";
    static constexpr const char* sidebarSymbol = "sidebar.left";
    static constexpr const char* sidebarDescription = "Toggle Settings sidebar";

    explicit SettingsWindowChrome(QObject* parent = nullptr);

    SettingsSidebarState& sidebarState() { return sidebarState_; }

    // Adds the toolbar to `window` (once per window); its action becomes `sidebarItem`.
    QToolBar* installToolbar(QMainWindow& window);
    // Draws the toolbar's symbols in the window's present text colour (after a skin change).
    void tintToolbar(QMainWindow& window);
    // The toggle, none before a toolbar holds it.
    QAction* sidebarItem() const { return sidebarItem_; }

    // Flips the sidebar state, then relabels the toggle (when there is one).
    void toggleSidebar();
    // "Hide Sidebar" while the sidebar shows, else "Show Sidebar", as text and tool tip.
    void updateSidebarLabel(QAction* item) const;

private:
    SettingsSidebarState sidebarState_;
    QPointer<QAction> sidebarItem_;
};

}  // namespace korvel
