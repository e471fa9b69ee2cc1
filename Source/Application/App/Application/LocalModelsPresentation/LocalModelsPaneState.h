#pragma once

// The Local Models pane's transient state: the consents ticked so far, the sheets open, the
// table's search, filter and sort, the details sheet's size and the latest memory sample. It is
// made with the pane and goes with it; nothing is stored. The transitions here are the only ways
// the pane changes it. Pure apart from the catalogue it is handed; main thread, like the pane.

#include <optional>
#include <set>
#include <string>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"
#include "Application/LocalModelsPresentation/ModelDetailsSheetSize.h"
#include "Application/SystemMemorySnapshot.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"

namespace korvel {

struct LocalModelsPaneState {
    std::set<std::string> acceptedTerms;
    std::set<std::string> acceptedNetwork;
    std::optional<CuratedModel> pendingRemoval;
    std::optional<CuratedModel> modelOptions;
    std::optional<CuratedModel> selectedDetailModel;
    PaneSize detailSheetSize = ModelDetailsSheetSize::initial;
    std::string catalogueQuery;
    ModelCatalogueFilter catalogueFilter = ModelCatalogueFilter::all;
    ModelCatalogueSort catalogueSort = ModelCatalogueSort::catalogue;
    SystemMemorySnapshot systemMemorySnapshot;

    // Opens the details of the catalogue model with `modelID`, sized for `geometry`. Without a
    // catalogue or such a model nothing changes and the answer is false.
    bool presentModelDetails(const std::optional<CuratedModelCatalogue>& catalogue, const std::string& modelID,
                             const ModelDetailsGeometry& geometry);
    // The details sheet went away, by whatever path: the pending removal, then the options, then
    // the details model are cleared.
    void detailsClosed();

    // Whether the presentation that is (`inDetails`) or is not the details sheet shows the error
    // alert and the removal confirmation now: the sheet while it is open, the pane otherwise.
    bool ownsFeedback(bool inDetails) const { return inDetails == selectedDetailModel.has_value(); }

    // One consent check box of a model: whether its id is in `set`, and writing it.
    static bool contains(const std::set<std::string>& set, const std::string& modelID) { return set.contains(modelID); }
    static void write(std::set<std::string>& set, const std::string& modelID, bool value);
};

}  // namespace korvel
