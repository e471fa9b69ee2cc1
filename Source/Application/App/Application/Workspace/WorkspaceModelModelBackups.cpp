/*
 * Writes installed models to zip archives, one per model, in a chosen folder. The selection is
 * first turned into model and directory pairs, then the destination and disk space are checked for
 * the whole set, and only then are the archives created one after another. The disk work runs in
 * maintenance tasks that hold copies of their inputs and call a service obtained from the factory,
 * while this code reports progress between them.
 */
#include <filesystem>

#include "Application/Workspace/BackupFilenameComponent.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

namespace {

KORVELMaintenanceProgress modelBackupProgress(std::string phase) {
    KORVELMaintenanceProgress progress;
    progress.operation = KORVELMaintenanceOperation::modelBackup;
    progress.phase = std::move(phase);
    return progress;
}

// The completed count is in whole models, so callers pass the number already finished, not the one
// in progress.
KORVELMaintenanceProgress countedModelProgress(std::string phase, std::optional<std::string> detail, std::uint64_t completed,
                                               std::uint64_t total) {
    KORVELMaintenanceProgress progress = modelBackupProgress(std::move(phase));
    progress.detail = std::move(detail);
    progress.completed = completed;
    progress.total = total;
    progress.unit = KORVELMaintenanceProgressUnit::models;
    return progress;
}

}  // namespace

// No selection means all installed models, whereas an empty set yields an empty list. The result
// is complete or absent: a selected ID that is no longer installed, or a model without a managed
// directory, throws before any archive is begun.
std::vector<KORVELModelInstallation> WorkspaceModel::modelBackupInstallations(const std::optional<std::set<std::string>>& selectedModelIDs) const {
    assertOnMain();
    const std::vector<CuratedModel> installed = localModels_->installedModels();
    if (selectedModelIDs) {
        std::set<std::string> installedIDs;
        for (const CuratedModel& model : installed) installedIDs.insert(model.id);
        for (const std::string& id : *selectedModelIDs) {
            if (!installedIDs.contains(id)) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::backupSelectionChanged);
        }
    }
    std::vector<KORVELModelInstallation> installations;
    for (const CuratedModel& model : installed) {
        if (selectedModelIDs && !selectedModelIDs->contains(model.id)) continue;
        auto directory = localModels_->managedInstallationDirectory(model);
        if (!directory) throw KORVELMaintenanceError::modelInstallationUnavailable(model.id);
        installations.emplace_back(model, std::move(*directory));
    }
    return installations;
}

Task<void> WorkspaceModel::preflightModelBackups(std::filesystem::path to, std::vector<KORVELModelInstallation> installations,
                                                 KORVELMaintenanceReport progress) {
    assertOnMain();
    localModels_->validateArchiveDestination(to);
    auto factory = backupServiceFactory_;
    // Everything is captured by value, so the operation depends neither on this coroutine's locals
    // nor on the workspace itself.
    std::function<void(const KORVELMaintenanceContext&)> operation = [factory, to, installations](const KORVELMaintenanceContext& context) {
        context.send(modelBackupProgress("Checking backup disk space"));
        factory()->preflightModelBackups(installations, to);
    };
    auto task = runMaintenanceTask<void>(std::move(progress), std::move(operation));
    co_await std::move(task);
}

std::filesystem::path WorkspaceModel::modelBackupArchivePath(const std::filesystem::path& folder, const CuratedModel& model) {
    std::string base = "KORVEL-Model-" + backupFilenameComponent(model.id) + "-" + backupFilenameComponent(model.revision.value_or("unknown"));
    // Avoids a doubled extension: a base of "KORVEL-Model-a-b.zip" is cut to "KORVEL-Model-a-b"
    // before ".zip" is added again.
    if (base.ends_with(".zip")) base.resize(base.size() - 4);
    std::filesystem::path candidate = folder / (base + ".zip");
    // The plain name is tried first, then numbered ones from 2: if "X.zip" and "X-2.zip" exist,
    // the result is "X-3.zip".
    for (std::uint64_t counter = 2;; ++counter) {
        std::error_code error;
        // Links are not followed, so a link whose target is gone still counts as a taken name.
        const std::filesystem::file_type type = std::filesystem::symlink_status(candidate, error).type();
        // Tested before the error code, because looking up a missing path may set that code too,
        // and here a missing path is the wanted answer.
        if (type == std::filesystem::file_type::not_found) return candidate;
        // A check that fails says nothing about the name, and would fail for every other name:
        // the folder cannot be examined.
        if (error) throw FileError("read", folder, error.value());
        candidate = folder / (base + "-" + std::to_string(counter) + ".zip");
    }
}

Task<std::vector<std::filesystem::path>> WorkspaceModel::writeInstalledModelBackups(std::filesystem::path to,
                                                                                    std::optional<std::set<std::string>> selectedModelIDs,
                                                                                    KORVELMaintenanceReport progress) {
    assertOnMain();
    // Resolved once, so the preflight and the loop work on the same list even if the installed
    // models change during a suspension.
    std::vector<KORVELModelInstallation> installations = modelBackupInstallations(selectedModelIDs);
    auto preflight = preflightModelBackups(to, installations, progress);
    co_await std::move(preflight);

    const std::uint64_t total = installations.size();
    std::vector<std::filesystem::path> written;
    for (std::uint64_t index = 0; index < total; ++index) {
        const std::stop_token token = co_await currentStopToken();
        // Cancellation is looked at here before each model. A throw at this point leaves the
        // archives of earlier rounds in the folder, as nothing here removes them.
        checkCancellation(token);
        const CuratedModel& model = installations[index].first;
        const std::filesystem::path& directory = installations[index].second;
        // The index equals the models already finished: three models report 0, 1 and 2 of 3 here,
        // and the last line reports 3 of 3.
        if (progress) progress(countedModelProgress("Backing up models", model.displayName, index, total));
        // Chosen in its own round rather than up front, so an archive written for an earlier model
        // is seen as a taken name.
        const std::filesystem::path archive = modelBackupArchivePath(to, model);
        auto factory = backupServiceFactory_;
        std::function<void(const KORVELMaintenanceContext&)> operation = [factory, model, directory, archive](const KORVELMaintenanceContext& context) {
            factory()->createModelBackup(model, directory, archive, context);
        };
        auto task = runMaintenanceTask<void>(progress, std::move(operation));
        co_await std::move(task);
        // Reached only when the task ended without throwing, so the returned list holds completed
        // archives in installation order.
        written.push_back(archive);
    }
    if (progress) progress(countedModelProgress("Model backups verified", std::nullopt, total, total));
    co_return written;
}

}  // namespace korvel
