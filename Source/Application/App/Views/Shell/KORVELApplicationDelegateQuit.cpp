// The quit sequence: a quit is answered only after the workspace model has flushed its writes,
// refused while maintenance or a model download runs, and followed by a fixed teardown.

#include <QPointer>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/KORVELStandardStartup.h"
#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Companion/CompanionShortcutManager.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Logger.h"
#include "Reader/ReaderService.h"
#include "Views/Shell/KORVELApplicationDelegate.h"

namespace korvel {

namespace {

// Until the Session store has loaded the model refuses every quit; a quit asked for meanwhile
// (a signal during launch, an early Ctrl+Q) waits for the load, which always ends, well or not.
Task<void> sessionStoreLoad(WorkspaceModel& model) {
    if (model.isSessionStoreLoaded()) co_return;
    const OneShot<bool> loaded;
    const ObservationRegistrar::Subscription subscription =
        model.registrar().observe("isSessionStoreLoaded", [&model, loaded](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange && model.isSessionStoreLoaded()) loaded.succeed(true);
        });
    (void)co_await loaded;
}

}  // namespace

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
    co_await sessionStoreLoad(delegate->model());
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
        delegate->announcementWindowActivity_->isVisible.set(false);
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
    Logger("Application").notice(blocked ? "The quit was refused: maintenance or a model download is running."
                                 : !ready ? "The quit was refused: the workspace is still busy or a write failed."
                                          : "The quit was refused: a write was queued while the workspace flushed.");
    delegate->showPrimaryWorkspace(false);
    delegate->quitPreparationRunning_ = false;
    // Pending announcements are offered again once the quit attempt is over.
    if (delegate->startup_->hasBegun() && !delegate->isTerminating_) delegate->retryAnnouncementsAfterTransition();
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
    // Each step is logged as it runs, so the order can be followed.
    const auto step = [&logger](std::string_view name) { logger.debug("Teardown: " + std::string(name)); };
    isTerminating_ = true;
    step("terminating");
    // Announcement observations still in flight end without effect.
    stopAnnouncementObservation();
    step("announcement observation generation");
    step("announcement transitions");
    announcementWindowActivity_->isVisible.set(false);
    step("announcement window activity");
    shortcuts_->shutdown();
    step("global shortcuts");
    CompanionDesktopController& controller = companionDesktopController();
    controller.state().openSettingsHandler = nullptr;
    step("companion settings handler");
    controller.shutdown();
    step("companion");
    commandRouter_.unregister(CompanionDesktopController::windowIdentifier);
    step("companion window routing");
    announcementCoordinator().cancelScheduledWork();
    step("announcement coordinator");
    reader_->stop(ReaderPlaybackOutcome::interrupted);
    step("reader");
    WorkspaceModel& workspace = model();
    workspace.localModels().prepareForApplicationTermination();
    step("model downloads");
    workspace.terminateSessionWorkersForApplicationExit();
    step("runtime workers");
}

}  // namespace korvel
