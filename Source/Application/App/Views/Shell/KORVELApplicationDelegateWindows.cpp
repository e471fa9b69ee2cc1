// The application delegate's commands that show, hide and open windows for Sessions and for the
// desktop companion.

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELPlatform/Async/Start.h"
#include "Reader/ReaderService.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/DetachedSessionWindow.h"
#include "Views/Shell/InspectorWindowSizingCoordinator.h"
#include "Views/Shell/KORVELApplicationDelegate.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/MainMenu.h"
#include "Views/Shell/WindowFrameAutosave.h"
#include "Views/Workspace/DetachedSessionView.h"

namespace korvel {

namespace {

// A minimised window counts as off screen, although Qt still reports it as visible, so the toggles
// below bring it back instead of hiding it. Null gives false, which covers a guarded pointer whose
// window has gone.
bool isOnScreen(const QWidget* window) { return window != nullptr && window->isVisible() && !window->isMinimized(); }

// After the workspace comes back, restores the runtime the idle clean-up released.
Task<void> restoreRuntimeAfterReopen(QPointer<KORVELApplicationDelegate> delegate) {
    co_await KORVELApplicationDelegate::awaitIdleWindowCleanup(delegate);
    // The delegate can be destroyed while the coroutine is suspended, so the guarded pointer is
    // tested again before the model is reached through it. The need for a restore is read after
    // the wait, when the clean-up can no longer change the answer.
    if (!delegate) co_return;
    WorkspaceModel& model = delegate->model();
    if (!model.runtimeNeedsRestorationAfterIdleCleanup()) co_return;
    try {
        co_await model.restoreRuntimeAfterWorkspaceReopen();
    } catch (...) {
        // The model reports a failed restore itself.
    }
}

}  // namespace

bool KORVELApplicationDelegate::isPrimaryWindowOnScreen() const { return isOnScreen(workspaceWindow_.data()); }

void KORVELApplicationDelegate::showKORVELWorkspace() {
    // Without valid consent only the agreement is presented: no workspace, no activation and no
    // runtime restore.
    if (!consentIsValid()) {
        presentFirstRunAgreement();
        return;
    }
    showPrimaryWorkspace(false);
    environment_.activateApplication();
    // The restore runs detached, so the window is on screen without waiting for the runtime.
    detach(mainExecutor_, restoreRuntimeAfterReopen(QPointer<KORVELApplicationDelegate>(this)));
}

void KORVELApplicationDelegate::toggleSessionWindowFromViewMenu() {
    invalidateStartupPresentation();
    if (isPrimaryWindowOnScreen()) {
        // Ordering out forgets the window; showing the workspace again makes a new one.
        workspaceWindow_->orderOut();
        validateMenus();
        return;
    }
    showKORVELWorkspace();
    // Showing the workspace may have presented only the agreement, so the companion is hidden only
    // once the window is really on screen. Otherwise the user could be left with neither.
    if (isPrimaryWindowOnScreen() && companion_->preferences().enabled()) companion_->hide();
    validateMenus();
}

void KORVELApplicationDelegate::toggleSessionWindowFromCompanion(std::optional<UUID> sessionID) {
    invalidateStartupPresentation();
    if (isPrimaryWindowOnScreen()) {
        // Remembered before ordering out, because orderOut() announces a close and the delegate
        // then forgets the window.
        workspaceWindowHiddenByCompanion_ = workspaceWindow_;
        workspaceWindow_->orderOut();
        validateMenus();
        return;
    }
    // An ID the model does not know leaves the current selection alone. The selection is set
    // before the window is shown, so the workspace comes up on that Session.
    if (sessionID && model().session(sessionID)) primaryWindowState().selectedSessionID.set(sessionID);
    showPrimaryWorkspace(false);
    environment_.activateApplication();
    if (isPrimaryWindowOnScreen()) companion_->hide();
    validateMenus();
}

// Gate for the companion commands: true means that no quit is under way, consent is valid and the
// companion desktop has been told to start. The quit test comes first, so a command given during a
// quit does not bring up the agreement.
bool KORVELApplicationDelegate::prepareCompanionCommand() {
    invalidateStartupPresentation();
    if (isTerminating_ || quitPreparationRunning_) return false;
    if (!consentIsValid()) {
        presentFirstRunAgreement();
        return false;
    }
    startCompanionDesktop();
    return true;
}

void KORVELApplicationDelegate::toggleConfiguredCompanion() {
    if (!prepareCompanionCommand()) return;
    CompanionPreferences& preferences = companion_->preferences();
    // An enabled companion is hidden whichever character it shows; the default character matters
    // only when it is turned on.
    if (preferences.enabled()) {
        companion_->hide();
        validateMenus();
        return;
    }
    toggleCompanion(preferences.defaultCharacter());
}

void KORVELApplicationDelegate::toggleCompanion(KORVELCompanionCharacter character) {
    if (!prepareCompanionCommand()) return;
    CompanionPreferences& preferences = companion_->preferences();
    // Only a request for the character already showing hides the companion. With A enabled, asking
    // for A hides it, while asking for B goes on to showPresentation() and switches to B.
    if (preferences.enabled() && preferences.character() == character) {
        companion_->hide();
        validateMenus();
        return;
    }
    // A failed presentation returns before the Session window is minimised, so the workspace stays
    // in view. The user hears a beep if the Session store has loaded, and is taken to the
    // companion settings if it has not.
    if (!companion_->showPresentation(character, model())) {
        if (model().isSessionStoreLoaded()) {
            environment_.beep();
        } else {
            openSettings("companion");
        }
        return;
    }
    minimizeSessionWindowForCompanion();
    restoreCompanionRuntimeAfterPresentation();
    validateMenus();
}

// Minimises instead of calling orderOut(), so no close is announced and the delegate keeps the
// same window for later.
void KORVELApplicationDelegate::minimizeSessionWindowForCompanion() {
    if (isPrimaryWindowOnScreen()) workspaceWindow_->showMinimized();
}

void KORVELApplicationDelegate::createSession() {
    invalidateStartupPresentation();
    // With the companion's window as key window, the new conversation belongs to the companion and
    // the primary workspace stays untouched, even if none could be started. The composer gets the
    // focus only after success.
    if (keyWindowIdentifier() == std::string(CompanionDesktopController::windowIdentifier)) {
        if (companion_->newConversation(companion_->preferences().character(), model())) companion_->requestComposerFocus();
        return;
    }
    const std::optional<UUID> created = model().createSession(true);
    primaryWindowState().selectedSessionID.set(created);
    showPrimaryWorkspace(false);
}

void KORVELApplicationDelegate::createIndependentSessionWindow() {
    invalidateStartupPresentation();
    // Unlike createSession(), this shows nothing when the model creates no Session.
    if (const std::optional<UUID> created = model().createSession(true)) showDetachedSession(*created, false);
}

void KORVELApplicationDelegate::detachSelectedSession() {
    invalidateStartupPresentation();
    if (const std::optional<UUID> selected = commandRouter_.selectedSessionID(keyWindowIdentifier())) showDetachedSession(*selected, false);
}

// Gives null both for a Session without an entry and for an entry whose window has already been
// destroyed, so callers need only one test.
DetachedSessionWindow* KORVELApplicationDelegate::detachedWindow(const UUID& sessionID) const {
    const auto found = detachedWindows_.find(sessionID);
    return found == detachedWindows_.end() ? nullptr : found->second.data();
}

void KORVELApplicationDelegate::showDetachedSession(const UUID& sessionID, bool isStartupPresentation) {
    // A startup presentation must not invalidate itself, so only the other callers do so here.
    if (!isStartupPresentation) invalidateStartupPresentation();
    const std::optional<KORVELSession> session = model().session(sessionID);
    if (!session) return;
    // A Session has at most one detached window. An existing one is brought forward where it
    // stands, and clearing just the minimised flag keeps a maximised or full-screen state.
    if (DetachedSessionWindow* existing = detachedWindow(sessionID)) {
        if (existing->isMinimized()) existing->setWindowState(existing->windowState() & ~Qt::WindowMinimized);
        existing->show();
        existing->raise();
        existing->activateWindow();
        return;
    }

    const QPointer<KORVELApplicationDelegate> self(this);
    auto state = std::make_shared<WorkspaceWindowState>(mainExecutor_, UUID::random(), sessionID, false,
                                                        [self](const std::optional<UUID>&) {
                                                            if (self) self->scheduleMenuValidation();
                                                        });
    auto* window = new DetachedSessionWindow(sessionID, state);
    // The window is looked up by Session ID at each call. Before it is entered in the map below,
    // and after its close has removed it, a visibility change therefore reaches no sizing code.
    auto* view = new DetachedSessionView(model(), *reader_, *state, [self, sessionID](bool visible) {
        if (!self) return;
        if (DetachedSessionWindow* detached = self->detachedWindow(sessionID)) {
            self->inspectorWindowSizing_->setInspectorVisible(visible, detached->sizableWindow());
        }
    }, sessionExportActions());
    window->setCentralWidget(new KORVELThemedRoot(*appearanceCoordinator_, true, view));
    window->setWindowTitle(QString::fromStdString(session->title));
    window->resize(DetachedSessionWindow::contentSize);
    window->setMinimumSize(DetachedSessionWindow::minimumContentSize);
    window->closeRequested = [self](DetachedSessionWindow& closing) {
        if (self) self->windowWillClose(closing);
    };
    watchWindow(*window);
    // A saved frame gives the size; the window is centred all the same.
    auto* autosave = new WindowFrameAutosave(*window, defaults_, DetachedSessionWindow::autosaveName(sessionID));
    // Runs after the default resize, which a saved size must override, and before the centring,
    // which needs the final size.
    autosave->restore();
    if (const std::optional<QRect> screen = environment_.screenFrame()) {
        window->move(screen->center() - window->rect().center());
    } else if (QScreen* primary = QGuiApplication::primaryScreen()) {
        window->move(primary->availableGeometry().center() - window->rect().center());
    }
    if (mainMenu_ != nullptr) mainMenu_->installMenuBar(*window);
    detachedWindows_[sessionID] = window;
    commandRouter_.registerState(state, DetachedSessionWindow::identifier(sessionID));
    // The stored snapshot is loaded, changed and saved whole, so its other contents survive. The
    // search keeps an ID that is already recorded from being listed twice.
    WorkspaceWindowRestorationSnapshot snapshot = restorationStore_.load();
    if (std::find(snapshot.detachedSessionIDs.begin(), snapshot.detachedSessionIDs.end(), sessionID) == snapshot.detachedSessionIDs.end()) {
        snapshot.detachedSessionIDs.push_back(sessionID);
    }
    restorationStore_.save(snapshot);
    window->show();
    window->raise();
    window->activateWindow();
    environment_.activateApplication();
    scheduleMenuValidation();
}

void KORVELApplicationDelegate::detachedSessionCloseRequested(DetachedSessionWindow& window) {
    const UUID sessionID = window.sessionID();
    // Only the window currently held for the Session is handled. A second announcement from the
    // same window finds its entry erased and ends here, so the clean-up runs once.
    if (detachedWindow(sessionID) != &window) return;
    // Windows closed during termination keep their IDs in the restoration snapshot; only a close
    // while the application runs on removes one.
    if (isTerminating_) return;
    inspectorWindowSizing_->forgetWindow(window.sizableWindow());
    detachedWindows_.erase(sessionID);
    // The object name has to equal the identifier the state was registered under, or the router
    // would keep the entry.
    commandRouter_.unregister(window.objectName().toStdString());
    WorkspaceWindowRestorationSnapshot snapshot = restorationStore_.load();
    std::erase(snapshot.detachedSessionIDs, sessionID);
    restorationStore_.save(snapshot);
    // The window goes once the close that announced it has finished.
    window.deleteLater();
    scheduleMenuValidation();
}

}  // namespace korvel
