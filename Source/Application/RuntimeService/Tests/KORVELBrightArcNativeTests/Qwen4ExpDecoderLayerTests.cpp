/*
 * Builds small decoder layers with seeded random weights and checks their structure, refusals and
 * outputs. Outputs are compared with a double-precision reference, with the same layer run step by
 * step, with plain array operations, or with an unfused layer of equal weights. Helpers supply the
 * configuration, the layer, a matching cache and the token ids. Caches carry state between calls,
 * so each independent run needs a fresh one. The dtype audit is tested last, in child processes
 * whose standard error is read back from a file.
 */
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BrightArcReference.h"
#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELBrightArcNative/Qwen4ExpDtypeAudit.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;
using Ablation = Qwen4ExpLayerBenchAblation;
using LayerType = Qwen4ExpTextConfiguration::LayerType;

constexpr float eps = 1e-6f;

// A small configuration whose sizes the tests below repeat as literals. Hidden size 64 times
// hcCount 4 gives the 256-wide layer input. Of the four layer types only index 2 is full
// attention, so tests take index 0 or 1 for a linear layer and 2 for a full one. Token ids must
// stay below vocabSize, and tokens() plants the eosTokenID of 7.
Qwen4ExpTextConfiguration layerConfiguration() {
    Qwen4ExpTextConfiguration text;
    text.hiddenSize = 64;
    text.hcCount = 4;
    text.hcLowrank = 32;
    text.layerTypes = {LayerType::linearAttention, LayerType::linearAttention, LayerType::fullAttention, LayerType::linearAttention};
    text.numHiddenLayers = 4;
    text.numAttentionHeads = 4;
    text.numKeyValueHeads = 2;
    text.headDim = 96;
    text.linearNumKeyHeads = 2;
    text.linearNumValueHeads = 4;
    text.linearKeyHeadDim = 16;
    text.linearValueHeadDim = 16;
    text.linearConvKernelDim = 4;
    text.numExperts = 8;
    text.numExpertsPerToken = 2;
    text.moeIntermediateSize = 32;
    text.sharedExpertIntermediateSize = 64;
    text.indexerBudget = 8;
    text.indexerCompressRatio = 4;
    text.indexerHeadDim = 64;
    text.indexerKVHeads = 1;
    text.indexerNHeads = 4;
    text.ngramSize = 3;
    text.ngramVocabSizeBase = 61;
    text.splitNgramParts = 4;
    text.headsPerNgram = 1;
    text.pleEmbedDim = 64;
    text.pleConvKernelSize = 4;
    text.pleLayerIDs = {2};
    text.eosTokenID = 7;
    text.vocabSize = 1000;
    return text;
}

// Keeps the weights beside the layer because the reference computation needs the same values that
// the layer was given.
struct Layer {
    std::unique_ptr<Qwen4ExpDecoderLayer> layer;
    mx::ParameterMap weights;
};

// The weights follow from the seed and the layer's parameters, so two calls with the same index,
// pleIndex and seed can be compared even when their fusion level differs. The weights are loaded
// here, before a test calls prepareFusion.
Layer makeLayer(std::int64_t index, std::optional<std::int64_t> pleIndex, std::uint32_t seed,
                Qwen4ExpFusionLevel level = Qwen4ExpFusionLevel::none, Ablation ablation = Ablation::none) {
    Layer made;
    made.layer = std::make_unique<Qwen4ExpDecoderLayer>(layerConfiguration(), index, pleIndex, eps, std::nullopt, std::nullopt, nullptr, level,
                                                        ablation);
    std::mt19937 generator(seed);
    made.weights = test::randomModuleWeights(*made.layer, std::nullopt, std::nullopt, generator, 0.3f);
    made.layer->update(made.weights);
    return made;
}

// A layer accepts only the cache kind of its own attention type, so the choice follows isLinear().
// Each call returns a new empty cache; reusing one from an earlier run would make the next run
// continue that sequence.
std::shared_ptr<models::KVCache> cacheFor(const Qwen4ExpDecoderLayer& layer) {
    if (layer.isLinear()) return std::make_shared<models::ArraysCache>(4);
    return std::make_shared<Qwen4ExpQSAKVCache>(4, 8, 4);
}

// Gives repeatable ids below 1000: 5, 58, 111 and so on. Position 11 would be 588 but holds 7, the
// configured end token, so runs of 12 or more tokens contain a sequence end. The shorter runs of
// 3, 5 and 6 tokens do not.
Array tokens(std::int64_t count) {
    std::vector<std::int32_t> ids;
    for (std::int64_t i = 0; i < count; ++i) ids.push_back(i == 11 ? 7 : static_cast<std::int32_t>((i * 53 + 5) % 1000));
    return Array(ids, Shape{1, count});
}

// Splits the flat values into one row per position, with the last axis as row length. Ids of shape
// {1, 2, 3} give two rows of three. The batch axis disappears, which suits the single-batch inputs
// used here.
std::vector<std::vector<std::int64_t>> idRows(const Array& ids) {
    const std::vector<std::int64_t> flat = ids.toVector<std::int64_t>();
    const std::int64_t heads = ids.shape(-1);
    std::vector<std::vector<std::int64_t>> rows;
    for (std::size_t first = 0; first < flat.size(); first += static_cast<std::size_t>(heads)) {
        rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(first), flat.begin() + static_cast<std::ptrdiff_t>(first + heads));
    }
    return rows;
}

TEST(Qwen4ExpDecoderLayerTests, BuildsTheSubBlocksOfItsLayerType) {
    const Qwen4ExpQuantizationSpec fourBit(32, 4, mx::QuantizationMode::affine);
    const Qwen4ExpDecoderLayer linear(layerConfiguration(), 1, 0, eps, fourBit, std::nullopt);
    const Qwen4ExpDecoderLayer full(layerConfiguration(), 2, std::nullopt, eps, fourBit, std::nullopt);
    const mx::ParameterMap linearKeys = linear.parameters(), fullKeys = full.parameters();
    // Searching backwards from position 0 can match only at the start of the name, so a prefix
    // found deeper in a parameter path does not count.
    const auto anyWithPrefix = [](const mx::ParameterMap& keys, const std::string& prefix) {
        return std::any_of(keys.begin(), keys.end(), [&](const auto& entry) { return entry.first.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(anyWithPrefix(linearKeys, "linear_attn."));
    EXPECT_FALSE(anyWithPrefix(linearKeys, "self_attn."));
    EXPECT_TRUE(anyWithPrefix(fullKeys, "self_attn."));
    EXPECT_FALSE(anyWithPrefix(fullKeys, "linear_attn."));
    EXPECT_EQ(linearKeys.count("mlp.gate.scales"), 1u);
    EXPECT_EQ(linearKeys.count("mlp.shared_expert.down_proj.weight"), 1u);
    // Quantized weights are packed into 32-bit words: 64 inputs at 4 bits are 256 bits, or 8 words
    // per row. The leading 8 is the number of experts and 32 their intermediate size.
    EXPECT_EQ(linearKeys.at("mlp.switch_mlp.gate_proj.weight").shape(), (Shape{8, 32, 64 * 4 / 32}));
    EXPECT_EQ(linearKeys.count("ple.norm_key.weight"), 1u);
    EXPECT_EQ(fullKeys.count("ple.norm_key.weight"), 0u);
    // The last constructor argument is refused at 0 and at 9, one more than the configured 8
    // experts.
    for (const std::int64_t count : {0, 9}) {
        EXPECT_TRUE(thrownError<mx::ArrayError>(
            [&] { Qwen4ExpDecoderLayer(layerConfiguration(), 0, std::nullopt, eps, std::nullopt, std::nullopt, nullptr, Qwen4ExpFusionLevel::none,
                                       Ablation::none, nullptr, count); }))
            << count;
    }
    // The configuration lists four layer types, so 3 is the last valid index and 4 must be
    // refused.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpDecoderLayer(layerConfiguration(), 4, std::nullopt, eps, std::nullopt, std::nullopt); }));
}

TEST(Qwen4ExpDecoderLayerTests, RefusesCachesOfTheWrongKind) {
    Layer linear = makeLayer(1, 0, 149);
    Layer full = makeLayer(2, std::nullopt, 151);
    std::mt19937 generator(157);
    const Array h = test::randomArray({1, 3, 256}, generator);
    Qwen4ExpQSAKVCache sparse(4, 8, 4);
    models::ArraysCache arrays(4);
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*linear.layer)(h, tokens(3), {}, &sparse); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*linear.layer)(h, tokens(3), {}, nullptr); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*full.layer)(h, tokens(3), {}, &arrays); }));
    // The cache is of the right kind here, so the width is what gets refused: 250 instead of 4
    // streams of 64.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*full.layer)(test::randomArray({1, 3, 250}, generator), tokens(3), {}, &sparse); }));
}

// Streams lie side by side on the last axis, here 4 of width 8 in 32 values. The branch has one
// stream's width and is added to each of them, scaled by that stream's weight at that position.
// The first checks use weights of one, where the result can be stated exactly; the loops then
// check every element with random weights.
TEST(Qwen4ExpDecoderLayerTests, InjectionAddsTheBranchToEveryStreamByItsWeight) {
    std::mt19937 generator(163);
    const Array streams = test::randomArray({2, 3, 4 * 8}, generator);
    const Array branch = test::randomArray({2, 3, 8}, generator);
    const Array ones = mx::ones({2, 3, 4});
    // Weights of one (the hyper ablation's): each stream gains the branch exactly; a zero branch passes them.
    EXPECT_TRUE(mx::array_equal(Qwen4ExpDecoderLayer::inject(mx::zeros({2, 3, 8}), streams, ones), streams));
    EXPECT_TRUE(mx::array_equal(Qwen4ExpDecoderLayer::inject(branch, streams, ones),
                                mx::add(streams, mx::reshape(mx::broadcast_to(mx::expand_dims(branch, 2), {2, 3, 4, 8}), {2, 3, 32}))));
    const Array weights = test::randomArray({2, 3, 4}, generator);
    const auto injected = Qwen4ExpDecoderLayer::inject(branch, streams, weights).toVector<float>();
    const auto s = streams.toVector<float>(), b = branch.toVector<float>(), w = weights.toVector<float>();
    for (std::size_t position = 0; position < 6; ++position) {
        for (std::size_t stream = 0; stream < 4; ++stream) {
            for (std::size_t i = 0; i < 8; ++i) {
                // Batch and position are flattened together into 6 positions. For position 1,
                // stream 2 and i 3 this is 32 + 16 + 3 = 51, which takes weight 4 + 2 = 6 and
                // branch value 8 + 3 = 11.
                const std::size_t at = position * 32 + stream * 8 + i;
                EXPECT_FLOAT_EQ(injected[at], s[at] + w[position * 4 + stream] * b[position * 8 + i]);
            }
        }
    }
}

TEST(Qwen4ExpDecoderLayerTests, InjectionRoundsAsTheArrayOperationsInEveryDtypeAndShape) {
    struct Case {
        std::int64_t batch, positions, streams, hidden;
        mx::Dtype dtype;
    };
    std::mt19937 generator(181);
    // A decode step's widths, runs that do not fill the loops' blocks, one stream, many rows.
    for (const Case& c : {Case{1, 1, 4, 2560, mx::bfloat16}, Case{2, 3, 3, 1030, mx::float16}, Case{1, 2, 1, 7, mx::float32},
                          Case{1, 9, 4, 1025, mx::bfloat16}, Case{3, 1, 2, 2049, mx::float32}}) {
        SCOPED_TRACE(std::to_string(c.streams) + " x " + std::to_string(c.hidden) + " " + std::string(mx::dtypeName(c.dtype)));
        const Array streams = mx::astype(test::randomArray({c.batch, c.positions, c.streams * c.hidden}, generator, 4.0f), c.dtype);
        const Array branch = mx::astype(test::randomArray({c.batch, c.positions, c.hidden}, generator, 4.0f), c.dtype);
        const Array weights = mx::astype(test::randomArray({c.batch, c.positions, c.streams}, generator, 2.0f), c.dtype);
        // Adding an axis to each side gives {batch, positions, 1, hidden} times {batch, positions,
        // streams, 1}, so every stream gets its scaled branch. The product is rounded to the dtype
        // before the addition rounds again. The comparison is exact, so an inject that used a
        // fused multiply-add, or rounded once at the end, could differ in the last bit.
        const Array perStream = mx::multiply(mx::expand_dims(branch, -2), mx::expand_dims(weights, -1));
        const Array expected = mx::add(streams, mx::reshape(perStream, streams.shape()));
        const Array injected = Qwen4ExpDecoderLayer::inject(branch, streams, weights);
        EXPECT_EQ(injected.dtype(), c.dtype);
        EXPECT_TRUE(mx::array_equal(injected, expected));
    }
    // Mixed dtypes and strided streams take the array operations and still add the same.
    const Array streams = test::randomArray({1, 2, 3 * 16}, generator);
    const Array branch = mx::astype(test::randomArray({1, 2, 16}, generator), mx::bfloat16);
    const Array weights = test::randomArray({1, 2, 3}, generator);
    // Doubles the width to 96 and takes every second value, which gives 48 again but with gaps
    // between neighbours in memory. The same values made contiguous, with the branch widened to
    // float32, serve as the expected result.
    const Array strided = mx::slice(mx::concatenate({streams, streams}, 2), {0, 0, 0}, {1, 2, 96}, {1, 1, 2});
    EXPECT_TRUE(mx::allclose(Qwen4ExpDecoderLayer::inject(branch, strided, weights),
                             Qwen4ExpDecoderLayer::inject(mx::astype(branch, mx::float32), mx::contiguous(strided), weights), 1e-6, 1e-6));
}

TEST(Qwen4ExpDecoderLayerTests, LinearWithEmbeddingAndFullLayersEqualTheDoubleForward) {
    struct Case {
        std::int64_t index;
        std::optional<std::int64_t> ple;
        std::uint32_t seed;
    };
    for (const Case& c : {Case{1, 0, 167}, Case{2, std::nullopt, 173}}) {
        SCOPED_TRACE(c.index);
        Layer made = makeLayer(c.index, c.ple, c.seed);
        std::mt19937 generator(c.seed + 1);
        const Array h = test::randomArray({1, 24, 256}, generator);
        const Array ids = tokens(24);
        std::vector<std::vector<std::int64_t>> rows;
        std::vector<std::int64_t> shards;
        if (Qwen4ExpPLELayer* ple = made.layer->ple()) {
            // The ids and shard sizes come from the layer's own embedding, so the reference checks
            // what is done with the ids but not how they are computed. A layer without an
            // embedding leaves both lists empty.
            rows = idRows(ple->embedding().ngramIDs(ids));
            shards = ple->embedding().shardSizes();
        }
        bool sawSparse = false;
        const reference::Weights weights{made.weights, std::nullopt, std::nullopt, ""};
        const reference::Vector expected =
            reference::flatten(reference::decoderLayer(reference::rowsOf(h), weights, layerConfiguration(), c.index, eps, rows, shards, &sawSparse));
        // The reference reports whether it reached its sparse path. The full layer must get there
        // with these 24 tokens, or the match below would say nothing about sparse attention; the
        // linear layer must not.
        EXPECT_EQ(sawSparse, !made.layer->isLinear());
        const auto cache = cacheFor(*made.layer);
        const Array whole = (*made.layer)(h, ids, {}, cache.get());
        test::expectCloseRelativeToLargest(whole, expected, 1e-4);

        // A prefill of 9, then 15 single steps.
        const auto stepped = cacheFor(*made.layer);
        // The prefill covers positions 0 to 8 and the loop 9 to 23, all on one cache that must
        // carry the history forward. The end token at position 11 therefore arrives in a single
        // step, and later steps have to account for it through cached state alone.
        std::vector<Array> outputs{(*made.layer)(mx::slice(h, {0, 0, 0}, {1, 9, 256}), mx::slice(ids, {0, 0}, {1, 9}), {}, stepped.get())};
        for (std::int64_t t = 9; t < 24; ++t) {
            outputs.push_back((*made.layer)(mx::slice(h, {0, t, 0}, {1, t + 1, 256}), mx::slice(ids, {0, t}, {1, t + 1}), {}, stepped.get()));
        }
        test::expectCloseRelativeToLargest(mx::concatenate(outputs, 1), expected, 1e-4);
    }
}

TEST(Qwen4ExpDecoderLayerTests, CaptureAndAblationsReachTheSubBlocks) {
    Layer made = makeLayer(1, 0, 179);
    std::mt19937 generator(181);
    const Array h = test::randomArray({1, 5, 256}, generator);
    models::ArraysCache cache(4);
    // Must be set before the forward pass, since the sub-blocks fill their captures while they
    // run. One call on the layer reaches the attention, both hyper connections and the experts.
    made.layer->setParityCapture(true);
    (*made.layer)(h, tokens(5), {}, &cache);
    EXPECT_FALSE(made.layer->linearAttn()->lastParityCapture().empty());
    EXPECT_EQ(made.layer->attnHyperConnection().lastParityCapture().count("attn_mixed"), 1u);
    EXPECT_EQ(made.layer->mlpHyperConnection().lastParityCapture().count("mlp_mixed"), 1u);
    EXPECT_EQ(made.layer->mlp().lastParityCapture().count("moe_output"), 1u);
    // Turning the capture off also drops what was already held, so the arrays do not stay alive on
    // the layer.
    made.layer->setParityCapture(false);
    EXPECT_TRUE(made.layer->mlp().lastParityCapture().empty());
    EXPECT_TRUE(made.layer->attnHyperConnection().lastParityCapture().empty());

    // Without experts the layer adds the mixed input itself, by the injection weights.
    Layer skipping = makeLayer(0, std::nullopt, 191, Qwen4ExpFusionLevel::none, Ablation::moe);
    skipping.layer->setParityCapture(true);
    models::ArraysCache skippingCache(4);
    const Array out = (*skipping.layer)(h, tokens(5), {}, &skippingCache);
    const auto& attention = skipping.layer->attnHyperConnection().lastParityCapture();
    // Rebuilds the layer's output from its captures in two stages. The attention branch is first
    // injected into the input streams, and the result becomes the base for the second injection,
    // which uses the MLP weights. Using h as the base twice would lose the attention part.
    const Array afterAttention =
        Qwen4ExpDecoderLayer::inject(skipping.layer->linearAttn()->lastParityCapture().at("attn_branch"), h, attention.at("attn_injection"));
    const auto& experts = skipping.layer->mlpHyperConnection().lastParityCapture();
    EXPECT_TRUE(mx::allclose(out, Qwen4ExpDecoderLayer::inject(experts.at("mlp_mixed"), afterAttention, experts.at("mlp_injection")), 0, 1e-6));
    EXPECT_FALSE(made.layer->ngramCacheStats());
    EXPECT_FALSE(skipping.layer->ngramLookupStats());
}

TEST(Qwen4ExpDecoderLayerTests, EveryFusionLevelKeepsTheOutput) {
    std::mt19937 generator(193);
    const Array h = test::randomArray({1, 6, 256}, generator);
    for (const std::int64_t index : {1, 2}) {
        // The linear layer is built with an embedding and the full layer without one, so the two
        // passes also cover both settings of that option.
        const std::optional<std::int64_t> ple = index == 1 ? std::optional<std::int64_t>(0) : std::nullopt;
        Layer reference = makeLayer(index, ple, 197);
        const auto referenceCache = cacheFor(*reference.layer);
        const Array expected = (*reference.layer)(h, tokens(6), {}, referenceCache.get());
        for (std::int64_t raw = 1; raw <= 9; ++raw) {
            const Qwen4ExpFusionLevel level = *qwen4ExpFusionLevelFromRaw(raw);
            SCOPED_TRACE(testing::Message() << "layer " << index << ", level " << raw);
            // The seed is the one used for the reference layer, so both hold equal weights and a
            // difference in output comes from the fusion level.
            Layer fused = makeLayer(index, ple, 197, level);
            // Checked before prepareFusion because the constructor already settles it. Levels 1 to
            // 3 keep the precise softmax and 4 to 9 do not.
            EXPECT_EQ(fused.layer->mlp().preciseRouterSoftmax(), raw < 4);
            fused.layer->prepareFusion(level);
            const bool inputs = index == 1 ? fused.layer->linearAttn()->hasFusedInputProjections() : fused.layer->selfAttn()->hasFusedInputProjections();
            EXPECT_TRUE(inputs);
            // Two flags are needed to exclude a partly prepared layer: at level 1 no norm may have
            // an effective weight, and from level 2 every norm must. The second flag also proves
            // that the walk found at least one norm.
            bool allNorms = true, anyNorm = false;
            for (const auto& [path, module] : fused.layer->namedModules()) {
                if (const auto* norm = dynamic_cast<const Qwen4ExpRMSNorm*>(module.get())) {
                    allNorms &= norm->effectiveWeight().has_value();
                    anyNorm |= norm->effectiveWeight().has_value();
                }
            }
            EXPECT_EQ(allNorms, raw >= 2);
            EXPECT_EQ(anyNorm, raw >= 2);
            EXPECT_EQ(fused.layer->attnHyperConnection().hasCompiledPath(), raw >= 8);
            EXPECT_EQ(fused.layer->mlpHyperConnection().hasCompiledPath(), raw >= 8);
            EXPECT_EQ(fused.layer->mlp().sharedExpert().useCompiledActivation(), raw == 9);
            // Preparing again builds nothing again.
            const auto projection = index == 2 ? fused.layer->selfAttn()->fusedInputProjection() : nullptr;
            fused.layer->prepareFusion(level);
            // Comparing pointers shows that the second prepareFusion kept the existing projection;
            // an equal but rebuilt one would fail. The linear layer is exempt, as no projection
            // was taken from it.
            EXPECT_TRUE(index != 2 || fused.layer->selfAttn()->fusedInputProjection() == projection);
            const auto cache = cacheFor(*fused.layer);
            EXPECT_TRUE(mx::allclose((*fused.layer)(h, tokens(6), {}, cache.get()), expected, 1e-5, 1e-5));
            // The compiled path must actually have been used in the forward pass, not merely
            // built, or the output comparison would have tested the ordinary path again.
            EXPECT_EQ(fused.layer->attnHyperConnection().compiledPathCalls() > 0, raw >= 8);
        }
    }
}

// The audit reads its switch once per process, so each case runs in a child.
std::string auditInChild(const char* value, const std::function<void()>& body) {
    korvel::test::TemporaryFolder folder;
    const std::string errors = (folder / "stderr").string();
    // The child starts with a copy of the parent's memory, including a switch that has already
    // been read. The parent must therefore not have queried the audit before this point, and the
    // child sets the variable before its first isEnabled() call.
    const pid_t child = fork();
    if (child == 0) {
        if (value != nullptr) setenv("QWEN38_DTYPE_AUDIT", value, 1);
        else unsetenv("QWEN38_DTYPE_AUDIT");
        const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // From here on the child's standard error goes to the file, at descriptor level, so both
        // stdio and direct writes are caught.
        dup2(file, STDERR_FILENO);
        if (Qwen4ExpDtypeAudit::isEnabled()) body();
        // _exit does not flush stdio buffers, so text still held there would be lost without this
        // call. Leaving through _exit also stops the child from returning into the test runner and
        // running the remaining tests a second time.
        std::fflush(stderr);
        _exit(0);
    }
    int status = 0;
    // Waiting comes before reading, so the file is complete when it is opened. The exit status is
    // checked as well, because a crashed child could otherwise pass for one that printed nothing.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream stream(errors);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

TEST(Qwen4ExpDtypeAuditTests, ReportsEachLayerOnceOnStandardError) {
    Qwen4ExpQSAKVCache cache(4, 8, 4);
    // These two calls fix the dtype list expected in the report: two bfloat16 arrays from update,
    // then float32 and int32 from updateIndexer.
    cache.update(mx::zeros({1, 1, 2, 8}, Dtype::bfloat16), mx::zeros({1, 1, 2, 8}, Dtype::bfloat16));
    cache.updateIndexer(mx::zeros({1, 2, 8}, Dtype::float32), mx::zeros({1, 2}, Dtype::int32));
    const Array half = mx::zeros({1, 2, 8}, Dtype::bfloat16);
    // The second call repeats the first and must print nothing. After reset() the same layer
    // number is reported again, this time as GDN. Dtypes and cache are identical in both printed
    // lines, yet only the QSA line carries the leak marker, so the label takes part in that
    // decision.
    const auto reports = [&] {
        Qwen4ExpDtypeAudit::report(7, "QSA", half, half, cache);
        Qwen4ExpDtypeAudit::report(7, "QSA", half, half, cache);
        Qwen4ExpDtypeAudit::reset();
        Qwen4ExpDtypeAudit::report(7, "GDN", half, half, cache);
    };
    EXPECT_EQ(auditInChild("1", reports),
              "DTYPE-AUDIT couche   7 QSA · entrée bfloat16 · sortie bfloat16 · cache [bfloat16,bfloat16,float32,int32]   <-- FUITE ?\n"
              "DTYPE-AUDIT couche   7 GDN · entrée bfloat16 · sortie bfloat16 · cache [bfloat16,bfloat16,float32,int32]\n");
    // The value "true" does not turn the audit on, and neither does an unset variable. In both
    // cases the body is skipped and the file stays empty.
    EXPECT_EQ(auditInChild("true", reports), "");
    EXPECT_EQ(auditInChild(nullptr, reports), "");
}

}  // namespace
}  // namespace korvel::brightarc
