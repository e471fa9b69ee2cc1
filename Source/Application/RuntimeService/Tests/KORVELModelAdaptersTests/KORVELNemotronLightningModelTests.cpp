/*
 * Runs the adapter's Nemotron model against a tiny checkpoint written to disk, and against the
 * production configuration without weights. The first test loads the checkpoint, checks that the
 * three Mamba output projections were swapped for layers that round their input to bfloat16, and
 * compares the logits with a plain network altered by hand to do the same. The others cover what
 * the adapter refuses: projections that differ from the pin, batched or image input, and tensor
 * keys that collide once prefixed. They also check the caches a new model hands out. Each test
 * builds its own model, so none depends on another's order.
 */
#include <random>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELModelAdapters/KORVELNemotronBF16InputQuantizedLinear.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/NemotronHModel.h"
#include "KORVELTestSupport/ThrownError.h"
#include "NemotronAdapterTestSupport.h"

namespace korvel::adapters {
namespace {

using korvel::test::thrownError;
using test::CompatibilityError;

// A plain packed layer whose input is rounded to bfloat16 first: what the adapter's projections
// must compute.
class RoundedInputLinear final : public mx::Linear {
public:
    explicit RoundedInputLinear(std::shared_ptr<mx::QuantizedLinear> layer) : layer_(std::move(layer)) {}
    mx::Array operator()(const mx::Array& x) const override {
        // The packed matrix is fetched on each call and passed on untouched, so the cast is the
        // one departure from the wrapped layer. The biases here belong to the packing: a bias term
        // of the layer itself would be lost, which is why the first test checks that the
        // projections have none.
        const mx::QuantizedMatrix m = layer_->packed();
        return mx::quantized_matmul(mx::astype(x, mx::bfloat16), m.w, m.scales, m.biases, true, m.group_size, m.bits, m.mode);
    }

private:
    std::shared_ptr<mx::QuantizedLinear> layer_;
};

// Paths in the adapter's module tree, which puts "model." before the names the plain network uses.
// The first test pairs this list by index with the layers it collects, so the order has to stay
// fixed.
const std::vector<std::string> projections{"model.backbone.layers.0.mixer.out_proj", "model.backbone.layers.3.mixer.out_proj",
                                           "model.backbone.layers.7.mixer.out_proj"};

TEST(KORVELNemotronLightningModelTest, LoadInstallsBF16ProjectionsOverTheCheckpointsOwnTensors) {
    const test::TinyCheckpoint checkpoint;
    const auto model = checkpoint.load();
    EXPECT_EQ(model->installedBF16ProjectionCount(), 3);
    const mx::ParameterMap parameters = model->parameters();
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // key with the prefix and npos for any other.
    for (const auto& [key, tensor] : parameters) EXPECT_EQ(key.rfind("model.", 0), 0u) << key;

    // Keeps the layers themselves, so that the second installation further down can be compared by
    // pointer.
    std::vector<std::shared_ptr<mx::Module>> installed;
    // A tensor outside the replaced projections serves as the reference for the file's buffer. It
    // refers into the local map, which lives until the test ends.
    const mx::Array& mappedFile = parameters.at("model.backbone.layers.0.mixer.in_proj.weight");
    for (const std::string& path : projections) {
        const auto layer = std::dynamic_pointer_cast<KORVELNemotronBF16InputQuantizedLinear>(model->module(path));
        // Has to stop the test on failure, because the lines below dereference the cast's result.
        ASSERT_NE(layer, nullptr) << path;
        installed.push_back(layer);
        // Still views of the mapped checkpoint file: nothing was copied on the way.
        for (const char* name : {"weight", "scales", "biases"}) {
            const mx::Array& tensor = layer->parameter(name);
            EXPECT_FALSE(tensor.ownsBuffer()) << path << "." << name;
            EXPECT_TRUE(tensor.sharesBufferWith(mappedFile)) << path << "." << name;
        }
        EXPECT_FALSE(layer->hasParameter("bias"));
    }

    // Updated without the check that every key is set, the model keeps its projections until it
    // is asked; then each new layer holds the very tensors the update gave the old one.
    const auto partial = std::make_shared<KORVELNemotronLightningModel>(
        KORVELNemotronLightningCompatibility::verifiedConfiguration(checkpoint.bytes(), checkpoint.pin),
        KORVELNemotronLightningModel::ProjectionLayout::of(checkpoint.pin));
    // The loader's steps are done by hand from here, so that the state between the weight update
    // and the installation can be seen.
    models::CheckpointTensors read = models::readCheckpointTensors(checkpoint.folder.path());
    const mx::ParameterMap weights = partial->sanitize(std::move(read.tensors), read.metadata);
    // Packs the layers before the update: the checkpoint brings scales and biases for them, and
    // the update refuses keys that no module takes as well as shapes that differ.
    models::quantizeModel(*partial, models::QuantizationPlan(checkpoint.configuration), weights);
    partial->update(weights, {mx::UpdateCheck::noUnusedKeys, mx::UpdateCheck::shapeMismatch});
    EXPECT_EQ(partial->installedBF16ProjectionCount(), 0);
    EXPECT_EQ(std::dynamic_pointer_cast<KORVELNemotronBF16InputQuantizedLinear>(partial->module(projections[0])), nullptr);
    partial->installBF16Projections();
    EXPECT_EQ(partial->installedBF16ProjectionCount(), 3);
    for (const std::string& path : projections) {
        const auto layer = partial->module(path);
        for (const char* name : {"weight", "scales", "biases"}) {
            EXPECT_TRUE(mx::isSameTensor(layer->parameter(name), weights.at(path + "." + name))) << path << "." << name;
        }
    }

    // A second installation finds every projection in place and changes nothing.
    model->installBF16Projections();
    EXPECT_EQ(model->installedBF16ProjectionCount(), 3);
    // Compares pointers, so a layer rebuilt around the same tensors would fail here although its
    // numbers were right.
    for (std::size_t i = 0; i < projections.size(); ++i) EXPECT_EQ(model->module(projections[i]), installed[i]);
    const mx::ParameterMap again = model->parameters();
    // With equal sizes and each old key found by the loop below, the two maps hold the same keys.
    // Without this check an added parameter would go unnoticed.
    ASSERT_EQ(again.size(), parameters.size());
    for (const auto& [key, tensor] : parameters) EXPECT_TRUE(mx::isSameTensor(again.at(key), tensor)) << key;

    // The network's logits equal the plain network's with each Mamba output projection's input
    // rounded to bfloat16 (and so its product computed in bfloat16), and differ from the plain
    // network's own.
    nlohmann::json described = checkpoint.configuration;
    // The plain network is given the pin's layer pattern, so that its layers are of the same kinds
    // as the adapter's and the checkpoint's tensors fit.
    described["hybrid_override_pattern"] = checkpoint.pin.layerPattern;
    const auto plain = std::dynamic_pointer_cast<models::NemotronHModel>(models::NemotronHModel::create(described.dump()));
    models::loadWeights(*plain, checkpoint.folder.path(), described);
    // A fixed seed, and taking the generator's output directly instead of through a distribution,
    // gives the same tokens with every standard library. The remainder keeps them within 0 to 511.
    std::mt19937 generator(4);
    std::vector<std::int32_t> tokens(12);
    for (auto& token : tokens) token = static_cast<std::int32_t>(generator() % 512);
    const mx::Array input(tokens, {1, 12});
    // Has to come before the replacement below, which changes this same network in place.
    const mx::Array unrounded = plain->forward(input, {});
    std::map<std::string, std::shared_ptr<mx::Module>> rounded;
    for (const std::string& path : projections) {
        // "model.backbone.layers.0.mixer.out_proj" becomes "backbone.layers.0.mixer.out_proj", the
        // plain network's name for the same layer.
        const std::string plainPath = path.substr(std::string("model.").size());
        rounded.emplace(plainPath, std::make_shared<RoundedInputLinear>(std::dynamic_pointer_cast<mx::QuantizedLinear>(plain->module(plainPath))));
    }
    plain->replaceChildren(rounded);
    plain->resolveLayers();
    const mx::Array logits = model->forward(input, {});
    // The relative tolerance is 0, so the logits may differ by at most 1e-6 in absolute terms. The
    // next line uses the same bound to show that the rounding is visible at this precision;
    // otherwise this check would also pass with nothing installed.
    EXPECT_TRUE(mx::allclose(logits, plain->forward(input, {}), 0, 1e-6));
    EXPECT_FALSE(mx::allclose(logits, unrounded, 0, 1e-6));
}

TEST(KORVELNemotronLightningModelTest, ProjectionBoundaryRefusesWhatItCannotInstall) {
    const std::string prefix = "The Nemotron BF16 projection boundary has an unsupported module or parameter at ";
    {
        // Layer 7's projection left in float16: the loader keeps it a plain linear layer.
        models::fixtures::CheckpointOptions options;
        // The options use the checkpoint's own names, without the "model." prefix that the error
        // message carries.
        options.packing["backbone.layers.7.mixer.out_proj"] = std::nullopt;
        options.editTensors = [](mx::ParameterMap& tensors) {
            // A reference into the map, so the assignment below replaces the tensor in the
            // checkpoint and not a local copy.
            mx::Array& weight = tensors.at("backbone.layers.7.mixer.out_proj.weight");
            weight = mx::astype(weight, mx::float16);
        };
        const test::TinyCheckpoint checkpoint(options);
        const auto error = thrownError<CompatibilityError>([&] { (void)checkpoint.load(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), prefix + "model.backbone.layers.7.mixer.out_proj.");
    }
    const test::TinyCheckpoint checkpoint;
    struct Case {
        std::vector<std::int64_t> indices;
        std::int64_t count;
    };
    // In order: a list that agrees with its count but leaves out layer 7, the right layers with a
    // count one too high, an empty inventory, and layer 3 listed twice with a count that matches
    // the list's length. The last shows that comparing length and count is not enough.
    for (const Case& c : {Case{{0, 3}, 2}, Case{{0, 3, 7}, 4}, Case{{}, 0}, Case{{0, 3, 3, 7}, 4}}) {
        // Changes a copy, so the digest still matches the written configuration and the refusal
        // comes from the projections alone.
        NemotronPinnedModel pin = checkpoint.pin;
        pin.projectionLayerIndices = c.indices;
        pin.projectionMambaCount = c.count;
        const auto error = thrownError<CompatibilityError>([&] { (void)checkpoint.load(pin); });
        ASSERT_TRUE(error) << c.indices.size();
        EXPECT_EQ(error->description(), prefix + "Mamba output-projection inventory.");
    }
    NemotronPinnedModel wider = checkpoint.pin;
    // The width is wrong for all three projections; the error names the first, layer 0.
    wider.projectionInputDimensions = 128;
    const auto shape = thrownError<CompatibilityError>([&] { (void)checkpoint.load(wider); });
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->subject(), "model.backbone.layers.0.mixer.out_proj");
}

TEST(KORVELNemotronLightningModelTest, TakesOneUnbatchedTextSequence) {
    const test::TinyCheckpoint checkpoint;
    const auto model = checkpoint.load();
    models::LMInput single;
    // One axis only: a sequence without a batch dimension is the form the adapter takes.
    single.text.tokens = mx::Array(std::vector<std::int32_t>{5, 6, 7, 8, 9}, {5});
    const models::KVCacheList caches = model->newCache();
    const models::PrepareResult prepared = model->prepare(single, caches, 2);
    // Of five tokens, four have gone through the caches and the last comes back to the caller. The
    // offset of 4 and the one token left account for the whole input.
    EXPECT_EQ(prepared.remainingTokens().tokens.toVector<std::int32_t>(), std::vector<std::int32_t>{9});
    EXPECT_EQ(caches.front()->offset(), 4);

    const std::string refused = "The Nemotron compatibility adapter supports one text request at a time.";
    models::LMInput batched;
    // A batch of one is refused too: the extra axis decides, not the number of sequences.
    batched.text.tokens = mx::Array(std::vector<std::int32_t>{5, 6, 7}, {1, 3});
    // Copies the input that was accepted above, so the image is the sole reason for the refusal.
    models::LMInput withImage = single;
    withImage.image = models::LMInput::ProcessedImage{mx::zeros({1, 3, 4, 4}), std::nullopt, {}};
    for (const models::LMInput* input : {&batched, &withImage}) {
        const auto error = thrownError<CompatibilityError>([&] { (void)model->prepare(*input, model->newCache()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), refused);
    }
}

TEST(KORVELNemotronLightningModelTest, FreshCachesHoldFloat32ZeroStatesOfTheProductionShape) {
    // Built from the reviewed production configuration with placeholder weights: no weight memory.
    const std::string bytes = test::approvedConfiguration(NemotronPinnedModel::production()).dump();
    // Read after the configuration text is made and just before the model is built, so the
    // difference covers the constructor. The limit below is 1 MiB.
    const std::size_t before = mx::get_active_memory();
    const KORVELNemotronLightningModel model(KORVELNemotronLightningCompatibility::normalizedConfiguration(bytes),
                                             KORVELNemotronLightningModel::ProjectionLayout::approved());
    EXPECT_LT(mx::get_active_memory() - before, std::size_t{1} << 20);
    EXPECT_EQ(model.recurrentStateShape(), (std::vector<std::int64_t>{1, 64, 64, 128}));
    // Building the model installs nothing, although its layout already lists 23 layers; the swap
    // needs loaded weights.
    EXPECT_EQ(model.installedBF16ProjectionCount(), 0);
    EXPECT_EQ(model.projectionLayout().layerIndices.size(), 23u);
    const models::KVCacheList caches = model.newCache();
    // 23 Mamba caches and 6 attention caches. The loop counts the first kind and requires each
    // remaining cache to be a KVCacheSimple, so the two checks together fix both numbers.
    ASSERT_EQ(caches.size(), 29u);
    int mambaCaches = 0;
    for (const auto& cache : caches) {
        if (const auto* mamba = dynamic_cast<const models::MambaCache*>(cache.get())) {
            ++mambaCaches;
            const mx::Array& state = mamba->stateSpaceState();
            EXPECT_EQ(state.dtype(), mx::float32);
            EXPECT_EQ(state.shape(), (mx::Shape{1, 64, 64, 128}));
            EXPECT_TRUE(mx::all(mx::equal(state, 0.0f)).item<bool>());
            // Just the state space part starts out filled; the convolution state is still unset in
            // a new cache.
            EXPECT_FALSE(mamba->convolutionState().valid());
        } else {
            ASSERT_NE(dynamic_cast<const models::KVCacheSimple*>(cache.get()), nullptr);
            EXPECT_EQ(cache->offset(), 0);
        }
    }
    EXPECT_EQ(mambaCaches, 23);
    // Parentheses, not braces: six entries of 2, one for each attention cache counted above.
    EXPECT_EQ(model.kvHeads(), std::vector<int>(6, 2));
}

TEST(KORVELNemotronLightningModelTest, SanitizePrefixesKeysAndRefusesAKeyThatWouldReplaceAnother) {
    const std::string bytes = test::approvedConfiguration(test::tinyPin()).dump();
    const KORVELNemotronLightningModel model(KORVELNemotronLightningCompatibility::normalizedConfiguration(bytes, test::tinyPin()),
                                             KORVELNemotronLightningModel::ProjectionLayout::of(test::tinyPin()));
    // One key lacks the prefix and gains it, the other has it already and must not get it twice.
    const mx::ParameterMap sanitized = model.sanitize({{"lm_head.weight", mx::ones({2})}, {"model.backbone.norm_f.weight", mx::ones({2})}},
                                                      {{"format", "mlx"}});
    EXPECT_EQ(sanitized.size(), 2u);
    EXPECT_EQ(sanitized.count("model.lm_head.weight"), 1u);
    EXPECT_EQ(sanitized.count("model.backbone.norm_f.weight"), 1u);

    // Both keys would end up as "model.lm_head.weight", and a map can keep just one of them. The
    // error names the key after prefixing, where the two meet.
    const auto error = thrownError<models::ModelLoadingError>(
        [&] { (void)model.sanitize({{"lm_head.weight", mx::ones({2})}, {"model.lm_head.weight", mx::zeros({2})}}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), models::ModelLoadingError::Kind::invalidTensor);
    EXPECT_EQ(error->subject(), "model.lm_head.weight");
}

}  // namespace
}  // namespace korvel::adapters
