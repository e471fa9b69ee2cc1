/*
 * Keeps one shown-or-hidden flag for the sidebar and mirrors it in the label of a toolbar action.
 * A press of the action or a call to toggleSidebar flips the flag, its signal runs
 * updateSidebarLabel, and that rewrites the action's texts. installToolbar has to run before there
 * is an action to label; until then the label step does nothing.
 */
#include "Views/Settings/SettingsWindowChrome.h"

#include <QAction>
#include <QMainWindow>
#include <QToolBar>
#include <QToolButton>

#include "Views/Shell/SymbolIcon.h"

namespace korvel {

// The flag is stored before the signal goes out, so a slot that calls isVisible already reads the
// new value.
void SettingsSidebarState::setVisible(bool visible) {
    if (visible == isVisible_) return;
    isVisible_ = visible;
    emit visibilityChanged(visible);
}

SettingsWindowChrome::SettingsWindowChrome(QObject* parent) : QObject(parent) {
    // A change made elsewhere (a test, a restore) relabels the toggle too.
    connect(&sidebarState_, &SettingsSidebarState::visibilityChanged, this, [this] { updateSidebarLabel(sidebarItem_); });
}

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

    auto* toggle = toolbar->addAction(SymbolIcon::icon(sidebarSymbol), QString());
    toggle->setObjectName(sidebarIdentifier);
    // tintToolbar reads the symbol's name back from this property; an action without it keeps its
    // icon when the toolbar is tinted.
    toggle->setProperty(SymbolIcon::symbolProperty, sidebarSymbol);
    toggle->setProperty("paletteLabel", tr(paletteLabel));
    toggle->setShortcut(QKeySequence(Qt::Key_F9));
    connect(toggle, &QAction::triggered, this, &SettingsWindowChrome::toggleSidebar);
    if (auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(toggle))) {
        button->setObjectName(sidebarToggleIdentifier);
        button->setAccessibleDescription(tr(sidebarDescription));
        // Reached with Tab like every other control.
        button->setFocusPolicy(Qt::StrongFocus);
    }
    // The weak pointer becomes null when the toolbar and its action are destroyed; a toolbar
    // installed in another window takes its place here.
    sidebarItem_ = toggle;
    updateSidebarLabel(toggle);
    window.addToolBar(Qt::TopToolBarArea, toolbar);
    return toolbar;
}

void SettingsWindowChrome::toggleSidebar() {
    // The state's change relabels the toggle.
    sidebarState_.toggle();
}

void SettingsWindowChrome::updateSidebarLabel(QAction* item) const {
    if (item == nullptr) return;
    const QString label = sidebarState_.isVisible() ? tr("Hide Sidebar") : tr("Show Sidebar");
    item->setText(label);
    item->setIconText(label);
    item->setToolTip(label);
    // The action's parent is the toolbar that created it, which is how its button is found; the
    // accessible name sits on the button, not on the action.
    if (auto* toolbar = qobject_cast<QToolBar*>(item->parent())) {
        if (auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(item))) button->setAccessibleName(label);
    }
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
