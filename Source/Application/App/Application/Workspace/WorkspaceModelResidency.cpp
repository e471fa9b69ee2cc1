#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

void WorkspaceModel::markModelLoaded(const std::string& modelID, const UUID& sessionID) {
    assertOnMain();
    loadedModelIDsBySession.modify([&](auto& map) { map[sessionID] = std::set<std::string>{modelID}; });
    if (!loadedModelIDs().contains(modelID)) loadedModelIDs.modify([&](auto& set) { set.insert(modelID); });
    loadedModelID.set(modelID);
}

void WorkspaceModel::markModelUnloaded(const std::string& modelID, const UUID& sessionID) {
    assertOnMain();
    const auto& bySession = loadedModelIDsBySession();
    if (auto entry = bySession.find(sessionID); entry != bySession.end() && entry->second.contains(modelID)) {
        loadedModelIDsBySession.modify([&](auto& map) { map[sessionID].erase(modelID); });
    }

    const ProtectedFallbackStatus& fallback = protectedFallbackStatus();
    const bool protectsThisModel = fallback.kind == ProtectedFallbackStatus::Case::protectedModel && fallback.modelID == modelID;
    if (!protectsThisModel && loadedModelIDs().contains(modelID)) {
        bool stillLoaded = false;
        for (const auto& [id, models] : loadedModelIDsBySession()) stillLoaded = stillLoaded || models.contains(modelID);
        if (!stillLoaded) loadedModelIDs.modify([&](auto& set) { set.erase(modelID); });
    }

    if (loadedModelID() == modelID && !loadedModelIDs().contains(modelID)) {
        // The set is ordered, so its first element is the smallest identifier.
        const auto& remaining = loadedModelIDs();
        loadedModelID.set(remaining.empty() ? std::nullopt : std::optional<std::string>(*remaining.begin()));
    }
}

void WorkspaceModel::forgetModelsOfExitedSharedRuntime() {
    assertOnMain();
    if (protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::protectedModel) {
        protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
    }
    loadedModelIDsBySession.set({});
    loadedModelIDs.set({});
    loadedModelID.set(std::nullopt);
    refreshRequestRuntimeStatus();
}

}  // namespace korvel
