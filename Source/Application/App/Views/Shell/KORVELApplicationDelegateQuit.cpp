// The quit sequence: a quit is answered only after the workspace model has flushed its writes,
// refused while maintenance or a model download runs, and followed by a fixed teardown.

#include <QPointer>

#include "Application/KORVELAnnouncementCoordinator.h"
#include "Application/KORVELMaintenanceCoordinator.h"
#include "Companion/CompanionDesktopController.h"
#include "Companion/CompanionDesktopState.h"
#include "Companion/CompanionShortcutManager.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Logger.h"
#include "Views/Reader/ReaderService.h"
#include "Views/Shell/KORVELApplicationDelegate.h"

namespace korvel {

void KORVELApplicationDelegate::requestQuit() {
    switch (applicationShouldTerminate()) {
        case TerminateReply::terminateNow: replyToApplicationShouldTerminate(true); return;
        case TerminateReply::terminateCancel:
        case TerminateReply::terminateLater: return;
    }
}

KORVELApplicationDelegate::TerminateReply KORVELApplicationDelegate::applicationShouldTerminate() {
    // Even a refused quit ends the companion's voice presentation.
    companion_->voice().endPresentation();
    if (isTerminating_) return TerminateReply::terminateNow;
    if (quitPreparationRunning_) return TerminateReply::terminateLater;
    if (maintenanceCoordinator_->isRunning()) {
        model().errorMessage.set(std::string(maintenanceRunningMessage));
        showPrimaryWorkspace(false);
        return TerminateReply::terminateCancel;
    }
    quitPreparationRunning_ = true;
    detach(mainExecutor_, runQuitPreparation(QPointer<KORVELApplicationDelegate>(this)));
    return TerminateReply::terminateLater;
}

Task<void> KORVELApplicationDelegate::runQuitPreparation(QPointer<KORVELApplicationDelegate> delegate) {
    if (!delegate) co_return;
    bool ready = false;
    try {
        ready = co_await delegate->model().prepareForOrderlyApplicationTermination();
    } catch (...) {
        ready = false;
    }
    if (!delegate) co_return;
    WorkspaceModel& model = delegate->model();
    // Read after the wait: a download or a write that began meanwhile still refuses.
    const bool blocked = delegate->maintenanceCoordinator_->isRunning() || model.localModels().activeDownloadModel().has_value();
    if (!blocked && ready && model.pendingPersistenceCount() <= 0) {
        KORVELAnnouncementCoordinator& announcements = delegate->announcementCoordinator();
        announcements.cancelScheduledWork();
        delegate->announcementWindowActivity_->isVisible = false;
        try {
            co_await announcements.finishPendingWrites();
        } catch (...) {
        }
        if (!delegate) co_return;
        delegate->isTerminating_ = true;
        delegate->quitPreparationRunning_ = false;
        delegate->replyToApplicationShouldTerminate(true);
        co_return;
    }
    model.isPersistenceShutdownRequested.set(false);
    if (blocked) model.errorMessage.set(std::string(quitBlockedMessage));
    delegate->showPrimaryWorkspace(false);
    delegate->quitPreparationRunning_ = false;
    delegate->replyToApplicationShouldTerminate(false);
}

void KORVELApplicationDelegate::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!shouldTerminate) return;
    applicationWillTerminate();
    environment_.terminate();
}

void KORVELApplicationDelegate::applicationWillTerminate() {
    if (hasTornDown_) return;
    hasTornDown_ = true;
    const Logger logger("Application");
    logger.info("Quitting: tearing down the companion, the shortcuts, announcements, the Reader, downloads and workers.");
    isTerminating_ = true;
    announcementWindowActivity_->isVisible = false;
    shortcuts_->shutdown();
    CompanionDesktopController& controller = companionDesktopController();
    controller.state().openSettingsHandler = nullptr;
    controller.shutdown();
    commandRouter_.unregister(CompanionDesktopController::windowIdentifier);
    announcementCoordinator().cancelScheduledWork();
    reader_->stop(ReaderPlaybackOutcome::interrupted);
    WorkspaceModel& workspace = model();
    workspace.localModels().prepareForApplicationTermination();
    workspace.terminateSessionWorkersForApplicationExit();
}

}  // namespace korvel
