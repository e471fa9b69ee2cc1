#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Task.h"
#include "LocalModels/LocalModelInstallStage.h"
#include "LocalModels/LocalModelState.h"
#include "LocalModels/LocalModelTransferProgress.h"
#include "LocalModels/ManagedModelDownloadQueueItem.h"
#include "LocalModels/ModelManagementProtection.h"

namespace korvel {

class ObservationRegistrar;

// The Local model library: the curated models, which of them are installed and enabled, and the
// download under way. This is the part of it the workspace model reads; the library itself adds
// its operations here.
//
// Main thread only, like the workspace model that owns it.
class LocalModelLibrary {
public:
    virtual ~LocalModelLibrary() = default;

    // The bytes a model occupies once installed: the sum of its manifest file sizes, held at
    // 9223372036854775807 when it would go past it; 0 for a model without files. The total of
    // the transfer figures, and the size the views show.
    static std::int64_t declaredInstalledBytes(const CuratedModel& model);

    // The curated catalogue the library loaded, if any.
    virtual const std::optional<CuratedModelCatalogue>& catalogue() const = 0;
    // Whether the model with this catalogue identifier is installed.
    virtual bool isInstalled(const std::string& modelID) const = 0;
    // Models the user has disabled for use.
    virtual const std::set<std::string>& disabledModelIDs() const = 0;
    // The installed models of the catalogue, in catalogue order; empty without a catalogue.
    virtual std::vector<CuratedModel> installedModels() const = 0;
    // The installed models that are enabled for use.
    virtual std::vector<CuratedModel> enabledInstalledModels() const = 0;
    // The installed model that new Sessions and reconciliations prefer. No side effects.
    virtual std::optional<CuratedModel> preferredInstalledSessionModel() const = 0;
    // The installed protected fallback model, when one is designated and installed.
    virtual std::optional<CuratedModel> protectedFallbackInstalledModel() const = 0;
    // The identifier of the model new Sessions prefer, as the library records it. The default
    // names the preferred installed model.
    virtual std::optional<std::string> preferredSessionModelID() const;
    // The identifier of the designated protected fallback, as the library records it; none means
    // automatic. The default names the installed protected fallback.
    virtual std::optional<std::string> protectedFallbackModelID() const;
    // Records `model` as the explicit (protected) fallback. Throws the library's error when the
    // model does not qualify: not a protected-fallback catalogue model with a fallback-protecting
    // measured profile, not installed, or its terms not acknowledged.
    virtual void designateProtectedFallback(const CuratedModel& model) = 0;
    // The installed model the library itself has selected, if any.
    virtual std::optional<CuratedModel> selectedInstalledModel() const = 0;
    // Makes `model` the library's selected model.
    virtual void select(const CuratedModel& model) = 0;
    // The model that stands in when `excludingModelID` cannot serve: the installed explicit
    // fallback when it differs from the excluded model, has a revision and a runtime profile and
    // accepts every required modality; without an installed explicit fallback, the enabled
    // installed model other than the excluded one, with a runtime profile and every required
    // modality, that needs the least memory (no measured need counts as largest; ties go to the
    // earlier model). None otherwise.
    virtual std::optional<CuratedModel> resolvedFallbackInstalledModel(
        const std::optional<std::string>& excludingModelID, const std::set<KORVELModelInputModality>& requiredModalities) const = 0;
    // Automatic Model Caching: whether idle Session workers keep their models loaded after their
    // request, so that loads, requests and lease growth may release them to make room.
    virtual bool automaticModelCaching() const = 0;
    // The model being downloaded now.
    virtual std::optional<CuratedModel> activeDownloadModel() const = 0;
    // The application is quitting: stops the library's own watchers and notes in a running
    // download's journal that the application closed before it completed. Nothing by default.
    virtual void prepareForApplicationTermination() {}
    // How the library reads the current Local memory budget in GiB.
    virtual void setLocalMemoryBudgetGiBProvider(std::function<std::int64_t()> provider) = 0;

    // ---- Model management ----
    // Stores the Automatic Model Caching preference at once as the Boolean
    // "KORVELAutomaticModelCaching"; observers hear only a change.
    virtual void setAutomaticModelCaching(bool enabled) = 0;
    // `sessionDefault` for the model new Sessions prefer; `fallback` for the explicit fallback model
    // or, without one, the smallest enabled installed model; none otherwise.
    virtual std::optional<ModelManagementProtection> managementProtection(const CuratedModel& model) const = 0;
    // Enables or disables the model for use; the disabled set is persisted. Throws the library's
    // error when it cannot be stored.
    virtual void setModelEnabled(bool enabled, const CuratedModel& model) = 0;
    // Deletes an installed managed model's files and answers the bytes removed; refuses a model
    // holding a protected role when `protectsSelectedRoles` is true. Throws the library's error.
    virtual Task<std::int64_t> removeManaged(CuratedModel model, bool protectsSelectedRoles) = 0;

    // ---- Archive maintenance ----
    // The managed model root; absent when the library manages no files.
    virtual std::optional<std::filesystem::path> managedModelRoot() const { return std::nullopt; }
    // For an installed model: the folder named after its `id` under the managed model root.
    virtual std::optional<std::filesystem::path> managedInstallationDirectory(const CuratedModel& model) const;
    // Refuses, with KORVELBackupError::unsafeBackupDestination, a destination whose canonical
    // path is the managed model root or lies inside it. Synchronous; no other effect.
    virtual void validateArchiveDestination(const std::filesystem::path& destination) const;
    // Takes the archive-maintenance lease; while it is held the library starts no install, removal
    // or download. Refuses with LocalModelLibraryError::operationInProgress while anything else
    // runs. The default, for a library that manages no files, grants a fresh lease.
    virtual UUID beginArchiveMaintenance() { return UUID::random(); }
    // Releases the lease when `lease` is the current one; anything else does nothing. Never fails.
    virtual void finishArchiveMaintenance(const UUID& lease) { (void)lease; }

    // ---- Model restores ----
    // The managed model root, or its nearest existing ancestor; none without a root.
    virtual std::optional<std::filesystem::path> modelRestoreCapacityDirectory() const;
    // Creates the managed model root when missing and returns it; refuses another lease.
    virtual std::filesystem::path modelRestoreStagingParent(const UUID& lease);
    // ".KORVEL-Model-Batch-Restore" in the staging parent, created empty (0700); a leftover folder
    // of that name is removed first, a leftover file refused with destinationAlreadyExists.
    virtual std::filesystem::path prepareModelBatchRestoreDirectory(const UUID& lease);
    // Moves each staged model folder into place as its managed installation, never over an
    // existing one; refuses a stage that is not the lease's batch folder (unsafePath).
    virtual void publishModelBatchRestore(const std::vector<std::pair<CuratedModel, std::filesystem::path>>& staged,
                                          const std::filesystem::path& stage, const UUID& lease);
    // Installs a validated model folder; modelAlreadyInstalled for an installed model.
    virtual Task<void> restoreManagedModel(CuratedModel model, std::filesystem::path directory, UUID lease);

    // ---- Factory reset ----
    // Stops downloads, discards their staging and takes the factory-reset lease. Refuses with
    // operationInProgress while another lease is held or an operation runs.
    virtual Task<UUID> prepareForFactoryReset();
    // Removes one model's managed installation under the factory-reset lease.
    virtual Task<std::int64_t> removeManagedForFactoryReset(CuratedModel model, UUID lease);
    // Releases the factory-reset lease when `lease` is the one held; nothing is reloaded or
    // restarted. Never fails.
    virtual void finishFactoryReset(const UUID& lease) { (void)lease; }

    // ---- The Local models views ----
    // What the catalogue, details and download views read and call. The defaults are those of a
    // library with nothing under way: no states, queue or stages, no messages, and operations
    // that do nothing.
    // The registrar behind `changes()`, whose property names the views observe; none when the
    // library has no observable properties.
    virtual ObservationRegistrar* registrar() { return nullptr; }
    // Each model's state; a model without an entry is not installed.
    virtual const std::map<std::string, LocalModelState>& states() const;
    virtual const std::optional<std::string>& selectedModelID() const;
    // The model whose managed files a removal or restore is working on.
    virtual const std::optional<std::string>& operationModelID() const;
    virtual const std::map<std::string, LocalModelInstallStage>& installStageByModelID() const;
    virtual const std::map<std::string, LocalModelTransferProgress>& transferProgressByModelID() const;
    virtual const std::vector<ManagedModelDownloadQueueItem>& downloadQueue() const;
    virtual const std::optional<std::string>& downloadQueueNotice() const;
    // The model holding the single download slot, running or interrupted.
    virtual std::optional<CuratedModel> blockingDownloadModel() const { return std::nullopt; }
    // The last error as one sentence; the views clear it by setting none.
    virtual const std::optional<std::string>& errorMessage() const;
    virtual void setErrorMessage(std::optional<std::string> value) { (void)value; }
    virtual bool automaticallyResumesInterruptedDownloads() const { return true; }
    // 1-based position of the model's first item in the download queue.
    virtual std::optional<std::size_t> queuePosition(const CuratedModel& model) const {
        (void)model;
        return std::nullopt;
    }
    // Whether the model's current terms and download authorization are on record.
    virtual bool hasAcceptedAcknowledgement(const CuratedModel& model) const {
        (void)model;
        return false;
    }
    virtual void install(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload) {
        (void)model, (void)acceptedTerms, (void)authorizedNetworkDownload;
    }
    virtual void removeFromDownloadQueue(const CuratedModel& model) { (void)model; }
    virtual void clearDownloadQueueNotice() {}
    virtual void pauseInstallation() {}
    virtual void cancelInstallation() {}
    virtual void discardPausedInstallation(const CuratedModel& model) { (void)model; }
    virtual void pauseAutomaticResume(const CuratedModel& model) { (void)model; }
    virtual void clearSelection() {}
    virtual void setAutomaticallyResumesInterruptedDownloads(bool enabled) { (void)enabled; }
    // Enables every model disabled in Settings, and stores that.
    virtual void clearDisabledModelIDs() {}

    // ---- Model roles ----
    // The Default for new Sessions and the Fallback model, as the Settings Models tab and the
    // setup assistant choose them. The defaults are those of a library without roles: no
    // automatic fallback, choices that change nothing, and a Fallback that is never taken.
    // Among the enabled installed models with a revision, the one whose runtime profile requires
    // the fewest bytes (a model without a profile counts as largest); ties go to the earlier one.
    virtual std::optional<CuratedModel> smallestEnabledInstalledModel() const { return std::nullopt; }
    // The chosen Fallback while it is installed, enabled and has a revision; none for the
    // Automatic Fallback.
    virtual std::optional<CuratedModel> explicitFallbackInstalledModel() const { return std::nullopt; }
    // Makes an installed, enabled model the Default for new Sessions; anything else does nothing.
    virtual void selectPreferredSessionModel(const CuratedModel& model) { (void)model; }
    // No Default for new Sessions.
    virtual void clearPreferredSessionModel() {}
    // Makes the model the explicit Fallback and answers true when the library accepts it as one;
    // otherwise changes nothing and answers false.
    virtual bool selectFallbackModel(const CuratedModel& model) {
        (void)model;
        return false;
    }
    // No explicit Fallback: the smallest enabled installed model stands in.
    virtual void useAutomaticFallbackModel() {}

    // ---- A System Settings restore ----
    // The enabled installed models that may be chosen as Fallback, in catalogue order.
    virtual std::vector<CuratedModel> selectableFallbackModels() const { return {}; }
    // Puts back the Default, the Fallback (none: the Automatic Fallback) and the disabled set of
    // a settings backup; refuses identifiers that name no suitable installed model. A library
    // with no stored preferences refuses (std::logic_error).
    virtual void restoreModelPreferences(const std::optional<std::string>& defaultModelID, const std::optional<std::string>& fallbackModelID,
                                         const std::set<std::string>& disabledModelIDs);

    // Told after anything the library's readers see changed: the installed, enabled or selected
    // models, the preferred or fallback model, the catalogue or a download.
    ChangeNotifier& changes() { return changes_; }

private:
    ChangeNotifier changes_;
};

}  // namespace korvel
