/*
 * Changes which Local models are kept in memory, enabled or installed, and brings the running
 * workers in line. The public calls check on the main thread whether the change is allowed now,
 * then queue a free coroutine that holds just the lifetime handle. Before a model is removed or
 * disabled, releaseManagedModelForAvailabilityChange takes it out of the session workers and the
 * shared client. Worker exits that are still unconfirmed hold caching changes back. No caller
 * waits for the queued work, so a failed removal or disabling is shown through errorMessage.
 */
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

// The model while it lives. A model-management operation keeps only the model's lifetime handle
// across its suspensions and looks again after each: the model may be gone when it resumes.
WorkspaceModel* alive(const std::weak_ptr<WorkspaceModel*>& weak) {
    const auto handle = weak.lock();
    return handle ? *handle : nullptr;
}

bool userActionsPaused(const WorkspaceModel& model) {
    return model.isPersistenceShutdownRequested() || model.isDataMaintenanceInProgress() || model.isFactoryResetInProgress();
}

// True, with the reason in the banner, when the model holds a role that must be handed on first.
bool refusesProtectedModel(WorkspaceModel& model, const CuratedModel& localModel) {
    const auto protection = model.localModels().managementProtection(localModel);
    if (!protection) return false;
    model.errorMessage.set(std::string(*protection == ModelManagementProtection::sessionDefault ? WorkspaceModel::protectedDefaultMessage
                                                                                               : WorkspaceModel::protectedFallbackMessage));
    return true;
}

// The status `loading` is held by the operation that set it; give it up before recomputing, or
// the recomputation would leave it in place for good.
void endLoadingHold(WorkspaceModel& model) {
    if (model.runtimeStatus() == RuntimeStatus::loading) model.runtimeStatus.set(RuntimeStatus::available);
    model.refreshRequestRuntimeStatus();
}

std::optional<CuratedModel> installedModel(const WorkspaceModel& model, const std::string& modelID) {
    for (auto& candidate : model.localModels().installedModels()) {
        if (candidate.id == modelID) return candidate;
    }
    return std::nullopt;
}

// An error and an unexpected reply both become false, so one unreachable worker does not stop the
// round through the others. The revision is dereferenced unchecked: the caller must have made sure
// it is set. Both references must stay valid across the await, which the caller ensures by keeping
// the objects in its own frame while it waits.
Task<bool> retainsAsAsked(RuntimeServing& runtime, const CuratedModel& localModel, bool keepInMemory) {
    try {
        auto retention = runtime.configureModelRetention(localModel.id, *localModel.revision, keepInMemory);
        const RuntimeEvent reply = co_await std::move(retention);
        co_return reply.kind == RuntimeEventKind::modelRetentionConfigured;
    } catch (...) {
        co_return false;
    }
}

// Carries a changed caching setting to the running workers. Sessions with loaded models are told
// first; then turning caching on restores the fallback configuration, while turning it off
// releases the idle workers and after them the shared fallback worker. An unconfirmed exit,
// whether found at the start or between the phases, ends the work early.
Task<void> propagateAutomaticModelCaching(std::weak_ptr<WorkspaceModel*> weak, bool enabled) {
    WorkspaceModel* model = alive(weak);
    if (model == nullptr || !model->confirmedExitDeactivationSessionIDs().empty()) co_return;
    // A copy, because loads and releases may change the map while this coroutine is suspended,
    // which would upset the iteration.
    const WorkspaceModel::SessionMap<std::set<std::string>> cached = model->loadedModelIDsBySession();
    bool needsNotice = false;
    for (const auto& [sessionID, modelIDs] : cached) {
        // A worker whose exit is still unconfirmed cannot be told now.
        if (model->confirmedExitDeactivationSessionIDs().contains(sessionID)) {
            needsNotice = true;
            continue;
        }
        if (modelIDs.empty()) continue;
        // Only the first identifier in the set is used, so one model per session is told. One that
        // is no longer installed or has no revision is skipped without a notice.
        const auto localModel = installedModel(*model, *modelIDs.begin());
        if (!localModel || !localModel->revision) continue;
        const auto runtime = model->runtimeClientForModelMaintenance(sessionID, localModel->id);
        if (!runtime) continue;
        auto retention = retainsAsAsked(*runtime, *localModel, enabled);
        const bool retained = co_await std::move(retention);
        model = alive(weak);
        if (model == nullptr) co_return;
        if (!retained) needsNotice = true;
    }
    if (needsNotice) model->errorMessage.set(std::string(WorkspaceModel::cachingReconnectNotice));
    if (!model->confirmedExitDeactivationSessionIDs().empty()) co_return;

    if (enabled) {
        bool restored = true;
        try {
            auto restoring = model->restoreProtectedFallbackConfiguration();
            co_await std::move(restoring);
        } catch (...) {
            restored = false;
        }
        model = alive(weak);
        if (model == nullptr) co_return;
        if (!restored) model->errorMessage.set(std::string(WorkspaceModel::cachingFallbackNotRestoredMessage));
        co_return;
    }

    std::vector<UUID> idle;
    for (const auto& [sessionID, modelIDs] : cached) {
        if (!model->isRequestActive(sessionID)) idle.push_back(sessionID);
    }
    for (const UUID& sessionID : idle) {
        if (model->confirmedExitDeactivationSessionIDs().contains(sessionID)) continue;
        auto release = model->releaseSessionWorker(sessionID, false);
        co_await std::move(release);
        model = alive(weak);
        if (model == nullptr) co_return;
    }
    if (!model->confirmedExitDeactivationSessionIDs().empty() || !model->hasSessionWorkers()) co_return;
    auto sharedRelease = model->releaseSharedFallbackWorker();
    const bool released = co_await std::move(sharedRelease);
    model = alive(weak);
    if (model == nullptr) co_return;
    if (released) {
        try {
            auto synchronizing = model->synchronizeSessionWorkerExternalMemoryHeadroom();
            co_await std::move(synchronizing);
        } catch (...) {
            // A worker that missed it learns the headroom again with its next configuration.
        }
        model = alive(weak);
        if (model == nullptr) co_return;
    }
    model->refreshRequestRuntimeStatus();
}

// Memory goes first, disk second: the files must not be deleted while a worker still has them
// loaded, so a failed release throws and skips the removal. On success the status becomes
// available directly; on failure endLoadingHold gives it up and the banner names the cause.
Task<void> removeModel(std::weak_ptr<WorkspaceModel*> weak, CuratedModel localModel) {
    std::exception_ptr failure;
    try {
        WorkspaceModel* model = alive(weak);
        if (model == nullptr) co_return;
        auto release = model->releaseManagedModelForAvailabilityChange(localModel);
        co_await std::move(release);
        model = alive(weak);
        if (model == nullptr) co_return;
        auto removal = model->localModels().removeManaged(localModel, true);
        co_await std::move(removal);
        model = alive(weak);
        if (model == nullptr) co_return;
        model->runtimeStatus.set(RuntimeStatus::available);
    } catch (...) {
        failure = std::current_exception();
    }
    WorkspaceModel* model = alive(weak);
    if (!failure || model == nullptr) co_return;
    endLoadingHold(*model);
    model->errorMessage.set(std::string(WorkspaceModel::removalFailedPrefix) + errorDescription(failure));
}

// Same order as removeModel: the model is switched off only after it has been released, so a
// failed release leaves it enabled. The loading status is given up on both outcomes.
Task<void> disableModel(std::weak_ptr<WorkspaceModel*> weak, CuratedModel localModel) {
    std::exception_ptr failure;
    try {
        WorkspaceModel* model = alive(weak);
        if (model == nullptr) co_return;
        auto release = model->releaseManagedModelForAvailabilityChange(localModel);
        co_await std::move(release);
        model = alive(weak);
        if (model == nullptr) co_return;
        model->localModels().setModelEnabled(false, localModel);
    } catch (...) {
        failure = std::current_exception();
    }
    WorkspaceModel* model = alive(weak);
    if (model == nullptr) co_return;
    endLoadingHold(*model);
    if (failure) model->errorMessage.set(std::string(WorkspaceModel::disableFailedPrefix) + errorDescription(failure));
}

}  // namespace

void WorkspaceModel::setAutomaticModelCaching(bool enabled) {
    assertOnMain();
    if (isPersistenceShutdownRequested() || isDataMaintenanceInProgress()) return;
    if (!confirmedExitDeactivationSessionIDs().empty()) {
        errorMessage.set(std::string(cachingWaitMessage));
        return;
    }
    if (isFactoryResetInProgress() || enabled == localModels_->automaticModelCaching()) return;
    // Stored before the operation is queued, so a load that asks for the setting in the meantime
    // gets the new value. If a worker cannot be told, the setting stays changed and a notice is
    // shown.
    localModels_->setAutomaticModelCaching(enabled);
    performModelManagementOperation([weak = weakHandle(), enabled] { return propagateAutomaticModelCaching(weak, enabled); });
}

void WorkspaceModel::removeManagedLocalModel(const CuratedModel& model) {
    assertOnMain();
    if (userActionsPaused(*this)) return;
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) {
        errorMessage.set(std::string(removalWhileActiveMessage));
        return;
    }
    if (refusesProtectedModel(*this, model)) return;
    // Set here and not in the queued task, so the status shows the work at once. The task has to
    // give it up again on success and on failure.
    runtimeStatus.set(RuntimeStatus::loading);
    performModelManagementOperation([weak = weakHandle(), model] { return removeModel(weak, model); });
}

void WorkspaceModel::setManagedLocalModelEnabled(bool enabled, const CuratedModel& model) {
    assertOnMain();
    if (userActionsPaused(*this)) return;
    // Enabling touches no worker, so it runs at once, even during a request. Disabling is refused
    // while requests run, since it takes the model out of memory.
    if (enabled) {
        try {
            localModels_->setModelEnabled(true, model);
        } catch (...) {
            errorMessage.set(errorDescription(std::current_exception()));
        }
        return;
    }
    if (isSetupModelQuickTestInProgress() || !activeRequestSessionIDs().empty()) {
        errorMessage.set(std::string(disableWhileActiveMessage));
        return;
    }
    if (refusesProtectedModel(*this, model)) return;
    runtimeStatus.set(RuntimeStatus::loading);
    performModelManagementOperation([weak = weakHandle(), model] { return disableModel(weak, model); });
}

// Takes the model out of memory wherever it is loaded, or throws. Session workers are released
// whole, whereas the shared client unloads just this model. If the second of three holders does
// not confirm its exit, the first is already released and stays so, the third is untouched, and
// SessionWorkerLifecycleError keeps the caller from going on.
Task<void> WorkspaceModel::releaseManagedModelForAvailabilityChange(CuratedModel model) {
    assertOnMain();
    // Only the handle is read after a suspension until it says the workspace still lives.
    const std::weak_ptr<WorkspaceModel*> weak = lifetime_;
    // The ids are collected first because the releases suspend, and the live map may change
    // meanwhile.
    std::vector<UUID> holders;
    for (const auto& [sessionID, modelIDs] : loadedModelIDsBySession()) {
        if (modelIDs.contains(model.id)) holders.push_back(sessionID);
    }
    for (const UUID& sessionID : holders) {
        auto release = releaseSessionWorker(sessionID, false);
        const bool released = co_await std::move(release);
        if (weak.expired()) throw CancellationError();
        if (!released) throw SessionWorkerLifecycleError();
    }
    if (!loadedModelIDs().contains(model.id)) co_return;
    if (!model.revision) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    auto unloading = runtimeClient_->unload(model.id, *model.revision);
    const RuntimeEvent reply = co_await std::move(unloading);
    if (weak.expired()) throw CancellationError();
    if (reply.kind != RuntimeEventKind::unloaded) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    loadedModelIDs.modify([&](auto& set) { set.erase(model.id); });
    // With "a", "b" and "c" loaded and "b" current, erasing "b" makes "a" the current model; with
    // nothing left the value is cleared. If another model was current, it stays.
    if (loadedModelID() == model.id) {
        // The set is ordered, so its first element is the smallest identifier.
        const auto& remaining = loadedModelIDs();
        loadedModelID.set(remaining.empty() ? std::nullopt : std::optional<std::string>(*remaining.begin()));
    }
}

}  // namespace korvel
