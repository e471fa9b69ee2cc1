/*
 * Works out the columns of the catalogue table and joins labels already prepared in the rows into
 * its texts. columnWidths decides between six and three columns by itself, while columnTitles is
 * told, so callers should pass it isWide of the same width to get matching counts.
 */
#include "Application/LocalModelsPresentation/ModelCatalogueOverviewLayout.h"

#include <algorithm>
#include <array>

namespace korvel::ModelCatalogueOverviewLayout {

bool hasRefinements(std::string_view query, ModelCatalogueFilter filter, ModelCatalogueSort sort) {
    return !query.empty() || filter != ModelCatalogueFilter::all || sort != ModelCatalogueSort::catalogue;
}

bool isWide(double availableWidth) { return availableWidth >= wideWidth; }

std::vector<double> columnWidths(double availableWidth) {
    // Each set of shares adds up to 1, so the columns fill the usable width exactly. Their order
    // is that of columnTitles.
    static constexpr std::array<double, 6> wide{0.28, 0.13, 0.11, 0.11, 0.15, 0.22};
    static constexpr std::array<double, 3> narrow{0.40, 0.30, 0.30};
    const bool isWideLayout = isWide(availableWidth);
    const std::size_t count = isWideLayout ? wide.size() : narrow.size();
    // There is one gap fewer than there are columns. At 900 points, 900 − 24 − 60 leaves 816 and a
    // first column of 228.48; at 600, 600 − 24 − 24 leaves 552 and a first column of 220.8. A
    // width too small for paddings and gaps gives columns of 0.
    const double usable = std::max(0.0, availableWidth - 2 * rowPadding - columnGap * static_cast<double>(count - 1));
    std::vector<double> widths;
    widths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) widths.push_back(usable * (isWideLayout ? wide[i] : narrow[i]));
    return widths;
}

std::vector<std::string> columnTitles(bool wide) {
    if (wide) return {"Model", "Input", "Context", "Storage", "Min. Local budget", "Status"};
    return {"Model / input", "Capacity", "Status"};
}

std::string summary(std::size_t visibleCount, std::int64_t totalCount) {
    return "Showing " + std::to_string(visibleCount) + " of " + std::to_string(totalCount) + " models";
}

std::string rowToolTip(const ModelCatalogueRow& row) { return "Open " + row.name + " details"; }

std::string rowAccessibleName(const ModelCatalogueRow& row) {
    // Uses contextDetail and not the short contextLabel, so the spoken text has the full figure,
    // "131,072 tokens" and not "131.1K".
    return row.name + ", " + row.publisher + ". " + row.supportedInputLabel + ". Context " + row.contextDetail + ". Storage " +
           row.storageLabel + ". Minimum Local budget " + row.localBudgetLabel + ". " + row.statusAccessibilitySummary();
}

std::string indicatorLine(const ModelCatalogueRow& row) {
    std::string line;
    for (const std::string& indicator : row.indicators) {
        if (!line.empty()) line += " \u00b7 ";
        line += indicator;
    }
    return line;
}

}  // namespace korvel::ModelCatalogueOverviewLayout
