/*
 * Decides whether a model can be offered as the pinned one. It first compares the model with the
 * pin and checks its reasoning contract, then asks the library whether the same model is in the
 * catalogue, installed and free of a running operation. The answer reflects the library at the
 * moment of the call.
 */
#include "LocalModels/NemotronModelOptions.h"

#include <algorithm>

#include "LocalModels/LocalModelLibrary.h"

namespace korvel::NemotronModelOptions {

bool isAvailable(const std::optional<CuratedModel>& model, const LocalModelLibrary& library, const NemotronPinnedModel& pin) {
    // The checks run in this order and the first failure decides; the library is read only once
    // the model itself qualifies.
    if (!model) return false;
    if (model->id != pin.modelID) return false;
    if (model->repository != pin.repository) return false;
    // A revision missing on both sides does not count as a match.
    if (!model->revision || !pin.revision || *model->revision != *pin.revision) return false;
    const std::optional<KORVELReasoningOutputContract>& contract = model->reasoningOutputContract;
    if (!contract) return false;
    if (contract->runtimeAdapter != KORVELReasoningRuntimeAdapter::nemotronThinking) return false;
    if (!contract->validate()) return false;
    if (contract->format == KORVELReasoningOutputFormat::unstructured) return false;

    const std::optional<CuratedModelCatalogue>& catalogue = library.catalogue();
    if (!catalogue) return false;
    const auto entry = std::find_if(catalogue->models.begin(), catalogue->models.end(), [&](const CuratedModel& candidate) {
        // The catalogue must still list this exact revision; a matching identifier alone is not
        // enough.
        return candidate.id == model->id && candidate.repository == model->repository && candidate.revision == model->revision;
    });
    if (entry == catalogue->models.end()) return false;

    const auto& states = library.states();
    const auto state = states.find(model->id);
    if (state == states.end() || state->second.kind() != LocalModelState::Case::installed) return false;

    const std::optional<std::string>& operation = library.operationModelID();
    // An operation on a different model does not make this one unavailable.
    return !operation || *operation != model->id;
}

}  // namespace korvel::NemotronModelOptions
