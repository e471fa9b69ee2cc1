/*
 * Makes a model the protected fallback of the shared runtime, and restores or clears that
 * protection later. Both set-up paths name the fallback to the runtime, load it, apply the
 * retention preference and pass the memory headroom on. With Session workers, the memory ledger
 * also reserves the model's envelope before the load and commits it afterwards. A wrong reply is
 * thrown, and the set-up's handler releases the shared worker where Session workers are in use and
 * marks the fallback unavailable. A designation shows the failure to the user, while a restore
 * rethrows it to its caller.
 */
#include <exception>
#include <optional>
#include <string>

#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

// The echo expected when the fallback is cleared. The comparison is exact, so another text counts
// as a refusal.
constexpr std::string_view noFallbackText = "none";

[[noreturn]] void refuse() { throw RuntimeClientError(RuntimeClientError::Case::invalidEvent); }

// Tells the shared runtime which model is the fallback (none: both absent); anything but a
// `fallbackConfigured` echo of `expectedText` is refused.
Task<void> configureRuntimeFallback(RuntimeServing& runtime, std::optional<std::string> modelID, std::optional<std::string> revision,
                                    std::string expectedText) {
    auto configuring = runtime.configureFallback(std::move(modelID), std::move(revision));
    const RuntimeEvent reply = co_await std::move(configuring);
    if (reply.kind != RuntimeEventKind::fallbackConfigured || reply.text != expectedText) refuse();
}

// The strings are taken by value because the coroutine's frame must own them across its
// suspension. The runtime is only referenced and has to outlive the load.
Task<void> loadOnRuntime(RuntimeServing& runtime, std::string modelID, std::string revision) {
    auto loading = runtime.load(std::move(modelID), std::move(revision));
    const RuntimeEvent reply = co_await std::move(loading);
    if (reply.kind != RuntimeEventKind::ready) refuse();
}

// The ledger's reservation of the fallback's envelope; refused without a supervisor.
Task<void> reserveFallbackEnvelope(SessionWorkerMemorySupervisor* supervisor, std::string modelID, std::string revision) {
    if (supervisor == nullptr) refuse();
    auto reserving = supervisor->configureProtectedFallback(std::move(modelID), std::move(revision));
    if (!co_await std::move(reserving)) refuse();
}

// Called only once the runtime has answered ready, so the ledger does not record a load that was
// refused.
Task<void> commitFallbackEnvelope(SessionWorkerMemorySupervisor* supervisor, std::string modelID, std::string revision) {
    if (supervisor == nullptr) refuse();
    auto committing = supervisor->commitProtectedFallbackLoad(std::move(modelID), std::move(revision));
    if (!co_await std::move(committing)) refuse();
}

}  // namespace

void WorkspaceModel::designateProtectedFallback(const CuratedModel& model) {
    assertOnMain();
    if (isPersistenceShutdownRequested() || isDataMaintenanceInProgress() || isFactoryResetInProgress() ||
        isSetupModelQuickTestInProgress()) {
        return;
    }
    // One active request in whatever Session is enough to refuse the change, and the status then
    // stays as it was.
    if (!activeRequestSessionIDs().empty()) {
        errorMessage.set(std::string(stopBeforeFallbackChangeMessage));
        return;
    }
    protectedFallbackStatus.set(ProtectedFallbackStatus::configuring());
    // The model is captured by value, since the caller's reference may be gone by the time the
    // operation runs.
    performModelManagementOperation([this, model] { return protectDesignatedFallback(model); });
}

Task<void> WorkspaceModel::protectDesignatedFallback(CuratedModel model) {
    assertOnMain();
    // Looked at after each suspension before anything of the workspace, which may be gone.
    const std::weak_ptr<WorkspaceModel*> weak = lifetime_;
    // C++ does not allow co_await inside a catch handler, so the failure is kept here and the
    // release is awaited after the try block.
    std::exception_ptr failure;
    try {
        auto cleanup = requireSharedRuntimeCleanup();
        co_await std::move(cleanup);
        if (weak.expired()) co_return;
        // Without a revision the model can be neither configured nor loaded, so this ends in the
        // same failure handling as a wrong reply.
        if (!model.revision) refuse();
        const std::string revision = *model.revision;
        if (!localModels_->automaticModelCaching()) {
            // Nothing is kept loaded without caching: the runtime learns of it when caching is on.
            localModels_->designateProtectedFallback(model);
            protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
            co_return;
        }
        // The budget is applied before the load, so that the runtime takes the model in under the
        // current limit.
        auto budget = applyRuntimeMemoryBudget(persistedLocalMemoryBudgetGiB(*reasoningDefaults_));
        co_await std::move(budget);
        if (weak.expired()) co_return;
        auto configuring = configureRuntimeFallback(*runtimeClient_, model.id, revision, model.id);
        co_await std::move(configuring);
        if (weak.expired()) co_return;
        // The reservation has to precede the load, so that the memory is accounted for before it
        // is used. The restore path reserves even before it configures the runtime.
        if (hasSessionWorkers()) {
            auto reserving = reserveFallbackEnvelope(sessionWorkerMemorySupervisor_.get(), model.id, revision);
            co_await std::move(reserving);
            if (weak.expired()) co_return;
        }
        auto loading = loadOnRuntime(*runtimeClient_, model.id, revision);
        co_await std::move(loading);
        if (weak.expired()) co_return;
        if (hasSessionWorkers()) {
            auto committing = commitFallbackEnvelope(sessionWorkerMemorySupervisor_.get(), model.id, revision);
            co_await std::move(committing);
            if (weak.expired()) co_return;
        }
        auto retention = applyRetentionPreference(model, runtimeClient_);
        co_await std::move(retention);
        if (weak.expired()) co_return;
        // The choice is recorded only after the load, the commit and the retention step, so a
        // failure in one of them leaves the stored fallback as it was.
        localModels_->designateProtectedFallback(model);
        auto headroom = synchronizeSessionWorkerExternalMemoryHeadroom();
        co_await std::move(headroom);
        if (weak.expired()) co_return;

        protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel(model.id));
        // With nothing selected, the fallback becomes the selection, and the check below then
        // reads it back and marks it ready. If A is selected and B was designated, B is protected
        // but the loaded model and the runtime status are not touched.
        if (!localModels_->selectedInstalledModel()) localModels_->select(model);
        if (const auto selected = localModels_->selectedInstalledModel(); selected && selected->id == model.id) {
            loadedModelIDs.modify([&](auto& set) { set.insert(model.id); });
            loadedModelID.set(model.id);
            runtimeStatus.set(RuntimeStatus::ready);
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak.expired()) co_return;

    // A later step may fail after the envelope was reserved or the model loaded, so the shared
    // worker is released. Whether that release is confirmed does not change what is reported.
    if (hasSessionWorkers()) {
        auto release = releaseSharedFallbackWorker();
        (void)co_await std::move(release);
        if (weak.expired()) co_return;
    }
    // Whatever the release wrote, the designation's own failure is what the user sees.
    const std::string description = errorDescription(failure);
    protectedFallbackStatus.set(ProtectedFallbackStatus::unavailable(model.id, description));
    errorMessage.set(std::string(fallbackProtectionFailedPrefix) + description);
}

// Brings the runtime back in line with the stored choice: it either sets the fallback up again or
// makes sure that there is none. Failures reach the caller as exceptions.
Task<void> WorkspaceModel::restoreProtectedFallbackConfiguration() {
    assertOnMain();
    auto cleanup = requireSharedRuntimeCleanup();
    co_await std::move(cleanup);

    const std::optional<CuratedModel> fallback = localModels_->protectedFallbackInstalledModel();
    // Without caching, an installed fallback or its revision, control passes to the clearing part
    // at the end.
    if (localModels_->automaticModelCaching() && fallback && fallback->revision) {
        const CuratedModel model = *fallback;
        const std::string revision = *model.revision;
        protectedFallbackStatus.set(ProtectedFallbackStatus::configuring());
        std::exception_ptr failure;
        try {
            // The ledger holds the envelope before the runtime is asked to load it.
            if (hasSessionWorkers()) {
                auto reserving = reserveFallbackEnvelope(sessionWorkerMemorySupervisor_.get(), model.id, revision);
                co_await std::move(reserving);
            }
            auto configuring = configureRuntimeFallback(*runtimeClient_, model.id, revision, model.id);
            co_await std::move(configuring);
            auto loading = loadOnRuntime(*runtimeClient_, model.id, revision);
            co_await std::move(loading);
            if (hasSessionWorkers()) {
                auto committing = commitFallbackEnvelope(sessionWorkerMemorySupervisor_.get(), model.id, revision);
                co_await std::move(committing);
            }
            auto retention = applyRetentionPreference(model, runtimeClient_);
            co_await std::move(retention);
            auto headroom = synchronizeSessionWorkerExternalMemoryHeadroom();
            co_await std::move(headroom);

            protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel(model.id));
            // Unlike a designation, this records the model as loaded even if another one is
            // selected; only loadedModelID depends on the selection.
            loadedModelIDs.modify([&](auto& set) { set.insert(model.id); });
            if (const auto selected = localModels_->selectedInstalledModel(); selected && selected->id == model.id) loadedModelID.set(model.id);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (hasSessionWorkers()) {
            auto release = releaseSharedFallbackWorker();
            (void)co_await std::move(release);
            // The headroom is worked out again after the release. Its own failure is swallowed so
            // that the set-up's failure is the one rethrown.
            try {
                auto headroom = synchronizeSessionWorkerExternalMemoryHeadroom();
                co_await std::move(headroom);
            } catch (...) {
                // A worker that missed it learns the headroom again with its next configuration.
            }
        }
        protectedFallbackStatus.set(ProtectedFallbackStatus::unavailable(model.id, errorDescription(failure)));
        std::rethrow_exception(failure);
    }

    if (hasSessionWorkers()) {
        auto release = releaseSharedFallbackWorker();
        // An unconfirmed release throws before the status is set, so the status does not read
        // notConfigured while the worker may still be there.
        if (!co_await std::move(release)) throw SessionWorkerLifecycleError();
        auto headroom = synchronizeSessionWorkerExternalMemoryHeadroom();
        co_await std::move(headroom);
        protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
        co_return;
    }
    // Without Session workers the shared runtime keeps running and is told to hold no fallback.
    // Both values are absent, and the reply must echo "none".
    auto clearing = configureRuntimeFallback(*runtimeClient_, std::nullopt, std::nullopt, std::string(noFallbackText));
    co_await std::move(clearing);
    protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
}

// Completes a release that is still pending before the shared runtime is configured again. It does
// nothing without Session workers or without a pending cleanup, and throws if the release is not
// confirmed.
Task<void> WorkspaceModel::requireSharedRuntimeCleanup() {
    assertOnMain();
    if (!hasSessionWorkers() || !sharedRuntimeCleanupPending()) co_return;
    auto release = releaseSharedFallbackWorker();
    if (!co_await std::move(release)) throw SessionWorkerLifecycleError();
}

}  // namespace korvel
