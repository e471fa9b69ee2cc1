#pragma once

#include <QObject>

class QMainWindow;
class QToolBar;

namespace korvel {

// Whether the Settings window shows its category sidebar; kept across openings of the window.
class SettingsSidebarState final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool isSidebarVisible() const { return isSidebarVisible_; }
    void setSidebarVisible(bool visible);
    void toggle() { setSidebarVisible(!isSidebarVisible_); }

signals:
    void sidebarVisibilityChanged(bool visible);

private:
    bool isSidebarVisible_ = true;
};

// The Settings window's chrome, made once by the application: its toolbar
// ("korvel.settings.toolbar": icons only, fixed, not customisable) with the sidebar toggle, and
// the sidebar state every new Settings view reads. Main thread only.
class SettingsWindowChrome final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* toolbarIdentifier = "korvel.settings.toolbar";
    static constexpr const char* sidebarToggleIdentifier = "settings-sidebar-toggle";

    explicit SettingsWindowChrome(QObject* parent = nullptr);

    SettingsSidebarState& sidebarState() { return sidebarState_; }

    // Adds the toolbar to `window` (once per window).
    QToolBar* installToolbar(QMainWindow& window);
    // Draws the toolbar's symbols in the window's present text colour (after a skin change).
    void tintToolbar(QMainWindow& window);

private:
    SettingsSidebarState sidebarState_;
};

}  // namespace korvel
