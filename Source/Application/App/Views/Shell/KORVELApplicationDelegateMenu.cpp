// The application delegate's menu bar: building it, validating it and running its commands.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWindow>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionShortcutManager.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Shell/DetachedSessionWindow.h"
#include "Views/Shell/KORVELApplicationDelegate.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/LegalWindows.h"
#include "Views/Shell/MainMenu.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"

namespace korvel {

namespace {

// The slot of a text widget that answers an editing command.
const char* editingSlot(MainMenuAction action) {
    // Returns null for commands that are not about editing. performStandardAction() uses that to
    // tell the two groups apart, so a new editing command needs an entry here to reach the focus
    // widget.
    switch (action) {
        case MainMenuAction::undo: return "undo";
        case MainMenuAction::redo: return "redo";
        case MainMenuAction::cut: return "cut";
        case MainMenuAction::copy: return "copy";
        case MainMenuAction::paste: return "paste";
        case MainMenuAction::deleteSelection: return "del";
        case MainMenuAction::selectAll: return "selectAll";
        default: return nullptr;
    }
}

// QTextEdit and QPlainTextEdit have no "del" slot, so their selection is removed through the text
// cursor, which edits the document even though textCursor() returns a copy. That route goes around
// the widget's own read-only handling, hence the explicit test. Other widgets, such as QLineEdit,
// are asked for their slot by name.
void deleteSelection(QWidget& focus) {
    if (auto* edit = qobject_cast<QTextEdit*>(&focus)) {
        if (!edit->isReadOnly()) edit->textCursor().removeSelectedText();
        return;
    }
    if (auto* edit = qobject_cast<QPlainTextEdit*>(&focus)) {
        if (!edit->isReadOnly()) edit->textCursor().removeSelectedText();
        return;
    }
    QMetaObject::invokeMethod(&focus, "del");
}

// Keeps the Window menu to real windows: open menus, tool windows, popups and tooltips are
// top-level widgets in Qt too, but have other window types. A minimised window stays listed so
// that it can be brought back.
bool isListedWindow(const QWidget& widget) {
    if (!widget.isWindow() || qobject_cast<const QMenu*>(&widget) != nullptr) return false;
    const Qt::WindowType type = widget.windowType();
    if (type != Qt::Window && type != Qt::Dialog) return false;
    return widget.isVisible() || widget.isMinimized();
}

}  // namespace

// Builds the menu once; later calls return at once, so the signals are not connected twice. The
// closures handed to MainMenu ask the delegate for the current state at the time they are called
// and fall back to empty values once it is gone.
void KORVELApplicationDelegate::installMainMenu() {
    if (mainMenu_ != nullptr) return;
    const QPointer<KORVELApplicationDelegate> self(this);
    mainMenu_ = new MainMenu(
        [self](MainMenuAction action) {
            if (self) self->perform(action);
        },
        [self] { return self ? self->menuValidationContext() : MenuValidationContext{}; },
        [self] { return self ? self->windowMenuEntries() : std::vector<QWidget*>{}; }, this);
    // Qt fires only enabled shortcuts, so the items follow the key window and the Sessions as they
    // change, not only when a menu opens.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [self] {
        if (self) self->scheduleMenuValidation();
    });
    // Reports changes to the model's "sessions", so that pin and archive items follow edits made
    // elsewhere in the application, not just through the menu.
    menuModelBridge_ = std::make_unique<ObservationBridge>(model().registrar(), std::vector<std::string_view>{"sessions"});
    connect(menuModelBridge_.get(), &ObservationBridge::changed, this, [self] {
        if (self) self->validateMenus();
    });
    // Windows that were opened before the menu existed get their menu bar here. The window
    // pointers may be null, so they are tested first.
    if (workspaceWindow_) mainMenu_->installMenuBar(*workspaceWindow_);
    for (const auto& [id, window] : detachedWindows_) {
        if (window) mainMenu_->installMenuBar(*window);
    }
}

QAction* KORVELApplicationDelegate::announcementsMenuItem() const {
    return mainMenu_ ? mainMenu_->action(MainMenuAction::showAnnouncements) : nullptr;
}

QWidget* KORVELApplicationDelegate::keyWindow() const {
    // The environment may supply its own idea of the key window; without one, Qt's active window
    // is used. Either can be null when the application is in the background, and callers have to
    // allow for that.
    return environment_.keyWindow ? environment_.keyWindow() : QApplication::activeWindow();
}

std::optional<std::string> KORVELApplicationDelegate::keyWindowIdentifier() const {
    QWidget* window = keyWindow();
    if (window == nullptr) return std::nullopt;
    // The top-level window's object name doubles as its identifier in the command router. An
    // unnamed window has no identifier, so Session commands do not apply to it.
    const QString name = window->window()->objectName();
    if (name.isEmpty()) return std::nullopt;
    return name.toStdString();
}

// Goes from key window to identifier, from there to the Session selected in that window, and then
// to the model. A miss at any step gives no Session, for example when an unnamed dialog is in
// front. The result is a copy, so changes must go through the model by ID.
std::optional<KORVELSession> KORVELApplicationDelegate::keyWindowSession() {
    const std::optional<std::string> identifier = keyWindowIdentifier();
    if (!identifier) return std::nullopt;
    const std::optional<UUID> selected = commandRouter_.selectedSessionID(*identifier);
    if (!selected) return std::nullopt;
    return model().session(selected);
}

MenuValidationContext KORVELApplicationDelegate::menuValidationContext() {
    MenuValidationContext context;
    context.hasKeyWindow = keyWindow() != nullptr;
    // keySession stays empty without a Session, which is different from a Session that is neither
    // pinned nor archived.
    if (const auto session = keyWindowSession()) context.keySession = MenuValidationContext::KeySession{session->isPinned, session->isArchived};
    context.isSessionShortcutRegistered = shortcuts_->isSessionShortcutRegistered();
    context.isCompanionShortcutRegistered = shortcuts_->isRegistered();
    context.isPrimaryWindowOnScreen = isPrimaryWindowOnScreen();
    context.isCompanionEnabled = companion_->preferences().enabled();
    context.unreadAnnouncements = announcementCoordinator().unreadCount();
    return context;
}

void KORVELApplicationDelegate::validateMenus() {
    if (mainMenu_ != nullptr) mainMenu_->validate();
}

void KORVELApplicationDelegate::scheduleMenuValidation() {
    if (mainMenu_ == nullptr) return;
    // Puts the validation off to a later turn and uses the queued flag to merge requests, so a
    // burst of window changes does not validate the menu again and again. Use validateMenus()
    // where the state must be right at once.
    postOnce(this, menuValidationQueued_, [this] { validateMenus(); });
}

void KORVELApplicationDelegate::refreshAnnouncementsMenuItem() {
    // Validation writes the title from the unread count, with everything else.
    validateMenus();
}

std::vector<QWidget*> KORVELApplicationDelegate::windowMenuEntries() const {
    std::vector<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (isListedWindow(*widget)) windows.push_back(widget);
    }
    return windows;
}

// The one entry point for menu commands. Those that belong to the application are named here, and
// the rest fall through to performStandardAction().
void KORVELApplicationDelegate::perform(MainMenuAction action) {
    using A = MainMenuAction;
    switch (action) {
        case A::separator: return;
        case A::showAboutKORVEL: openSettings("info"); return;
        case A::showSettings: openSettings("general"); return;
        case A::terminate: requestQuit(); return;
        case A::createSession: createSession(); return;
        case A::createIndependentSessionWindow: createIndependentSessionWindow(); return;
        case A::detachSelectedSession: detachSelectedSession(); return;
        case A::attachFilesToSelectedSession: attachFilesToSelectedSession(); return;
        case A::togglePinnedSelectedSession: togglePinnedSelectedSession(); return;
        case A::toggleArchivedSelectedSession: toggleArchivedSelectedSession(); return;
        case A::exportSelectedSession: exportSelectedSession(); return;
        case A::toggleSessionWindowFromViewMenu: toggleSessionWindowFromViewMenu(); return;
        case A::toggleCompanionFromViewMenu: toggleConfiguredCompanion(); return;
        case A::showSetupAssistant: openSetupAssistant(std::nullopt); return;
        case A::showAboutInstalledModels: legalWindows_->showAboutInstalledModels(); return;
        case A::showAnnouncements: presentAnnouncements(KORVELAnnouncementsMode::history()); return;
        case A::showEndUserLicenceAgreement: legalWindows_->showEndUserLicenceAgreement(); return;
        case A::showPrivacyNotice: legalWindows_->showPrivacyNotice(); return;
        case A::showThirdPartyNotices: legalWindows_->showThirdPartyNotices(); return;
        case A::exportRedactedDiagnostics: exportRedactedDiagnostics(); return;
        default: performStandardAction(action); return;
    }
}

// The standard commands act on the focus widget (editing) or the key window.
void KORVELApplicationDelegate::performStandardAction(MainMenuAction action) {
    using A = MainMenuAction;
    // Editing commands come first and return even without a focus widget, so they cannot fall
    // through to the window commands below.
    if (const char* slot = editingSlot(action)) {
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr) return;
        if (action == A::deleteSelection) {
            deleteSelection(*focus);
        } else {
            // The slot is looked up by name at run time, so widgets need no common base class. A
            // focus widget without such a slot, such as a button, does nothing.
            QMetaObject::invokeMethod(focus, slot);
        }
        return;
    }
    // Handled before the key window is required, because the other windows can be brought forward
    // without one.
    if (action == A::arrangeInFront) {
        QWidget* key = keyWindow();
        for (QWidget* window : windowMenuEntries()) {
            if (window->isVisible() && !window->isMinimized() && window != key) window->raise();
        }
        // raise() puts a window on top of the stack, so the key window has to go last to end up
        // above the others.
        if (key != nullptr) key->raise();
        return;
    }
    QWidget* window = keyWindow();
    if (window == nullptr) return;
    // Goes to the top-level window, in case the key window hook returned a widget inside it.
    window = window->window();
    switch (action) {
        // close() sends a close event that the window may refuse; an accepted close then reaches
        // the delegate through the usual close handling.
        case A::performClose: window->close(); return;
        case A::performMiniaturize: window->showMinimized(); return;
        case A::performZoom:
            if (window->isMaximized()) {
                window->showNormal();
            } else {
                window->showMaximized();
            }
            return;
        case A::toggleFullScreen:
            if (window->isFullScreen()) {
                window->showNormal();
            } else {
                window->showFullScreen();
            }
            return;
        case A::toggleSidebar:
            // The window's own sidebar toggle: the workspace's or the Settings window's.
            for (const char* name : {"sessions-sidebar-toggle", SettingsWindowChrome::sidebarToggleIdentifier}) {
                if (auto* toggle = window->findChild<QAbstractButton*>(name)) {
                    // Clicking the real button runs whatever the window has connected to it and
                    // keeps the button's own state in step. The return stops after the first
                    // match, so one command cannot toggle two sidebars. A window with neither
                    // button ignores the command.
                    toggle->click();
                    return;
                }
            }
            return;
        default: return;
    }
}

}  // namespace korvel
