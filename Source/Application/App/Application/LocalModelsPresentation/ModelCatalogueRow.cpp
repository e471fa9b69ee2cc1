/*
 * Supplies the fixed picker titles for the catalogue filters and sorts, and joins a row's status
 * texts into one string for accessibility.
 */
#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"

namespace korvel {

std::string_view title(ModelCatalogueFilter filter) {
    switch (filter) {
    case ModelCatalogueFilter::all: return "All models";
    case ModelCatalogueFilter::installed: return "Installed";
    case ModelCatalogueFilter::canInstall: return "Can install";
    case ModelCatalogueFilter::downloads: return "Downloads";
    }
    // Reached only when the value matches no enumerator, for example after a cast from an
    // unchecked integer; the result is then an empty view.
    return {};
}

std::string_view title(ModelCatalogueSort sort) {
    switch (sort) {
    case ModelCatalogueSort::catalogue: return "Catalogue order";
    case ModelCatalogueSort::name: return "Name";
    case ModelCatalogueSort::localBudget: return "Local budget: low to high";
    case ModelCatalogueSort::context: return "Context: high to low";
    }
    return {};
}

std::string ModelCatalogueRow::statusAccessibilitySummary() const {
    std::string summary;
    // Writes the separator only between non-empty parts: "Installed", an empty detail and
    // "Default" give "Installed, Default".
    const auto append = [&](const std::string& part) {
        if (part.empty()) return;
        if (!summary.empty()) summary += ", ";
        summary += part;
    };
    append(statusLabel);
    append(statusDetail);
    for (const std::string& indicator : indicators) append(indicator);
    return summary;
}

}  // namespace korvel
