#pragma once

// The geometry and texts of the catalogue table, apart from any widget: when it has refinements
// to clear, when it is wide, its column widths and titles, and the texts of its summary and
// rows. Pure; any thread. Distances are in points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"

namespace korvel::ModelCatalogueOverviewLayout {

inline constexpr double wideWidth = 900;
inline constexpr double rowPadding = 12;  // on each side of a row
inline constexpr double columnGap = 12;

inline constexpr std::string_view searchPlaceholder = "Search models\u2026";
inline constexpr std::string_view hint = "Open a model to review its licence, requirements and download or manage it.";
inline constexpr std::string_view noResultsTitle = "No matching models";
inline constexpr std::string_view noResultsDescription =
    "Change your search or filter, or choose Clear to show the complete catalogue.";
inline constexpr std::string_view rowAccessibleDescription = "Open model details and management actions";

// A search text that is not empty (a space counts), a filter other than `all` or a sort other
// than `catalogue`.
bool hasRefinements(std::string_view query, ModelCatalogueFilter filter, ModelCatalogueSort sort);
// Six columns from 900 points up, three below.
bool isWide(double availableWidth);
// The columns' widths: the usable width (the width less both paddings and the gaps, never below
// 0) shared as 0.28, 0.13, 0.11, 0.11, 0.15, 0.22 when wide, else 0.40, 0.30, 0.30.
std::vector<double> columnWidths(double availableWidth);
// "Model", "Input", "Context", "Storage", "Min. Local budget", "Status"; narrow "Model / input",
// "Capacity", "Status".
std::vector<std::string> columnTitles(bool wide);
// "Showing 3 of 12 models".
std::string summary(std::size_t visibleCount, std::int64_t totalCount);
// "Open <name> details".
std::string rowToolTip(const ModelCatalogueRow& row);
// Name, publisher, input, context, storage, minimum budget and the status summary in one
// sentence run.
std::string rowAccessibleName(const ModelCatalogueRow& row);
// The indicators joined by " · "; empty without indicators.
std::string indicatorLine(const ModelCatalogueRow& row);

}  // namespace korvel::ModelCatalogueOverviewLayout
