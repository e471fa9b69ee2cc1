/*
 * Restores data, models or System Settings from a zip file the user picks. launchRestore is the
 * common path: it asks for the file, checks that the page still exists, claims the coordinator
 * with begin and starts the coroutine its body returns. Data and model restores run in a free
 * coroutine that holds no page, while the System Settings restore needs the page to build and
 * apply its plan and so gives up if the page is gone once the archive is loaded.
 */
#include "Views/Maintenance/MaintenancePageModel.h"

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

auto yieldOnce() { return sleep(Executor::Clock::duration::zero()); }

// Does nothing once the operation has stopped running, so an outcome already recorded is kept.
// Clearing revealURL keeps the status area from offering Show in File Manager, as a restore has no
// result file to show.
void finishWithNotice(KORVELMaintenanceCoordinator& coordinator, std::string notice) {
    if (!coordinator.isRunning()) return;
    coordinator.notice.set(std::move(notice));
    coordinator.revealURL.set(std::nullopt);
    coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
}

// The body of a data or model restore; it holds only what outlives the page.
Task<void> archiveRestoreTask(WorkspaceModel& workspace, KORVELMaintenanceCoordinator& coordinator, KORVELMaintenanceReport progress,
                              std::filesystem::path file, KORVELMaintenanceOperation operation, std::string notice) {
    std::exception_ptr failure;
    try {
        co_await yieldOnce();
        if (operation == KORVELMaintenanceOperation::dataRestore) {
            auto restore = workspace.restoreDataBackup(file, std::move(progress));
            co_await std::move(restore);
        } else {
            auto restore = workspace.restoreModelBackup(file, std::move(progress));
            co_await std::move(restore);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        coordinator.fail(failure);
        co_return;
    }
    finishWithNotice(coordinator, std::move(notice));
}

}  // namespace

// phase is kept as a bare pointer until the user has chosen, so it must be a string that lives
// that long, such as a literal. The bodies passed in capture this without a check of their own:
// the alive test covers them, since nothing suspends between it and the call to body.
void MaintenancePageModel::launchRestore(const char* title, KORVELMaintenanceOperation operation, const char* phase,
                                         std::function<Task<void>(std::filesystem::path)> body) {
    std::weak_ptr<bool> alive = alive_;
    chooseRestoreFile(title, "*.zip", [this, alive, operation, phase, body = std::move(body)](std::optional<std::filesystem::path> file) {
        if (!file || alive.expired()) return;
        if (!coordinator_.begin(operation, phase, now())) return;
        runningOperation = WorkspaceTask::start(workspace_.mainExecutor(), body(std::move(*file)));
    });
}

void MaintenancePageModel::restoreDataBackup() {
    launchRestore(dataRestoreFileTitle, KORVELMaintenanceOperation::dataRestore, "Preparing restore", [this](std::filesystem::path file) {
        return archiveRestoreTask(workspace_, coordinator_, progressForwarder(), std::move(file), KORVELMaintenanceOperation::dataRestore,
                                  "Data backup validated and restored.");
    });
}

void MaintenancePageModel::restoreModelBackup() {
    launchRestore(modelRestoreFileTitle, KORVELMaintenanceOperation::modelRestore, "Preparing model restore", [this](std::filesystem::path file) {
        return archiveRestoreTask(workspace_, coordinator_, progressForwarder(), std::move(file), KORVELMaintenanceOperation::modelRestore,
                                  "Model backup validated and restored.");
    });
}

void MaintenancePageModel::restoreSystemSettings() {
    launchRestore(settingsRestoreFileTitle, KORVELMaintenanceOperation::settingsRestore, "Preparing System Settings restore",
                  [this](std::filesystem::path file) { return systemSettingsRestoreTask(std::move(file)); });
}

std::string MaintenancePageModel::systemSettingsReviewText(const SystemSettingsRestorePlan& plan) {
    std::vector<std::string> lines = plan.warnings;
    // With one warning W and a missing default the text is W, a blank line, then the sentence
    // about the Default. An empty plan gives an empty text.
    if (plan.missingDefault) lines.emplace_back("KORVEL will clear the explicit Default.");
    if (plan.missingFallback) lines.emplace_back("KORVEL will use Automatic Fallback.");
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += "\n\n";
        text += line;
    }
    return text;
}

Task<void> MaintenancePageModel::systemSettingsRestoreTask(std::filesystem::path file) {
    // The page may go away while the archive is read; the coordinator does not.
    std::weak_ptr<bool> alive = alive_;
    KORVELMaintenanceCoordinator& coordinator = coordinator_;
    std::exception_ptr failure;
    std::optional<std::string> notice;
    try {
        auto loading = workspace_.loadSystemSettingsBackup(file, std::nullopt, progressForwarder());
        const KORVELSystemSettingsSnapshot snapshot = co_await std::move(loading);
        // The plan is built from the page's settings, so without the page the restore stops here,
        // before a setting has been written.
        if (alive.expired()) throw CancellationError();
        SystemSettingsRestorePlan plan = prepareSystemSettingsRestore(snapshot);
        if (!plan.warnings.empty()) {
            KORVELAlert alert;
            alert.style = KORVELAlert::Style::warning;
            alert.messageText = "Review System Settings restore";
            alert.informativeText = systemSettingsReviewText(plan);
            alert.buttons = {"Restore With These Changes", "Cancel"};
            alert.defaultButton = 0;
            // Button 0 is Restore With These Changes; another answer leaves through the catch
            // below with no setting written.
            if (alerts_.present(alert).buttonIndex != 0) throw CancellationError();
        }
        const std::int64_t memoryGiB = plan.memoryGiB;
        // The first flag says the warnings are confirmed, which holds here as they were accepted
        // above or there were none. The two others are false, so a missing default or fallback is
        // not replaced with the current one, matching the review text.
        auto applying = applySystemSettingsRestore(std::move(plan), true, false, false);
        const std::vector<std::string> adjustments = co_await std::move(applying);
        notice = std::string(adjustments.empty() ? "System Settings restored. Local memory limit: "
                                                 : "System Settings restored with adjustments. Local memory limit: ") +
                 std::to_string(memoryGiB) + " GiB.";
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        coordinator.fail(failure);
        co_return;
    }
    finishWithNotice(coordinator, std::move(*notice));
}

}  // namespace korvel
