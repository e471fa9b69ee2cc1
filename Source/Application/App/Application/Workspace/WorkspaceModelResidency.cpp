/*
 * Keeps three records of resident models in step: the set per Session, the set for the whole app,
 * and one current model id. Loading and unloading adjust them for one Session at a time. When the
 * shared runtime's process has ended, the last method clears them all and then releases the
 * Sessions at the memory supervisor.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

void WorkspaceModel::markModelLoaded(const std::string& modelID, const UUID& sessionID) {
    assertOnMain();
    // Replaces the Session's set instead of adding to it: after loading A and then B, the Session
    // holds just B.
    loadedModelIDsBySession.modify([&](auto& map) { map[sessionID] = std::set<std::string>{modelID}; });
    if (!loadedModelIDs().contains(modelID)) loadedModelIDs.modify([&](auto& set) { set.insert(modelID); });
    loadedModelID.set(modelID);
}

void WorkspaceModel::markModelUnloaded(const std::string& modelID, const UUID& sessionID) {
    assertOnMain();
    const auto& bySession = loadedModelIDsBySession();
    if (auto entry = bySession.find(sessionID); entry != bySession.end() && entry->second.contains(modelID)) {
        // The emptied set stays under its key, so an entry alone does not mean that the Session
        // holds a model.
        loadedModelIDsBySession.modify([&](auto& map) { map[sessionID].erase(modelID); });
    }

    const ProtectedFallbackStatus& fallback = protectedFallbackStatus();
    // The protected fallback model stays in loadedModelIDs even when no Session holds it any more.
    const bool protectsThisModel = fallback.kind == ProtectedFallbackStatus::Case::protectedModel && fallback.modelID == modelID;
    if (!protectsThisModel && loadedModelIDs().contains(modelID)) {
        bool stillLoaded = false;
        // Sessions can share a model: if A and B both hold it, unloading it for A keeps the id
        // until B lets go too.
        for (const auto& [id, models] : loadedModelIDsBySession()) stillLoaded = stillLoaded || models.contains(modelID);
        if (!stillLoaded) loadedModelIDs.modify([&](auto& set) { set.erase(modelID); });
    }

    if (loadedModelID() == modelID && !loadedModelIDs().contains(modelID)) {
        // The set is ordered, so its first element is the smallest identifier.
        const auto& remaining = loadedModelIDs();
        loadedModelID.set(remaining.empty() ? std::nullopt : std::optional<std::string>(*remaining.begin()));
    }
}

Task<void> WorkspaceModel::forgetModelsOfExitedSharedRuntime(std::optional<UUID> alsoReleasing) {
    assertOnMain();
    std::vector<UUID> holders;
    for (const auto& [sessionID, models] : loadedModelIDsBySession()) {
        if (!models.empty()) holders.push_back(sessionID);
    }
    for (const UUID& sessionID : holders) {
        // Works on a copy, because markModelUnloaded changes this map and set during the loop.
        const std::set<std::string> models = loadedModelIDsBySession().at(sessionID);
        for (const std::string& modelID : models) markModelUnloaded(modelID, sessionID);
    }
    if (protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::protectedModel) {
        protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
    }
    // Clears what the loop leaves behind: emptied entries, and a protected model's id that
    // markModelUnloaded kept.
    loadedModelIDsBySession.set({});
    loadedModelIDs.set({});
    loadedModelID.set(std::nullopt);
    refreshRequestRuntimeStatus();
    // The state above is settled before the first wait, so nothing that runs meanwhile counts a
    // model of the ended process as resident.
    if (!sessionWorkerMemorySupervisor_) co_return;
    // This Session is released even if it held no model; the search keeps it from being released
    // twice.
    if (alsoReleasing && std::find(holders.begin(), holders.end(), *alsoReleasing) == holders.end()) holders.push_back(*alsoReleasing);
    for (const UUID& sessionID : holders) {
        auto release = sessionWorkerMemorySupervisor_->release(sessionID);
        co_await std::move(release);
    }
}

}  // namespace korvel
