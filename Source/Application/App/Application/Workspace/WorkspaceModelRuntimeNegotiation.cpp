/*
 * Brings the runtime to a known status, available or unavailable. With Session workers and no
 * protected fallback it just sets the memory limit; otherwise it negotiates with the runtime
 * client. The count of active model management operations is raised meanwhile and must be lowered
 * on both ways out.
 */
#include <exception>
#include <string>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

Task<void> WorkspaceModel::negotiateRuntimeContract() {
    assertOnMain();
    if (isFactoryResetInProgress()) co_return;
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);

    if (hasSessionWorkers() && !localModels_->protectedFallbackInstalledModel()) {
        if (sessionWorkerMemorySupervisor_) {
            const std::int64_t budget = persistedLocalMemoryBudgetGiB(*reasoningDefaults_);
            // The supervisor takes bytes: a stored budget of 8 becomes 8 times bytesPerGiB. The
            // cast comes first, so the product is computed unsigned in 64 bits.
            co_await sessionWorkerMemorySupervisor_->configureMaximum(static_cast<std::uint64_t>(budget) *
                                                                      LocalMemoryBudgetPolicy::bytesPerGiB);
        }
        runtimeStatus.set(RuntimeStatus::available);
        logger_.notice("Session-worker runtime contract status: available");
        activeModelManagementOperations.set(activeModelManagementOperations() - 1);
        co_return;
    }

    std::exception_ptr failure;
    try {
        const RuntimeEvent reply = co_await runtimeClient_->negotiate();
        // An unexpected reply is thrown into the same catch as a failed call, so both end as
        // unavailable, as do errors from the two steps below.
        if (reply.kind != RuntimeEventKind::negotiated) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
        co_await applyRuntimeMemoryBudget(persistedLocalMemoryBudgetGiB(*reasoningDefaults_));
        co_await restoreProtectedFallbackConfiguration();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        runtimeStatus.set(RuntimeStatus::unavailable);
        logger_.error("Runtime contract status: unavailable; " + errorDescription(failure));
    } else {
        runtimeStatus.set(RuntimeStatus::available);
        logger_.notice("Runtime contract status: available");
    }
    activeModelManagementOperations.set(activeModelManagementOperations() - 1);
}

}  // namespace korvel
