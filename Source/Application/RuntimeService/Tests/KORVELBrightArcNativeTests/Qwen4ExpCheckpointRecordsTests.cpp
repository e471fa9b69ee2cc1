/*
 * Pins the exact French text of four checkpoint-loading errors and checks how verification sinks
 * file what they record. Two sinks share one capture: each writes under the number it was built
 * with, then under the slot passed to record, and the test reads the result back through
 * entries(). Arrays are matched by shared buffer rather than by value, so a capture that copied
 * its input would fail.
 */
#include <gtest/gtest.h>

#include "KORVELArray/Creation.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpVerificationCapture.h"

namespace korvel::brightarc {
namespace {

using Error = Qwen4ExpCheckpointSliceLoaderError;

TEST(Qwen4ExpCheckpointSliceLoaderErrorTests, DescribesEachCase) {
    EXPECT_EQ(Error::invalidIndex("/m/model.safetensors.index.json").description(), "Index Bright-Arc invalide : /m/model.safetensors.index.json");
    EXPECT_EQ(Error::unsupportedLayer(48).description(), "La tranche Bright-Arc ne supporte pas encore la couche 48.");
    EXPECT_EQ(Error::missingTensor("language_model.model.norm.weight").description(),
              "Tenseur Bright-Arc absent du shard sélectionné : language_model.model.norm.weight");
    EXPECT_EQ(Error::duplicateTensor("layers.0.mlp.gate.weight").description(),
              "Deux tenseurs du checkpoint correspondent au même paramètre : layers.0.mlp.gate.weight");
}

TEST(Qwen4ExpVerificationCaptureTests, KeepsTheLastEntryPerLayerAndSlot) {
    auto capture = std::make_shared<Qwen4ExpVerificationCapture>();
    const Qwen4ExpVerificationSink first{3, capture};
    const Qwen4ExpVerificationSink second{7, capture};
    const mx::Array window = mx::ones({1, 5, 4});
    const mx::Array states = mx::zeros({1, 5, 2, 2, 2});
    first.record(0, Qwen4ExpVerificationCapture::Window{mx::zeros({1, 4, 4}), 3});
    // Replaces the {1, 4, 4} zeros stored just above in slot 0, so the three calls on this sink
    // leave two slots, 0 and 1.
    first.record(0, Qwen4ExpVerificationCapture::Window{window, 3});
    first.record(1, Qwen4ExpVerificationCapture::StateAtIndex{states});
    second.record(3, Qwen4ExpVerificationCapture::Window{window, 2});

    const auto& entries = capture->entries();
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries.at(3).size(), 2u);
    const auto& kept = std::get<Qwen4ExpVerificationCapture::Window>(entries.at(3).at(0));
    // Both windows sent to slot 0 carry length 3, so the buffer is what tells the later one from
    // the earlier.
    EXPECT_TRUE(kept.source.sharesBufferWith(window));
    EXPECT_EQ(kept.length, 3);
    EXPECT_TRUE(std::get<Qwen4ExpVerificationCapture::StateAtIndex>(entries.at(3).at(1)).source.sharesBufferWith(states));
    ASSERT_EQ(entries.at(7).size(), 1u);
    EXPECT_EQ(std::get<Qwen4ExpVerificationCapture::Window>(entries.at(7).at(3)).length, 2);
}

}  // namespace
}  // namespace korvel::brightarc
