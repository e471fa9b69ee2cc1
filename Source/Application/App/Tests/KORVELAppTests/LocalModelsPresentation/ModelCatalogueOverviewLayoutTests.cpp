/*
 * Checks the catalogue table's layout and its row texts. A width of 900 or more selects six
 * columns and anything less three, and the titles must match the widths in number. The remaining
 * checks cover when the list counts as refined and how a finished row is turned into a tooltip, an
 * accessible name and an indicator line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueOverviewLayout.h"
#include "Application/LocalModelsPresentation/ModelCataloguePresentation.h"
#include "Support/CatalogueModelFixture.h"

namespace korvel {
namespace {

using namespace ModelCatalogueOverviewLayout;

TEST(ModelCatalogueOverviewLayoutTests, ColumnsFollowTheWidth) {
    EXPECT_FALSE(isWide(899.5));
    EXPECT_EQ(columnWidths(899.5).size(), 3u);
    EXPECT_EQ(columnTitles(false), (std::vector<std::string>{"Model / input", "Capacity", "Status"}));
    EXPECT_TRUE(isWide(900));
    EXPECT_EQ(columnWidths(900).size(), 6u);
    EXPECT_EQ(columnTitles(true), (std::vector<std::string>{"Model", "Input", "Context", "Storage", "Min. Local budget", "Status"}));

    // Columns share what is left after fixed spacing: 1000 less 84 is 916, and 28% of that is
    // 256.48. The narrow table takes off 48, so 700 leaves 652.
    const std::vector<double> wide = columnWidths(1000);
    EXPECT_DOUBLE_EQ(wide[0], 916 * 0.28);
    EXPECT_DOUBLE_EQ(wide[0], 256.48);
    EXPECT_DOUBLE_EQ(wide[5], 916 * 0.22);
    const std::vector<double> narrow = columnWidths(700);
    EXPECT_DOUBLE_EQ(narrow[0], (700 - 24 - 24) * 0.40);
    // At 48 the spacing uses up the whole width, and at 40 the remainder would be -8; both give
    // columns of 0, never negative ones.
    for (const double width : {40.0, 48.0, 0.0}) {
        for (const double column : columnWidths(width)) EXPECT_EQ(column, 0) << width;
    }
}

TEST(ModelCatalogueOverviewLayoutTests, RefinementsAndTexts) {
    using F = ModelCatalogueFilter;
    using S = ModelCatalogueSort;
    EXPECT_FALSE(hasRefinements("", F::all, S::catalogue));
    // A single space counts as a refinement: the query is compared as typed, without trimming.
    EXPECT_TRUE(hasRefinements(" ", F::all, S::catalogue));
    EXPECT_TRUE(hasRefinements("", F::installed, S::catalogue));
    EXPECT_TRUE(hasRefinements("", F::all, S::name));
    EXPECT_EQ(summary(3, 8), "Showing 3 of 8 models");

    const ModelCatalogueRow row = ModelCataloguePresentation::row(test::catalogueTestModel("CM-A", "Alpha"), 0, LocalModelState::installed(),
                                                                  std::nullopt, std::nullopt, 16, {.isDefault = true, .isFallback = true}, "en_US");
    EXPECT_EQ(rowToolTip(row), "Open Alpha details");
    EXPECT_EQ(rowAccessibleName(row),
              "Alpha, Korvel Labs. Text, Images. Context 131,072 tokens. Storage 4.0 GiB. Minimum Local budget 9 GiB. Installed, "
              "Manifest-checked installation., Default, Fallback");
    EXPECT_EQ(indicatorLine(row), "Default \u00b7 Fallback");
    EXPECT_EQ(indicatorLine(ModelCatalogueRow{}), "");
}

}  // namespace
}  // namespace korvel
