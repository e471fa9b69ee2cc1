// The model roles of the library: the selection, the Default model for new Sessions, the Fallback
// model, the disabled models and the caching preference. Everything is derived from the stored
// identifiers, the catalogue and the states on every read.
#include <limits>

#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "LocalModels/ModelTermsAcknowledgement.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

bool supportsAll(const CuratedModel& model, const std::set<KORVELModelInputModality>& required) {
    const auto supported = model.supportedInputModalities();
    for (const auto modality : required) {
        if (!supported.contains(modality)) return false;
    }
    return true;
}

bool protectsFallback(const CuratedModel& model) {
    return model.role == CuratedModel::Role::protectedFallback && model.runtimeProfile && model.runtimeProfile->protectsFallback;
}

}  // namespace

std::optional<CuratedModel> CuratedLocalModelLibrary::selectedModel() const {
    if (!selectedModelID_()) return std::nullopt;
    return catalogueModel(*selectedModelID_());
}

std::optional<CuratedModel> CuratedLocalModelLibrary::selectedInstalledModel() const {
    auto model = selectedModel();
    if (!model || !isInstalled(model->id) || disabledModelIDs_().contains(model->id)) return std::nullopt;
    return model;
}

std::optional<CuratedModel> CuratedLocalModelLibrary::smallestEnabledInstalledModel() const {
    std::optional<CuratedModel> smallest;
    std::uint64_t least = 0;
    for (CuratedModel& model : enabledInstalledModels()) {
        if (!model.revision) continue;
        const std::uint64_t key = model.runtimeProfile ? model.runtimeProfile->requiredBytes : std::numeric_limits<std::uint64_t>::max();
        if (!smallest || key < least) {
            least = key;
            smallest = std::move(model);
        }
    }
    return smallest;
}

std::optional<CuratedModel> CuratedLocalModelLibrary::preferredInstalledSessionModel() const {
    if (const auto& preferred = preferredSessionModelID_(); preferred && isInstalled(*preferred) && !disabledModelIDs_().contains(*preferred)) {
        if (auto model = catalogueModel(*preferred); model && model->revision) return model;
    }
    if (auto fallback = explicitFallbackInstalledModel()) return fallback;
    return smallestEnabledInstalledModel();
}

std::optional<CuratedModel> CuratedLocalModelLibrary::resolvedFallbackInstalledModel(
    const std::optional<std::string>& excludingModelID, const std::set<KORVELModelInputModality>& requiredModalities) const {
    const auto qualifies = [&](const CuratedModel& model) {
        return (!excludingModelID || model.id != *excludingModelID) && model.revision && model.runtimeProfile &&
               supportsAll(model, requiredModalities);
    };
    if (auto explicitFallback = explicitFallbackInstalledModel()) {
        if (qualifies(*explicitFallback)) return explicitFallback;
        return std::nullopt;
    }
    std::optional<CuratedModel> best;
    for (CuratedModel& model : enabledInstalledModels()) {
        if (!qualifies(model)) continue;
        if (!best || model.runtimeProfile->requiredBytes < best->runtimeProfile->requiredBytes) best = std::move(model);
    }
    return best;
}

std::optional<CuratedModel> CuratedLocalModelLibrary::protectedFallbackInstalledModel() const {
    auto model = explicitFallbackInstalledModel();
    if (!model || !protectsFallback(*model)) return std::nullopt;
    if (!hasAcceptedAcknowledgement(*model, catalogue_(), acknowledgementDataRoot(root_))) return std::nullopt;
    return model;
}

std::optional<ModelManagementProtection> CuratedLocalModelLibrary::managementProtection(const CuratedModel& model) const {
    if (preferredSessionModelID_() && *preferredSessionModelID_() == model.id) return ModelManagementProtection::sessionDefault;
    auto inEffect = explicitFallbackInstalledModel();
    if (!inEffect) inEffect = smallestEnabledInstalledModel();
    if (inEffect && inEffect->id == model.id) return ModelManagementProtection::fallback;
    return std::nullopt;
}

void CuratedLocalModelLibrary::designateProtectedFallback(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!protectsFallback(model) || !isInstalled(model.id)) throw LocalModelLibraryError::invalidFallbackCandidate();
    const fs::path dataRoot = acknowledgementDataRoot(root_);
    if (!hasAcceptedAcknowledgement(model, catalogue_(), dataRoot)) throw LocalModelLibraryError::acknowledgementMissing();
    // The Fallback is chosen only as the catalogue's own entry: the same revision, a runtime
    // profile, installed, enabled and acknowledged.
    const auto entry = catalogueModel(model.id);
    if (!entry || !model.revision || entry->revision != model.revision || !entry->runtimeProfile || disabledModelIDs_().contains(model.id) ||
        !hasAcceptedAcknowledgement(*entry, catalogue_(), dataRoot)) {
        throw LocalModelLibraryError::invalidFallbackCandidate();
    }
    protectedFallbackModelID_.set(model.id);
    if (defaults_) defaults_->setText(protectedFallbackModelKey, model.id);
}

void CuratedLocalModelLibrary::setModelEnabled(bool enabled, const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!isInstalled(model.id)) throw LocalModelLibraryError::modelNotInstalled();
    if (enabled) {
        if (disabledModelIDs_().contains(model.id)) disabledModelIDs_.modify([&](std::set<std::string>& ids) { ids.erase(model.id); });
    } else {
        if (const auto protection = managementProtection(model)) throw LocalModelLibraryError::protectedModel(*protection);
        if (!disabledModelIDs_().contains(model.id)) disabledModelIDs_.modify([&](std::set<std::string>& ids) { ids.insert(model.id); });
        if (selectedModelID_() == model.id) {
            selectedModelID_.set(std::nullopt);
            if (defaults_ && usesPersistentSelection_) defaults_->remove(selectedModelKey);
        }
    }
    persistDisabledModelIDs();
}

void CuratedLocalModelLibrary::select(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!isInstalled(model.id) || disabledModelIDs_().contains(model.id)) return;
    selectedModelID_.set(model.id);
    if (usesPersistentSelection_ && defaults_) defaults_->setText(selectedModelKey, model.id);
}

void CuratedLocalModelLibrary::setAutomaticModelCaching(bool enabled) {
    registrar_.assertOnExecutor();
    automaticModelCaching_.set(enabled);
    if (defaults_) defaults_->setBoolean(automaticModelCachingKey, enabled);
}

}  // namespace korvel
