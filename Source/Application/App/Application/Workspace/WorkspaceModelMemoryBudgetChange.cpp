#include <exception>
#include <string>

#include "Application/Workspace/KORVELSetupModelQuickTestError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELPlatform/Cancellation.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

// Clears the flag on every way out of the transaction, a thrown error included.
struct DataMaintenanceScope {
    Observed<bool>& flag;
    explicit DataMaintenanceScope(Observed<bool>& f) : flag(f) { flag.set(true); }
    ~DataMaintenanceScope() { flag.set(false); }
    DataMaintenanceScope(const DataMaintenanceScope&) = delete;
    DataMaintenanceScope& operator=(const DataMaintenanceScope&) = delete;
};

// The Settings window stored the value itself, so a failure leaves nothing to roll back.
// The model while it lives. Never held across a suspension: a held lock would keep the handle
// alive past the model.
WorkspaceModel* alive(const std::weak_ptr<WorkspaceModel*>& weak) {
    const auto handle = weak.lock();
    return handle ? *handle : nullptr;
}

// Holds the workspace only through its lifetime handle, looked at again after the suspension.
Task<void> applyConfiguredMemoryBudget(std::weak_ptr<WorkspaceModel*> weak, std::int64_t gigabytes) {
    bool applied = true;
    try {
        WorkspaceModel* model = alive(weak);
        if (model == nullptr) co_return;
        auto applying = model->applyRuntimeMemoryBudget(gigabytes);
        co_await std::move(applying);
    } catch (...) {
        applied = false;
    }
    WorkspaceModel* model = alive(weak);
    if (model != nullptr && !applied) model->errorMessage.set(std::string(WorkspaceModel::memoryBudgetApplyFailedMessage));
}

}  // namespace

Task<void> WorkspaceModel::applyAndPersistLocalMemoryBudget(std::int64_t gigabytes, UserDefaults& defaults,
                                                            bool reclaimIdleWorkersForLowerBudget, std::function<void()> applySettings) {
    assertOnMain();
    namespace Policy = LocalMemoryBudgetPolicy;
    const std::int64_t maximum = Policy::maximumGiBForMachine(machineMemoryBytes_);
    if (gigabytes < Policy::minimumGiB || gigabytes > maximum) {
        throw KORVELBackupError::invalidManifest(std::string(memoryBudgetOutOfRangeReason));
    }
    // The stored object itself, so a rollback restores a text or an absent key exactly; only an
    // integer counts as a stored budget.
    const std::optional<std::string> previousObject = defaults.rawValue(Policy::storageKey);
    const std::int64_t previousGiB = Policy::resolvedGiB(defaults.integer(Policy::storageKey), machineMemoryBytes_);
    const std::uint64_t bytes = static_cast<std::uint64_t>(gigabytes) * Policy::bytesPerGiB;

    const DataMaintenanceScope maintenance(isDataMaintenanceInProgress);
    // Nothing is applied yet, so a failure here needs no rollback.
    if (reclaimIdleWorkersForLowerBudget && gigabytes < previousGiB) co_await releaseInactiveLocalModelsForRequest(std::nullopt);

    std::exception_ptr failure;
    try {
        co_await applyRuntimeMemoryBudget(gigabytes);
        if (sessionWorkerMemorySupervisor_) {
            const auto snapshot = co_await sessionWorkerMemorySupervisor_->snapshot();
            if (!snapshot || snapshot->configuredMaxBytes != bytes) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
        }
        checkCancellation(co_await currentStopToken());
        defaults.setInteger(Policy::storageKey, gigabytes);
        if (defaults.integer(Policy::storageKey) != gigabytes) {
            throw KORVELBackupError::commandFailed(std::string(memoryBudgetNotSavedReason));
        }
        if (applySettings) applySettings();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await refreshLocalMemoryStatus();
        co_return;
    }

    try {
        defaults.setRawValue(Policy::storageKey, previousObject);
    } catch (const std::exception&) {
        // The store refused the write and so still holds what it held; the runtimes follow it below.
    }
    bool reapplied = true;
    try {
        co_await applyRuntimeMemoryBudget(previousGiB);
    } catch (...) {
        reapplied = false;
    }
    if (reapplied) std::rethrow_exception(failure);

    // Which budget each runtime holds is unknown now; nothing Local may run until a restart.
    runtimeStatus.set(RuntimeStatus::unavailable);
    runtimeStatusesBySession.modify([](auto& statuses) {
        for (auto& [sessionID, status] : statuses) status = RuntimeStatus::unavailable;
    });
    throw KORVELBackupError::commandFailed(std::string(memoryBudgetUnconfirmedReason));
}

Task<void> WorkspaceModel::applySetupMemoryBudget(std::int64_t gigabytes, UserDefaults& defaults) {
    assertOnMain();
    if (!featureEnabled(FeatureID::providerLocalMLX, {"mlx"})) {
        throw KORVELSetupModelQuickTestError(KORVELSetupModelQuickTestError::Case::memoryBudgetUnavailable);
    }
    const bool busy = isPersistenceShutdownRequested() || isDataMaintenanceInProgress() || isFactoryResetInProgress() ||
                      isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty() ||
                      activeModelManagementOperations() != 0 || idleWorkerReleaseCount() != 0 ||
                      protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::configuring;
    if (busy) throw KORVELSetupModelQuickTestError(KORVELSetupModelQuickTestError::Case::memoryBudgetBusy);
    co_await applyAndPersistLocalMemoryBudget(gigabytes, defaults, true);
}

void WorkspaceModel::configureMemoryBudget(std::int64_t gigabytes) {
    assertOnMain();
    if (isPersistenceShutdownRequested() || isDataMaintenanceInProgress() || isFactoryResetInProgress()) return;
    if (!featureEnabled(FeatureID::providerLocalMLX, {"mlx"})) {
        configurationError.set(std::string(memoryControlsDisabledMessage));
        return;
    }
    const std::int64_t resolved = LocalMemoryBudgetPolicy::resolvedGiB(gigabytes, machineMemoryBytes_);
    performModelManagementOperation([weak = weakHandle(), resolved] { return applyConfiguredMemoryBudget(weak, resolved); });
}

}  // namespace korvel
