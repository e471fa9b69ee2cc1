#pragma once

// The Local model library over the managed models folder: the curated catalogue, the state of
// every catalogue model on this machine, the model roles, the automatic caching preference, the
// persistent download queue, the running installation and the messages about all of it.
//
// Bound to the main executor: every member asserts that it runs there. Each observable field is
// an `Observed` property of the library's own registrar under the field's name ("states",
// "downloadQueue", …); a real change of any of them is also told through `changes()`. Writes of
// an equal value notify nobody, except the budget provider and the network path monitor, whose
// writes are always heard. The getters and setters of the fields carry no other logic.
//
// The constructor reads everything from disk once (see CuratedLocalModelLibrary.cpp for its
// steps) and never fails; problems show in `errorMessage`.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELPlatform/Async/ContinuousClock.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/UserDefaults.h"
#include "LocalModels/LocalModelInstallStage.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/LocalModelLibraryTask.h"
#include "LocalModels/LocalModelState.h"
#include "LocalModels/LocalModelTransferEstimator.h"
#include "LocalModels/LocalModelTransferProgress.h"
#include "LocalModels/ManagedModelDownloadJob.h"
#include "LocalModels/ManagedModelDownloadQueueItem.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "KORVELNetworking/NetworkPathMonitor.h"

namespace korvel {

class CuratedLocalModelLibrary final : public LocalModelLibrary {
public:
    // The user-defaults keys the library owns.
    static constexpr const char* selectedModelKey = "KORVELSelectedModelID";
    static constexpr const char* preferredSessionModelKey = "KORVELPreferredSessionModelID";
    static constexpr const char* protectedFallbackModelKey = "KORVELProtectedFallbackModelID";
    static constexpr const char* disabledModelsKey = "KORVELDisabledModelIDs";
    static constexpr const char* automaticModelCachingKey = "KORVELAutomaticModelCaching";
    static constexpr const char* automaticResumeKey = "KORVELAutomaticallyResumeInterruptedDownloads";
    static constexpr const char* legacyKeepInMemoryPrefix = "KORVELKeepInMemory.";

    static constexpr const char* catalogueUnavailableMessage =
        "The curated model catalogue is missing or invalid. Installation is disabled.";
    static constexpr const char* interruptedNeedsAttentionMessage = "The interrupted download needs attention.";

    // What the program ships for the library: the catalogue resource's bytes and the version
    // texts written into installation and acknowledgement records.
    struct Bundle {
        std::optional<std::string> catalogueData;  // "PublicCuratedModels.json"
        std::optional<std::string> version;         // "0.1.0" when absent
        std::optional<std::string> build;           // "1" when absent

        // The application's resource and its own build record.
        static Bundle main();
    };

    struct Options {
        // None: Bundle::main().
        std::optional<Bundle> bundle;
        // The models folder; none: "Models" under the storage root.
        std::optional<std::filesystem::path> rootOverride;
        // The store of the library's keys. With a root override and no store, nothing is read or
        // written; without a root override and no store, `standardDefaults` is used.
        std::shared_ptr<UserDefaults> selectionDefaults;
        // The standard user defaults; none: the process's standardUserDefaults(). Never read when
        // a root override is given.
        std::shared_ptr<UserDefaults> standardDefaults;
        // None: a new installer over the executors, with no fixture base.
        std::shared_ptr<ManagedModelInstaller> installer;
        // Whether the network path is watched; none: only without a root override.
        std::optional<bool> monitorConnectivity;
        // The wall clock; Date::now by default.
        std::function<Date()> now;
        // Measures the wait before an automatic retry; ContinuousClock::of(mainExecutor) by default.
        std::optional<ContinuousClock> continuousClock;
        // Makes the monitor when the path is watched; makeSystemNetworkPathMonitor by default.
        NetworkPathMonitorFactory monitorFactory;
        // Removes installations; the default manager when none. Must outlive the library.
        FileManager* fileManager = nullptr;
        // The exclusive rename that publishes restored models (throws FileError; EEXIST when the
        // name is taken); moveWithoutReplacing by default.
        std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> moveWithoutReplacing;
        // Called at named points, for tests: "queue saved" on the main executor once a queued
        // model's item is on disk; "recording acknowledgement" and "acknowledgement recorded"
        // on the background executor around the record of a queued model's acknowledgement.
        std::function<void(std::string_view)> testHook;
    };

    // `mainExecutor` and `background` must outlive the library. Construct on the main executor.
    CuratedLocalModelLibrary(Executor& mainExecutor, Executor& background, Options options);
    ~CuratedLocalModelLibrary() override;
    CuratedLocalModelLibrary(const CuratedLocalModelLibrary&) = delete;
    CuratedLocalModelLibrary& operator=(const CuratedLocalModelLibrary&) = delete;

    ObservationRegistrar* registrar() override { return &registrar_; }

    // ---- The seam ----
    const std::optional<CuratedModelCatalogue>& catalogue() const override { return catalogue_(); }
    bool isInstalled(const std::string& modelID) const override;
    const std::set<std::string>& disabledModelIDs() const override { return disabledModelIDs_(); }
    std::vector<CuratedModel> installedModels() const override;
    std::vector<CuratedModel> enabledInstalledModels() const override;
    std::optional<CuratedModel> preferredInstalledSessionModel() const override;
    std::optional<CuratedModel> protectedFallbackInstalledModel() const override;
    std::optional<std::string> preferredSessionModelID() const override { return preferredSessionModelID_(); }
    std::optional<std::string> protectedFallbackModelID() const override { return protectedFallbackModelID_(); }
    void designateProtectedFallback(const CuratedModel& model) override;
    std::optional<CuratedModel> selectedInstalledModel() const override;
    void select(const CuratedModel& model) override;
    std::optional<CuratedModel> resolvedFallbackInstalledModel(const std::optional<std::string>& excludingModelID,
                                                               const std::set<KORVELModelInputModality>& requiredModalities) const override;
    bool automaticModelCaching() const override { return automaticModelCaching_(); }
    std::optional<CuratedModel> activeDownloadModel() const override;
    void setLocalMemoryBudgetGiBProvider(std::function<std::int64_t()> provider) override;
    void setAutomaticModelCaching(bool enabled) override;
    std::optional<ModelManagementProtection> managementProtection(const CuratedModel& model) const override;
    void setModelEnabled(bool enabled, const CuratedModel& model) override;
    Task<std::int64_t> removeManaged(CuratedModel model, bool protectsSelectedRoles) override;
    std::optional<std::filesystem::path> managedModelRoot() const override { return root_; }

    // ---- Archive maintenance, restores, factory reset and quitting (main executor) ----
    // See CuratedLocalModelLibraryMaintenance.cpp for the steps of each.
    UUID beginArchiveMaintenance() override;
    void finishArchiveMaintenance(const UUID& lease) override;
    std::filesystem::path modelRestoreStagingParent(const UUID& lease) override;
    std::filesystem::path prepareModelBatchRestoreDirectory(const UUID& lease) override;
    void publishModelBatchRestore(const std::vector<std::pair<CuratedModel, std::filesystem::path>>& staged,
                                  const std::filesystem::path& stage, const UUID& lease) override;
    Task<void> restoreManagedModel(CuratedModel model, std::filesystem::path directory, UUID lease) override;
    Task<UUID> prepareForFactoryReset() override;
    Task<std::int64_t> removeManagedForFactoryReset(CuratedModel model, UUID lease) override;
    void prepareForApplicationTermination() override;

    // ---- Derived lookups, computed on every read ----
    // The designated fallback when it is installed, enabled and has a revision.
    std::optional<CuratedModel> explicitFallbackInstalledModel() const override;
    // The catalogue model the library has selected, installed or not.
    std::optional<CuratedModel> selectedModel() const;
    // While a factory reset or an archive maintenance holds its lease.
    bool isLibraryMaintenanceInProgress() const;
    // The enabled installed model with a revision that needs the least memory (no runtime
    // profile counts as largest; ties go to the earlier model).
    std::optional<CuratedModel> smallestEnabledInstalledModel() const override;
    // Whether the model's current terms are on record under the library's data root.
    bool hasAcceptedAcknowledgement(const CuratedModel& model) const override;

    // ---- Role operations (main executor; keys written only with a defaults store) ----
    // The library selection becomes none; "KORVELSelectedModelID" is removed.
    void clearSelection() override;
    // An installed, enabled model becomes the Default, written; anything else is ignored.
    void selectPreferredSessionModel(const CuratedModel& model) override;
    void clearPreferredSessionModel() override;
    // The catalogue's entry of this identifier and revision has a runtime profile, is installed,
    // enabled and acknowledged. Needs no fallback role (a settings restore uses it).
    bool canSelectFallbackModel(const CuratedModel& model) const;
    // The enabled installed models that canSelectFallbackModel accepts, in catalogue order.
    std::vector<CuratedModel> selectableFallbackModels() const override;
    // Makes the model the explicit Fallback when canSelectFallbackModel accepts it.
    bool selectFallbackModel(const CuratedModel& model) override;
    // No explicit Fallback: the smallest enabled installed model serves.
    void useAutomaticFallbackModel() override;
    // Puts back preferences from a settings backup: validates both identifiers first (throws
    // modelNotInstalled or invalidFallbackCandidate and changes nothing), then the disabled set
    // (installed ones only, never the Default or the Fallback), the Default and the Fallback.
    void restoreModelPreferences(const std::optional<std::string>& defaultModelID, const std::optional<std::string>& fallbackModelID,
                                 const std::set<std::string>& disabledModelIDs) override;
    // Writes the disabled set as a sorted list (an empty one included).
    void persistDisabledModelIDs();
    void clearDisabledModelIDs() override;

    // ---- Fields: plain getters and setters ----
    const std::function<std::int64_t()>& localMemoryBudgetGiBProvider() const { return localMemoryBudgetGiBProvider_(); }
    void setCatalogue(std::optional<CuratedModelCatalogue> value) { catalogue_.set(std::move(value)); }
    const std::map<std::string, LocalModelState>& states() const override { return states_(); }
    void setStates(std::map<std::string, LocalModelState> value) { states_.set(std::move(value)); }
    const std::optional<std::string>& selectedModelID() const override { return selectedModelID_(); }
    void setSelectedModelID(std::optional<std::string> value) { selectedModelID_.set(std::move(value)); }
    void setPreferredSessionModelID(std::optional<std::string> value) { preferredSessionModelID_.set(std::move(value)); }
    void setProtectedFallbackModelID(std::optional<std::string> value) { protectedFallbackModelID_.set(std::move(value)); }
    void setDisabledModelIDs(std::set<std::string> value) { disabledModelIDs_.set(std::move(value)); }
    const std::optional<std::string>& operationModelID() const override { return operationModelID_(); }
    void setOperationModelID(std::optional<std::string> value) { operationModelID_.set(std::move(value)); }
    const std::map<std::string, LocalModelTransferProgress>& transferProgressByModelID() const override { return transferProgressByModelID_(); }
    void setTransferProgressByModelID(std::map<std::string, LocalModelTransferProgress> value) {
        transferProgressByModelID_.set(std::move(value));
    }
    const std::map<std::string, LocalModelInstallStage>& installStageByModelID() const override { return installStageByModelID_(); }
    void setInstallStageByModelID(std::map<std::string, LocalModelInstallStage> value) { installStageByModelID_.set(std::move(value)); }
    const std::vector<ManagedModelDownloadQueueItem>& downloadQueue() const override { return downloadQueue_(); }
    void setDownloadQueue(std::vector<ManagedModelDownloadQueueItem> value) { downloadQueue_.set(std::move(value)); }
    const std::optional<std::string>& downloadQueueNotice() const override { return downloadQueueNotice_(); }
    void setDownloadQueueNotice(std::optional<std::string> value) { downloadQueueNotice_.set(std::move(value)); }
    const std::set<std::string>& pendingQueueAcknowledgementModelIDs() const { return pendingQueueAcknowledgementModelIDs_(); }
    void setPendingQueueAcknowledgementModelIDs(std::set<std::string> value) { pendingQueueAcknowledgementModelIDs_.set(std::move(value)); }
    bool automaticallyResumesInterruptedDownloads() const override { return automaticallyResumesInterruptedDownloads_(); }
    const std::optional<std::string>& errorMessage() const override { return errorMessage_(); }
    void setErrorMessage(std::optional<std::string> value) override { errorMessage_.set(std::move(value)); }
    const std::optional<LocalModelLibraryTask>& installTask() const { return installTask_(); }
    void setInstallTask(std::optional<LocalModelLibraryTask> value) { installTask_.set(std::move(value)); }
    const std::optional<LocalModelLibraryTask>& retryTask() const { return retryTask_(); }
    void setRetryTask(std::optional<LocalModelLibraryTask> value) { retryTask_.set(std::move(value)); }
    const std::map<UUID, LocalModelLibraryTask>& auxiliaryTasks() const { return auxiliaryTasks_(); }
    void setAuxiliaryTasks(std::map<UUID, LocalModelLibraryTask> value) { auxiliaryTasks_.set(std::move(value)); }
    const std::optional<UUID>& factoryResetLease() const { return factoryResetLease_(); }
    void setFactoryResetLease(std::optional<UUID> value) { factoryResetLease_.set(value); }
    const std::optional<UUID>& archiveMaintenanceLease() const { return archiveMaintenanceLease_(); }
    void setArchiveMaintenanceLease(std::optional<UUID> value) { archiveMaintenanceLease_.set(value); }
    const std::optional<std::string>& activeInstallationModelID() const { return activeInstallationModelID_(); }
    void setActiveInstallationModelID(std::optional<std::string> value) { activeInstallationModelID_.set(std::move(value)); }
    const std::shared_ptr<NetworkPathMonitor>& networkPathMonitor() const { return networkPathMonitor_(); }
    void setNetworkPathMonitor(std::shared_ptr<NetworkPathMonitor> value) { networkPathMonitor_.set(std::move(value)); }
    bool networkAvailable() const { return networkAvailable_(); }
    void setNetworkAvailable(bool value) { networkAvailable_.set(value); }

    // Fixed at construction.
    ManagedModelInstaller& installer() const { return *installer_; }
    const std::filesystem::path& root() const { return root_; }
    bool usesPersistentSelection() const { return usesPersistentSelection_; }
    UserDefaults* defaults() const { return defaults_.get(); }
    const std::string& applicationVersion() const { return applicationVersion_; }
    const std::string& applicationBuild() const { return applicationBuild_; }
    Executor& mainExecutor() const { return main_; }
    Executor& backgroundExecutor() const { return background_; }
    Date now() const { return now_(); }

    // Every update of the network path lands here, on the main executor. A loss stops the running
    // installation so that it waits for the network; a return resumes the first eligible download.
    void networkPathDidChange(bool available);

    // ---- Automatic resume (main executor; journal rewrites here never report errors) ----
    // Schedules the one retry of an interrupted download: after 1, 2, 4 … 32 s by its journal's
    // retry count, or the server's delay when longer; after 8 counted failures the model needs
    // attention instead. Does nothing during maintenance, with the preference off, without the
    // network, while an installation or another retry exists, without terms on record, or when
    // the model's journal is missing or has automatic resume off.
    void scheduleAutomaticResume(const CuratedModel& model, std::optional<double> serverRetryAfter);
    // A waiting or retry-scheduled download becomes a user pause; anything else is left alone.
    void pauseAutomaticResume(const CuratedModel& model) override;
    // Stores the preference and rewrites every journal to match; switching it on resumes the
    // first eligible download, switching it off cancels the retry.
    void setAutomaticallyResumesInterruptedDownloads(bool enabled) override;
    // Schedules a retry of the first catalogue model with a journal that allows automatic resume,
    // not paused by the user nor needing attention, in an interrupted state; nothing while a
    // download or a retry is pending, without the network or with the preference off.
    void resumeFirstEligibleDownload();

    // ---- Cancel, pause, discard (main executor) ----
    // These never touch the running installation's files: within one auxiliary task they tell
    // the installer what the coming cancellation of the current run means, then cancel it, and
    // the run settles the state. Nothing happens during maintenance.
    // The running installation ends `notInstalled`, its staging and journal removed. A scheduled
    // retry is left alone.
    void cancelInstallation() override;
    // The running installation ends `paused` with its bytes kept; a scheduled retry is cancelled.
    void pauseInstallation() override;
    // Removes the staging and journal of an interrupted (waiting, retry-scheduled, paused or
    // failed) download on the installer's strand; then `notInstalled` and the queue advances, or
    // `failed` with the error's description, shown in `errorMessage` as well.
    void discardPausedInstallation(const CuratedModel& model) override;
    // Ends the factory reset when `lease` is the one held; nothing else is reloaded or restarted.
    void finishFactoryReset(const UUID& lease) override;

    // ---- Download queue and installation start (main executor) ----
    // A user's request: starts at once when the slot is free and the queue empty (or when it is
    // the blocking model's own interrupted download), otherwise queues the model and lets the
    // queue advance. Outcomes show in `states`, `downloadQueueNotice` and `errorMessage`.
    void install(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload) override;
    // The active download model, else the first catalogue model with a journal whose state is
    // waiting for the network, retry scheduled, paused or failed. Queued items wait behind it.
    std::optional<CuratedModel> blockingDownloadModel() const override;
    // 1-based position of the model's first queue item.
    std::optional<std::size_t> queuePosition(const CuratedModel& model) const override;
    void removeFromDownloadQueue(const CuratedModel& model) override;
    // Writes the queue file; a failure shows in `errorMessage`, the queue in memory stands.
    void persistDownloadQueue();
    void clearDownloadQueueNotice() override;
    // Runs `operation` as a main-executor task listed in `auxiliaryTasks` for exactly as long as
    // it runs. Its errors are dropped; the operation reports its own.
    void performAuxiliaryTask(std::function<Task<void>()> operation);
    void startNextQueuedDownloadIfPossible();
    // The number of the latest installation start (the installer's `run`); 0 before the first.
    std::uint64_t installationRun() const { return installationRun_; }

    // The stage and progress handlers an installation run hands the installer: they hold the
    // library weakly and apply only while `run` of the model is the current installation, so a
    // report that arrives after the run settled changes nothing.
    struct InstallationHandlers {
        std::function<void(const LocalModelInstallStage&)> stage;
        std::function<void(double)> progress;
    };
    InstallationHandlers installationHandlers(const CuratedModel& model, std::uint64_t run,
                                              std::shared_ptr<LocalModelTransferEstimator> estimator);

private:
    void loadCatalogue(const Bundle& bundle);
    void migrateAutomaticModelCaching();
    void deriveStates();
    void restoreDownloadQueue();
    void reconcilePersistedModelSelections();
    void reconcilePersistedDisabledModels();
    void dropUnusableProtectedFallback();
    void watchNetworkPath(NetworkPathMonitorFactory factory);
    void enqueueInstallation(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload);
    void startInstallation(const CuratedModel& model, bool acceptedTerms, bool authorizedNetworkDownload, bool recordAcknowledgement);
    void recordQueuedAcknowledgement(const CuratedModel& model);
    void settleInstallationForRun(const CuratedModel& model, std::uint64_t run, const std::exception_ptr& failure);
    void settleQueuedAcknowledgement(const CuratedModel& model, const std::exception_ptr& failure);
    void removeAuxiliaryTask(const UUID& id);
    // The bodies of the installation and auxiliary tasks; they reach the library only while it lives.
    static Task<void> runInstallation(std::weak_ptr<CuratedLocalModelLibrary*> weak, std::shared_ptr<ManagedModelInstaller> installer,
                                      ManagedModelInstaller::InstallRequest request, CuratedModel model, std::uint64_t run);
    static Task<void> runAuxiliary(std::weak_ptr<CuratedLocalModelLibrary*> weak, UUID id, std::function<Task<void>()> operation);
    static Task<void> runRetry(std::weak_ptr<CuratedLocalModelLibrary*> weak, CuratedModel model, ContinuousClock clock,
                               ContinuousClock::time_point deadline);
    void retryFired(const CuratedModel& model);
    // Within one auxiliary task: the disposition for the current run, then that run's task cancelled.
    void stopInstallation(ManagedModelInstaller::CancellationDisposition disposition);
    void settleDiscard(const CuratedModel& model, const std::exception_ptr& failure);
    void cancelRetry();
    // Rewrites the model's journal, when a valid one exists, through `change`, with the retained
    // bytes of staging and the time; a failure is ignored.
    void rewriteJournal(const CuratedModel& model, const std::function<void(ManagedModelDownloadJob&)>& change) const;
    void setState(const std::string& modelID, LocalModelState state);
    // The exclusive rename; the POSIX code of its failure (EIO when none is known), 0 on success.
    int renameExclusively(const std::filesystem::path& from, const std::filesystem::path& to);
    Task<void> prepareForFactoryResetSteps();
    bool isCurrentInstallation(const std::string& modelID, std::uint64_t run) const;
    void hook(std::string_view point) const;
    std::optional<CuratedModel> catalogueModel(const std::string& modelID) const;

    Executor& main_;
    Executor& background_;
    ObservationRegistrar registrar_;
    ObservationRegistrar::Subscription changeRelay_;
    std::function<Date()> now_;
    ContinuousClock continuousClock_;
    std::shared_ptr<ManagedModelInstaller> installer_;
    FileManager* fileManager_ = nullptr;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> moveWithoutReplacing_;
    std::filesystem::path root_;
    bool usesPersistentSelection_ = false;
    std::shared_ptr<UserDefaults> defaults_;
    std::string applicationVersion_;
    std::string applicationBuild_;
    std::function<void(std::string_view)> testHook_;
    std::uint64_t installationRun_ = 0;
    // Held weakly by the jobs and tasks that come back to the library (network path updates,
    // installation handlers, auxiliary tasks).
    std::shared_ptr<CuratedLocalModelLibrary*> lifetime_;

    Observed<std::function<std::int64_t()>, ObservedWrites::alwaysNotify> localMemoryBudgetGiBProvider_{registrar_,
                                                                                                         "localMemoryBudgetGiBProvider"};
    Observed<std::optional<CuratedModelCatalogue>> catalogue_{registrar_, "catalogue"};
    Observed<std::map<std::string, LocalModelState>> states_{registrar_, "states"};
    Observed<std::optional<std::string>> selectedModelID_{registrar_, "selectedModelID"};
    Observed<std::optional<std::string>> preferredSessionModelID_{registrar_, "preferredSessionModelID"};
    Observed<std::optional<std::string>> protectedFallbackModelID_{registrar_, "protectedFallbackModelID"};
    Observed<std::set<std::string>> disabledModelIDs_{registrar_, "disabledModelIDs"};
    Observed<bool> automaticModelCaching_{registrar_, "automaticModelCaching", true};
    Observed<std::optional<std::string>> operationModelID_{registrar_, "operationModelID"};
    Observed<std::map<std::string, LocalModelTransferProgress>> transferProgressByModelID_{registrar_, "transferProgressByModelID"};
    Observed<std::map<std::string, LocalModelInstallStage>> installStageByModelID_{registrar_, "installStageByModelID"};
    Observed<std::vector<ManagedModelDownloadQueueItem>> downloadQueue_{registrar_, "downloadQueue"};
    Observed<std::optional<std::string>> downloadQueueNotice_{registrar_, "downloadQueueNotice"};
    Observed<std::set<std::string>> pendingQueueAcknowledgementModelIDs_{registrar_, "pendingQueueAcknowledgementModelIDs"};
    Observed<bool> automaticallyResumesInterruptedDownloads_{registrar_, "automaticallyResumesInterruptedDownloads", true};
    Observed<std::optional<std::string>> errorMessage_{registrar_, "errorMessage"};
    Observed<std::optional<LocalModelLibraryTask>> installTask_{registrar_, "installTask"};
    Observed<std::optional<LocalModelLibraryTask>> retryTask_{registrar_, "retryTask"};
    Observed<std::map<UUID, LocalModelLibraryTask>> auxiliaryTasks_{registrar_, "auxiliaryTasks"};
    Observed<std::optional<UUID>> factoryResetLease_{registrar_, "factoryResetLease"};
    Observed<std::optional<UUID>> archiveMaintenanceLease_{registrar_, "archiveMaintenanceLease"};
    Observed<std::optional<std::string>> activeInstallationModelID_{registrar_, "activeInstallationModelID"};
    Observed<std::shared_ptr<NetworkPathMonitor>, ObservedWrites::alwaysNotify> networkPathMonitor_{registrar_, "networkPathMonitor"};
    Observed<bool> networkAvailable_{registrar_, "networkAvailable", true};
};

}  // namespace korvel
