// The application delegate as the window delegate of the shell's windows: forgetting closed
// workspace windows, the Reader rule on close, releasing the idle runtime when no workspace is on
// screen and restoring it when one comes back.

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include <set>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/KORVELStandardStartup.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELPlatform/Async/Start.h"
#include "Reader/ReaderService.h"
#include "Views/Shell/DetachedSessionWindow.h"
#include "Views/Shell/InspectorWindowSizingCoordinator.h"
#include "Views/Shell/KORVELApplicationDelegate.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"

namespace korvel {

// Turns a window's events into the delegate's window notifications. A close is reported when it
// was accepted, that is, when the window hides right after its close event; the primary and the
// detached Session windows report their closes through their own hooks instead.
class KORVELApplicationDelegate::WindowLifecycleFilter final : public QObject {
public:
    explicit WindowLifecycleFilter(KORVELApplicationDelegate& delegate) : delegate_(delegate) {}

protected:
    // Watches and does not consume: each path returns false, so the window still handles the event
    // itself. Objects that are not top-level widgets are passed over, since a child's hide or
    // close says nothing about the window.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWidget*>(watched);
        if (window == nullptr || !window->isWindow()) return false;
        const bool hasOwnHook = qobject_cast<DetachedSessionWindow*>(window) != nullptr;
        switch (event->type()) {
            case QEvent::Close:
                // A close event can still be refused by the window, so it is just noted here and
                // reported on the Hide that follows. Detached Session windows are not noted, which
                // keeps their hides from being reported by this filter.
                if (!hasOwnHook) closing_.insert(window);
                break;
            case QEvent::Hide:
                // erase returns how many entries it removed, so a window noted as closing is
                // reported once, and a plain hide without a close before it gives 0 and is
                // ignored.
                if (closing_.erase(window) > 0) delegate_.windowWillClose(*window);
                break;
            case QEvent::Show:
                // A window that is shown again drops its pending mark, so an earlier close cannot
                // be charged to a later hide.
                closing_.erase(window);
                break;
            case QEvent::WindowStateChange: {
                // The event carries the old state while the window already has the new one.
                // Comparing the minimised bit of both filters out other changes: going from normal
                // to maximised gives false and false, and neither notification is sent.
                const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized;
                const bool is = window->windowState() & Qt::WindowMinimized;
                if (!was && is) delegate_.windowDidMiniaturize(*window);
                if (was && !is) delegate_.windowDidDeminiaturize(*window);
                break;
            }
            case QEvent::WindowActivate:
                if (window == delegate_.announcementsWindow()) delegate_.updateAnnouncementWindowActivity();
                break;
            case QEvent::WindowDeactivate:
                // The comparison with the delegate's primary window is what makes the static_cast
                // valid.
                if (window == delegate_.workspaceWindow()) primaryResignedKey(*static_cast<KORVELPrimaryWorkspaceWindow*>(window));
                break;
            case QEvent::Destroy:
                // The set holds bare pointers, so the entry must go with the window; a new window
                // at the same address would otherwise inherit the mark.
                closing_.erase(window);
                break;
            default:
                break;
        }
        return false;
    }

private:
    // On the next turn: a primary window that is neither visible nor minimised went away by some
    // other way than a close, and is forgotten like a closed one.
    void primaryResignedKey(KORVELPrimaryWorkspaceWindow& window) {
        const QPointer<KORVELApplicationDelegate> delegate(&delegate_);
        const QPointer<KORVELPrimaryWorkspaceWindow> target(&window);
        // A zero timer runs after the current event has been dealt with, when visibility has
        // settled. Both pointers are tested again because either object may be destroyed before
        // that turn comes.
        QTimer::singleShot(0, &delegate_, [delegate, target] {
            if (!delegate || !target) return;
            if (target->isVisible() || target->isMinimized()) return;
            // The Companion hides the primary window on purpose and means to keep it, so this case
            // is not treated as a close.
            if (delegate->workspaceWindowHiddenByCompanion_ == target) return;
            delegate->primaryWorkspaceCloseRequested(*target);
        });
    }

    KORVELApplicationDelegate& delegate_;
    std::set<QWidget*> closing_;
};

namespace {

// Brings the runtime back after waiting for a running cleanup, so that the restore does not
// overlap with the release of the workers. The conditions are checked after the wait, since the
// cleanup may itself have restored the runtime or the Companion may have been switched off
// meanwhile.
Task<void> restoreAfter(QPointer<KORVELApplicationDelegate> delegate, bool onlyForEnabledCompanion) {
    co_await KORVELApplicationDelegate::awaitIdleWindowCleanup(delegate);
    if (!delegate) co_return;
    WorkspaceModel& model = delegate->model();
    if (onlyForEnabledCompanion) {
        if (!delegate->companionDesktopController().state().preferences().enabled()) co_return;
        if (!model.runtimeNeedsRestorationAfterIdleCleanup()) co_return;
    }
    try {
        co_await model.restoreRuntimeAfterWorkspaceReopen();
    } catch (...) {
        // The model reports a failed restore itself.
    }
}

}  // namespace

void KORVELApplicationDelegate::watchWindow(QWidget& window) {
    // One filter serves all watched windows and is made on first use. Watching the same window
    // twice is harmless, because Qt moves an installed filter to the front instead of adding it
    // again.
    if (windowLifecycleFilter_ == nullptr) windowLifecycleFilter_ = new WindowLifecycleFilter(*this);
    window.installEventFilter(windowLifecycleFilter_);
}

void KORVELApplicationDelegate::observePrimaryWorkspaceClose(KORVELPrimaryWorkspaceWindow& window) { watchWindow(window); }

// The order matters: the first call clears workspaceWindow_, so the check for visible workspaces
// made by the second no longer counts the window that is closing.
void KORVELApplicationDelegate::primaryWorkspaceCloseRequested(KORVELPrimaryWorkspaceWindow& window) {
    prepareWorkspaceWindowForClose(window);
    releaseIdleWorkersIfNoWorkspaceIsVisible();
}

// May be called more than once for the same close. The first call clears workspaceWindow_, so a
// second one finds that the window is not the primary and stops before the teardown.
void KORVELApplicationDelegate::prepareWorkspaceWindowForClose(QWidget& window) {
    if (isTerminating_) return;
    const auto* detached = qobject_cast<DetachedSessionWindow*>(&window);
    const bool isPrimary = workspaceWindow_ == &window;
    // A detached window counts only while the delegate still lists it for its Session. One that
    // has already been dropped or replaced there leaves the startup presentation alone.
    if (isPrimary || (detached != nullptr && detachedWindow(detached->sessionID()) == detached)) invalidateStartupPresentation();
    if (!isPrimary) return;
    auto& primary = static_cast<KORVELPrimaryWorkspaceWindow&>(window);
    if (workspaceWindowHiddenByCompanion_ == &primary) workspaceWindowHiddenByCompanion_.clear();
    // The sizing coordinator and the router must let go of the window before it is deleted, or
    // they would keep entries for a window that no longer exists.
    inspectorWindowSizing_->forgetWindow(primary.sizableWindow());
    commandRouter_.unregister(primaryWorkspaceIdentifier);
    workspaceWindow_.clear();
    // The window goes once the close or order-out that announced it has finished.
    primary.deleteLater();
    scheduleMenuValidation();
}

void KORVELApplicationDelegate::windowWillClose(QWidget& window) {
    if (&window == announcementsWindow_) {
        announcementsWindowWillClose();
        return;
    }
    // Closing a window other than the announcements window interrupts reading aloud, unless the
    // visible Companion is the one being read. This comes before the termination test, so reading
    // stops during quit as well.
    if (!readingBelongsToVisibleCompanion()) reader_->stop(ReaderPlaybackOutcome::interrupted);
    if (isTerminating_) return;
    prepareWorkspaceWindowForClose(window);
    if (auto* detached = qobject_cast<DetachedSessionWindow*>(&window)) detachedSessionCloseRequested(*detached);
}

void KORVELApplicationDelegate::windowDidMiniaturize(QWidget& window) {
    if (&window == announcementsWindow_) announcementWindowActivity_->isVisible.set(false);
    const auto* detached = qobject_cast<DetachedSessionWindow*>(&window);
    if (workspaceWindow_ == &window || (detached != nullptr && detachedWindow(detached->sessionID()) == detached)) {
        invalidateStartupPresentation();
    }
    scheduleMenuValidation();
}

void KORVELApplicationDelegate::windowDidDeminiaturize(QWidget& window) {
    if (&window == announcementsWindow_) updateAnnouncementWindowActivity();
    scheduleMenuValidation();
    // Announcements are retried once startup has begun and while the application is not quitting;
    // before or after that the window change just updates the menu.
    if (startup_->hasBegun() && !isTerminating_) retryAnnouncementsAfterTransition();
}

// True when the panel is visible and the current reading comes from the Session the Companion
// points at. A voice preview does not count, while a pause for more text does, as the reading is
// still under way.
bool KORVELApplicationDelegate::readingBelongsToVisibleCompanion() {
    if (!companionDesktopController_ || !companionDesktopController_->isPanelVisible()) return false;
    const std::optional<KORVELSession> session = model().session(companion_->readerNavigationSessionID());
    if (!session) return false;
    const ReaderActivity activity = reader_->activity();
    const bool reading = (activity.kind == ReaderActivity::Kind::speaking && !activity.isPreview) ||
                         activity.kind == ReaderActivity::Kind::waitingForMoreText;
    if (!reading) return false;
    // The greeting has a source ID of its own and is not among the turns, so it is compared first.
    // For the rest, the reader's source ID is matched against the turn IDs in text form.
    if (companion_->greetingSourceID() == activity.sourceID) return true;
    for (const KORVELTurn& turn : session->turns) {
        if (turn.id.uuidString() == activity.sourceID) return true;
    }
    return false;
}

// Decides whether the workers may be released. A minimised primary window still counts as present,
// and so does an enabled Companion whose panel is hidden, because it may be called up at short
// notice.
bool KORVELApplicationDelegate::isAnyWorkspaceOnScreen() const {
    if (workspaceWindow_ && (workspaceWindow_->isVisible() || workspaceWindow_->isMinimized())) return true;
    for (const auto& [id, window] : detachedWindows_) {
        if (window && window->isVisible()) return true;
    }
    if (companionDesktopController_ && companionDesktopController_->isPanelVisible()) return true;
    return companion_->preferences().enabled();
}

Task<void> KORVELApplicationDelegate::runIdleWindowCleanup(QPointer<KORVELApplicationDelegate> delegate) {
    // Clears the stored task on each way out, including the early return below. As long as the
    // member is set, releaseIdleWorkersIfNoWorkspaceIsVisible() starts no further cleanup.
    struct Finish {
        QPointer<KORVELApplicationDelegate> delegate;
        ~Finish() {
            if (delegate) delegate->idleWindowCleanupTask_.reset();
        }
    } finish{delegate};
    if (!delegate || delegate->isAnyWorkspaceOnScreen()) co_return;
    WorkspaceModel& model = delegate->model();
    try {
        (void)co_await model.releaseIdleSessionWorkers();
        if (!delegate) co_return;
        // The cleanup began with the Companion disabled, or the test above would have ended it. If
        // the Companion was enabled during the release, the runtime it needs has just gone and is
        // restored here.
        if (delegate->companion_->preferences().enabled() && model.runtimeNeedsRestorationAfterIdleCleanup()) {
            co_await model.restoreRuntimeAfterWorkspaceReopen();
        }
    } catch (...) {
        // The model reports what failed.
    }
}

void KORVELApplicationDelegate::releaseIdleWorkersIfNoWorkspaceIsVisible() {
    // A cleanup in progress is enough, so a second close does not start another. The task is
    // stored before it is started, which lets the guard inside it reset the member even when it
    // finishes straight away.
    if (idleWindowCleanupTask_) return;
    idleWindowCleanupTask_.emplace(mainExecutor_, runIdleWindowCleanup(QPointer<KORVELApplicationDelegate>(this)));
    idleWindowCleanupTask_->start();
}

Task<void> KORVELApplicationDelegate::awaitIdleWindowCleanup(QPointer<KORVELApplicationDelegate> delegate) {
    if (!delegate || !delegate->idleWindowCleanupTask_) co_return;
    // Copied, not referenced: the cleanup resets the member as it ends, while this coroutine is
    // still awaiting the task. An error in the cleanup is swallowed, as callers just need to know
    // that it is over.
    const SharedTask<void> pending = *delegate->idleWindowCleanupTask_;
    try {
        co_await pending;
    } catch (...) {
    }
}

// Passes true, so the restore happens only if the Companion is still enabled and the runtime
// reports that it needs restoring. Reopening the application passes false and skips both
// conditions.
void KORVELApplicationDelegate::restoreCompanionRuntimeAfterPresentation() {
    detach(mainExecutor_, restoreAfter(QPointer<KORVELApplicationDelegate>(this), true));
}

void KORVELApplicationDelegate::applicationShouldHandleReopen() {
    invalidateStartupPresentation();
    // With the primary window on screen nothing was closed that would need restoring. Otherwise
    // the window is shown first and the runtime follows in the background, so the user does not
    // wait for it.
    if (isPrimaryWindowOnScreen()) return;
    showPrimaryWorkspace(false);
    detach(mainExecutor_, restoreAfter(QPointer<KORVELApplicationDelegate>(this), false));
}

void KORVELApplicationDelegate::applicationDidBecomeActive() {
    reader_->recoverAfterApplicationActivation();
    if (startup_->hasBegun() && !isTerminating_) retryAnnouncementsAfterTransition();
}

}  // namespace korvel
