#include "LocalModels/NemotronModelOptions.h"

#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel::NemotronModelOptions {

bool isAvailable(const std::optional<CuratedModel>& model, const LocalModelLibrary& library) {
    if (!model) return false;
    if (model->id != NemotronPinnedModel::production().modelID) return false;
    return library.isInstalled(model->id);
}

}  // namespace korvel::NemotronModelOptions
