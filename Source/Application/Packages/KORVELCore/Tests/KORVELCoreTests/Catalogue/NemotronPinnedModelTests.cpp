/*
 * Checks that the pinned Nemotron constants agree with one another, by deriving the projection
 * layers and dimensions from the layer pattern and the integer table.
 */
#include <map>

#include <gtest/gtest.h>

#include "KORVELCore/Catalogue/NemotronPinnedModel.h"

namespace korvel {
namespace {

TEST(NemotronPinnedModelTest, ProductionPinAgreesWithItselfAndApprovesNothingUntilPinned) {
    const NemotronPinnedModel& pin = NemotronPinnedModel::production();
    // Filling in either value makes this test fail, so the pin cannot be completed unnoticed.
    EXPECT_FALSE(pin.revision.has_value());
    EXPECT_FALSE(pin.configurationSHA256.has_value());

    // The projections are exactly the Mamba layers of the pattern, and the pattern has every layer.
    std::vector<std::int64_t> mambaLayers;
    for (std::size_t i = 0; i < pin.layerPattern.size(); ++i) {
        if (pin.layerPattern[i] == 'M') mambaLayers.push_back(static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(pin.projectionLayerIndices, mambaLayers);
    EXPECT_EQ(pin.projectionMambaCount, static_cast<std::int64_t>(mambaLayers.size()));
    // A map keeps one entry per key, so a repeated key makes it smaller than the list.
    std::map<std::string, std::int64_t> integers(pin.integers.begin(), pin.integers.end());
    EXPECT_EQ(integers.size(), pin.integers.size()) << "a key is listed twice";
    EXPECT_EQ(integers.at("num_hidden_layers"), static_cast<std::int64_t>(pin.layerPattern.size()));
    EXPECT_EQ(pin.projectionInputDimensions, integers.at("mamba_num_heads") * integers.at("mamba_head_dim"));
    EXPECT_EQ(pin.projectionOutputDimensions, integers.at("hidden_size"));
}

}  // namespace
}  // namespace korvel
