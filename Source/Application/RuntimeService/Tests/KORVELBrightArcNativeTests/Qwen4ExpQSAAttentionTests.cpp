/*
 * Holds the attention layer to a slow forward in double, written out loop by loop from the same
 * weights. The reference projects each token, pools the indexer's raw keys into blocks, lets each
 * query pick its best blocks once there are more than the budget holds, and then runs a gated
 * softmax attention over the allowed keys. The layer is fed whole sequences, single steps through
 * a cache, and calls without a cache, and must agree with it. Where two paths of the layer itself
 * are compared, several tests ask for equal bits. The reference's budget and ratio have to match
 * those given to the cache, or the two choose different blocks.
 */
#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAAttention.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;
using Ablation = Qwen4ExpLayerBenchAblation;

// The sizes are unequal on purpose of coverage: 4 × 96 = 384 attention channels differ from the
// hidden 64, and a head's 96 channels exceed the 64 that are rotated, so 32 pass through unturned.
// An indexer head has exactly 64 and is rotated whole.
constexpr std::int64_t hidden = 64, heads = 4, kvHeads = 2, headDim = 96, indexerHeads = 4, indexerDim = 64;
constexpr float eps = 1e-6f;

Qwen4ExpTextConfiguration configuration() {
    Qwen4ExpTextConfiguration text;
    text.hiddenSize = hidden;
    text.numAttentionHeads = heads;
    text.numKeyValueHeads = kvHeads;
    text.headDim = headDim;
    text.indexerNHeads = indexerHeads;
    // One indexer key head serves all four indexer query heads, which is why the joint projection
    // below has 4 + 1 heads.
    text.indexerKVHeads = 1;
    text.indexerHeadDim = indexerDim;
    return text;
}

// `q_proj` has twice the query width because it also yields the output gate. The braced entries
// are evaluated in order and draw from one generator, so moving an entry changes its values and
// those drawn after it. Norm weights are offsets from one, so values around zero mean a gain near
// one.
mx::ParameterMap randomWeights(std::mt19937& generator) {
    return {{"q_proj.weight", test::randomArray({2 * heads * headDim, hidden}, generator, 0.3f)},
            {"k_proj.weight", test::randomArray({kvHeads * headDim, hidden}, generator, 0.3f)},
            {"v_proj.weight", test::randomArray({kvHeads * headDim, hidden}, generator, 0.3f)},
            {"o_proj.weight", test::randomArray({hidden, heads * headDim}, generator, 0.2f)},
            {"q_norm.weight", test::randomArray({headDim}, generator, 0.5f)},
            {"k_norm.weight", test::randomArray({headDim}, generator, 0.5f)},
            {"indexer.index_qk_proj.weight", test::randomArray({(indexerHeads + 1) * indexerDim, hidden}, generator, 0.3f)},
            {"indexer.q_layernorm.weight", test::randomArray({indexerDim}, generator, 0.5f)},
            {"indexer.k_layernorm.weight", test::randomArray({indexerDim}, generator, 0.5f)}};
}

// A freshly built layer gets its values from `update`, so layers made from one map start out equal
// and can be compared bit for bit.
std::unique_ptr<Qwen4ExpQSAAttention> makeLayer(const mx::ParameterMap& weights, Ablation ablation = Ablation::none) {
    auto layer = std::make_unique<Qwen4ExpQSAAttention>(configuration(), eps, std::nullopt, ablation, Qwen4ExpFusionLevel::none);
    layer->update(weights);
    return layer;
}

using Vector = std::vector<double>;

double dot(const double* a, const double* b, std::int64_t n) {
    double total = 0;
    for (std::int64_t i = 0; i < n; ++i) total += a[i] * b[i];
    return total;
}

// rms-normalised with the offset-from-one weight
Vector rmsNorm(const double* x, std::int64_t n, const Vector& weight) {
    // `eps` sits inside the root, so an all-zero vector gives zeros instead of dividing by zero.
    const double scale = 1.0 / std::sqrt(dot(x, x, n) / static_cast<double>(n) + eps);
    Vector out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = x[i] * scale * (1.0 + weight[static_cast<std::size_t>(i)]);
    return out;
}

// Rotate-half over the first 64 channels at a text position (every slot follows the same position).
void rotate(Vector& x, std::int64_t position) {
    // Channel j is paired with j + 32, not with its neighbour. The angle shrinks with j: at j = 0
    // it is the position itself, at j = 16 the position divided by 1e7^0.5, about 3162. Channels
    // from 64 on are left alone.
    for (std::int64_t j = 0; j < 32; ++j) {
        const double angle = static_cast<double>(position) / std::pow(1e7, 2.0 * static_cast<double>(j) / 64.0);
        // Both values are read before either is written, since each result needs the old pair.
        const double a = x[static_cast<std::size_t>(j)], b = x[static_cast<std::size_t>(j + 32)];
        x[static_cast<std::size_t>(j)] = a * std::cos(angle) - b * std::sin(angle);
        x[static_cast<std::size_t>(j + 32)] = b * std::cos(angle) + a * std::sin(angle);
    }
}

// The matrix is row-major with one row per output channel, and there is no bias term.
Vector project(const Vector& matrix, std::int64_t rows, std::int64_t columns, const double* x) {
    Vector out(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) out[static_cast<std::size_t>(r)] = dot(&matrix[static_cast<std::size_t>(r * columns)], x, columns);
    return out;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Budget and ratio count tokens: 8 / 4 means two blocks may be chosen. `sawSparseQuery` is set but
// never cleared by the reference, so a test that reads it should pass fresh options.
struct ReferenceOptions {
    std::int64_t budget = 8;
    std::int64_t ratio = 4;
    bool normalise = true;
    bool sawSparseQuery = false;  // set by the reference
};

// The layer in double over a fresh sequence of T tokens per batch row (text positions 0 … T − 1),
// every query seeing the keys the block rule allows it. Asserts that each block choice wins by at
// least 1e-4 of the largest score, so float rounding cannot flip it.
Vector doubleForward(const Array& xArray, const mx::ParameterMap& weights, ReferenceOptions& options) {
    const std::int64_t B = xArray.shape(0), T = xArray.shape(1), c = options.ratio;
    const Vector x = xArray.toVector<double>();
    const auto w = [&](const char* key) { return weights.at(key).toVector<double>(); };
    const Vector wq = w("q_proj.weight"), wk = w("k_proj.weight"), wv = w("v_proj.weight"), wo = w("o_proj.weight");
    const Vector qNorm = w("q_norm.weight"), kNorm = w("k_norm.weight");
    const Vector wi = w("indexer.index_qk_proj.weight"), iqNorm = w("indexer.q_layernorm.weight"), ikNorm = w("indexer.k_layernorm.weight");
    // f is the number of complete blocks, V the number a query may choose, and `group` how many
    // query heads share a key head. For 24 tokens that is f = 6, V = 2 and a group of 2. With 25
    // tokens f is still 6, and the last token belongs to no block.
    const std::int64_t f = T / c, V = options.budget / c, group = heads / kvHeads;
    Vector result(static_cast<std::size_t>(B * T * hidden), 0.0);
    for (std::int64_t b = 0; b < B; ++b) {
        std::vector<std::vector<Vector>> q(T), k(T), v(T), iq(T);
        std::vector<Vector> gate(T), rawKey(T);
        for (std::int64_t t = 0; t < T; ++t) {
            const double* row = &x[static_cast<std::size_t>((b * T + t) * hidden)];
            const Vector qp = project(wq, 2 * heads * headDim, hidden, row);
            const Vector kp = project(wk, kvHeads * headDim, hidden, row);
            const Vector vp = project(wv, kvHeads * headDim, hidden, row);
            const Vector ip = project(wi, (indexerHeads + 1) * indexerDim, hidden, row);
            for (std::int64_t h = 0; h < heads; ++h) {
                // Query and gate are interleaved by head: 96 query channels, then that head's 96
                // gate channels. Head 1 therefore starts at 192, not at 96.
                const double* query = &qp[static_cast<std::size_t>(h * 2 * headDim)];
                // Without normalisation the raw query still goes through the rotary, so the option
                // drops one stage and no more.
                Vector normed = options.normalise ? rmsNorm(query, headDim, qNorm) : Vector(query, query + headDim);
                rotate(normed, t);
                q[t].push_back(normed);
                // The gate stays raw, neither normalised nor rotated, until the sigmoid is applied
                // to the attended values.
                gate[t].insert(gate[t].end(), query + headDim, query + 2 * headDim);
            }
            for (std::int64_t h = 0; h < kvHeads; ++h) {
                const double* key = &kp[static_cast<std::size_t>(h * headDim)];
                Vector normed = options.normalise ? rmsNorm(key, headDim, kNorm) : Vector(key, key + headDim);
                rotate(normed, t);
                k[t].push_back(normed);
                // Values are taken straight from the projection. Position enters through queries
                // and keys alone.
                v[t].emplace_back(&vp[static_cast<std::size_t>(h * headDim)], &vp[static_cast<std::size_t>((h + 1) * headDim)]);
            }
            for (std::int64_t h = 0; h < indexerHeads; ++h) {
                // The indexer's norms ignore `normalise`, which covers just the attention's own
                // query and key norms.
                Vector normed = rmsNorm(&ip[static_cast<std::size_t>(h * indexerDim)], indexerDim, iqNorm);
                rotate(normed, t);
                iq[t].push_back(normed);
            }
            // The last indexer head is the key. It is kept raw because pooling averages before
            // normalising, and the two orders give different results.
            rawKey[t].assign(&ip[static_cast<std::size_t>(indexerHeads * indexerDim)], &ip[static_cast<std::size_t>((indexerHeads + 1) * indexerDim)]);
        }
        // Pooled block keys, normalised and turned to their first token's position.
        std::vector<Vector> pooled(static_cast<std::size_t>(f));
        for (std::int64_t block = 0; block < f; ++block) {
            Vector mean(static_cast<std::size_t>(indexerDim), 0.0);
            for (std::int64_t t = block * c; t < (block + 1) * c; ++t) {
                for (std::int64_t d = 0; d < indexerDim; ++d) mean[static_cast<std::size_t>(d)] += rawKey[t][static_cast<std::size_t>(d)] / c;
            }
            // The norm runs on the mean, and the rotary comes last, at the block's first token:
            // block 2 with ratio 4 is turned to position 8.
            pooled[static_cast<std::size_t>(block)] = rmsNorm(mean.data(), indexerDim, ikNorm);
            rotate(pooled[static_cast<std::size_t>(block)], block * c);
        }
        for (std::int64_t t = 0; t < T; ++t) {
            std::vector<bool> allowed(static_cast<std::size_t>(T), false);
            for (std::int64_t j = 0; j <= t; ++j) allowed[static_cast<std::size_t>(j)] = true;
            // A block becomes visible once its last token has been reached: query 10 sees 11 / 4 =
            // 2 blocks, query 11 sees 12 / 4 = 3. A half-filled block would otherwise leak later
            // tokens into the score.
            const std::int64_t visible = std::min((t + 1) / c, f);
            // Up to V visible blocks there is nothing to choose and the query keeps its full
            // causal view. With V = 2 the first sparse query is number 11.
            if (f > V && visible > V) {
                options.sawSparseQuery = true;
                std::vector<std::pair<double, std::int64_t>> scores;
                double largest = 0;
                for (std::int64_t block = 0; block < visible; ++block) {
                    double score = 0;
                    // Negative matches are cut to zero per head before summing, so one head's
                    // mismatch cannot cancel another head's match.
                    for (std::int64_t h = 0; h < indexerHeads; ++h) score += std::max(0.0, dot(iq[t][h].data(), pooled[block].data(), indexerDim));
                    score /= std::sqrt(static_cast<double>(indexerDim));
                    largest = std::max(largest, score);
                    scores.emplace_back(score, block);
                }
                // Sorting through the reverse iterators puts the highest score first. Entry V
                // exists because more than V blocks are visible, and entry V − 1 needs a budget of
                // at least one block.
                std::sort(scores.rbegin(), scores.rend());
                // This has to be an EXPECT: gtest's fatal assertions return without a value and do
                // not compile in a function that returns one.
                EXPECT_GE(scores[V - 1].first - scores[V].first, 1e-4 * largest) << "the choice of query " << t << " is too close to call";
                // The causal view is dropped and rebuilt from the chosen blocks, so a query's own
                // token can fall out. Query 11 ends block 2 and sees itself only if that block
                // wins.
                std::fill(allowed.begin(), allowed.end(), false);
                for (std::int64_t r = 0; r < V; ++r) {
                    for (std::int64_t j = scores[r].second * c; j < (scores[r].second + 1) * c && j <= t; ++j) allowed[static_cast<std::size_t>(j)] = true;
                }
                // Tokens after the last complete block have no pooled key to compete with, so they
                // stay visible. For query 13 these are tokens 12 and 13.
                for (std::int64_t j = visible * c; j <= t; ++j) allowed[static_cast<std::size_t>(j)] = true;
            }
            Vector gated(static_cast<std::size_t>(heads * headDim), 0.0);
            for (std::int64_t h = 0; h < heads; ++h) {
                // Neighbouring query heads share a key head: 0 and 1 use key head 0, 2 and 3 use
                // key head 1.
                const std::int64_t kv = h / group;
                std::vector<double> weight(static_cast<std::size_t>(T), 0.0);
                double highest = -INFINITY, total = 0;
                for (std::int64_t j = 0; j < T; ++j) {
                    if (!allowed[static_cast<std::size_t>(j)]) continue;
                    weight[static_cast<std::size_t>(j)] = dot(q[t][h].data(), k[j][kv].data(), headDim) / std::sqrt(static_cast<double>(headDim));
                    highest = std::max(highest, weight[static_cast<std::size_t>(j)]);
                }
                for (std::int64_t j = 0; j < T; ++j) {
                    if (!allowed[static_cast<std::size_t>(j)]) continue;
                    // Subtracting the highest score first keeps the exponentials from overflowing.
                    // The best key then weighs exactly 1, so `total` is at least 1 and the
                    // division below is sound.
                    weight[static_cast<std::size_t>(j)] = std::exp(weight[static_cast<std::size_t>(j)] - highest);
                    total += weight[static_cast<std::size_t>(j)];
                }
                for (std::int64_t d = 0; d < headDim; ++d) {
                    double value = 0;
                    for (std::int64_t j = 0; j < T; ++j) {
                        if (allowed[static_cast<std::size_t>(j)]) value += weight[static_cast<std::size_t>(j)] * v[j][kv][static_cast<std::size_t>(d)];
                    }
                    const std::size_t at = static_cast<std::size_t>(h * headDim + d);
                    // The gate acts per channel on the finished average, before the output
                    // projection mixes the heads.
                    gated[at] = value / total * sigmoid(gate[t][at]);
                }
            }
            const Vector out = project(wo, hidden, heads * headDim, gated.data());
            std::copy(out.begin(), out.end(), result.begin() + (b * T + t) * hidden);
        }
    }
    return result;
}

// gtest builds a new fixture for each test, so every test here starts from the same weights and
// input. Members are initialised in declaration order, which `weights` and `x` rely on: both draw
// from `generator`, and swapping them would change the numbers of all the tests.
class Qwen4ExpQSAAttentionTests : public ::testing::Test {
protected:
    std::mt19937 generator{73};
    mx::ParameterMap weights = randomWeights(generator);
    Array x = test::randomArray({2, 24, hidden}, generator);

    Array tokens(std::int64_t from, std::int64_t to) const { return mx::slice(x, {0, from, 0}, {2, to, hidden}); }
};

// The reference must have met sparse queries, or the comparison would pass without testing the
// block choice.
TEST_F(Qwen4ExpQSAAttentionTests, ACachedCallEqualsTheDoubleForwardAndSoDoSingleSteps) {
    ReferenceOptions options;
    const Vector expected = doubleForward(x, weights, options);
    ASSERT_TRUE(options.sawSparseQuery);
    const auto layer = makeLayer(weights);
    Qwen4ExpQSAKVCache cache(4, 8, 4);
    const Array whole = (*layer)(x, &cache);
    test::expectCloseRelativeToLargest(whole, expected, 1e-4);
    EXPECT_EQ(cache.offset(), 24);
    EXPECT_EQ(cache.indexerTokenCount(), 24);

    // A prefill of 10 (default positions 0 … 9), then 14 single steps.
    Qwen4ExpQSAKVCache stepped(4, 8, 4);
    // Ten tokens stop inside block 2, which the single steps for tokens 10 and 11 then complete.
    // The cache must therefore carry the unfinished block's raw keys across calls, and the choice
    // of blocks begins during the steps.
    std::vector<Array> outputs{(*layer)(tokens(0, 10), &stepped)};
    EXPECT_EQ(stepped.offset(), 10);
    for (std::int64_t t = 10; t < 24; ++t) outputs.push_back((*layer)(tokens(t, t + 1), &stepped));
    // Steps are joined along the token axis, so both batch rows line up with the whole forward
    // again.
    test::expectCloseRelativeToLargest(mx::concatenate(outputs, 1), expected, 1e-4);
    EXPECT_EQ(stepped.offset(), 24);

    // Explicit text positions give what the defaults give.
    Qwen4ExpQSAKVCache explicitPositions(4, 8, 4);
    EXPECT_TRUE(mx::array_equal((*layer)(tokens(0, 10), &explicitPositions, Qwen4ExpMRoPE::textPositionIDs(10, 0)), outputs[0]));

    // The cache holds the normalised, rotated keys in x's dtype.
    layer->setParityCapture(true);
    Qwen4ExpQSAKVCache captured(4, 8, 4);
    (*layer)(tokens(0, 10), &captured);
    // The capture covers the last call alone. It can be compared with the cached keys because that
    // call was the first on this cache.
    EXPECT_TRUE(mx::array_equal(captured.state()[0], layer->lastParityCapture().at("k_rope")));
}

TEST_F(Qwen4ExpQSAAttentionTests, ABudgetCoveringEveryBlockAttendsToEveryCachedKey) {
    // Drawn after the fixture's own arrays, so the weights stay as in the other tests.
    const Array longer = test::randomArray({2, 25, hidden}, generator);
    ReferenceOptions options;
    // A budget of 64 allows 16 blocks, while 25 tokens fill just 6, so no query has to choose.
    options.budget = 64;
    const Vector expected = doubleForward(longer, weights, options);
    EXPECT_FALSE(options.sawSparseQuery);
    const auto layer = makeLayer(weights);
    Qwen4ExpQSAKVCache cache(4, 64, 4);
    (*layer)(mx::slice(longer, {0, 0, 0}, {2, 24, hidden}), &cache);
    const Array step = (*layer)(mx::slice(longer, {0, 24, 0}, {2, 25, hidden}), &cache);
    Vector last;
    // Picks token 24 of each batch row out of the flat result. For row 1 that starts at (25 + 24)
    // × 64 = 3136.
    for (std::int64_t b = 0; b < 2; ++b) last.insert(last.end(), expected.begin() + (b * 25 + 24) * hidden, expected.begin() + (b * 25 + 25) * hidden);
    test::expectCloseRelativeToLargest(step, last, 1e-4);
}

TEST_F(Qwen4ExpQSAAttentionTests, WithoutCacheOrMaskSeveralQueriesAreCausal) {
    // The default budget covers 10 tokens, so the indexer gives no mask either.
    ReferenceOptions options;
    options.budget = Qwen4ExpQSAAttention::defaultBudget;
    const Array ten = tokens(0, 10);
    const Vector expected = doubleForward(ten, weights, options);
    // With several queries and neither mask nor cache, the layer has to apply causality itself. If
    // it did not, early tokens would see later ones and differ from the reference.
    test::expectCloseRelativeToLargest((*makeLayer(weights))(ten), expected, 1e-4);
}

TEST_F(Qwen4ExpQSAAttentionTests, AblationsBypassOnlyTheirPart) {
    ReferenceOptions options;
    // The reference still normalises the indexer, so the block choice is the same as in the full
    // layer. Dropping those norms as well would fail here.
    options.normalise = false;
    const Vector expected = doubleForward(x, weights, options);
    Qwen4ExpQSAKVCache cache(4, 8, 4);
    test::expectCloseRelativeToLargest((*makeLayer(weights, Ablation::norms))(x, &cache), expected, 1e-4);

    const auto skipped = makeLayer(weights, Ablation::qsaAttn);
    Qwen4ExpQSAKVCache untouched(4, 8, 4);
    const Array out = (*skipped)(x, &untouched);
    // Skipping the attention still runs the output projection, on zeros of the attended width of
    // 384.
    EXPECT_TRUE(mx::array_equal(out, (*std::dynamic_pointer_cast<mx::Linear>(skipped->module("o_proj")))(mx::zeros({2, 24, heads * headDim}))));
    // The offset moves on although nothing was attended, so later positions stay right, while the
    // indexer's part of the cache is left empty.
    EXPECT_EQ(untouched.offset(), 24);
    EXPECT_FALSE(untouched.hasIndexerState());
}

TEST_F(Qwen4ExpQSAAttentionTests, CapturesEveryStageWhileAskedAndFusesOnce) {
    const auto layer = makeLayer(weights);
    layer->setParityCapture(true);
    const Array separate = (*layer)(x);
    std::vector<std::string> keys;
    for (const auto& [key, value] : layer->lastParityCapture()) keys.push_back(key);
    // Sorted so that the comparison does not depend on the map's own order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"attended", "gated_attended", "k_normed", "k_rope", "output", "output_gate", "q_normed", "q_rope",
                                              "v"}));
    EXPECT_TRUE(mx::array_equal(layer->lastParityCapture().at("output"), separate));
    layer->setParityCapture(false);
    // Switching the capture off also drops what it held, so no stale arrays outlive the request.
    EXPECT_TRUE(layer->lastParityCapture().empty());

    layer->fuseInputProjections();
    const std::shared_ptr<mx::Linear> fused = layer->fusedInputProjection();
    ASSERT_TRUE(fused);
    layer->fuseInputProjections();
    // A second fusion must keep the same object. Fusing again would replace a projection that
    // callers may already hold.
    EXPECT_EQ(layer->fusedInputProjection(), fused);
    // Fused and separate projections are held within 1e-5, not to equal bits.
    EXPECT_TRUE(mx::allclose((*layer)(x), separate, 0, 1e-5));
}

// The heads' norms with the rotary in one pass give the bits of the stages one by one (the
// capturing path runs them one by one), in every float dtype, for a prefill and for single steps
// on the cache.
TEST_F(Qwen4ExpQSAAttentionTests, FusedStagesGiveTheBitsOfTheStagesOneByOne) {
    for (const Dtype dtype : {Dtype::bfloat16, Dtype::float16, Dtype::float32}) {
        SCOPED_TRACE(mx::dtypeName(dtype));
        mx::ParameterMap cast;
        // Any name containing "norm" keeps its drawn type, the indexer's layer norms included. The
        // projections alone take the type under test.
        for (const auto& [name, value] : weights) cast.emplace(name, name.find("norm") == std::string::npos ? mx::astype(value, dtype) : value);
        const auto fused = makeLayer(cast);
        const auto separate = makeLayer(cast);
        separate->setParityCapture(true);
        const Array input = mx::astype(x, dtype);
        Qwen4ExpQSAKVCache fusedCache(4, 8, 4), separateCache(4, 8, 4);
        // The last step matters most: token 11 completes the third block, so with two blocks
        // allowed it is the first query that has to choose.
        for (const auto& [from, to] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {10, 11}, {11, 12}}) {
            const Array part = mx::slice(input, {0, from, 0}, {2, to, hidden});
            const Array out = (*fused)(part, &fusedCache);
            ASSERT_EQ(out.dtype(), dtype);
            EXPECT_TRUE(mx::array_equal(out, (*separate)(part, &separateCache)));
            // The keys are compared as well as the output, because a difference in the cache might
            // show up only in a later step.
            EXPECT_TRUE(mx::array_equal(fusedCache.state()[0], separateCache.state()[0]));
        }
    }
}

TEST(Qwen4ExpQSAAttentionMaskTests, CausalMasksWithAndWithoutLeftPadding) {
    // One query at position 4 over 5 keys. Row 0 has no padding and sees all of them, row 1 hides
    // its first 3 and keeps keys 3 and 4.
    const Array padded = Qwen4ExpQSAAttention::causalMask(2, 1, 5, 4, {0, 3});
    ASSERT_EQ(padded.shape(), (Shape{2, 1, 1, 5}));
    EXPECT_EQ(padded.toVector<bool>(), (std::vector<bool>{true, true, true, true, true, false, false, false, true, true}));
    const Array triangle = Qwen4ExpQSAAttention::causalMask(1, 3, 3, 0);
    EXPECT_EQ(triangle.toVector<bool>(), (std::vector<bool>{true, false, false, true, true, false, true, true, true}));
    // One padding value for two rows is refused, not stretched to fit both.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpQSAAttention::causalMask(2, 1, 5, 4, {0}); }));
    // The second query would stand at 2147483648, one past the largest int32.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpQSAAttention::causalMask(1, 2, 5, 2147483647); }));
}

// In row 1 the first three tokens are padding, so those queries have no key left to see. A plain
// softmax over nothing gives NaN, and the layer must give zeros instead.
TEST_F(Qwen4ExpQSAAttentionTests, AQueryInsideItsRowsPaddingGivesZeros) {
    const auto layer = makeLayer(weights);
    layer->setParityCapture(true);
    (*layer)(tokens(0, 5), nullptr, {}, Qwen4ExpQSAAttention::causalMask(2, 5, 5, 0, {0, 3}));
    const std::vector<float> attended = layer->lastParityCapture().at("attended").toVector<float>();
    for (std::int64_t i = 0; i < 5; ++i) {
        // Row 1 begins after the five tokens of row 0, each 384 values wide. Tokens 3 and 4 are
        // real, see at least themselves, and must not be zero.
        const auto first = attended.begin() + (5 + i) * heads * headDim;
        const bool allZero = std::all_of(first, first + heads * headDim, [](float value) { return value == 0.0f; });
        EXPECT_EQ(allZero, i < 3) << i;
    }
}

TEST(Qwen4ExpQSAAttentionConstructionTests, RefusesHeadsItCannotRotate) {
    Qwen4ExpTextConfiguration text = configuration();
    // The rotary turns 64 channels, more than a head of 48 has. The configuration is rebuilt
    // before each case so that one field at a time is at fault.
    text.headDim = 48;
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { Qwen4ExpQSAAttention(text, eps, std::nullopt, Ablation::none, Qwen4ExpFusionLevel::none); }));
    text = configuration();
    text.indexerKVHeads = 2;
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { Qwen4ExpQSAAttention(text, eps, std::nullopt, Ablation::none, Qwen4ExpFusionLevel::none); }));
    text = configuration();
    text.indexerHeadDim = 32;
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { Qwen4ExpQSAAttention(text, eps, std::nullopt, Ablation::none, Qwen4ExpFusionLevel::none); }));
    // A budget below the compress ratio leaves no block to choose.
    Qwen4ExpQSAAttention layer(configuration(), eps, std::nullopt, Ablation::none, Qwen4ExpFusionLevel::none);
    // 3 / 4 rounds down to zero blocks. The budget belongs to the cache, so construction succeeds
    // and the call is what throws.
    Qwen4ExpQSAKVCache cache(4, 3, 4);
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { layer(mx::zeros({1, 2, hidden}), &cache); }));
    // The refusal has to come before the cache advances, or a caller that catches it would go on
    // with a wrong offset.
    EXPECT_EQ(cache.offset(), 0);
}

}  // namespace
}  // namespace korvel::brightarc
