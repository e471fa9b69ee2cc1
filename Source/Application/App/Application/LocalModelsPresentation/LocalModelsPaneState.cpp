/*
 * Opens and closes the details sheet's state and records consent ticks. selectedDetailModel also
 * decides ownsFeedback, so presentModelDetails hands the alerts to the sheet and detailsClosed
 * gives them back to the pane.
 */
#include "Application/LocalModelsPresentation/LocalModelsPaneState.h"

#include <algorithm>

namespace korvel {

bool LocalModelsPaneState::presentModelDetails(const std::optional<CuratedModelCatalogue>& catalogue, const std::string& modelID,
                                               const ModelDetailsGeometry& geometry) {
    if (!catalogue) return false;
    const auto found = std::find_if(catalogue->models.begin(), catalogue->models.end(),
                                    [&](const CuratedModel& model) { return model.id == modelID; });
    if (found == catalogue->models.end()) return false;
    detailSheetSize = ModelDetailsSheetSize::forGeometry(geometry);
    // A copy, so the open sheet keeps its model even if the catalogue is replaced meanwhile.
    selectedDetailModel = *found;
    return true;
}

void LocalModelsPaneState::detailsClosed() {
    pendingRemoval.reset();
    modelOptions.reset();
    selectedDetailModel.reset();
}

// Repeating a call is harmless: inserting an id already present or erasing an absent one changes
// nothing.
void LocalModelsPaneState::write(std::set<std::string>& set, const std::string& modelID, bool value) {
    if (value) {
        set.insert(modelID);
    } else {
        set.erase(modelID);
    }
}

}  // namespace korvel
