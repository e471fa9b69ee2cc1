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

// An empty requirement is met by every model. Otherwise one missing modality is enough to refuse,
// whatever else the model supports.
bool supportsAll(const CuratedModel& model, const std::set<KORVELModelInputModality>& required) {
    const auto supported = model.supportedInputModalities();
    for (const auto modality : required) {
        if (!supported.contains(modality)) return false;
    }
    return true;
}

// The catalogue role and the flag in the runtime profile must agree. A model without a profile
// fails before the profile is dereferenced.
bool protectsFallback(const CuratedModel& model) {
    return model.role == CuratedModel::Role::protectedFallback && model.runtimeProfile && model.runtimeProfile->protectsFallback;
}

}  // namespace

// Resolves the stored identifier against the current catalogue, so an identifier the catalogue no
// longer lists gives none. The result may still be uninstalled or disabled; selectedInstalledModel
// filters those out.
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
    // enabledInstalledModels returns a fresh vector, so moving an element out of it leaves the
    // library's own data alone.
    for (CuratedModel& model : enabledInstalledModels()) {
        if (!model.revision) continue;
        // A model without a profile gets the largest key, so it wins only when no measured model
        // needs less. With needs of 8, 4 and 4 the second model is returned, because the strict
        // comparison keeps the earlier of equals. The test for an empty result admits the first
        // model, since no key lies below the initial 0.
        const std::uint64_t key = model.runtimeProfile ? model.runtimeProfile->requiredBytes : std::numeric_limits<std::uint64_t>::max();
        if (!smallest || key < least) {
            least = key;
            smallest = std::move(model);
        }
    }
    return smallest;
}

std::optional<CuratedModel> CuratedLocalModelLibrary::preferredInstalledSessionModel() const {
    // A stored Default that is uninstalled, disabled or without a revision is passed over here,
    // not erased, so it takes effect again once it qualifies. The explicit Fallback comes next,
    // then the smallest enabled model.
    if (const auto& preferred = preferredSessionModelID_(); preferred && isInstalled(*preferred) && !disabledModelIDs_().contains(*preferred)) {
        if (auto model = catalogueModel(*preferred); model && model->revision) return model;
    }
    if (auto fallback = explicitFallbackInstalledModel()) return fallback;
    return smallestEnabledInstalledModel();
}

std::optional<CuratedModel> CuratedLocalModelLibrary::resolvedFallbackInstalledModel(
    const std::optional<std::string>& excludingModelID, const std::set<KORVELModelInputModality>& requiredModalities) const {
    // The profile is demanded here because the memory comparison below dereferences it on both
    // sides without a further check.
    const auto qualifies = [&](const CuratedModel& model) {
        return (!excludingModelID || model.id != *excludingModelID) && model.revision && model.runtimeProfile &&
               supportsAll(model, requiredModalities);
    };
    // An explicit Fallback settles the answer either way. If it is the excluded model or lacks a
    // modality, the result is none, and no automatic substitute is searched for.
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

// Narrower than explicitFallbackInstalledModel: a Fallback chosen through selectFallbackModel
// without the protecting role, or with terms no longer acknowledged, gives none here while it
// still serves as the explicit one.
std::optional<CuratedModel> CuratedLocalModelLibrary::protectedFallbackInstalledModel() const {
    auto model = explicitFallbackInstalledModel();
    if (!model || !protectsFallback(*model)) return std::nullopt;
    if (!hasAcceptedAcknowledgement(*model)) return std::nullopt;
    return model;
}

// The Default is tested first, so a model holding both roles reports sessionDefault. It is matched
// by stored identifier alone, without asking whether that model is usable.
std::optional<ModelManagementProtection> CuratedLocalModelLibrary::managementProtection(const CuratedModel& model) const {
    if (preferredSessionModelID_() && *preferredSessionModelID_() == model.id) return ModelManagementProtection::sessionDefault;
    auto inEffect = explicitFallbackInstalledModel();
    // Without an explicit Fallback the smallest enabled model carries the protection. With models
    // needing 4 and 8, the one needing 4 is protected, and the other becomes protected only if it
    // takes over that place.
    if (!inEffect) inEffect = smallestEnabledInstalledModel();
    if (inEffect && inEffect->id == model.id) return ModelManagementProtection::fallback;
    return std::nullopt;
}

// Stricter than selectFallbackModel, which accepts any acknowledged model with a profile. The
// checks up front separate a missing acknowledgement from an unsuitable model; the last call can
// still refuse, for example for a disabled model or a revision that differs from the catalogue's.
void CuratedLocalModelLibrary::designateProtectedFallback(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!protectsFallback(model) || !isInstalled(model.id)) throw LocalModelLibraryError::invalidFallbackCandidate();
    if (!hasAcceptedAcknowledgement(model)) throw LocalModelLibraryError::acknowledgementMissing();
    if (!selectFallbackModel(model)) throw LocalModelLibraryError::invalidFallbackCandidate();
}

void CuratedLocalModelLibrary::setModelEnabled(bool enabled, const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!isInstalled(model.id)) throw LocalModelLibraryError::modelNotInstalled();
    if (enabled) {
        if (disabledModelIDs_().contains(model.id)) disabledModelIDs_.modify([&](std::set<std::string>& ids) { ids.erase(model.id); });
    } else {
        // The protection is checked before anything is written, so a refused call leaves the
        // disabled set and the selection as they were.
        if (const auto protection = managementProtection(model)) throw LocalModelLibraryError::protectedModel(*protection);
        if (!disabledModelIDs_().contains(model.id)) disabledModelIDs_.modify([&](std::set<std::string>& ids) { ids.insert(model.id); });
        // A disabled model must not stay selected. An empty selection never compares equal to an
        // identifier, so nothing happens then.
        if (selectedModelID_() == model.id) clearSelection();
    }
    persistDisabledModelIDs();
}

void CuratedLocalModelLibrary::select(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!isInstalled(model.id) || disabledModelIDs_().contains(model.id)) return;
    selectedModelID_.set(model.id);
    // Without usesPersistentSelection_ the choice lives in memory only and the stored one is left
    // untouched.
    if (usesPersistentSelection_ && defaults_) defaults_->setText(selectedModelKey, model.id);
}

void CuratedLocalModelLibrary::setAutomaticModelCaching(bool enabled) {
    registrar_.assertOnExecutor();
    automaticModelCaching_.set(enabled);
    if (defaults_) defaults_->setBoolean(automaticModelCachingKey, enabled);
}

bool CuratedLocalModelLibrary::hasAcceptedAcknowledgement(const CuratedModel& model) const {
    // The qualification is needed: inside the class the plain name finds this one-argument member
    // and hides the free function.
    return korvel::hasAcceptedAcknowledgement(model, catalogue_(), acknowledgementDataRoot(root_));
}

void CuratedLocalModelLibrary::clearSelection() {
    registrar_.assertOnExecutor();
    selectedModelID_.set(std::nullopt);
    if (defaults_) defaults_->remove(selectedModelKey);
}

void CuratedLocalModelLibrary::selectPreferredSessionModel(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!isInstalled(model.id) || disabledModelIDs_().contains(model.id)) return;
    preferredSessionModelID_.set(model.id);
    if (defaults_) defaults_->setText(preferredSessionModelKey, model.id);
}

void CuratedLocalModelLibrary::clearPreferredSessionModel() {
    registrar_.assertOnExecutor();
    preferredSessionModelID_.set(std::nullopt);
    if (defaults_) defaults_->remove(preferredSessionModelKey);
}

bool CuratedLocalModelLibrary::canSelectFallbackModel(const CuratedModel& model) const {
    if (!catalogue_() || !model.revision) return false;
    const auto entry = catalogueModel(model.id);
    // The caller may hold an older copy of the model. Comparing revisions refuses a copy whose
    // identifier matches but whose revision is not the catalogue's, and the acknowledgement is
    // then judged on the catalogue entry.
    if (!entry || entry->revision != model.revision || !entry->runtimeProfile) return false;
    if (!isInstalled(model.id) || disabledModelIDs_().contains(model.id)) return false;
    return hasAcceptedAcknowledgement(*entry);
}

std::vector<CuratedModel> CuratedLocalModelLibrary::selectableFallbackModels() const {
    std::vector<CuratedModel> selectable;
    for (CuratedModel& model : enabledInstalledModels()) {
        if (canSelectFallbackModel(model)) selectable.push_back(std::move(model));
    }
    return selectable;
}

bool CuratedLocalModelLibrary::selectFallbackModel(const CuratedModel& model) {
    registrar_.assertOnExecutor();
    if (!canSelectFallbackModel(model)) return false;
    protectedFallbackModelID_.set(model.id);
    if (defaults_) defaults_->setText(protectedFallbackModelKey, model.id);
    return true;
}

void CuratedLocalModelLibrary::useAutomaticFallbackModel() {
    registrar_.assertOnExecutor();
    protectedFallbackModelID_.set(std::nullopt);
    if (defaults_) defaults_->remove(protectedFallbackModelKey);
}

void CuratedLocalModelLibrary::persistDisabledModelIDs() {
    if (!defaults_) return;
    // A std::set iterates in ascending order.
    defaults_->setTextList(disabledModelsKey, std::vector<std::string>(disabledModelIDs_().begin(), disabledModelIDs_().end()));
}

void CuratedLocalModelLibrary::clearDisabledModelIDs() {
    registrar_.assertOnExecutor();
    disabledModelIDs_.set({});
    persistDisabledModelIDs();
}

// Everything that can be refused is checked before the first write, so a rejected backup leaves
// the current preferences in place. The disabled set is then stored ahead of the roles, because
// the role setters turn away disabled models.
void CuratedLocalModelLibrary::restoreModelPreferences(const std::optional<std::string>& defaultModelID,
                                                       const std::optional<std::string>& fallbackModelID,
                                                       const std::set<std::string>& disabledModelIDs) {
    registrar_.assertOnExecutor();
    std::vector<CuratedModel> candidates;
    // Currently disabled models remain candidates, since a model restored to a role loses its
    // disabled mark below.
    for (CuratedModel& model : installedModels()) {
        if (model.revision) candidates.push_back(std::move(model));
    }
    const auto candidate = [&](const std::optional<std::string>& id) -> std::optional<CuratedModel> {
        if (!id) return std::nullopt;
        for (const CuratedModel& model : candidates) {
            if (model.id == *id) return model;
        }
        return std::nullopt;
    };
    const auto restoredDefault = candidate(defaultModelID);
    const auto restoredFallback = candidate(fallbackModelID);
    // An absent identifier is a valid choice and clears the role; only one that is given but
    // matches no candidate is an error.
    if (defaultModelID && !restoredDefault) throw LocalModelLibraryError::modelNotInstalled();
    if (fallbackModelID && (!restoredFallback || !restoredFallback->runtimeProfile || !hasAcceptedAcknowledgement(*restoredFallback))) {
        throw LocalModelLibraryError::invalidFallbackCandidate();
    }

    // Identifiers that are not installed are dropped silently. With a backup disabling a, b and x,
    // x not installed and a as the Default, only b ends up disabled.
    std::set<std::string> disabled;
    for (const CuratedModel& model : installedModels()) {
        if (disabledModelIDs.contains(model.id)) disabled.insert(model.id);
    }
    // A role outranks a disabled mark. If the mark stayed, selectPreferredSessionModel would
    // return without doing anything and the restore would lose the Default unnoticed.
    if (defaultModelID) disabled.erase(*defaultModelID);
    if (fallbackModelID) disabled.erase(*fallbackModelID);
    disabledModelIDs_.set(std::move(disabled));
    persistDisabledModelIDs();

    if (restoredDefault) {
        selectPreferredSessionModel(*restoredDefault);
    } else {
        clearPreferredSessionModel();
        clearSelection();
    }
    if (restoredFallback) {
        (void)selectFallbackModel(*restoredFallback);
    } else {
        useAutomaticFallbackModel();
    }
    // A selection from before the restore can now name a disabled model, which select would not
    // have accepted.
    if (selectedModelID_() && disabledModelIDs_().contains(*selectedModelID_())) clearSelection();
}

// The model is taken by value because the coroutine still uses it after suspending, when a
// caller's reference might have ended.
Task<std::int64_t> CuratedLocalModelLibrary::removeManaged(CuratedModel model, bool protectsSelectedRoles) {
    registrar_.assertOnExecutor();
    // A running operation refuses every call. Library maintenance refuses only calls that protect
    // the roles, so one passing false can proceed during maintenance.
    if (operationModelID_() || (isLibraryMaintenanceInProgress() && protectsSelectedRoles)) throw LocalModelLibraryError::operationInProgress();
    if (!isInstalled(model.id)) throw LocalModelLibraryError::modelNotInstalled();
    if (protectsSelectedRoles) {
        if (const auto protection = managementProtection(model)) throw LocalModelLibraryError::protectedModel(*protection);
    }
    // Marked before the first suspension, so a second removal that starts while the files are
    // being deleted sees the operation and refuses.
    operationModelID_.set(model.id);
    std::int64_t freed = 0;
    try {
        freed = co_await installer_->removeInstallation(model, root_, *fileManager_);
    } catch (...) {
        // On failure only the mark is lifted. The state and the roles keep naming the model,
        // because they are changed only after a successful removal.
        operationModelID_.set(std::nullopt);
        throw;
    }
    states_.modify([&](std::map<std::string, LocalModelState>& states) { states.insert_or_assign(model.id, LocalModelState::notInstalled()); });
    // The identifier is cleared from the disabled set and from each role. Otherwise a later
    // installation of the same model would come back disabled or holding its former role.
    if (disabledModelIDs_().contains(model.id)) disabledModelIDs_.modify([&](std::set<std::string>& ids) { ids.erase(model.id); });
    persistDisabledModelIDs();
    if (protectedFallbackModelID_() == model.id) useAutomaticFallbackModel();
    if (selectedModelID_() == model.id) clearSelection();
    if (preferredSessionModelID_() == model.id) clearPreferredSessionModel();
    // The mark is lifted last, once the state and the roles agree that the model is gone.
    operationModelID_.set(std::nullopt);
    co_return freed;
}

}  // namespace korvel
