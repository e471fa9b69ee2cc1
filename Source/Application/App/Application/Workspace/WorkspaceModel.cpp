/*
 * Assembles the workspace model from its collaborators, with defaults for many of those left
 * empty, and keeps the sidebar rows in step with the Sessions. The order of construction matters,
 * because later defaults are built from members set earlier, such as the reasoning defaults, the
 * machine memory and the privacy gate. Once the members are set, writes to the Sessions are hooked
 * to the sidebar rebuild, and start-up work is posted to the main executor if asked for. The
 * callbacks given to the model library and to that executor reach the model through a weak
 * pointer.
 */
#include "Application/Workspace/WorkspaceModel.h"

#include <stdexcept>

#include "Application/Companion/WorkspaceCompanionModelChoiceOperations.h"
#include "Application/Workspace/WorkspaceModelDefaults.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELJournaledDataRestore.h"
#include "Backup/KORVELSessionRecoveryExporter.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELPlatform/Async/Start.h"
#include "Runtime/SessionWorkerRuntimeClient.h"

namespace korvel {

WorkspaceModel::WorkspaceModel(Executor& mainExecutor, Collaborators collaborators)
    : mainExecutor_(mainExecutor), registrar_(mainExecutor) {
    // Refused when absent instead of defaulted, since preferences, the local model library and the
    // memory budget callback below all rely on it.
    if (!collaborators.reasoningDefaults) throw std::invalid_argument("WorkspaceModel needs its reasoning defaults");
    wallClock_ = collaborators.wallClock ? std::move(collaborators.wallClock) : std::function<Date()>(&Date::now);

    auto repository = collaborators.repository ? std::move(collaborators.repository) : WorkspaceModelDefaults::sessionRepository();
    Executor& background = collaborators.background != nullptr ? *collaborators.background : applicationBackgroundExecutor();
    // Kept as a plain pointer, so an executor passed in has to outlive its use by the model.
    backgroundExecutor_ = &background;
    repositories_ = std::make_unique<WorkspaceRepositories>(std::move(repository), background);
    // The collaborator is empty after this move, so everything below reads the member.
    reasoningDefaults_ = std::move(collaborators.reasoningDefaults);

    // Decided by runtimeClient alone. With both it and the shared override given, the override
    // becomes the client, yet the model is still in single-client mode and sets up no per-Session
    // factory.
    const bool singleClientMode = collaborators.runtimeClient != nullptr;
    if (collaborators.sharedRuntimeClientOverride) {
        runtimeClient_ = std::move(collaborators.sharedRuntimeClientOverride);
    } else if (collaborators.runtimeClient) {
        runtimeClient_ = collaborators.runtimeClient;
    } else {
        runtimeClient_ = WorkspaceModelDefaults::sharedRuntimeClient();
    }
    machineMemoryBytes_ = collaborators.machineMemoryBytes ? *collaborators.machineMemoryBytes
                                                          : WorkspaceModelDefaults::machineMemoryBytes();
    // Taken before the mode test, so an override counts in either mode; the default supervisor is
    // made only outside single-client mode.
    sessionWorkerMemorySupervisor_ = std::move(collaborators.sessionWorkerMemorySupervisorOverride);
    if (!singleClientMode) {
        // A factory passed together with runtimeClient is not taken over.
        sessionRuntimeClientFactory_ = std::move(collaborators.sessionRuntimeClientFactory);
        if (!sessionRuntimeClientFactory_) {
            sessionRuntimeClientFactory_ = [](const UUID& sessionID) -> std::shared_ptr<RuntimeServing> {
                return SessionWorkerRuntimeClient::make(sessionID);
            };
        }
        if (!sessionWorkerMemorySupervisor_) {
            sessionWorkerMemorySupervisor_ = WorkspaceModelDefaults::sessionWorkerMemorySupervisor(machineMemoryBytes_, background);
        }
    }

    providers_ = collaborators.providers ? std::move(collaborators.providers) : WorkspaceModelDefaults::providerConnectionStore(mainExecutor_);
    // Has to be set before the provider client and the private mode preferences, whose defaults
    // both receive this same gate.
    providerPrivacyGate_ = collaborators.providerPrivacyGate ? std::move(collaborators.providerPrivacyGate) : ProviderPrivacyGate::shared();
    providerClient_ = collaborators.providerClient ? std::move(collaborators.providerClient)
                                                   : WorkspaceModelDefaults::providerHTTPClient(providerPrivacyGate_);
    privateModePreferences_ = collaborators.privateModePreferences ? std::move(collaborators.privateModePreferences)
                                                                   : WorkspaceModelDefaults::privateModePreferences(providerPrivacyGate_, reasoningDefaults_);
    providerImageRootOverride_ = std::move(collaborators.providerImageRootOverride);
    localModels_ = collaborators.localModels ? std::move(collaborators.localModels) : WorkspaceModelDefaults::localModelLibrary(reasoningDefaults_, mainExecutor_, background);
    localMemoryBudgetGiBOverride_ = collaborators.localMemoryBudgetGiBOverride;
    attachmentImportService_ = collaborators.attachmentImportService ? std::move(collaborators.attachmentImportService)
                                                         : std::make_shared<StorageRootAttachmentImportService>();
    sessionRecoveryExport_ = collaborators.sessionRecoveryExport ? std::move(collaborators.sessionRecoveryExport)
                                                                 : std::make_shared<KORVELSessionRecoveryExporter>();
    personalisationPreferences_ = collaborators.personalisationPreferences
                                      ? std::move(collaborators.personalisationPreferences)
                                      : std::make_shared<KORVELPersonalisationPreferences>(reasoningDefaults_);
    companionDesktopState_ = collaborators.companionDesktopState ? std::move(collaborators.companionDesktopState)
                                                                 : CompanionDesktopState::shared();
    companionModelChoice_ = collaborators.companionModelChoice ? std::move(collaborators.companionModelChoice)
                                                               : std::make_shared<WorkspaceCompanionModelChoiceOperations>();

    // A factory and not a service: the default makes a new backup service at each call.
    backupServiceFactory_ = collaborators.backupServiceFactory
                                ? std::move(collaborators.backupServiceFactory)
                                : KORVELBackupServiceFactory([] { return std::make_unique<KORVELArchiveBackupService>(); });
    dataRestore_ = collaborators.dataRestore ? std::move(collaborators.dataRestore) : std::make_shared<KORVELJournaledDataRestore>();
    backupSetIdentifier_ = collaborators.backupSetIdentifier ? std::move(collaborators.backupSetIdentifier) : std::function<UUID()>(&UUID::random);
    // Falls back to the application's executor, not to the background one chosen above, so
    // overriding background alone does not move maintenance work.
    maintenanceExecutor_ = collaborators.maintenanceExecutor != nullptr ? collaborators.maintenanceExecutor : &applicationBackgroundExecutor();

    // From here on, a write to the Sessions also updates the sidebar rows.
    sessions.setAfterWrite([this] { rebuildSidebar(); });

    // The shared cell holds just the model's address. Locking it tells whether the model still
    // holds the cell; it does not extend the model's own life.
    lifetime_ = std::make_shared<WorkspaceModel*>(this);
    localModels_->setLocalMemoryBudgetGiBProvider([weak = std::weak_ptr<WorkspaceModel*>(lifetime_)]() -> std::int64_t {
        const auto alive = weak.lock();
        // The budget, in GiB, answered once the model is gone.
        if (!alive) return 4;
        WorkspaceModel& model = **alive;
        return model.persistedLocalMemoryBudgetGiB(*model.reasoningDefaults_);
    });

    if (collaborators.startsUp) {
        // The constructor may run off the main executor; the start-up begins on its first turn.
        mainExecutor_.post([weak = std::weak_ptr<WorkspaceModel*>(lifetime_)] {
            const auto alive = weak.lock();
            if (!alive) return;
            WorkspaceModel& model = **alive;
            // Runs to its return before the two detached operations are started; neither of those
            // is waited for here.
            model.loadConfiguration();
            detach(model.mainExecutor_, model.load());
            detach(model.mainExecutor_, model.negotiateRuntimeContract());
        });
    }
}

WorkspaceModel::~WorkspaceModel() = default;

// A linear search that gives null when no identifier matches. The result points at the stored
// Session, not at a copy, so look it up again after a write to the Sessions.
const KORVELSession* WorkspaceModel::findSession(const UUID& sessionID) const {
    for (const KORVELSession& session : sessions()) {
        if (session.id == sessionID) return &session;
    }
    return nullptr;
}

void WorkspaceModel::rebuildSidebar() {
    // Heard only when the rows change; they are then changed in place, so the rows of Sessions
    // that did not move keep their storage. After a write that changed one Session alone, only its
    // row is looked at; not when another write began after it (within the edit, or by an observer
    // of the Sessions before this rebuild), nor when someone else wrote the rows.
    const std::optional<SidebarEdit> edit = std::exchange(sidebarEdit_, std::nullopt);
    // The noted edit was cleared as it was read, so it serves one rebuild at most. Noted at write
    // 7, it counts while the Sessions' write count is 7; at 8 all rows are compared.
    const bool oneSession = edit && edit->write == sessions.writeCount() && sidebarRowsWrite_ == sidebarSessions.writeCount();
    // The update functions see the rows as const and can alter them only through this callback, so
    // a rebuild that finds no difference makes no write to the rows.
    const auto change = [this](const auto& rowsEdit) { sidebarSessions.modify([&](std::vector<SidebarSession>& rows) { rowsEdit(rows); }); };
    if (oneSession) {
        updateSidebarRow(sidebarSessions(), sidebarSources_, sessions(), edit->index, change);
    } else {
        updateSidebarRows(sidebarSessions(), sidebarSources_, sessions(), change);
    }
    // Read after the update so that its own write is included. Read before, a changed row would
    // look like someone else's write and send the next rebuild through the full comparison.
    sidebarRowsWrite_ = sidebarSessions.writeCount();
}

}  // namespace korvel
