#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/CompanionModelChoiceOperations.h"
#include "Application/Workspace/KORVELLocalMemoryStatusSnapshot.h"
#include "Application/Workspace/KORVELSetupModelQuickTestPhase.h"
#include "Application/Workspace/KORVELSetupModelQuickTestResult.h"
#include "Application/Workspace/MaintenanceTaskRunner.h"
#include "Application/Workspace/PersistenceTarget.h"
#include "Application/Workspace/SidebarSession.h"
#include "Application/Workspace/WorkspaceRepositories.h"
#include "Application/Workspace/WorkspaceRequestRecords.h"
#include "Application/Workspace/WorkspaceStatus.h"
#include "Attachments/AttachmentImportService.h"
#include "Backup/KORVELBackupRecords.h"
#include "Backup/KORVELBackupSelection.h"
#include "Backup/KORVELBackupService.h"
#include "Backup/KORVELBackupSetManifest.h"
#include "Backup/KORVELMaintenanceProgress.h"
#include "Backup/KORVELModelRestoreRecords.h"
#include "Backup/KORVELRecoverableDataRestore.h"
#include "Backup/KORVELSessionRecoveryExport.h"
#include "Companion/CompanionCharacter.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionModelOption.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Admission/LocalRequestQueueRecord.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/Context/KORVELContextBuildPolicy.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"
#include "KORVELCore/Policy/TessaryDevelopmentBuildProfile.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/UserDefaults.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderConnectionStore.h"
#include "Providers/ProviderHTTPClient.h"
#include "Providers/ProviderPrivacyGate.h"
#include "Runtime/RuntimeServing.h"
#include "Runtime/SessionWorkerMemorySupervisor.h"

namespace korvel {

// The hub of the desktop application: the Sessions, Notebooks and Folders in the workspace, the
// per-Session request state of Local and Client requests, the runtime clients, the serial
// persistence chain and the flags of data maintenance. Exactly one instance exists; every view
// reads its state and calls its operations.
//
// Threading: bound to one main executor (the Qt main thread in the application, a TestExecutor in
// tests). Every member, and every task it starts, runs there; each asserts it. Its long work runs
// in tasks that await other executors (the repositories' strand, the runtime clients) and resume
// on the main executor before they touch state.
//
// Observation: each stored property is an `Observed` member named as views know it. Reading it
// records the read; a write of an equal value is stored silently, a different one is heard by
// the property's observers before and after. `featureCatalogue`, `sessionRuntimeClients` and
// `persistenceFailures` are heard on every write. After every write of `sessions` the sidebar
// projection is rebuilt into `sidebarSessions` (assigned only when it changed).
//
// The operations are grouped by concern below; each group's definitions live in a source file
// of its own (WorkspaceModel<Concern>.cpp). Add a new concern as a new group and a new file.
class WorkspaceModel final {
public:
    template <class V>
    using SessionMap = std::map<UUID, V>;
    using SessionIDSet = std::set<UUID>;
    using TaskMap = std::map<UUID, WorkspaceTask>;
    using SessionRuntimeClientFactory = std::function<std::shared_ptr<RuntimeServing>(const UUID& sessionID)>;
    using AssistantTurnUpdateHandler = std::function<void(const std::string& turnID, const std::string& text, bool isStreaming)>;

    // What the model is built from. Absent collaborators get their defaults.
    struct Collaborators {
        std::shared_ptr<UserDefaults> reasoningDefaults;  // required
        // Default: the SQLite session store over "Database/KORVEL.sqlite" under the storage root.
        std::shared_ptr<SessionRepository> repository;
        // Passing one selects single-client mode: no Session workers, every Session uses it.
        std::shared_ptr<RuntimeServing> runtimeClient;
        // Replaces the shared client but keeps Session workers.
        std::shared_ptr<RuntimeServing> sharedRuntimeClientOverride;
        std::shared_ptr<LocalModelLibrary> localModels;
        std::shared_ptr<ProviderConnectionStore> providers;
        std::shared_ptr<ProviderHTTPClient> providerClient;
        std::shared_ptr<PrivateModePreferences> privateModePreferences;
        // Default: ProviderPrivacyGate::shared(), which the default preferences switch.
        std::shared_ptr<ProviderPrivacyGate> providerPrivacyGate;
        std::optional<std::filesystem::path> providerImageRootOverride;
        std::optional<std::int64_t> localMemoryBudgetGiBOverride;
        // Default outside single-client mode: a supervisor over the machine's memory, with the
        // envelopes of the packaged curated catalogue.
        std::shared_ptr<SessionWorkerMemorySupervisor> sessionWorkerMemorySupervisorOverride;
        // The machine's physical memory in bytes. Default: read from the system.
        std::optional<std::uint64_t> machineMemoryBytes;
        // Default: the managed attachment storage under the storage root.
        std::shared_ptr<AttachmentImportService> attachmentImportService;
        // Default: the recovery export on real files.
        std::shared_ptr<KORVELSessionRecoveryExport> sessionRecoveryExport;
        // Default: the preferences over `reasoningDefaults`, the standard user defaults.
        std::shared_ptr<KORVELPersonalisationPreferences> personalisationPreferences;
        // Ignored in single-client mode.
        SessionRuntimeClientFactory sessionRuntimeClientFactory;
        // The wall clock for the dates the model writes. Default: Date::now.
        std::function<Date()> wallClock;
        // Where the repositories' blocking calls run. Default: the application's background pool.
        Executor* background = nullptr;
        // Makes the backup engine for each maintenance operation. Default: the archive engine
        // with its default settings.
        KORVELBackupServiceFactory backupServiceFactory;
        // The file side of data restores. Default: the journaled restore on real files.
        std::shared_ptr<KORVELRecoverableDataRestore> dataRestore;
        // Where blocking maintenance work runs. Default: the application's background pool.
        Executor* maintenanceExecutor = nullptr;
        // Names each new backup set. Default: UUID::random.
        std::function<UUID()> backupSetIdentifier;
        // Whether the model loads its configuration and starts the load and the negotiation on
        // its first turn of the main executor. Tests of single operations turn it off.
        bool startsUp = true;
        // Default: CompanionDesktopState::shared().
        std::shared_ptr<CompanionDesktopState> companionDesktopState;
        // Default: WorkspaceCompanionModelChoiceOperations, the model's own companion members.
        std::shared_ptr<CompanionModelChoiceOperations> companionModelChoice;
    };

    WorkspaceModel(Executor& mainExecutor, Collaborators collaborators);
    ~WorkspaceModel();
    WorkspaceModel(const WorkspaceModel&) = delete;
    WorkspaceModel& operator=(const WorkspaceModel&) = delete;

    Executor& mainExecutor() const { return mainExecutor_; }
    ObservationRegistrar& registrar() { return registrar_; }
    Date now() const { return wallClock_(); }

private:
    // Declared first: every property below names it.
    Executor& mainExecutor_;
    ObservationRegistrar registrar_;

public:
    // ---- Sessions and the sidebar ----
    Observed<std::vector<KORVELSession>> sessions{registrar_, "sessions"};
    Observed<std::vector<SidebarSession>> sidebarSessions{registrar_, "sidebarSessions"};
    Observed<std::vector<KORVELProject>> projects{registrar_, "projects"};
    Observed<std::vector<KORVELNotebookFolder>> notebookFolders{registrar_, "notebookFolders"};
    // Not observed. Installed by the application shell.
    AssistantTurnUpdateHandler assistantTurnUpdateHandler;

    // ---- Selection and composer defaults ----
    Observed<std::optional<UUID>> selectedSessionID{registrar_, "selectedSessionID"};
    Observed<std::string> sessionSearchText{registrar_, "sessionSearchText"};
    Observed<KORVELContextStrategy> selectedContextStrategy{registrar_, "selectedContextStrategy",
                                                            KORVELContextStrategy::summaryPlusRecent};
    Observed<std::int64_t> maxOutputTokens{registrar_, "maxOutputTokens", 0};
    Observed<SessionMap<PendingSessionSubmission>> pendingSessionSubmissions{registrar_, "pendingSessionSubmissions"};
    // Not observed: companion conversations that must keep their exact model.
    SessionIDSet companionExactModelSessionIDs;

    // ---- Messages ----
    Observed<std::optional<std::string>> errorMessage{registrar_, "errorMessage"};
    Observed<std::optional<std::string>> fallbackNoticeMessage{registrar_, "fallbackNoticeMessage"};
    Observed<std::optional<std::string>> configurationError{registrar_, "configurationError"};

    // ---- Runtime status ----
    Observed<RuntimeStatus> runtimeStatus{registrar_, "runtimeStatus", RuntimeStatus::checking};
    Observed<bool> runtimeNeedsRestorationAfterIdleCleanup{registrar_, "runtimeNeedsRestorationAfterIdleCleanup", false};
    Observed<std::int64_t> idleWorkerReleaseCount{registrar_, "idleWorkerReleaseCount", 0};
    Observed<bool> isRestoringRuntimeAfterWorkspaceReopen{registrar_, "isRestoringRuntimeAfterWorkspaceReopen", false};

    // ---- Store load and Session recovery ----
    Observed<bool> isSessionStoreLoaded{registrar_, "isSessionStoreLoaded", false};
    Observed<bool> didLoadSessionStoreSuccessfully{registrar_, "didLoadSessionStoreSuccessfully", false};
    Observed<std::optional<std::string>> sessionRecoveryMessage{registrar_, "sessionRecoveryMessage"};
    Observed<bool> isSessionRecoveryOperationInProgress{registrar_, "isSessionRecoveryOperationInProgress", false};
    Observed<std::optional<KORVELDataStoreSnapshot>> sessionRecoveryUnsavedSnapshot{registrar_, "sessionRecoveryUnsavedSnapshot"};

    // ---- Build configuration ----
    Observed<std::optional<FeatureCatalogue>, ObservedWrites::alwaysNotify> featureCatalogue{registrar_, "featureCatalogue"};
    Observed<std::optional<TessaryDevelopmentBuildProfile>> buildProfile{registrar_, "buildProfile"};

    // ---- Loaded models and Local status ----
    Observed<std::optional<std::string>> loadedModelID{registrar_, "loadedModelID"};
    Observed<std::set<std::string>> loadedModelIDs{registrar_, "loadedModelIDs"};
    Observed<SessionMap<std::set<std::string>>> loadedModelIDsBySession{registrar_, "loadedModelIDsBySession"};
    Observed<std::optional<std::string>> latestRequestedLocalModelID{registrar_, "latestRequestedLocalModelID"};
    Observed<SessionMap<RuntimeStatus>> runtimeStatusesBySession{registrar_, "runtimeStatusesBySession"};
    Observed<SessionIDSet> loadingSessionIDs{registrar_, "loadingSessionIDs"};
    Observed<ProtectedFallbackStatus> protectedFallbackStatus{registrar_, "protectedFallbackStatus"};
    Observed<bool> sharedRuntimeCleanupPending{registrar_, "sharedRuntimeCleanupPending", false};
    Observed<std::optional<KORVELLocalMemoryStatusSnapshot>> localMemoryStatus{registrar_, "localMemoryStatus"};

    // ---- Per-Session request bookkeeping ----
    Observed<SessionMap<UUID>> requestPreparationIDsBySession{registrar_, "requestPreparationIDsBySession"};
    Observed<SessionMap<RuntimeRequestProgress>> requestProgressBySession{registrar_, "requestProgressBySession"};
    Observed<SessionIDSet> stoppingRequestSessionIDs{registrar_, "stoppingRequestSessionIDs"};
    Observed<SessionIDSet> hardStopAvailableSessionIDs{registrar_, "hardStopAvailableSessionIDs"};
    Observed<SessionMap<LocalRequestQueueRecord>> requestQueueRecordsBySession{registrar_, "requestQueueRecordsBySession"};
    Observed<SessionMap<UUID>> generationRequestIDsBySession{registrar_, "generationRequestIDsBySession"};
    Observed<SessionMap<PendingModelLoadFailure>> modelLoadErrorsBySession{registrar_, "modelLoadErrorsBySession"};
    Observed<SessionMap<ProviderActiveRequest>> providerRequestsBySession{registrar_, "providerRequestsBySession"};
    Observed<SessionIDSet> disconnectingProviderSessions{registrar_, "disconnectingProviderSessions"};
    Observed<SessionMap<std::shared_ptr<RuntimeServing>>, ObservedWrites::alwaysNotify> sessionRuntimeClients{
        registrar_, "sessionRuntimeClients"};

    // ---- Private Mode reconciliation ----
    Observed<std::optional<WorkspaceTask>> privateModeSelectionTask{registrar_, "privateModeSelectionTask"};
    Observed<std::optional<UUID>> privateModeSelectionEpoch{registrar_, "privateModeSelectionEpoch"};

    // ---- Tasks per Session (writing an entry does not cancel the task it replaces) ----
    Observed<TaskMap> generationTasksBySession{registrar_, "generationTasksBySession"};
    Observed<TaskMap> modelReadinessTasksBySession{registrar_, "modelReadinessTasksBySession"};
    Observed<TaskMap> requestPreparationTasksBySession{registrar_, "requestPreparationTasksBySession"};
    Observed<TaskMap> cancellationEscalationTasksBySession{registrar_, "cancellationEscalationTasksBySession"};
    Observed<TaskMap> forcedGenerationStopTasksBySession{registrar_, "forcedGenerationStopTasksBySession"};
    Observed<TaskMap> generationCheckpointTasksBySession{registrar_, "generationCheckpointTasksBySession"};
    Observed<TaskMap> streamFlushTasksBySession{registrar_, "streamFlushTasksBySession"};
    Observed<TaskMap> runtimeRecoveryTasksBySession{registrar_, "runtimeRecoveryTasksBySession"};
    Observed<SessionMap<PendingStreamBatch>> pendingStreamBatchesBySession{registrar_, "pendingStreamBatchesBySession"};

    // ---- Serial persistence chain (state) ----
    Observed<std::optional<WorkspaceTask>> persistenceTask{registrar_, "persistenceTask"};
    Observed<std::uint64_t> persistenceSequence{registrar_, "persistenceSequence", 0};
    Observed<std::int64_t> pendingPersistenceCount{registrar_, "pendingPersistenceCount", 0};
    Observed<std::unordered_map<PersistenceTarget, PersistenceFailure>, ObservedWrites::alwaysNotify> persistenceFailures{
        registrar_, "persistenceFailures"};
    Observed<std::optional<std::string>> presentedPersistenceFailure{registrar_, "presentedPersistenceFailure"};
    Observed<SessionIDSet> exclusiveSessionMutations{registrar_, "exclusiveSessionMutations"};

    // ---- Companion voice attachments ----
    Observed<SessionIDSet> companionVoiceAttachmentPreparations{registrar_, "companionVoiceAttachmentPreparations"};
    Observed<SessionMap<UUID>> companionVoiceAttachmentSources{registrar_, "companionVoiceAttachmentSources"};

    // ---- Maintenance, worker and model-management gates ----
    Observed<bool> isDataMaintenanceInProgress{registrar_, "isDataMaintenanceInProgress", false};
    Observed<bool> isPersistenceShutdownRequested{registrar_, "isPersistenceShutdownRequested", false};
    Observed<SessionIDSet> resettingSessionWorkerIDs{registrar_, "resettingSessionWorkerIDs"};
    Observed<SessionIDSet> confirmedExitDeactivationSessionIDs{registrar_, "confirmedExitDeactivationSessionIDs"};
    Observed<SessionIDSet> preparationStopSessionIDs{registrar_, "preparationStopSessionIDs"};
    Observed<TaskMap> preparationStopTasks{registrar_, "preparationStopTasks"};
    Observed<SessionMap<std::uint64_t>> preparationEpochs{registrar_, "preparationEpochs"};
    Observed<bool> isFactoryResetInProgress{registrar_, "isFactoryResetInProgress", false};
    Observed<bool> isSetupModelQuickTestInProgress{registrar_, "isSetupModelQuickTestInProgress", false};
    Observed<std::set<UUID>> unsettledSetupTestWorkerIDs{registrar_, "unsettledSetupTestWorkerIDs"};
    // Every operation that raises it lowers it again on every exit.
    Observed<std::int64_t> activeModelManagementOperations{registrar_, "activeModelManagementOperations", 0};

    // ---- Owned services (set once by the constructor) ----
    const WorkspaceRepositories& repositories() const { return *repositories_; }
    WorkspaceRepositories& repositories() { return *repositories_; }
    UserDefaults& reasoningDefaults() const { return *reasoningDefaults_; }
    RuntimeServing& runtimeClient() const { return *runtimeClient_; }
    const std::shared_ptr<RuntimeServing>& sharedRuntimeClient() const { return runtimeClient_; }
    // Absent in single-client mode.
    const SessionRuntimeClientFactory& sessionRuntimeClientFactory() const { return sessionRuntimeClientFactory_; }
    bool hasSessionWorkers() const { return static_cast<bool>(sessionRuntimeClientFactory_); }
    // Absent: no ledger checks.
    SessionWorkerMemorySupervisor* sessionWorkerMemorySupervisor() const { return sessionWorkerMemorySupervisor_.get(); }
    ProviderConnectionStore& providers() const { return *providers_; }
    ProviderHTTPClient& providerClient() const { return *providerClient_; }
    PrivateModePreferences& privateModePreferences() const { return *privateModePreferences_; }
    ProviderPrivacyGate& providerPrivacyGate() const { return *providerPrivacyGate_; }
    const std::optional<std::filesystem::path>& providerImageRootOverride() const { return providerImageRootOverride_; }
    LocalModelLibrary& localModels() const { return *localModels_; }
    const std::optional<std::int64_t>& localMemoryBudgetGiBOverride() const { return localMemoryBudgetGiBOverride_; }
    std::uint64_t machineMemoryBytes() const { return machineMemoryBytes_; }
    AttachmentImportService& attachmentImportService() const { return *attachmentImportService_; }
    KORVELSessionRecoveryExport& sessionRecoveryExport() const { return *sessionRecoveryExport_; }
    KORVELPersonalisationPreferences& personalisationPreferences() const { return *personalisationPreferences_; }
    CompanionDesktopState& companionDesktopState() const { return *companionDesktopState_; }
    CompanionModelChoiceOperations& companionModelChoice() const { return *companionModelChoice_; }
    const Logger& logger() const { return logger_; }
    // Where short blocking work of the model runs (the repositories' calls, validations).
    Executor& backgroundExecutor() const { return *backgroundExecutor_; }

    // ---- Serial persistence chain (WorkspaceModelPersistence.cpp) ----
    static constexpr std::string_view saveSessionFailureMessage = "KORVEL could not save this Session.";
    static constexpr std::string_view persistenceUnavailableMessage =
        "Wait for Session storage, data maintenance or the current quit request to finish before editing saved data.";
    static constexpr std::string_view storeNotOpenedMessage =
        "KORVEL has not opened saved data successfully. Editing is unavailable.";
    static constexpr std::string_view staleSessionDataMessage =
        "Saved data changed in another application copy. Your unsaved edits remain visible, and KORVEL has not "
        "overwritten the newer data. Stop any active response, then export recovery data to preserve these edits "
        "before reloading saved data.";

    // Queues a write behind every earlier one and returns its task, which ends with the
    // operation's own error. Never refuses: user edits pass `admitPersistenceMutation` first.
    WorkspaceTask enqueuePersistence(PersistenceTarget target, std::string failureMessage, PersistenceOperation operation);
    // Queues a save of this Session value with the common failure text.
    WorkspaceTask persist(const KORVELSession& session);
    // Whether a user edit of saved data may begin; a refusal puts its reason in the banner.
    // Pass the Session for an edit of one Session, none for Notebook, Folder and global edits.
    bool admitPersistenceMutation(const std::optional<UUID>& sessionID);
    // The same test without side effects.
    bool canMutatePersistedData(const std::optional<UUID>& sessionID) const;
    // Waits until no write is queued or running, writes enqueued meanwhile included, then shows the
    // newest remaining failure. The caller then reads `persistenceFailures`.
    Task<void> drainPersistence();
    // Runs every failed write again, in sequence order; true when no failure remains.
    Task<bool> retryFailedPersistence();
    // Brings the banner in line with `persistenceFailures`.
    void presentPersistenceFailure();
    // Whether nothing runs that an orderly quit must wait for.
    bool isPersistenceShutdownIdle() const;

    // ---- Send gate (WorkspaceModelSendGate.cpp) ----
    // May a new request be sent now for this Session? A pure query.
    bool canSend(const std::optional<UUID>& sessionID) const;

    // ---- Request status (WorkspaceModelRequestStatus.cpp) ----
    bool isRequestActive(const UUID& sessionID) const;
    // Every Session with a request under way, unsent submissions and Client requests included.
    SessionIDSet activeRequestSessionIDs() const;
    // A Session worker's recorded status, else the shared `runtimeStatus`.
    RuntimeStatus runtimeStatusFor(const std::optional<UUID>& sessionID) const;
    // Recomputes `runtimeStatus` from the requests under way, unless an owning operation holds it
    // at `checking`, `loading` or `unavailable`.
    void refreshRequestRuntimeStatus();
    // False while the build configuration is absent; otherwise the catalogue's decision.
    bool featureEnabled(const FeatureID& feature, const std::set<std::string, std::less<>>& capabilities) const;
    // Whether any Session other than this one is in `activeRequestSessionIDs`.
    bool hasActiveRequestInAnotherSessionThan(const UUID& sessionID) const;
    // Where the Session's request stands: releasing its worker, generating, waiting in the
    // runtime's queue (with the record), preflighting, waiting for its model, else idle.
    SessionRequestPhase requestPhase(const UUID& sessionID) const;
    // The latest progress report of the Session's request.
    std::optional<RuntimeRequestProgress> requestProgress(const UUID& sessionID) const;
    // The request the companion shows while the Session's request is active: its Client request,
    // else its generation, its preparation, its pending submission.
    std::optional<UUID> companionActiveRequestID(const UUID& sessionID) const;
    // A stop, a worker reset or a preparation stop is under way for the Session.
    bool isStoppingRequest(const UUID& sessionID) const;
    // Hard Stop is offered and neither a forced stop, a preparation stop nor a Client disconnect runs.
    bool canHardStopRequest(const UUID& sessionID) const;
    // Whether the model is in the Session's set of loaded models.
    bool isModelLoaded(const std::string& modelID, const UUID& sessionID) const;

    // ---- Persona validation (WorkspaceModelPersonaValidation.cpp) ----
    // Whether the snapshot's persona is still exactly the one the Session's companion character
    // would use with the snapshot's catalogue model and friendly name. A snapshot without persona
    // is valid only without a friendly name; a Client snapshot with a persona never is.
    bool personaSnapshotIsValid(const KORVELRequestSnapshot& snapshot, const UUID& sessionID) const;

    // ---- Residency bookkeeping (WorkspaceModelResidency.cpp) ----
    void markModelLoaded(const std::string& modelID, const UUID& sessionID);
    void markModelUnloaded(const std::string& modelID, const UUID& sessionID);
    // After a confirmed exit of the shared runtime's process, which held every Session's models:
    // each recorded model is marked unloaded for its Session, no model is loaded any more, a
    // protected fallback it held reads `notConfigured` until it is configured again and, with a
    // supervisor, every Session that held a model (and `alsoReleasing`) is released in the ledger.
    Task<void> forgetModelsOfExitedSharedRuntime(std::optional<UUID> alsoReleasing = std::nullopt);

    // ---- Session workers and runtime clients (WorkspaceModelSessionWorkers.cpp) ----
    // The client serving the Session: without a factory the shared client; otherwise the
    // Session's worker client, made on first use with its memory-lease handler and kept in
    // `sessionRuntimeClients`. Making one starts no process.
    std::shared_ptr<RuntimeServing> runtimeClientFor(const UUID& sessionID);
    // The client for retention changes and archive clean-up; `runtimeClientFor` except for the
    // pinned Nemotron model, which gets no new worker for maintenance: none while the Session's
    // exit is unconfirmed or it has no worker client.
    std::shared_ptr<RuntimeServing> runtimeClientForModelMaintenance(const UUID& sessionID, const std::optional<std::string>& modelID);
    // Readies the Session's worker to receive `modelID`: releases it unless it holds exactly that
    // model and is usable (or no worker and nothing loaded exist), then, when asked, the idle
    // workers of other Sessions. Throws SessionWorkerLifecycleError for an unconfirmed exit and
    // the errors of releaseInactiveLocalModelsForRequest.
    Task<void> enforceExclusiveSessionWorker(UUID sessionID, std::string modelID, bool reclaimOtherModels);
    // The Session's entry in `preparationEpochs`; 0 when absent.
    std::uint64_t preparationEpoch(const UUID& sessionID) const;
    // Whether a task that captured `epoch` may go on: the epoch is current and no preparation
    // stop is requested.
    bool preparationMayContinue(const UUID& sessionID, std::uint64_t epoch) const;
    // A running request's ask for more memory (WorkspaceModelLeaseGrowth.cpp): true when the ledger
    // grants it and the request is still active. Refused with Automatic Model Caching on, it
    // releases idle cached workers of other Sessions, oldest first, asking again after each; a
    // final refusal is logged. Never throws.
    Task<bool> growSessionRequest(RuntimeMemoryLeaseRequest request, UUID sessionID);

    // ---- Session model loading (WorkspaceModelModelLoading.cpp) ----
    // Starts loading `model` into the Session's worker as a model-management operation, or does
    // nothing: while a gate is closed, the Session is `checking` or being reset, another Session
    // is busy, the model has no revision, is loaded already or is loading. With Local inference
    // disabled by the feature policy it marks the runtime unavailable instead.
    void prepare(const CuratedModel& model, const UUID& sessionID, bool forRequest);
    // Reserves the load in the ledger; refused for budget or host memory with caching on, it
    // releases idle cached workers of other Sessions one at a time, asking again after each.
    Task<LocalMemoryAdmissionRecord> reserveModelLoadEvictingIdleCache(SessionWorkerMemorySupervisor& supervisor, UUID sessionID,
                                                                       std::string modelID, std::string revision);
    // Tells `client` whether to keep the model loaded (the library's caching preference).
    // Throws RuntimeClientError(invalidEvent) for a model without revision or an unexpected reply.
    Task<void> applyRetentionPreference(CuratedModel model, std::shared_ptr<RuntimeServing> client);
    // The Session's worker exit could not be confirmed: its preparation stops, its memory stays
    // committed, Hard Stop is offered and the Session shows `unavailable`.
    void retainUnconfirmedPreparationExit(const UUID& sessionID);
    // Runs `operation` as a task of its own on the main executor, counted in
    // `activeModelManagementOperations` until it ends; returns at once.
    void performModelManagementOperation(std::function<Task<void>()> operation);

    // ---- Request memory reservation (WorkspaceModelRequestReservation.cpp) ----
    // Reserves a request's memory in the ledger; refused for want of budget or host memory with
    // caching on, it releases idle cached workers of other Sessions, oldest first, asking again
    // after each, until admitted. Answers the latest admission; never throws.
    Task<SessionWorkerRequestAdmission> reserveRequestEvictingIdleCache(SessionWorkerMemorySupervisor& supervisor, UUID requestID,
                                                                        UUID sessionID, std::uint64_t requiredBytes);
    // Drops the Session's preparation task handle (not cancelled), preparation ID and queue record.
    // Nothing changes for a stopping Session unless after its confirmed exit, nor when `requestID`
    // is given and is not the recorded preparation.
    void clearRequestPreparation(const UUID& sessionID, const std::optional<UUID>& requestID, bool afterConfirmedPreparationExit);

    // ---- Pending submissions (WorkspaceModelPendingSubmissions.cpp) ----
    // Marks the Session's pending submission as failed with `message` when it is of `requestID`.
    void failPendingSubmission(const UUID& sessionID, const UUID& requestID, const std::string& message);

    // ---- Request preparation (WorkspaceModelRequestPreparation.cpp) ----
    // Starts the preparation of a Local request whose model is resident: preflight, the queue wait
    // (0.25 s polls for at most 30 s of wall-clock time), the output budget, the request's memory
    // reservation, then the hand-over to the generation. A refusal or failure gives back what it
    // took, offers the request to a fallback model and otherwise reports and fails the pending
    // submission. A snapshot whose persona no longer fits is refused at once. Returns at once.
    void prepareGeneration(const KORVELRequestSnapshot& draftSnapshot, const UUID& sessionID);

    // ---- Generation start (WorkspaceModelGenerationStart.cpp) ----
    static constexpr std::string_view generationPersonaMismatchMessage =
        "The saved companion identity does not match the selected Local model. Review the model and send again.";
    static constexpr std::string_view failedBeforeOutputReason = "The selected model failed before producing output.";
    // Turns a prepared request, which owns its memory reservation, into the Session's running
    // generation: appends the user turn and an empty streaming assistant turn at `sessionIndex`
    // (where the Session stands now), queues the save and starts the generation task, which hands
    // every event of the runtime's stream to `apply`. A persona that no longer fits appends
    // nothing: the request is cancelled in the runtime and its memory, or its worker, released.
    // Without `reasoningPresentation` the preferences' current one is taken.
    void beginGeneration(const KORVELRequestSnapshot& requestSnapshot, const UUID& sessionID, std::size_t sessionIndex,
                         std::optional<KORVELReasoningPresentationSnapshot> reasoningPresentation = std::nullopt);
    // Whether the request's last assistant turn is still without text, raw output and streamed
    // chunks; false when the Session or the turn is unknown.
    bool assistantProducedNoOutput(const UUID& requestID, const UUID& sessionID) const;
    // The reason code a `failed` event before any output offers to the fallback; none for codes
    // that no other model would mend (a Hard Stop, repetitive output, a refused command, …).
    static std::optional<RuntimeErrorCode> fallbackReasonCode(const std::optional<RuntimeErrorCode>& eventCode);

    // ---- Worker settling (WorkspaceModelWorkerSettling.cpp) ----
    static constexpr std::string_view unconfirmedSettledWorkerExitMessage =
        "KORVEL could not confirm that this Session's Local worker exited. The Session remains unavailable, and KORVEL did not "
        "start a replacement worker.";
    // Once the Session's work has ended (and again when its task runs, which nobody keeps): with
    // Automatic Model Caching off, or when the latest request named another model, ends the
    // Session's own worker; otherwise keeps it warm and ends the idle workers of other Sessions
    // holding the same model, in ascending order of their UUID text. Nothing without Session
    // workers, while the Session is busy, or for a model that is not installed.
    void settleSessionWorkerAfterTerminalWork(const UUID& sessionID);

    // ---- Runtime events (WorkspaceModelRuntimeEvents.cpp) ----
    // The one place where an event of the Session's current generation changes its assistant
    // turn: tokens are buffered, every other kind flushes first; `generationStarted` and terminal
    // events save the Session, terminal ones finish the turn, clear the request and tell
    // `assistantTurnUpdateHandler` the final answer. Events of any other request are dropped.
    // Never suspends.
    void apply(const RuntimeEvent& event, const UUID& sessionID);

    // ---- Stream batching and checkpoints (WorkspaceModelStreamBatching.cpp) ----
    static constexpr auto streamFlushDelay = std::chrono::milliseconds(50);
    static constexpr auto generationCheckpointDelay = std::chrono::milliseconds(300);
    // Adds one chunk to the Session's pending batch and makes sure one flush timer runs; a running
    // timer is not restarted.
    void bufferStreamedChunk(std::string_view text, const std::optional<RuntimeReasoningOutputUpdate>& reasoningUpdate, Date at,
                             const UUID& requestID, const UUID& sessionID);
    // Writes the Session's pending batch into the request's assistant turn in place (one change of
    // `sessions`), tells the handler a changed answer, and schedules a checkpoint. Nothing for a
    // request that is not the Session's current one.
    void flushPendingStreamBatch(const UUID& sessionID, const UUID& requestID);
    // Makes sure one checkpoint timer runs; it saves the Session as it stands when it fires.
    void scheduleGenerationCheckpoint(const UUID& sessionID);
    // Ends the request's state once its turn is final: drops its timers, batch and progress, and
    // (unless a worker reset owns the Session) releases its memory, then settles the worker.
    void clearGeneration(const UUID& sessionID, const UUID& requestID);

    // ---- Model selection (WorkspaceModelModelSelection.cpp) ----
    // The installed, enabled catalogue model a Local Session selected, or none.
    std::optional<CuratedModel> selectedInstalledModel(const std::optional<UUID>& sessionID) const;
    // Makes `model` the Session's Local model, drops its Client target and queues its save. An
    // unknown Session, or a model without a revision, changes nothing.
    void assignSelectedModel(const CuratedModel& model, const UUID& sessionID);
    // Whether the Session still selects the request's Local model and revision (for a fallback
    // request, the model it replaced).
    static bool sessionSelectionMatches(const KORVELSession& session, const KORVELRequestSnapshot& requestSnapshot);
    // Makes `model` the Session's Local model. The same model and revision keep the Session's
    // worker; any other choice (a Client Session's included) ends it in a model-management
    // operation, with the Session `checking` until it is `available` again, or `unavailable` with
    // the unconfirmed-exit message. False, changing nothing, when the persistence gate refuses, a
    // factory reset runs, the model is not installed or is disabled, or the Session is unknown,
    // archived, busy or its worker is being reset.
    bool selectLocalModel(const CuratedModel& model, const UUID& sessionID);

    // ---- A Session's model picker (WorkspaceModelSessionModelChoice.cpp) ----
    // False when the Session is unknown, archived or has an active request, and for a Session the
    // companion owns while the companion's model may not be changed; true otherwise.
    bool canSelectSessionModel(const UUID& sessionID, const CompanionDesktopState& companion) const;
    // The picker's choice for the Session. A Session the companion owns changes through the
    // current character's choice. Otherwise a choice with an issue is refused; a Local choice
    // selects the enabled installed model with that identifier and revision, a Client choice the
    // connection's model at its current version. Whether the selection was made.
    bool selectSessionModel(const CompanionModelChoice& choice, const UUID& sessionID, CompanionDesktopState& companion);

    // ---- BrightArc request configuration (WorkspaceModelBrightArcConfiguration.cpp) ----
    static constexpr std::string_view brightArcOptionsInvalidMessage =
        "The Qwen options could not be validated. Review the configuration before sending again.";
    // Validates the Session's BrightArc options (`source`, JSON text) off the main thread while
    // the Session counts as preflighting, then hands the draft carrying them to preparation, or to
    // the readiness wait when `model` is not resident. Invalid options clear the preparation and
    // fail the pending submission; a validation that was stopped or superseded changes nothing.
    // Returns at once.
    void prepareFlashConfiguration(const KORVELRequestSnapshot& draftSnapshot, const std::string& source, const CuratedModel& model,
                                   const UUID& sessionID);

    // ---- Protected fallback model (WorkspaceModelProtectedFallback.cpp) ----
    static constexpr std::string_view stopBeforeFallbackChangeMessage = "Stop the active Local response before changing the protected fallback.";
    static constexpr std::string_view fallbackProtectionFailedPrefix = "KORVEL could not protect this fallback model: ";
    // The user's choice of protected fallback. Ignored while a quit, data maintenance, a factory
    // reset or a Quick Test runs; refused with a message while a Local response is active.
    // Otherwise `configuring` at once, then, in a model-management operation: with caching off
    // the library records it (`notConfigured`); with caching on the shared runtime loads and
    // retains it under the ledger's fallback reservation (`protected`). A failure releases the
    // shared fallback worker (worker arrangement) and ends `unavailable` with the message.
    void designateProtectedFallback(const CuratedModel& model);
    // Brings the shared runtime in line with the library's installed fallback and the caching
    // preference: protects it, or releases (worker arrangement) or clears (shared arrangement)
    // what the runtime holds. A failure leaves the status `unavailable` and is rethrown; the
    // caller reports it.
    Task<void> restoreProtectedFallbackConfiguration();
    // Completes a release of the shared fallback worker whose exit was not confirmed (worker
    // arrangement only). Throws SessionWorkerLifecycleError while the exit stays unconfirmed.
    Task<void> requireSharedRuntimeCleanup();

    // ---- Fallback after a failed request (WorkspaceModelFallback.cpp) ----
    static constexpr std::string_view fallbackReleaseFailedMessage = "KORVEL could not release the failed selected model before fallback.";
    // Lets another installed model take a Local request over that failed before any output: the
    // failed model's worker goes, the fallback model is loaded for the Session and a new request
    // (its snapshot linked to the failed one) goes to preparation; the Session's selection stays.
    // True once that request is prepared. False when the request does not qualify (a companion,
    // BrightArc, a fallback already, a reason that does not fall back, a changed selection, no
    // compatible model; no message), or when the release or the load fails (message set). The
    // failed attempt's turns (`replacingPersistedTurns`) are removed only once the fallback model
    // is loaded, and the new request then becomes the pending submission.
    Task<bool> attemptFallback(KORVELRequestSnapshot from, UUID sessionID, RuntimeErrorCode reasonCode, std::string reason,
                               bool replacingPersistedTurns, bool announceModelMemoryFallback);
    // Loads the fallback model into the Session's worker (or the shared runtime) under the ledger.
    // A failure once the worker may hold memory releases the Session's worker before it is thrown.
    Task<void> loadFallbackModel(CuratedModel model, UUID sessionID);

    // ---- Configuration, start-up load and Session recovery (WorkspaceModelStartup.cpp) ----
    // Reads the packaged feature catalogue and build profile; on any failure both stay absent
    // (every feature reads as disabled) and `configurationError` says why.
    void loadConfiguration();
    // Loads the saved Sessions, Notebooks and Folders; an unreadable store enters Session
    // recovery mode. Never throws.
    Task<void> load();
    // Shows what is still readable, read-only, with `reason` in the banner.
    Task<void> enterSessionRecovery(std::string reason);

    // ---- Session recovery operations (WorkspaceModelSessionRecovery.cpp) ----
    // The first step of the start-up load: rolls back, in order, every data restore a previous run
    // left unfinished under the store's storage root. The first failure is thrown and the
    // transactions after it stay for the next start-up. Nothing to do for a store without a file.
    Task<void> recoverInterruptedDataRestores();
    // Before that, at the first load of the process: removes the backup engine's working folders
    // that a killed operation left in its temporary root. Never fails.
    Task<void> removeAbandonedBackupWorkingFolders();
    // Loads the store again from read-only recovery mode. Does nothing while work is under way or
    // unsaved edits would be lost without `allowDiscardingUnsavedChanges`; with it, those edits
    // are kept in `sessionRecoveryUnsavedSnapshot` for the export until a reload succeeds.
    // Never throws.
    Task<void> retrySessionStoreLoad(bool allowDiscardingUnsavedChanges);
    // Writes the readable records and the unsaved edits into a recovery folder inside
    // `destination` and returns the folder. Throws KORVELMaintenanceError(repositoryUnavailable)
    // outside recovery mode, while work is under way or without a store file; else the export's
    // own error.
    Task<std::filesystem::path> exportSessionRecovery(std::filesystem::path destination);

    // ---- Notebooks and Folders (WorkspaceModelNotebooks.cpp) ----
    // Names are trimmed of white space and line breaks; an empty name makes the edit do nothing.
    // Every edit passes the persistence gate first, changes the lists at once and queues its
    // writes; a Folder never leaves its Notebook.
    void createProject(std::string_view name);
    void renameProject(const UUID& id, std::string_view name);
    // Takes the Notebook's Sessions out (archived ones too), then deletes its Folders, then it.
    void deleteProject(const UUID& id);
    bool createNotebookFolder(const UUID& notebookID, const std::optional<UUID>& parentFolderID, std::string_view name);
    void renameNotebookFolder(const UUID& id, std::string_view name);
    bool moveNotebookFolder(const UUID& id, const UUID& toNotebook, const std::optional<UUID>& parentFolderID);
    // No Notebook and no Folder takes the Session out of every Notebook.
    bool assignSession(const UUID& sessionID, const std::optional<UUID>& notebookID, const std::optional<UUID>& folderID);

    // ---- Local memory budget and status (WorkspaceModelMemoryBudget.cpp) ----
    // The budget in GiB: the override, else the stored "maxMemoryLocalGB" resolved against the
    // machine. A stored value that is missing, not an integer or out of range is replaced by the
    // resolution (the override writes nothing).
    std::int64_t persistedLocalMemoryBudgetGiB(UserDefaults& defaults) const;
    // Sets the ledger maximum (with a supervisor) and `configureMemory` on `runtime` with
    // g × 2^30 bytes; a reply other than `memoryConfigured` throws RuntimeClientError(invalidEvent).
    // 0 ≤ g < 2^34.
    Task<void> applyRuntimeMemoryBudget(std::int64_t gigabytes, std::shared_ptr<RuntimeServing> runtime);
    // To every runtime the budget applies to: in worker mode the ledger and each Session worker
    // (the first failure stops and is thrown), otherwise the shared runtime.
    Task<void> applyRuntimeMemoryBudget(std::int64_t gigabytes);
    // The budget, then the ledger's fallback reservation as external headroom, on one worker.
    Task<void> applySessionWorkerMemoryConfiguration(std::int64_t gigabytes, std::shared_ptr<RuntimeServing> worker);
    // Replaces `localMemoryStatus` with a fresh reading. Never fails.
    Task<void> refreshLocalMemoryStatus();
    // Tells every Session worker, in Session order, the bytes the ledger reserves outside the
    // workers (the protected fallback; 0 without a supervisor). A reply other than
    // `memoryConfigured` echoing those bytes throws RuntimeClientError(invalidEvent); the first
    // failure stops the rest, and the workers already told keep the new headroom.
    Task<void> synchronizeSessionWorkerExternalMemoryHeadroom();

    // ---- Local memory budget changes (WorkspaceModelMemoryBudgetChange.cpp) ----
    static constexpr std::string_view memoryBudgetOutOfRangeReason = "The Local memory setting exceeds this computer’s supported range.";
    static constexpr std::string_view memoryBudgetNotSavedReason = "The Local memory setting could not be saved.";
    static constexpr std::string_view memoryBudgetUnconfirmedReason =
        "KORVEL could not confirm the previous Local limit. Reopen the app before using Local models.";
    static constexpr std::string_view memoryControlsDisabledMessage =
        "Local MLX memory controls are disabled by the active build feature policy.";
    static constexpr std::string_view memoryBudgetApplyFailedMessage = "KORVEL could not apply the Local memory budget.";
    // Changes the budget everywhere it lives, as one transaction: validates it against the machine
    // (KORVELBackupError invalidManifest, nothing changed), optionally first releases idle cached
    // workers when lowering, applies it to the ledger and the runtimes, checks the ledger, stores
    // it under "maxMemoryLocalGB", reads it back and runs `applySettings`. A failure after the
    // apply puts the previous stored value (absent stays absent) and budget back and rethrows;
    // when the previous budget cannot be re-applied every status becomes `unavailable` and
    // KORVELBackupError commandFailed is thrown. `isDataMaintenanceInProgress` is held for the
    // whole change. `defaults` must outlive the task.
    Task<void> applyAndPersistLocalMemoryBudget(std::int64_t gigabytes, UserDefaults& defaults, bool reclaimIdleWorkersForLowerBudget,
                                                std::function<void()> applySettings = {});
    // The setup assistant's change: KORVELSetupModelQuickTestError memoryBudgetUnavailable with Local
    // inference off, memoryBudgetBusy while anything else runs; otherwise the transaction with
    // reclaiming.
    Task<void> applySetupMemoryBudget(std::int64_t gigabytes, UserDefaults& defaults);
    // The Settings window's change, already stored by the window: applies the resolved (clamped)
    // budget to the runtimes in a model-management operation; a failure only sets `errorMessage`.
    void configureMemoryBudget(std::int64_t gigabytes);

    // ---- Automatic model caching and managed models (WorkspaceModelModelManagement.cpp) ----
    static constexpr std::string_view cachingWaitMessage =
        "Wait for the current Local model operation before changing Automatic Model Caching.";
    static constexpr std::string_view cachingReconnectNotice =
        "Automatic Model Caching was saved and will apply completely after the Local runtime reconnects.";
    static constexpr std::string_view cachingFallbackNotRestoredMessage =
        "Automatic Model Caching was enabled, but KORVEL could not restore the protected fallback.";
    static constexpr std::string_view removalWhileActiveMessage = "Stop the active Local response before deleting this model.";
    static constexpr std::string_view disableWhileActiveMessage = "Stop active and pending Local responses before disabling this model.";
    static constexpr std::string_view protectedDefaultMessage = "Choose another Default model before disabling or removing this model.";
    static constexpr std::string_view protectedFallbackMessage = "Choose another Fallback model before disabling or removing this model.";
    static constexpr std::string_view removalFailedPrefix = "KORVEL could not delete this managed Local model: ";
    static constexpr std::string_view disableFailedPrefix = "KORVEL could not disable this Local model: ";
    // Stores the preference through the library, then tells every Session worker whether to keep
    // its model and, when turning it off, releases the idle workers and the shared fallback
    // worker; turning it on configures the protected fallback again. The preference stays stored
    // whatever the propagation meets; trouble there only leaves a notice in `errorMessage`.
    void setAutomaticModelCaching(bool enabled);
    // Releases every worker and shared-runtime load of the model, then deletes its files through
    // the library. Refused (with a message) while Local work runs or the model holds a protected
    // role.
    void removeManagedLocalModel(const CuratedModel& model);
    // Enabling only asks the library. Disabling is refused like a removal; otherwise every worker
    // and shared-runtime load of the model is released before the library disables it.
    void setManagedLocalModelEnabled(bool enabled, const CuratedModel& model);
    // Ends the worker of every Session holding the model (SessionWorkerLifecycleError when an exit
    // is unconfirmed; those released stay released), then unloads it from the shared runtime
    // (RuntimeClientError(invalidEvent) without a revision or for a reply other than `unloaded`).
    Task<void> releaseManagedModelForAvailabilityChange(CuratedModel model);

    // ---- Runtime contract negotiation (WorkspaceModelRuntimeNegotiation.cpp) ----
    // The second start-up task: settles `runtimeStatus` at `available` or `unavailable` (it stays
    // `checking` while a factory reset runs). Never throws.
    Task<void> negotiateRuntimeContract();

    // ---- Session operations (WorkspaceModelSessionOperations.cpp) ----
    // The first Session with this identifier; none for an absent one.
    std::optional<KORVELSession> session(const std::optional<UUID>& sessionID) const;
    // "New Session", else "New Session N" with the smallest N from 2 that no title has (exact,
    // case-sensitive comparison).
    std::string uniqueTitle() const;
    // The Sessions with this archive state whose title contains the trimmed query (case-insensitive
    // under the user's locale): pinned first, then newest stored `updatedAt`; ties keep their order.
    std::vector<KORVELSession> filteredSessions(bool archived, std::string_view query) const;
    // Inserts a new Session at the front and queues its save; none when refused (the reason is
    // in `errorMessage` or `configurationError`).
    std::optional<UUID> createSession(bool selectAsPrimary);
    void togglePin(const UUID& sessionID);
    void unarchive(const UUID& sessionID);
    // Also stops the Session's request and, in a task of its own, drops its queued requests and
    // releases its worker; moves the selection off it.
    void archive(const UUID& sessionID);

    // ---- Session attachments and edits (WorkspaceModelSessionEdits.cpp) ----
    static constexpr std::string_view attachmentMetadataFailureMessage =
        "KORVEL could not save imported attachment metadata. The managed copy was preserved for Session storage audit.";
    static constexpr std::string_view deleteSessionFailureMessage =
        "KORVEL could not delete this Session. No in-memory Session was removed.";

    // Saves the Session with those attachments it does not hold yet, and only then shows them in
    // `sessions`; the Session cannot send while the save runs. Throws
    // KORVELMaintenanceError(persistenceUnavailable) when the edit is not admitted, and the
    // store's error when the save fails (the managed copies stay on disk for the audit).
    Task<void> appendAttachmentsDurably(std::vector<KORVELAcceptedAttachment> attachments, UUID sessionID);
    // Records the import's refusals the Session does not show yet, and queues its save.
    void appendAttachmentRejections(const std::vector<KORVELRejectedAttachment>& rejections, const UUID& sessionID);
    void dismissAttachmentRejection(const UUID& rejectionID, const UUID& sessionID);
    void clearAttachmentRejections(const UUID& sessionID);
    // Stores the title trimmed of white space and line breaks; a blank title changes nothing.
    void renameSession(const UUID& sessionID, std::string_view title);
    // Refused while the Session has a request or its worker's exit is unconfirmed. Otherwise the
    // store deletion is queued and this returns; the Session leaves `sessions` only after the store
    // deleted it, then its managed copies and its worker go and the selection moves on.
    void deleteSession(const UUID& sessionID);

    // ---- Companion conversations and calls (WorkspaceModelCompanionSessions.cpp) ----
    // A new companion conversation at the front of `sessions`, registered and queued for saving;
    // none when the store is not open, the edit is refused or Session creation is disabled.
    std::optional<UUID> createCompanionConversation(KORVELCompanionCharacter character);
    // Forgets the exact-model marks of Sessions that are gone, then marks this one when it exists
    // and is not archived.
    void registerCompanionConversation(const UUID& sessionID);
    // A new Voice Chat Session bound to the choice's Local model revision or Client target; none
    // when the conversation's gates refuse or the choice cannot be served now.
    std::optional<UUID> createCompanionCall(KORVELCompanionCharacter character, const std::optional<CompanionModelChoice>& choice);
    // Why the choice cannot be used now, or none when it can.
    std::optional<std::string> companionModelIssue(const std::optional<CompanionModelChoice>& choice) const;
    // Starts preparing `sourceSessionID`'s attachments for an empty call Session: both become
    // exclusive and one model-management operation is counted. False when refused.
    bool beginCompanionVoiceAttachmentPreparation(const UUID& sessionID, const UUID& sourceSessionID);
    // Ends a preparation begun above; nothing for a call Session without one.
    void endCompanionVoiceAttachmentPreparation(const UUID& sessionID);
    // Appends the prepared copies to the call Session durably. Throws
    // KORVELMaintenanceError(persistenceUnavailable) unless a preparation runs for an idle,
    // empty companion call Session and the identifiers are distinct; else the append's error.
    Task<void> commitCompanionCallAttachments(UUID sessionID, std::vector<KORVELAcceptedAttachment> attachments);

    // ---- Voice Chat files (WorkspaceModelCompanionVoiceAttachments.cpp) ----
    // The attachments the message composed in the companion's conversation would carry now, in
    // the request's order, with the PDF mode the call reads them in (`text` for a Client
    // conversation, the composer's for a Local one); none without a conversation or when nothing
    // would be sent. Throws CompanionVoiceAttachmentError when the conversation is not the
    // companion's own and shown, its model is unavailable, a file is not the one recorded or the
    // model cannot take every file; the request builder's errors pass unchanged.
    std::optional<CompanionVoiceAttachmentSelection> makeCompanionVoiceAttachmentSelection(const CompanionDesktopState& state);
    // Checks on the main executor that the call Session is a companion's new, empty one other than
    // the source and that its model takes the files, then awaits the attachment import's copies
    // into it, made off the main executor and stopped with the awaiting task. Resumes on the main
    // executor with the copies or the copy's error; cancellation is CancellationError.
    Task<std::vector<KORVELAcceptedAttachment>> prepareCompanionVoiceAttachments(CompanionVoiceAttachmentSelection selection,
                                                                                 UUID callSessionID);

    // ---- A companion's model in its conversation (WorkspaceModelCompanion.cpp) ----
    // `state` is the companion's desktop state: its preferences hold each character's choice, its
    // conversation is the current character's Session. Nothing here throws; a refusal is false or
    // a message.
    //
    // The models a companion can be given, read afresh each time: one per enabled installed Local
    // model with a revision ("Local · " and its name), in library order; then, outside Private
    // Mode, each enabled model of each enabled Client connection in stored order
    // ("<connection> · <model>"). Identifiers breaking CompanionModelChoice::validIdentifier are
    // left out.
    std::vector<CompanionModelOption> companionModelOptions() const;
    // The choice a companion really uses: outside Private Mode the choice itself; in Private Mode
    // a Local choice without an issue, else the Private Mode default (the preferred installed
    // Session model at its revision), else none.
    std::optional<CompanionModelChoice> resolvedCompanionModelChoice(const std::optional<CompanionModelChoice>& choice) const;
    // Why the current character's model may not be changed now (a call is open, the conversation
    // is not the one the companion's window shows, a response or an attachment preparation runs);
    // none when it may, also when there is no conversation.
    std::optional<std::string> companionModelSelectionIssue(const CompanionDesktopState& state) const;
    // With Private Mode on and `canReconcilePrivateModeSelection`: stores the Private Mode default
    // for every character whose choice is not a usable Local one. The current character is left
    // alone while a call is open or its conversation prepares attachments or has a request.
    void reconcilePrivateModeCompanionDefaults(CompanionDesktopState& state);
    // Reconciles, then makes the conversation use the current character's choice (registering it
    // as a companion conversation first); true when it does afterwards. Selects nothing when the
    // choice is applied already.
    bool applyCompanionModel(CompanionDesktopState& state);
    // Whether the conversation, owned and not archived, uses the current character's usable
    // choice: the exact Local model and revision without a Client target, or the Client target at
    // the connection's current version.
    bool companionModelIsApplied(CompanionDesktopState& state) const;
    // From any character's picker: a choice with an issue is refused; the current character goes
    // through the overload below; another character's choice (none clears it) is only stored.
    bool selectCompanionModel(const std::optional<CompanionModelChoice>& choice, CompanionCharacter character, CompanionDesktopState& state);
    // The current character's choice: refused while `companionModelSelectionIssue` or the choice's
    // own issue says so; else stored and, with a conversation to apply it to, applied, the earlier
    // choice stored again when that fails. Whether it was accepted.
    bool selectCompanionModel(const std::optional<CompanionModelChoice>& choice, CompanionDesktopState& state);
    // The first enabled installed model with the choice's identifier and exactly its revision.
    std::optional<CuratedModel> usableCompanionLocalModel(const CompanionModelChoice& choice) const;

    // ---- Send entry and pending submissions (WorkspaceModelSendEntry.cpp) ----
    // Refuses a Local or Client message in a Session whose companion is not the one sending it.
    static constexpr std::string_view otherCompanionMessage =
        "This conversation belongs to a different companion. Open its own conversation before sending.";
    // The one entry of a message into a Session. A Client Session's message goes to the Client
    // path as it is. A Local message is trimmed and checked; a question about a name or the
    // answering model is answered at once with two completed turns; otherwise the message
    // becomes the Session's pending submission and goes to BrightArc configuration, to request
    // preparation when its model is resident, or to a readiness wait that loads the model.
    // False when refused, with the reason in `errorMessage` where the user must learn it.
    bool sendPrompt(std::string_view prompt, const UUID& sessionID, KORVELContextStrategy strategy, std::int64_t maxOutputTokens,
                    const std::vector<KORVELAcceptedAttachment>& attachments, const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                    KORVELPDFProcessingMode pdfProcessingMode, std::optional<KORVELCompanionCharacter> companionCharacter);
    // Records an answer the application gave itself as a finished exchange at `sessionIndex` and
    // queues the Session's save; renews an automatic companion title.
    void acceptAppModelDisclosure(const std::string& answer, const KORVELRequestSnapshot& snapshot, std::size_t sessionIndex,
                                  std::optional<KORVELCompanionCharacter> requestedCharacter);
    // Starts the Session's model load and a wait that polls every 0.1 s (executor clock) for up
    // to 1,800 s until the model is resident, then hands the draft to preparation. One wait per
    // Session; a second call does nothing.
    void prepareGenerationWhenModelIsReady(const KORVELRequestSnapshot& draftSnapshot, const UUID& sessionID, const CuratedModel& model);
    std::optional<PendingSessionSubmission> pendingSubmission(const UUID& sessionID) const;

    // ---- Client request send (WorkspaceModelProviderSend.cpp) ----
    // How much of a Client Session's history may travel with a request.
    static constexpr KORVELContextBuildPolicy providerContextPolicy{250000, 6};
    // The largest `transmittedText` a Client request carries, in UTF-8 bytes.
    static constexpr std::uint64_t maximumProviderTransmittedBytes = 1900000;
    static constexpr std::string_view providerProtocolName = "Chat Completions";
    // The identity a request to this connection and model records, built the same way everywhere.
    static KORVELProviderRequestIdentity expectedProviderIdentity(const ProviderConnection& connection, const std::string& modelID);
    // Throws ProviderClientError (`limit`, or `invalid` with the remedy) unless the connection can
    // carry everything the snapshot holds: its size, its attachment formats and its images.
    static void validateProviderAttachments(const KORVELRequestSnapshot& snapshot, const ProviderConnection& connection);
    // Whether the snapshot's provider identity and companion instructions still fit the Session and
    // the connection. `allowLegacyMIREOForRetry` also accepts an `oska` request without friendly
    // name that carried the older instructions, or none.
    static bool providerCompanionSnapshotIsValid(const KORVELRequestSnapshot& snapshot, const KORVELSession& session,
                                                 const ProviderConnection& connection, bool allowLegacyMIREOForRetry);
    // Binds the Session to the connection's model at the connection's current version and queues
    // its save; its Local selection stays. False when refused (Private Mode, the persistence gate,
    // a factory reset, the Session busy, unknown or archived, the model not available).
    bool selectProviderTarget(const KORVELProviderTarget& target, const UUID& sessionID);

    // ---- Client streaming (WorkspaceModelProviderStreaming.cpp) ----
    // Records the request's user turn and streaming assistant turn in the Session at
    // `sessionIndex` (renewing an automatic companion title), saves it, marks the request as the
    // Session's Client request and starts its stream task, which turns everything the provider
    // sends into runtime events for `apply`. A refusal (Private Mode, an identity that no longer
    // fits, a capability the connection lacks) only sets `errorMessage`.
    void beginProviderGeneration(const KORVELRequestSnapshot& snapshot, const ProviderConnection& connection,
                                 const std::optional<std::string>& credential, const UUID& sessionID, std::size_t sessionIndex);
    // One piece of answer text of the Session's running Client request; dropped in Private Mode or
    // when `requestID` is no longer the Session's Client request.
    void applyProviderText(const std::string& piece, const UUID& requestID, const UUID& sessionID);

    // ---- Turn retry (WorkspaceModelTurnRetry.cpp) ----
    // Whether a cancelled or failed assistant turn can be sent again as it was: a Client turn while
    // its connection, configuration version and companion identity are unchanged; a Local turn
    // while the very same model revision is selected and resident and the Session is idle.
    bool canRetry(const KORVELTurn& turn, const KORVELSession& session) const;
    // Sends the turn's frozen snapshot again under a new request identity, straight to the Client
    // stream or into Local preparation; a refusal only sets `errorMessage`.
    void retryGeneration(const UUID& requestID, const UUID& sessionID);

    // ---- Data maintenance gate (WorkspaceModelMaintenanceGate.cpp) ----
    // Whether data maintenance may start now: the store loaded, and no request, model operation,
    // worker reset, factory reset, Quick Test, maintenance or quit under way.
    bool canPerformBackupMaintenance() const;

    // ---- Session worker release (WorkspaceModelWorkerRelease.cpp) ----
    // The one way a Session worker ends. True when the worker is gone (or there was none) and its
    // models and memory are released; false when refused (a hard stop owns the worker and
    // `forConfirmedModelExit` is false) or the exit could not be confirmed, in which case the
    // client stays registered and the Session `unavailable`. Never throws. A call made while an
    // earlier one for the same Session still runs waits for that one and answers its result, so
    // one release owns the Session's worker, its models and its ledger entries at a time. A release
    // that set the Session's reset mark itself (not a Hard Stop) also lifts its stopping mark when
    // it ends, unless a request of the Session is current.
    Task<bool> releaseSessionWorker(UUID sessionID, bool forConfirmedModelExit);
    // Whether a `releaseSessionWorker` call for the Session is under way.
    bool isSessionWorkerReleaseRunning(const UUID& sessionID) const { return sessionWorkerReleases_.contains(sessionID); }
    // Sessions with an idle warm worker, oldest stored `updatedAt` first (unknown Sessions first,
    // ties by identifier text).
    std::vector<UUID> idleCachedSessionIDs(const std::optional<UUID>& excluding) const;
    // Frees memory for a request of `sessionID` (none: for no particular Session): ends every idle
    // worker, then the shared fallback worker where one holds memory. Throws SessionWorkerLifecycleError for an unconfirmed exit,
    // RuntimeClientError(serviceUnavailable) while the fallback is being configured, and
    // CancellationError when the calling task is cancelled between releases.
    Task<void> releaseInactiveLocalModelsForRequest(std::optional<UUID> sessionID);
    // Ends the shared runtime's process, which holds the protected fallback model. True when its
    // exit is confirmed; otherwise the cleanup stays pending and the runtime `unavailable`.
    Task<bool> releaseSharedFallbackWorker();

    // ---- Application lifecycle hooks (WorkspaceModelLifecycleHooks.cpp) ----
    // No workspace window is visible: end idle workers and the shared fallback worker. True when
    // every release attempted was confirmed.
    Task<bool> releaseIdleSessionWorkers();
    // A workspace window is shown again: configure the protected fallback again. One at a time; a
    // call while one runs returns at once.
    Task<void> restoreRuntimeAfterWorkspaceReopen();
    // The user quits: true when nothing runs and every queued write reached the store. Sets
    // `isPersistenceShutdownRequested`, which only the shell clears.
    Task<bool> prepareForOrderlyApplicationTermination();
    // The process is about to exit: cancels every Client transfer and its generation task, ends
    // every Session worker and the shared runtime service without waiting.
    void terminateSessionWorkersForApplicationExit();

    // ---- Data maintenance frame and backups (WorkspaceModelDataMaintenance.cpp) ----
    struct BackupScopeCounts {
        std::int64_t notebooks = 0;
        std::int64_t history = 0;
        std::int64_t archive = 0;
        friend bool operator==(const BackupScopeCounts&, const BackupScopeCounts&) = default;
    };
    // Notebooks, non-archived Sessions and archived Sessions.
    BackupScopeCounts backupScopeCounts() const;
    // Claims the saved data (`isDataMaintenanceInProgress`) once nothing else runs, then waits for
    // every queued write; throws KORVELMaintenanceError. The caller clears the flag on every exit.
    Task<void> beginDataMaintenance();
    // Runs the blocking `operation` on the maintenance executor and delivers its reports to
    // `progress` on the main thread (the newest 16 when the main thread lags).
    template <class R>
    Task<R> runMaintenanceTask(KORVELMaintenanceReport progress, std::function<R(const KORVELMaintenanceContext&)> operation) {
        return runMaintenanceOperation<R>(*maintenanceExecutor_, std::move(progress), std::move(operation));
    }
    Task<void> createDataBackup(std::filesystem::path at, KORVELBackupSelection selection, KORVELMaintenanceReport progress);
    // The body of a data backup, for callers that already hold the claim.
    Task<void> writeDataBackup(std::filesystem::path at, KORVELBackupSelection selection, KORVELMaintenanceReport progress);
    // Reads no saved data and takes no claim.
    Task<void> createSystemSettingsBackup(KORVELSystemSettingsSnapshot snapshot, std::filesystem::path at, KORVELMaintenanceReport progress);
    // Verifies the archive (against `expectedFingerprint` before extracting, when given) and
    // returns its snapshot; applies nothing and leaves no extraction folder.
    Task<KORVELSystemSettingsSnapshot> loadSystemSettingsBackup(std::filesystem::path from,
                                                                std::optional<KORVELBackupSetManifest::Archive> expectedFingerprint,
                                                                KORVELMaintenanceReport progress);

    // ---- Installed-model backups (WorkspaceModelModelBackups.cpp) ----
    // The installed models to back up, in catalogue order: all (no selection) or those selected;
    // a selection naming a model that is not installed throws backupSelectionChanged.
    std::vector<KORVELModelInstallation> modelBackupInstallations(const std::optional<std::set<std::string>>& selectedModelIDs) const;
    // Refuses a destination inside the managed model library, then checks it in the background.
    Task<void> preflightModelBackups(std::filesystem::path to, std::vector<KORVELModelInstallation> installations,
                                     KORVELMaintenanceReport progress);
    // One verified archive per model, one after another, under free names; the archives' paths in
    // the order written.
    Task<std::vector<std::filesystem::path>> writeInstalledModelBackups(std::filesystem::path to,
                                                                        std::optional<std::set<std::string>> selectedModelIDs,
                                                                        KORVELMaintenanceReport progress);
    // "KORVEL-Model-<id>-<revision or unknown>.zip", with "-2", "-3", … before ".zip" while the
    // name is taken in `folder`.
    static std::filesystem::path modelBackupArchivePath(const std::filesystem::path& folder, const CuratedModel& model);

    // ---- Data restore (WorkspaceModelDataRestore.cpp) ----
    // Replaces the backup's Sessions, Notebooks and Folders and their managed files under a
    // journal; any failure after staging rolls both back.
    Task<void> restoreDataBackup(std::filesystem::path from, KORVELMaintenanceReport progress);
    // Puts a restore transaction's original records back where the store holds its replacement,
    // then its original files; rollbackIncomplete when the store holds neither.
    Task<void> rollbackDataRestore(KORVELRecoverableDataRestore::Prepared prepared, KORVELRecoverableDataRepository& repository);

    // ---- Clearing Local data (WorkspaceModelClearData.cpp) ----
    // Deletes the selected categories record by record, after an optional backup of the same
    // selection; a failure stops it without undoing what was done (partialClear).
    Task<void> clearLocalData(KORVELBackupSelection selection, std::optional<std::filesystem::path> backupDestination,
                              KORVELMaintenanceReport progress);

    // ---- Maintenance backup sets (WorkspaceModelBackupSets.cpp) ----
    struct PublishedBackupSet {
        std::filesystem::path folder;
        // The archives in manifest order, then the manifest.
        std::vector<std::filesystem::path> files;
    };
    // Guards, takes the archive-maintenance lease and writes one set; the published folder.
    Task<std::filesystem::path> backUpMaintenanceSet(std::filesystem::path to, std::optional<KORVELSystemSettingsSnapshot> settingsSnapshot,
                                                     std::set<std::string> selectedModelIDs, KORVELMaintenanceReport progress);
    // Assembles "KORVEL-Backup-<UUID>" under a hidden name in `to`, then publishes it with one
    // rename that refuses an existing name. For callers that hold a lease.
    Task<PublishedBackupSet> writeMaintenanceBackupSet(std::filesystem::path to, std::optional<KORVELSystemSettingsSnapshot> settingsSnapshot,
                                                       std::set<std::string> selectedModelIDs, KORVELMaintenanceReport progress);

    // ---- Model restores (WorkspaceModelModelRestore.cpp) ----
    // What a backup folder (a set or loose archives) holds; reads only. An unusable archive
    // becomes an issue; an unreadable folder or set manifest fails the whole preview.
    Task<KORVELBackupRestoreInventory> previewModelRestore(std::filesystem::path folder);
    // Verifies every chosen archive against the preview, checks the space, verifies installed
    // copies, stages the new models inside the library and only then publishes them.
    Task<KORVELBatchModelRestoreResult> restoreModelBackups(std::vector<KORVELModelRestoreChoice> choices, KORVELMaintenanceReport progress);
    // Extracts, validates and installs one archive that matches the catalogue exactly.
    Task<void> restoreModelBackup(std::filesystem::path archive, KORVELMaintenanceReport progress);

    // ---- Factory reset (WorkspaceModelFactoryReset.cpp) ----
    struct FactoryResetRequest {
        // Back up System Settings to this archive (or into the set), from this snapshot.
        std::optional<std::filesystem::path> systemSettingsBackupURL;
        std::optional<KORVELSystemSettingsSnapshot> systemSettingsSnapshot;
        // Back up Local models into this folder (or into the set).
        std::optional<std::filesystem::path> modelBackupDirectory;
        // The store to reset. Default: the model's own user defaults.
        std::shared_ptr<UserDefaults> defaults;
        std::optional<std::string> defaultsDomainName;
        // Which installed models to back up; none means all.
        std::optional<std::set<std::string>> selectedModelIDs;
        // The installed models the user saw when confirming; none checks nothing.
        std::optional<std::set<std::string>> confirmedInstalledModelIDs;
        // Write every backup as one set in this folder.
        std::optional<std::filesystem::path> backupSetDestination;
    };
    // Writes the requested backups, releases every loaded model, removes every managed model and
    // puts the preferences back to their factory values; the published set's folder, if any.
    Task<std::optional<std::filesystem::path>> resetToFactorySettings(FactoryResetRequest request, KORVELMaintenanceReport progress);

    KORVELBackupServiceFactory& backupServiceFactory() { return backupServiceFactory_; }
    KORVELRecoverableDataRestore& dataRestore() const { return *dataRestore_; }
    Executor& maintenanceExecutor() const { return *maintenanceExecutor_; }

    // ---- Private Mode reconciliation (WorkspaceModelPrivateMode.cpp) ----
    // Stores the preference. Turning it on also ends a companion call on a Client Session, cuts
    // off every Client request and moves the Sessions in view, and the companion, to the
    // preferred Local model: at once, and again once the cut-off requests have ended.
    void setPrivateModeEnabled(bool enabled);
    // With Private Mode on and the gate open: the companion's choices, then `additionalSessionIDs`
    // and the selected Session, then the companion conversation through the companion's choice.
    void reconcilePrivateModeLocalDefaults(CompanionDesktopState& companion, const SessionIDSet& additionalSessionIDs);
    // Moves one Session off a Client (in Private Mode) or off a removed Local model; returns the
    // Local model it uses afterwards.
    std::optional<CuratedModel> reconcileSelectedModel(const UUID& sessionID);
    // Cancels the Session's Client transfer and generation task. An ordinary stop (`disconnect`
    // false) offers Hard Stop when the same request still runs 3 s later on the main executor's
    // clock; a disconnect withdraws Hard Stop and any pending escalation.
    void stopProviderGeneration(const UUID& sessionID, bool disconnect);
    // Saved data loaded successfully and no factory reset, quit or data maintenance runs.
    bool canReconcilePrivateModeSelection() const;

    // ---- Reasoning presentation and BrightArc options (WorkspaceModelReasoning.cpp) ----
    // How a request's reasoning output is separated and shown, from the preferences and the
    // catalogue contract of this exact model revision. Never fails.
    KORVELReasoningPresentationSnapshot reasoningPresentationSnapshot(const std::string& modelID, const std::string& revision,
                                                                      const std::optional<RuntimeBrightArcRequest>& brightArc) const;
    // Stores validated BrightArc options in the Session and queues its save. False, changing
    // nothing, while a quit or data maintenance is pending, the Session's request is prepared or
    // generating, or the Session is unknown or archived. Recovery mode does not refuse it.
    bool saveBrightArcConfiguration(const RuntimeBrightArcRequest& request, const UUID& sessionID);

    // ---- Setup model Quick Test (WorkspaceModelSetupQuickTest.cpp) ----
    using SetupQuickTestPhaseHandler = std::function<void(KORVELSetupModelQuickTestPhase)>;
    static constexpr std::string_view setupQuickTestPrompt = "Reply with the single word READY.";
    static constexpr std::int64_t setupQuickTestMaxOutputTokens = 8;
    // Proves that this exact installed revision loads, answers the fixed prompt with text, and
    // that the isolated worker that ran it exits again. `phaseChanged` hears each step on the
    // main executor. Cancelling the calling task ends the worker at once. Never throws.
    Task<KORVELSetupModelQuickTestResult> runSetupModelQuickTest(CuratedModel model, SetupQuickTestPhaseHandler phaseChanged);

    // ---- Stop and Hard Stop (WorkspaceModelGenerationStop.cpp) ----
    static constexpr std::string_view hardStopNoticeMessage =
        "Stopping the Session worker and waiting for confirmed exit. The partial response is preserved; other Sessions remain "
        "available.";
    static constexpr std::string_view forceStoppedPreparationMessage = "Model preparation was force-stopped.";
    static constexpr std::string_view unconfirmedHardStopExitMessage =
        "KORVEL could not confirm that this Session's worker exited. Its memory commitment is retained. Press Hard Stop to retry.";
    // Stop: a Client request is cancelled, a preparation stopped; a Local generation is asked to
    // cancel once and Hard Stop is offered when the same request is still being stopped 3 s later
    // on the executor's clock. After a Hard Stop whose exit was not confirmed it retries the Hard
    // Stop instead. An absent ID does nothing; returns at once.
    void cancelGeneration(std::optional<UUID> sessionID);
    // Hard Stop: a Client request is disconnected, a preparation stopped; a Local generation fails
    // at once with `hardStopped`, keeping and saving its partial answer, and the Session's worker
    // is ended. Its memory is freed only after a confirmed exit; an unconfirmed one offers Hard
    // Stop again. Does nothing while the Session is idle, its worker is being reset for another
    // reason or a join already waits. Returns at once.
    void hardStopGeneration(std::optional<UUID> sessionID);
    // Starts the one join of the Session's stopped worker, kept in
    // `forcedGenerationStopTasksBySession`.
    void joinStoppedGenerationWorker(const UUID& sessionID);

    // ---- Stopping a preparation (WorkspaceModelPreparationStop.cpp) ----
    static constexpr std::string_view preparationStopRefusedMessage =
        "KORVEL cannot stop this preparation while its shared runtime owns another model or protected fallback. The selections "
        "and memory commitments were preserved.";
    static constexpr std::string_view preparationStoppingMessage = "Stopping Local model preparation; waiting for its owned worker to exit.";
    static constexpr std::string_view preparationStoppedSubmissionMessage =
        "Local model preparation was stopped. Review the prompt and send it again.";
    static constexpr std::string_view unconfirmedPreparationExitMessage =
        "KORVEL could not confirm that the Local model worker exited. Its memory commitment is retained. Press Hard Stop to retry.";
    // The Session has no generation request but loads its model, prepares a request or has a
    // preparation stop that did not finish.
    bool shouldStopPreparation(const UUID& sessionID) const;
    // Invalidates the Session's preparation steps and ends the worker that owns its model; only
    // once the exit is confirmed are its loading and preparation state cleared, its memory freed
    // and its unsent prompt handed back. An unconfirmed exit keeps every mark and offers Hard
    // Stop. One stop task per Session, in `preparationStopTasks`, counted as a model-management
    // operation; on the shared runtime it is refused while that runtime holds anything else.
    // Returns at once.
    void stopPreparation(const UUID& sessionID);

    // ---- Runtime recovery after interruption (WorkspaceModelRuntimeRecovery.cpp) ----
    static constexpr std::string_view runtimeRecoveryFailedMessage = "KORVEL preserved the Session, but the Local runtime could not reconnect.";
    // Brings the Session's runtime back after its stream broke: ends the broken worker, reconnects,
    // applies the memory budget and reloads the selected model. Every caller of one Session shares
    // one run, kept in `runtimeRecoveryTasksBySession`. A cancelled caller stops waiting, not the
    // run. Never throws.
    Task<void> recoverRuntimeAfterInterruption(UUID sessionID);
    // One recovery run: at most three attempts, 0.15 s apart on the executor's clock; giving up
    // leaves the Session `unavailable` with a banner and one log line. Never throws.
    Task<void> performRuntimeRecoveryAfterInterruption(UUID sessionID);
    // Whether a recovery of the Session may start or go on: with Session workers, the Session
    // exists, is not archived and no release of its worker runs. A run that finds otherwise stops
    // and releases what it started, with no banner. Always true for the shared runtime.
    bool runtimeRecoveryMayContinue(const UUID& sessionID) const;

    // ---- Helpers shared by the concerns ----
    // Edits the Session in place (heard once) and returns the edited Session, in place: copy it to
    // keep it past the next change of `sessions`. Nothing is copied, so a streamed chunk costs the
    // same however long the Session is. An unknown identifier changes nothing and returns an empty
    // Session.
    const KORVELSession& editSession(const UUID& sessionID, const std::function<void(KORVELSession&)>& edit);
    // The same for the Session at `index` in `sessions`, which must be in range. The sidebar rows
    // then look at this Session's row alone (the edit must change no other Session).
    const KORVELSession& editSessionAt(std::size_t index, const std::function<void(KORVELSession&)>& edit);
    void assertOnMain() const { registrar_.assertOnExecutor(); }
    // The Session with this identifier in `sessions`, without recording a read.
    const KORVELSession* findSession(const UUID& sessionID) const;
    // Expires with the model: work that may outlive it locks this before touching the model.
    std::weak_ptr<WorkspaceModel*> weakHandle() const { return lifetime_; }

private:
    // Throws unless the Session's model takes every file, by modality and by the request
    // builder's own admission on a discarded trial request.
    void validateCompanionVoiceAttachments(const std::vector<KORVELAcceptedAttachment>& attachments, const UUID& sessionID,
                                           KORVELPDFProcessingMode pdfProcessingMode) const;
    Task<std::vector<KORVELAcceptedAttachment>> copyCompanionVoiceAttachments(CompanionVoiceAttachmentSelection selection,
                                                                              UUID callSessionID);
    Task<void> loadSessionModel(CuratedModel model, UUID sessionID, bool forRequest, std::uint64_t epoch);
    Task<void> failSessionModelLoad(CuratedModel model, UUID sessionID, std::uint64_t epoch, std::exception_ptr failure);
    Task<void> runModelManagementOperation(std::function<Task<void>()> operation);
    bool ownsRequestPreparation(const UUID& sessionID, const UUID& requestID) const;
    Task<void> cancelRuntimeRequest(UUID sessionID, UUID requestID);
    Task<void> runRequestPreparation(KORVELRequestSnapshot draft, UUID sessionID, std::uint64_t epoch,
                                     KORVELReasoningPresentationSnapshot presentation);
    Task<void> refusePreparedRequest(KORVELRequestSnapshot draft, UUID sessionID, RuntimeErrorCode fallbackCode,
                                     std::optional<std::string> fallbackReason, std::string message, std::string submissionMessage);
    Task<void> refuseRequestReservation(KORVELRequestSnapshot draft, UUID sessionID, SessionWorkerRequestAdmission admission);
    Task<void> failRequestPreparation(KORVELRequestSnapshot draft, UUID sessionID, std::uint64_t epoch, std::exception_ptr failure);
    Task<void> runPersistenceWrite(std::optional<WorkspaceTask> previousAnchor, PersistenceTarget target,
                                   std::uint64_t sequence, std::string failureMessage, PersistenceOperation operation);
    void rebuildSidebar();
    // Per sidebar row, the index of its Session at the last rebuild (a hint for the next one).
    std::vector<std::size_t> sidebarSources_;
    // The one Session the write of `sessions` numbered `write` (`writeCount`) changed, in place, by
    // `editSession`: the rebuild after that write, when no other one began, looks at it alone.
    struct SidebarEdit {
        std::size_t index = 0;
        std::uint64_t write = 0;
    };
    std::optional<SidebarEdit> sidebarEdit_;
    // Edits `list[index]` within the write numbered `write` and notes it for the rebuild.
    KORVELSession& editedInPlace(std::vector<KORVELSession>& list, std::size_t index, std::uint64_t write,
                                 const std::function<void(KORVELSession&)>& edit);
    // `sidebarSessions.writeCount()` after the last rebuild: rows written by anyone else since are
    // not trusted to be the projection.
    std::uint64_t sidebarRowsWrite_ = 0;
    // The stream task of one Client request (WorkspaceModelProviderStreaming.cpp).
    Task<void> streamProviderGeneration(UUID sessionID, KORVELRequestSnapshot snapshot, ProviderConnection connection,
                                        std::optional<std::string> credential, std::uint64_t permitEpoch);
    // Writes the provider's token counts and the usage note into the request's assistant turn.
    void recordProviderUsage(const UUID& sessionID, const UUID& requestID, const std::string& requestedModel,
                             const ProviderGenerationOutcome& outcome);
    Task<void> runPreparationStop(UUID sessionID, bool awaitsOtherReset, std::optional<UUID> requestID);
    Task<void> awaitStoppedGenerationWorker(UUID sessionID, std::shared_ptr<RuntimeServing> sharedClient);
    // One attempt of a runtime recovery; throws what failed it.
    Task<void> attemptRuntimeRecovery(UUID sessionID);
    // The Client path of `sendPrompt` (WorkspaceModelProviderSend.cpp): the Client send gate, the
    // snapshot under the Client policy, the connection's capability check, answers the
    // application gives itself, then the hand-over to the Client stream. True once accepted.
    bool sendProviderPrompt(const std::string& prompt, const UUID& sessionID, KORVELContextStrategy strategy, std::int64_t maxOutputTokens,
                            const std::vector<KORVELAcceptedAttachment>& attachments,
                            const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                            std::optional<KORVELCompanionCharacter> requestedCharacter);
    // The readiness wait's task body: polls until the Session's model is resident, its load failed,
    // its runtime is unavailable, it was superseded or the deadline passed.
    Task<void> awaitModelReadiness(UUID sessionID, std::uint64_t epoch, KORVELRequestSnapshot snapshot);
    Task<void> resetSessionWorkerAfterSelection(UUID sessionID);
    Task<void> validateFlashConfiguration(KORVELRequestSnapshot draft, std::string source, CuratedModel model, UUID sessionID,
                                          std::uint64_t epoch);
    Task<void> protectDesignatedFallback(CuratedModel model);

    std::function<Date()> wallClock_;
    Executor* backgroundExecutor_ = nullptr;
    std::unique_ptr<WorkspaceRepositories> repositories_;
    std::shared_ptr<UserDefaults> reasoningDefaults_;
    std::shared_ptr<RuntimeServing> runtimeClient_;
    SessionRuntimeClientFactory sessionRuntimeClientFactory_;
    std::shared_ptr<SessionWorkerMemorySupervisor> sessionWorkerMemorySupervisor_;
    std::shared_ptr<ProviderConnectionStore> providers_;
    std::shared_ptr<ProviderHTTPClient> providerClient_;
    std::shared_ptr<PrivateModePreferences> privateModePreferences_;
    std::shared_ptr<ProviderPrivacyGate> providerPrivacyGate_;
    std::optional<std::filesystem::path> providerImageRootOverride_;
    std::shared_ptr<LocalModelLibrary> localModels_;
    std::optional<std::int64_t> localMemoryBudgetGiBOverride_;
    std::uint64_t machineMemoryBytes_ = 0;
    std::shared_ptr<AttachmentImportService> attachmentImportService_;
    std::shared_ptr<KORVELSessionRecoveryExport> sessionRecoveryExport_;
    std::shared_ptr<KORVELPersonalisationPreferences> personalisationPreferences_;
    KORVELBackupServiceFactory backupServiceFactory_;
    std::shared_ptr<KORVELRecoverableDataRestore> dataRestore_;
    Executor* maintenanceExecutor_ = nullptr;
    std::function<UUID()> backupSetIdentifier_;
    std::shared_ptr<CompanionDesktopState> companionDesktopState_;
    std::shared_ptr<CompanionModelChoiceOperations> companionModelChoice_;
    // The running `releaseSessionWorker` call of each Session: the answer later calls wait for and,
    // until its exit is confirmed, the client whose worker it ends.
    struct SessionWorkerRelease {
        OneShot<bool> outcome;
        std::shared_ptr<RuntimeServing> client;
    };
    std::map<UUID, SessionWorkerRelease> sessionWorkerReleases_;
    // Expires with the model; what the model hands out holds it weakly.
    std::shared_ptr<WorkspaceModel*> lifetime_;
    Logger logger_{"Runtime"};
};

}  // namespace korvel
