/*
 * Writes small vision checkpoints to a temporary folder, loads them and checks the outcome: an
 * encoder holding the stored weights, or an error of the expected type and kind. A checkpoint
 * consists of a configuration, an index from tensor name to file, and the tensor files; the
 * refusal tests start from a complete one and change a part. The fixture shares the tiny tower,
 * its pin and its weights, and the pin goes into every load, so configurations are judged against
 * that tower. The hook called before allocations also shows how far a load got.
 */
#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpVisionLoader44.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Shape;

// Members are built in declaration order: the pin needs the configuration, and the weights need
// both that and the seeded generator, so moving them up would use objects not yet built.
// GoogleTest makes a new fixture for each test, hence a new folder and the same weights every
// time.
class Qwen4ExpVisionLoaderTests : public ::testing::Test {
protected:
    std::mt19937 generator{107};
    Qwen4ExpVisionConfiguration vision = test::tinyVision();
    BrightArcPinnedModel pin = test::pinFor(vision);
    mx::ParameterMap weights = test::randomVisionWeights(vision, generator);
    korvel::test::TemporaryFolder folder;

    // Writes the checkpoint and loads it at once; whatever the loader throws passes through. A
    // second call in the same test writes into the same folder.
    Qwen4ExpLoadedVisionEncoder44 write(const test::VisionCheckpoint& checkpoint, const BeforeAllocation& beforeAllocation = {},
                                        std::stop_token stop = {}) {
        test::writeVisionCheckpoint(folder.path(), checkpoint);
        return Qwen4ExpVisionCheckpointLoader44::load(folder.path(), beforeAllocation, stop, pin);
    }
    // True when the loader throws this error type with this kind; a load that succeeds gives
    // false.
    bool refusedAsConfiguration(const test::VisionCheckpoint& checkpoint, const BeforeAllocation& beforeAllocation = {}) {
        const auto error = thrownError<BrightArcVisionError44>([&] { write(checkpoint, beforeAllocation); });
        return error && error->kind() == BrightArcVisionError44::Case::invalidConfiguration;
    }
};

TEST_F(Qwen4ExpVisionLoaderTests, LoadsACompleteTowerAnnouncingEachTensor) {
    // The last argument picks the stored layout of the patch convolution: true for channels first,
    // false for channels last.
    const test::VisionCheckpoint checkpoint = test::visionCheckpoint(vision, weights, true);
    std::vector<std::uint64_t> announced;
    const Qwen4ExpLoadedVisionEncoder44 loaded = write(checkpoint, [&](std::uint64_t bytes) { announced.push_back(bytes); });
    EXPECT_EQ(loaded.tensorCount, static_cast<std::int64_t>(checkpoint.weightMap.size()));
    EXPECT_EQ(loaded.materializedBytes, loaded.model->parameterBytes());
    std::uint64_t expectedBytes = 0;
    // Summed over the weights as given: reordering the axes of the convolution moves its numbers
    // but does not change its size.
    for (const auto& [name, value] : weights) expectedBytes += value.nbytes();
    EXPECT_EQ(loaded.materializedBytes, expectedBytes);
    // 0 before each tensor, then twice its bytes, file by file and key by key in name order.
    std::vector<std::uint64_t> expected;
    // A tensor of 128 bytes gives the pair 0, 256. The announcements therefore add up to twice
    // materializedBytes, which counts each tensor once.
    for (const auto& [file, tensors] : checkpoint.files) {
        for (const auto& [key, tensor] : tensors) {
            expected.push_back(0);
            expected.push_back(2 * tensor.nbytes());
        }
    }
    EXPECT_EQ(announced, expected);
    // The convolution stored channels first was turned back: the encoder holds the weights given.
    for (const auto& [name, value] : weights) EXPECT_TRUE(mx::array_equal(loaded.model->parameters().at(name), value)) << name;

    // Stored channels last, it is taken as it is.
    const Qwen4ExpLoadedVisionEncoder44 again = write(test::visionCheckpoint(vision, weights, false));
    EXPECT_TRUE(mx::array_equal(again.model->parameters().at("patch_embed.proj.weight"), weights.at("patch_embed.proj.weight")));
}

TEST_F(Qwen4ExpVisionLoaderTests, RefusesTowersOtherThanThePinned) {
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        bool refused;
    };
    // Each case edits one field. The tiny tower is 32 wide and 2 deep, so 64 and 3 disagree with
    // the pin, and 3 heads do not divide 32. The value 2^61 fits in 64 bits by itself, but 8 times
    // it is 2^64, one more than an unsigned 64-bit number can hold. Leaving out the deep-stack
    // list is the one change that is accepted.
    const Case cases[] = {
        {"deep-stack layers", [](auto& v) { v["deepstack_visual_indexes"] = {3, 7}; }, true},
        {"no deep-stack list", [](auto& v) { v.erase("deepstack_visual_indexes"); }, false},
        {"positions as a text", [](auto& v) { v["num_position_embeddings"] = "2304"; }, true},
        {"another position table", [](auto& v) { v["num_position_embeddings"] = 1024; }, true},
        {"four channels", [](auto& v) { v["in_channels"] = 4; }, true},
        {"another width than the pin", [](auto& v) { v["hidden_size"] = 64; }, true},
        {"another depth than the pin", [](auto& v) { v["depth"] = 3; }, true},
        {"no heads", [](auto& v) { v["num_heads"] = 0; }, true},
        {"heads that do not divide the width", [](auto& v) { v["num_heads"] = 3; }, true},
        {"no patch", [](auto& v) { v["patch_size"] = 0; }, true},
        {"no MLP", [](auto& v) { v["intermediate_size"] = 0; }, true},
        {"an estimate past 64 bits", [](auto& v) { v["intermediate_size"] = std::int64_t{1} << 61; }, true},
    };
    for (const Case& c : cases) {
        test::VisionCheckpoint checkpoint = test::visionCheckpoint(vision, weights, false);
        // Changes the stored configuration alone; the pin and the weights still describe the tiny
        // tower.
        c.change(checkpoint.configuration["vision_config"]);
        std::optional<BrightArcVisionError44> error;
        try {
            write(checkpoint);
        } catch (const BrightArcVisionError44& thrown) {
            error = thrown;
        } catch (const mx::ModuleUpdateError&) {  // accepted, then the weights do not fit the changed tower
        }
        EXPECT_EQ(error.has_value(), c.refused) << c.what;
    }
}

TEST_F(Qwen4ExpVisionLoaderTests, ChecksTheIndexBeforeReadingAnyTensor) {
    test::VisionCheckpoint checkpoint = test::visionCheckpoint(vision, weights, false);
    std::map<std::string, std::string> textOnly{{"language_model.model.embed_tokens.weight", "vision-a.safetensors"}};
    test::VisionCheckpoint noVision = checkpoint;
    // The files still hold the whole tower, but the index names just a text tensor, so the index
    // decides that there is no vision part.
    noVision.weightMap = textOnly;
    EXPECT_TRUE(refusedAsConfiguration(noVision));

    // Names that lead out of the checkpoint folder or into a subfolder. The count of 0 shows the
    // refusal comes even before the 0 announced ahead of the first tensor.
    for (const std::string name : {"../x.safetensors", "sub/x.safetensors", ".."}) {
        test::VisionCheckpoint unsafe = checkpoint;
        unsafe.weightMap.begin()->second = name;
        int announced = 0;
        EXPECT_TRUE(refusedAsConfiguration(unsafe, [&](std::uint64_t) { ++announced; })) << name;
        EXPECT_EQ(announced, 0) << name;
    }

    test::writeVisionCheckpoint(folder.path(), checkpoint);
    // Valid JSON, but without a map from tensors to files. It has to be written after the
    // checkpoint, whose own index it replaces, and it gives a different error type from the cases
    // above.
    korvel::test::writeFile(folder / "model.safetensors.index.json", R"({"metadata": {}})");
    const auto error = thrownError<Qwen4ExpCheckpointSliceLoaderError>([&] { Qwen4ExpVisionCheckpointLoader44::load(folder.path(), {}, {}, pin); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Index Bright-Arc invalide : " + (folder / "model.safetensors.index.json").string());
}

TEST_F(Qwen4ExpVisionLoaderTests, TensorsThatDoNotFitTheEncoderGiveNoEncoder) {
    struct Case {
        const char* what;
        std::function<void(test::VisionCheckpoint&)> change;
        mx::ModuleUpdateError::Kind kind;
    };
    // The missing tensor is dropped from the index and stays in its file, so what the index lists
    // is what gets loaded. The bias has 31 numbers where the tower's width asks for 32.
    const Case cases[] = {
        {"missing", [](auto& c) { c.weightMap.erase("vision_tower.merger.norm.bias"); }, mx::ModuleUpdateError::Kind::missingKey},
        {"surplus",
         [](auto& c) {
             // Added to both the file and the index, so it is really loaded and then finds no
             // parameter to go to.
             c.files["vision-a.safetensors"]["vision_tower.merger.extra"] = mx::zeros({2});
             c.weightMap["vision_tower.merger.extra"] = "vision-a.safetensors";
         },
         mx::ModuleUpdateError::Kind::unusedKey},
        {"mis-shaped", [](auto& c) { c.files["vision-a.safetensors"]["vision_tower.merger.norm.bias"] = mx::zeros({31}); },
         mx::ModuleUpdateError::Kind::shapeMismatch},
    };
    for (const Case& c : cases) {
        test::VisionCheckpoint checkpoint = test::visionCheckpoint(vision, weights, false);
        c.change(checkpoint);
        const auto error = thrownError<mx::ModuleUpdateError>([&] { write(checkpoint); });
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->kind(), c.kind) << c.what;
    }
}

TEST_F(Qwen4ExpVisionLoaderTests, AStopEndsTheLoadAtTheNextTensor) {
    std::stop_source source;
    int announced = 0;
    EXPECT_THROW(write(test::visionCheckpoint(vision, weights, false),
                       [&](std::uint64_t bytes) {
                           // Skips the 0 announced ahead of each tensor, so the stop is requested
                           // at the size of the third one.
                           if (bytes > 0 && ++announced == 3) source.request_stop();
                       },
                       source.get_token()),
                 CancellationError);
    // Still 3: the load ended before the size of a fourth tensor was announced.
    EXPECT_EQ(announced, 3);
}

}  // namespace
}  // namespace korvel::brightarc
