#include "Views/Settings/SettingsWindowChrome.h"

#include <QAction>
#include <QMainWindow>
#include <QToolBar>
#include <QToolButton>

#include "Views/Shell/SymbolIcon.h"

namespace korvel {

void SettingsSidebarState::setSidebarVisible(bool visible) {
    if (visible == isSidebarVisible_) return;
    isSidebarVisible_ = visible;
    emit sidebarVisibilityChanged(visible);
}

SettingsWindowChrome::SettingsWindowChrome(QObject* parent) : QObject(parent) {}

QToolBar* SettingsWindowChrome::installToolbar(QMainWindow& window) {
    if (auto* existing = window.findChild<QToolBar*>(toolbarIdentifier)) return existing;
    auto* toolbar = new QToolBar(&window);
    toolbar->setObjectName(toolbarIdentifier);
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // No menu to hide the toolbar or change how it shows.
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar->toggleViewAction()->setVisible(false);
    window.setContextMenuPolicy(Qt::NoContextMenu);

    auto* toggle = toolbar->addAction(SymbolIcon::icon("sidebar.left"), tr("Toggle Sidebar"));
    toggle->setToolTip(tr("Toggle Sidebar"));
    toggle->setShortcut(QKeySequence(Qt::Key_F9));
    toggle->setProperty(SymbolIcon::symbolProperty, "sidebar.left");
    connect(toggle, &QAction::triggered, this, [this] { sidebarState_.toggle(); });
    if (auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(toggle))) {
        button->setObjectName(sidebarToggleIdentifier);
        button->setAccessibleName(tr("Toggle Sidebar"));
    }
    window.addToolBar(Qt::TopToolBarArea, toolbar);
    return toolbar;
}

void SettingsWindowChrome::tintToolbar(QMainWindow& window) {
    auto* toolbar = window.findChild<QToolBar*>(toolbarIdentifier);
    if (toolbar == nullptr) return;
    for (QAction* action : toolbar->actions()) {
        const QString symbol = action->property(SymbolIcon::symbolProperty).toString();
        if (!symbol.isEmpty()) action->setIcon(SymbolIcon::icon(symbol.toStdString(), window.palette().color(QPalette::WindowText)));
    }
}

}  // namespace korvel
