/*
 * Previews backup folders and restores models from their archives. A preview lists what could be
 * restored and adds an issue line for an archive it has to turn down. The restores take a
 * maintenance lease, extract into a staging folder, check the manifest and file records, and
 * publish or install only after these checks have passed. The archive work runs through
 * runMaintenanceTask on copies of the workspace's data. The lease, the operation count and the
 * staging folder are given back on success and failure alike.
 */
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "Application/Workspace/WorkspaceModel.h"
#include "Backup/FileNameOrdering.h"
#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELBackupPayload.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

constexpr std::string_view modelPayloadRoot = "KORVEL-Model-Backup";

KORVELMaintenanceProgress restoreProgress(std::string phase, std::optional<std::string> detail = std::nullopt) {
    KORVELMaintenanceProgress progress;
    progress.operation = KORVELMaintenanceOperation::modelRestore;
    progress.phase = std::move(phase);
    progress.detail = std::move(detail);
    return progress;
}

// The catalogue model whose identifier, repository and revision all equal the manifest's; a
// model without a revision never matches.
std::optional<CuratedModel> exactCatalogueModel(const std::vector<CuratedModel>& catalogue, const KORVELModelBackupManifest& manifest) {
    for (const CuratedModel& model : catalogue) {
        if (model.id == manifest.modelID && model.repository == manifest.repository && model.revision && *model.revision == manifest.revision) {
            return model;
        }
    }
    return std::nullopt;
}

// The error_code overload does not throw for file errors. Cleanup may run while another failure is
// pending, and a second error must not replace it.
void removeIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Extracts one model archive into `stagingParent` and checks its payload; the caller removes the
// returned extraction folder. A failure after extraction removes it here.
KORVELValidatedModelBackup validateModelArchive(KORVELBackupService& service, const std::filesystem::path& archive,
                                                const std::optional<std::filesystem::path>& stagingParent,
                                                const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                                const KORVELMaintenanceContext& context) {
    context.send(restoreProgress("Inspecting archive", archive.filename().string()));
    const std::filesystem::path extracted =
        service.securelyExtract(archive, KORVELMaintenanceOperation::modelRestore, stagingParent, expectedFingerprint, context);
    try {
        const std::filesystem::path root = KORVELBackupPayload::singlePayloadRoot(extracted, modelPayloadRoot);
        // The lambda limits the date form to this one decode, so the ISO 8601 setting does not
        // reach other JSON work.
        KORVELModelBackupManifest manifest = [&] {
            const std::string text = service.readBoundedJSON(root / "manifest.json", context.stopToken);
            const ScopedDateCodingForm dates(DateCodingForm::iso8601);
            return decodeUntrustedJSON<KORVELModelBackupManifest>(text);
        }();
        // Only schema 1 is accepted, and this is settled before the file list is used: the records
        // of an unknown schema might mean something else.
        if (manifest.schemaVersion != 1 || manifest.kind != KORVELModelBackupManifest::expectedKind) {
            throw KORVELBackupError::invalidManifest("Unsupported model-backup schema or kind.");
        }
        service.validateFileRecords(manifest.files, root, KORVELMaintenanceOperation::modelRestore, context);
        context.checkCancellation();
        return {extracted, root / "Model", std::move(manifest)};
    } catch (...) {
        // When this function throws, the caller does not learn the folder's path and so could not
        // remove it.
        removeIgnoringErrors(extracted);
        throw;
    }
}

// Builds the preview of a folder. With a set manifest, the archives it names are looked at and
// must match it; without one, the zip files lying directly in the folder are taken. A broken
// archive becomes an issue and the loop goes on, while cancellation ends the whole inspection.
KORVELBackupRestoreInventory inspectFolder(KORVELBackupService& service, const std::filesystem::path& folder,
                                           const std::vector<CuratedModel>& catalogue, const std::set<std::string>& installed,
                                           const std::optional<std::filesystem::path>& capacityDirectory, const KORVELMaintenanceContext& context) {
    KORVELBackupRestoreInventory inventory;
    const std::optional<KORVELBackupSetManifest> set = service.loadSetManifest(folder);
    std::vector<std::filesystem::path> candidates;
    if (set) {
        for (const auto& record : set->archives) candidates.push_back(folder / record.filename);
    } else {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // Names with a leading dot are passed over. The extension is compared in lower case,
            // so "B.ZIP" is taken and ".b.zip" is not.
            if (name.starts_with(".")) continue;
            if (unicode::lowercased(entry.path().extension().string()) == ".zip") candidates.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order; sorting gives the preview a stable one.
    sortByFileName(candidates);

    for (const std::filesystem::path& candidate : candidates) {
        context.checkCancellation();
        const std::string name = candidate.filename().string();
        const KORVELBackupSetManifest::Archive* record = nullptr;
        if (set) {
            for (const auto& archive : set->archives) {
                if (archive.filename == name) {
                    record = &archive;
                    break;
                }
            }
        }
        try {
            if (record && service.fingerprint(candidate, record->kind) != *record) throw KORVELBackupError::integrityFailure(name);
            const KORVELRestoreArchiveContents contents = service.inspectRestoreArchive(candidate);
            switch (contents.kind) {
            case KORVELRestoreArchiveContents::Kind::settings:
                if (record && record->kind == KORVELBackupSetManifest::Kind::model) throw KORVELBackupError::integrityFailure(name);
                inventory.settingsArchives.push_back(candidate);
                if (record) inventory.settingsFingerprints.emplace(candidate, *record);
                break;
            case KORVELRestoreArchiveContents::Kind::other:
                // An unrelated zip file in a plain folder is ignored without a word, but one that
                // the set manifest lists becomes an issue, as the set promised a backup under that
                // name.
                if (record) throw KORVELBackupError::integrityFailure(name);
                break;
            case KORVELRestoreArchiveContents::Kind::model: {
                if (record && record->kind == KORVELBackupSetManifest::Kind::settings) {
                    throw KORVELMaintenanceError(KORVELMaintenanceError::Case::unsupportedModelBackup);
                }
                const KORVELModelBackupManifest& manifest = *contents.manifest;
                const std::optional<CuratedModel> model = exactCatalogueModel(catalogue, manifest);
                // An archive is offered only if the catalogue has the very same identifier,
                // repository and revision, so another revision of a known model is reported as
                // unsupported.
                if (!model) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::unsupportedModelBackup);
                service.validateModelPayloadRecords(manifest.files, *model);
                KORVELModelRestoreChoice choice;
                choice.archive = candidate;
                choice.model = *model;
                choice.manifest = manifest;
                if (record) choice.fingerprint = *record;
                choice.expandedBytes = contents.expandedBytes;
                choice.alreadyInstalled = installed.contains(model->id);
                inventory.models.push_back(std::move(choice));
                break;
            }
            }
        } catch (const CancellationError&) {
            // Passed on ahead of the general handler, so a cancellation is not listed as a fault
            // of the archive.
            throw;
        } catch (const std::exception& error) {
            inventory.issues.push_back(name + ": " + error.what());
        }
    }
    if (capacityDirectory) {
        // Free space is extra information. If it cannot be found out, the inventory is still
        // returned, with availableBytes left at its initial value.
        try {
            inventory.availableBytes = service.modelRestoreAvailableBytes(*capacityDirectory);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
        }
    }
    return inventory;
}

using StagedModels = std::vector<KORVELModelInstallation>;

// Both phases of a batch: every choice verified against the preview before anything is extracted,
// the space checked, then installed copies verified and new models staged.
StagedModels verifyAndStage(KORVELBackupService& service, const std::vector<KORVELModelRestoreChoice>& choices,
                            const std::map<std::string, std::filesystem::path>& installedMap, const std::filesystem::path& batch,
                            const KORVELMaintenanceContext& context) {
    std::uint64_t required = 0;
    for (const KORVELModelRestoreChoice& choice : choices) {
        context.checkCancellation();
        const std::string name = choice.archive.filename().string();
        // Time may have passed since the preview, so the file is checked against the fingerprint
        // recorded then. A choice from a folder without a set manifest has none, and then the
        // comparison of manifest and expanded size below has to do.
        if (choice.fingerprint && service.fingerprint(choice.archive, KORVELBackupSetManifest::Kind::model) != *choice.fingerprint) {
            throw KORVELBackupError::integrityFailure(name);
        }
        const KORVELRestoreArchiveContents contents = service.inspectRestoreArchive(choice.archive);
        if (contents.kind != KORVELRestoreArchiveContents::Kind::model || !contents.manifest || *contents.manifest != choice.manifest ||
            contents.expandedBytes != choice.expandedBytes) {
            throw KORVELBackupError::integrityFailure(name);
        }
        // Only models that are not installed need room. With a new model of 4 GB and an installed
        // one of 6 GB, required ends at 4 GB. The addition is checked because the sizes come from
        // archives, and a wrapped total could look small enough to pass the space check.
        if (!installedMap.contains(choice.model.id)) {
            const auto total = checkedAdd(required, choice.expandedBytes);
            if (!total) throw KORVELBackupError::limitExceeded("Byte count");
            required = *total;
        }
    }
    if (required != 0) service.preflightModelRestore(required, batch);

    StagedModels staged;
    for (const KORVELModelRestoreChoice& choice : choices) {
        context.checkCancellation();
        const std::string label = choice.model.displayName;
        // Puts the model's name before each progress phase, so "Inspecting archive" for a model
        // shown as "Demo" becomes "Demo", a dash and "Inspecting archive". The outer context is
        // held by reference, so prefixed must not outlive it; its stop token is passed on, which
        // keeps cancellation working.
        const KORVELMaintenanceContext prefixed{[&context, label](const KORVELMaintenanceProgress& value) {
                                                    KORVELMaintenanceProgress inner = value;
                                                    inner.operation = KORVELMaintenanceOperation::modelRestore;
                                                    inner.phase = label + " \u2014 " + value.phase;
                                                    context.send(inner);
                                                },
                                                context.stopToken};
        if (auto installed = installedMap.find(choice.model.id); installed != installedMap.end()) {
            context.send(restoreProgress("Verifying installed model", choice.model.displayName));
            service.verifyInstalledModel(installed->second, choice.manifest, choice.model, prefixed);
            continue;
        }
        KORVELValidatedModelBackup validated = validateModelArchive(service, choice.archive, batch, choice.fingerprint, prefixed);
        // The archive is read again during extraction, so its manifest is compared once more with
        // the previewed one; what gets staged is then what was chosen.
        if (validated.manifest != choice.manifest) {
            removeIgnoringErrors(validated.temporaryDirectory);
            throw KORVELBackupError::integrityFailure(choice.archive.filename().string());
        }
        staged.emplace_back(choice.model, validated.modelDirectory);
    }
    // Extraction folders lie inside the batch folder, which the caller removes on every path.
    return staged;
}

}  // namespace

// Reads the catalogue and the installed models here on the main thread and hands the closure
// copies, so the inspection itself does not touch the workspace. Without a catalogue the list is
// empty, and then model archives become issues. The preview takes no lease and passes no progress
// callback.
Task<KORVELBackupRestoreInventory> WorkspaceModel::previewModelRestore(std::filesystem::path folder) {
    assertOnMain();
    std::vector<CuratedModel> catalogue;
    if (localModels_->catalogue()) catalogue = localModels_->catalogue()->models;
    std::set<std::string> installed;
    for (const CuratedModel& model : localModels_->installedModels()) installed.insert(model.id);
    const std::optional<std::filesystem::path> capacityDirectory = localModels_->modelRestoreCapacityDirectory();
    auto factory = backupServiceFactory_;
    std::function<KORVELBackupRestoreInventory(const KORVELMaintenanceContext&)> inspect =
        [factory, folder, catalogue, installed, capacityDirectory](const KORVELMaintenanceContext& context) {
            return inspectFolder(*factory(), folder, catalogue, installed, capacityDirectory, context);
        };
    auto task = runMaintenanceTask<KORVELBackupRestoreInventory>({}, std::move(inspect));
    co_return co_await std::move(task);
}

// Restores several models as one batch: the choices are verified and staged before
// publishModelBatchRestore is called once, so a bad archive among them means that none is
// published. The checks ahead of the lease can throw without cleanup, since nothing has been taken
// yet.
Task<KORVELBatchModelRestoreResult> WorkspaceModel::restoreModelBackups(std::vector<KORVELModelRestoreChoice> choices,
                                                                        KORVELMaintenanceReport progress) {
    assertOnMain();
    if (choices.empty()) throw KORVELBackupError::invalidSelection();
    std::set<std::string> chosen;
    for (const auto& choice : choices) {
        if (!chosen.insert(choice.model.id).second) throw KORVELBackupError::invalidManifest("Select only one archive per installed model.");
    }
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) {
        throw KORVELMaintenanceError(KORVELMaintenanceError::Case::activeRequest);
    }
    if (!canPerformBackupMaintenance()) throw KORVELMaintenanceError(KORVELMaintenanceError::Case::modelOperationInProgress);
    const UUID lease = localModels_->beginArchiveMaintenance();
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);
    // While this is set, prepare, caching changes and the removal or disabling of models return
    // early, so they do not interfere with the files being restored.
    isDataMaintenanceInProgress.set(true);

    std::optional<std::filesystem::path> batch;
    std::exception_ptr failure;
    KORVELBatchModelRestoreResult result;
    try {
        batch = localModels_->prepareModelBatchRestoreDirectory(lease);
        std::map<std::string, std::filesystem::path> installedMap;
        for (const auto& choice : choices) {
            if (auto directory = localModels_->managedInstallationDirectory(choice.model)) installedMap.emplace(choice.model.id, *directory);
        }
        auto factory = backupServiceFactory_;
        std::function<StagedModels(const KORVELMaintenanceContext&)> stage =
            [factory, choices, installedMap, batchFolder = *batch](const KORVELMaintenanceContext& context) {
                return verifyAndStage(*factory(), choices, installedMap, batchFolder, context);
            };
        auto staging = runMaintenanceTask<StagedModels>(progress, std::move(stage));
        const StagedModels staged = co_await std::move(staging);
        const std::stop_token token = co_await currentStopToken();
        // The last look at a stop request before publishing. Until now the batch has only written
        // to its staging folder, so stopping here leaves the installed models as they were.
        checkCancellation(token);
        if (progress) progress(restoreProgress("Publishing verified models"));
        localModels_->publishModelBatchRestore(staged, *batch, lease);
        result.restoredCount = static_cast<std::int64_t>(staged.size());
        // A choice is either in installedMap or staged, so the two counts add up: three choices
        // with one already installed give 2 restored and 1 verified.
        result.verifiedExistingCount = static_cast<std::int64_t>(installedMap.size());
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleanup runs on both outcomes and in this order: the folder goes while the lease is still
    // held, the lease ends last, and the error is rethrown only after that, so a failed batch does
    // not leave the workspace marked as busy.
    if (batch) removeIgnoringErrors(*batch);
    isDataMaintenanceInProgress.set(false);
    activeModelManagementOperations.set(activeModelManagementOperations() - 1);
    localModels_->finishArchiveMaintenance(lease);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Restores one archive directly, without a preview. No fingerprint is known, and the catalogue
// match is made after extraction, since the manifest is read from the extracted files.
Task<void> WorkspaceModel::restoreModelBackup(std::filesystem::path archive, KORVELMaintenanceReport progress) {
    assertOnMain();
    using Case = KORVELMaintenanceError::Case;
    if (isPersistenceShutdownRequested()) throw KORVELMaintenanceError(Case::persistenceUnavailable);
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) throw KORVELMaintenanceError(Case::activeRequest);
    if (!canPerformBackupMaintenance()) throw KORVELMaintenanceError(Case::modelOperationInProgress);
    const UUID lease = localModels_->beginArchiveMaintenance();
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);

    std::optional<std::filesystem::path> extraction;
    std::exception_ptr failure;
    try {
        const std::filesystem::path parent = localModels_->modelRestoreStagingParent(lease);
        auto factory = backupServiceFactory_;
        std::function<KORVELValidatedModelBackup(const KORVELMaintenanceContext&)> validate = [factory, archive,
                                                                                               parent](const KORVELMaintenanceContext& context) {
            return validateModelArchive(*factory(), archive, parent, std::nullopt, context);
        };
        auto validating = runMaintenanceTask<KORVELValidatedModelBackup>(progress, std::move(validate));
        const KORVELValidatedModelBackup validated = co_await std::move(validating);
        // Noted before the next step that can throw, so the cleanup below finds the folder. If
        // validation itself failed, validateModelArchive has removed its folder and this stays
        // empty.
        extraction = validated.temporaryDirectory;
        const std::stop_token token = co_await currentStopToken();
        checkCancellation(token);
        std::vector<CuratedModel> catalogue;
        if (localModels_->catalogue()) catalogue = localModels_->catalogue()->models;
        const std::optional<CuratedModel> model = exactCatalogueModel(catalogue, validated.manifest);
        if (!model) throw KORVELMaintenanceError(Case::unsupportedModelBackup);
        // The validation task compared the records with the extracted files; this compares them
        // with the catalogue model, which was not known until now.
        backupServiceFactory_()->validateModelPayloadRecords(validated.manifest.files, *model);
        if (progress) progress(restoreProgress("Installing verified model", model->displayName));
        // The install is awaited before the extraction folder is removed, because modelDirectory
        // lies inside it.
        auto installing = localModels_->restoreManagedModel(*model, validated.modelDirectory, lease);
        co_await std::move(installing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (extraction) removeIgnoringErrors(*extraction);
    activeModelManagementOperations.set(activeModelManagementOperations() - 1);
    localModels_->finishArchiveMaintenance(lease);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel
