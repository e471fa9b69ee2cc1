#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel {

namespace {

WorkspaceModel* lockedModel(const std::weak_ptr<WorkspaceModel*>& weak) {
    const auto alive = weak.lock();
    return alive ? *alive : nullptr;
}

// Keeps the finished Session's worker warm and ends idle duplicates of its model, or ends its own
// worker when caching is off or another model was asked for last.
Task<void> settleWorkers(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, std::string modelID) {
    WorkspaceModel* model = lockedModel(weak);
    // A runtime recovery owns the worker of its Session until it ends.
    if (model == nullptr || model->isRequestActive(sessionID) || model->runtimeRecoveryTasksBySession().contains(sessionID)) co_return;
    const auto& latest = model->latestRequestedLocalModelID();
    if (!model->localModels().automaticModelCaching() || (latest && *latest != modelID)) {
        auto releasing = model->releaseSessionWorker(sessionID, false);
        const bool confirmed = co_await std::move(releasing);
        model = lockedModel(weak);
        if (model != nullptr && !confirmed) model->errorMessage.set(std::string(WorkspaceModel::unconfirmedSettledWorkerExitMessage));
        co_return;
    }

    // Chosen once, before the first release.
    std::vector<UUID> duplicates;
    for (const auto& [otherID, models] : model->loadedModelIDsBySession()) {
        if (otherID != sessionID && models.contains(modelID) && !model->isRequestActive(otherID) &&
            !model->runtimeRecoveryTasksBySession().contains(otherID)) {
            duplicates.push_back(otherID);
        }
    }
    std::sort(duplicates.begin(), duplicates.end(), [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });
    for (const UUID& duplicate : duplicates) {
        auto releasing = model->releaseSessionWorker(duplicate, false);
        const bool confirmed = co_await std::move(releasing);
        model = lockedModel(weak);
        if (model == nullptr) co_return;
        if (!confirmed) {
            model->errorMessage.set(std::string(WorkspaceModel::unconfirmedSettledWorkerExitMessage));
            co_return;
        }
    }
}

}  // namespace

void WorkspaceModel::settleSessionWorkerAfterTerminalWork(const UUID& sessionID) {
    assertOnMain();
    if (!hasSessionWorkers() || isRequestActive(sessionID) || runtimeRecoveryTasksBySession().contains(sessionID)) return;
    const auto& loaded = loadedModelIDsBySession();
    const auto entry = loaded.find(sessionID);
    // A Session's worker holds one model.
    if (entry == loaded.end() || entry->second.empty()) return;
    const std::string modelID = *entry->second.begin();
    const auto installed = localModels_->installedModels();
    if (std::none_of(installed.begin(), installed.end(), [&](const CuratedModel& model) { return model.id == modelID; })) return;
    detach(mainExecutor_, settleWorkers(lifetime_, sessionID, modelID));
}

}  // namespace korvel
