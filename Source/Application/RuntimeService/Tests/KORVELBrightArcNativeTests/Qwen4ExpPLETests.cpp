/*
 * Tests the hashed n-gram embedding, its counters and the per-layer embedding layer built on it,
 * largely against slow references written out here. Token ids are shifted, hashed with odd
 * multipliers and mapped to one prime-sized range per head in a sharded table; ownPrimes and
 * ownMultipliers rebuild the inputs of that hash. referencePLE recomputes the layer in double but
 * takes its ids from the layer, so its result means something only while the id tests hold. State
 * passes between calls in a four-slot cache, with convolution history in slot 2 and recent tokens
 * in slot 3. Many literal numbers follow from the sizes in ngramConfiguration and
 * pleConfiguration, so changing a size means working them out again.
 */
#include <chrono>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "BrightArcReference.h"
#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpNGramEmbedding.h"
#include "KORVELBrightArcNative/Qwen4ExpNGramStats.h"
#include "KORVELBrightArcNative/Qwen4ExpPLELayer.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// Both planted in the token rows and set as eosTokenID, so the embedding and the reference break
// their n-grams at the same id.
constexpr std::int32_t eos = 7;

// ---- References written from the definitions.

std::vector<std::int64_t> ownPrimes(std::int64_t base, std::int64_t skip, std::int64_t count) {
    const auto prime = [](std::int64_t n) {
        if (n < 2) return false;
        for (std::int64_t d = 2; d * d <= n; ++d) {
            if (n % d == 0) return false;
        }
        return true;
    };
    std::vector<std::int64_t> primes;
    std::int64_t index = 0;
    for (std::int64_t n = std::max<std::int64_t>(base, 2); static_cast<std::int64_t>(primes.size()) < count; ++n) {
        if (!prime(n)) continue;
        // The index advances for each prime met, so the first skip primes are passed over. From
        // 1000, a skip of 0 starts at 1009 and a skip of 16 at 1103. Passing the number of heads
        // in earlier layers gives the run of a later layer.
        if (index++ >= skip) primes.push_back(n);
    }
    return primes;
}

std::vector<std::uint64_t> ownMultipliers(std::uint64_t vocabulary, std::int64_t count, std::uint64_t layer, std::uint64_t seed) {
    // Leaves room for the 2r + 1 below, which makes each multiplier odd. For a vocabulary of 1000
    // the bound is 4611686018427387, so the largest multiplier is 9223372036854773; times the
    // largest id, 999, it stays under 2⁶³.
    const std::uint64_t bound = (0x7FFFFFFFFFFFFFFFull / vocabulary) / 2;
    // Wrapping modulo 2⁶⁴ is part of the sequence, as with a seed of ~0. Signed types would make
    // that overflow undefined.
    std::uint64_t state = seed + layer * 10007 + 2 * 0x9E3779B97F4A7C15ull;
    std::vector<std::uint64_t> out;
    for (std::int64_t i = 0; i < count; ++i, state += 0x9E3779B97F4A7C15ull) {
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out.push_back(2 * (z % bound) + 1);
    }
    return out;
}

std::vector<std::int64_t> referenceIDs(const std::vector<std::vector<std::int64_t>>& tokens, std::int64_t headsPerNgram,
                                       const std::vector<std::uint64_t>& multipliers, const std::vector<std::int64_t>& primes) {
    return reference::ngramIDs(tokens, eos, headsPerNgram, multipliers, primes);
}

// An n-gram size of 3 covers pairs and triples, so the table has twice headsPerNgram heads; with
// nullopt the tests expect 16. The layer width is hiddenSize times hcCount, 32 × 4 = 128.
Qwen4ExpTextConfiguration ngramConfiguration(std::int64_t base, std::optional<std::int64_t> headsPerNgram) {
    Qwen4ExpTextConfiguration text;
    text.hiddenSize = 32;
    text.hcCount = 4;
    text.ngramSize = 3;
    text.ngramVocabSizeBase = base;
    text.splitNgramParts = 128;
    text.headsPerNgram = headsPerNgram;
    text.vocabSize = 248320;
    text.eosTokenID = eos;
    text.pleConvKernelSize = 4;
    return text;
}

// ---- The n-gram embedding.

TEST(Qwen4ExpNGramEmbeddingTests, MultipliersAreOddAndFollowTheSeedAndLayer) {
    // Fixed literals catch a change made in the same way to the embedding and to ownMultipliers,
    // which the comparison in the loop below would miss.
    EXPECT_EQ(Qwen4ExpNGramEmbedding::buildLayerMultipliers(248320, 3, 0, 0),
              (std::vector<std::int64_t>{4788054244585, 5075510189727, 24189832309785}));
    EXPECT_EQ(Qwen4ExpNGramEmbedding::buildLayerMultipliers(248320, 3, 1, 0),
              (std::vector<std::int64_t>{15593480157191, 19539663919993, 27499410287271}));
    for (const std::uint64_t seed : {0ull, 42ull, ~0ull}) {
        const auto multipliers = Qwen4ExpNGramEmbedding::buildLayerMultipliers(1000, 4, 3, seed);
        EXPECT_EQ(multipliers, Qwen4ExpNGramEmbedding::buildLayerMultipliers(1000, 4, 3, seed));
        const auto own = ownMultipliers(1000, 4, 3, seed);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<std::uint64_t>(multipliers[i]), own[i]);
            EXPECT_EQ(multipliers[i] % 2, 1);
        }
    }
}

TEST(Qwen4ExpNGramEmbeddingTests, HeadsTakeRunsOfPrimesAndShardsSplitThePaddedTable) {
    // A width of 512 over 16 heads gives vectors of 32. The 16 primes from 1009 to 1097 add up to
    // 16826 rows, which are padded to 16896, the next multiple of 128, and so split into 128
    // shards of 132.
    const Qwen4ExpNGramEmbedding first(ngramConfiguration(1000, std::nullopt), 512, 0, 0, std::nullopt);
    EXPECT_EQ(first.ngramHeads(), 16);
    EXPECT_EQ(first.table().dimensions(), 32);
    EXPECT_EQ(first.headVocabSizes(), ownPrimes(1000, 0, 16));
    EXPECT_EQ(first.headVocabSizes().front(), 1009);
    EXPECT_EQ(first.headVocabSizes().back(), 1097);
    EXPECT_EQ(std::accumulate(first.headVocabSizes().begin(), first.headVocabSizes().end(), std::int64_t{0}), 16826);
    EXPECT_EQ(first.headOffsets()[1], 1009);
    EXPECT_EQ(first.shardOffsets().back(), 16896);
    EXPECT_EQ(first.shardSizes(), std::vector<std::int64_t>(128, 132));

    // Layer 1 continues where layer 0 stopped: 1103 is the next prime after 1097. Both layers must
    // use the same base and head count for this to hold.
    const Qwen4ExpNGramEmbedding second(ngramConfiguration(1000, std::nullopt), 512, 1, 0, std::nullopt);
    EXPECT_EQ(second.headVocabSizes().front(), 1103);

    // Without padding, 16826 = 128 × 131 + 58, so the first 58 shards take one extra row each.
    Qwen4ExpTextConfiguration unpadded = ngramConfiguration(1000, std::nullopt);
    unpadded.makeNgramVocabSizeDivisibleBy = 1;
    const Qwen4ExpNGramEmbedding exact(unpadded, 512, 0, 0, std::nullopt);
    std::vector<std::int64_t> sizes(58, 132);
    sizes.insert(sizes.end(), 70, 131);
    EXPECT_EQ(exact.shardSizes(), sizes);

    // The 16 primes from 61 to 137 add up to 1548 rows, padded to 1664 = 128 × 13.
    const Qwen4ExpNGramEmbedding small(ngramConfiguration(61, std::nullopt), 512, 0, 0, std::nullopt);
    EXPECT_EQ(small.headVocabSizes().front(), 61);
    EXPECT_EQ(small.headVocabSizes().back(), 137);
    EXPECT_EQ(small.shardOffsets()[16], 16 * 13);
    EXPECT_EQ(small.shardOffsets().back(), 1664);
    // There is no prime below 2, so both bases start there. Two heads per n-gram make four heads,
    // hence four primes.
    for (const std::int64_t base : {0, 1}) {
        EXPECT_EQ(Qwen4ExpNGramEmbedding(ngramConfiguration(base, 2), 64, 0, 0, std::nullopt).headVocabSizes(),
                  (std::vector<std::int64_t>{2, 3, 5, 7}));
    }
    EXPECT_FALSE(small.cacheStats());
    EXPECT_FALSE(small.ngramLookupStats());
}

TEST(Qwen4ExpNGramEmbeddingTests, RefusesTablesItCannotBuild) {
    struct Case {
        const char* what;
        std::function<void(Qwen4ExpTextConfiguration&)> change;
        std::int64_t width;
    };
    // The limits follow from the 16 heads. A width of 520 would give 32.5 per head, and 16897
    // shards are one more than the 16896 padded rows. A base of 2³⁴ times 16 heads is 2³⁸ rows, or
    // 2³¹ for each of 128 shards. A base of 2²⁷ − 1 gives at least 2³¹ − 16 rows, so there it
    // takes the actual primes to pass the limit.
    const Case cases[] = {
        {"no heads per n-gram", [](auto& c) { c.headsPerNgram = 0; }, 512},
        {"rounding to zero", [](auto& c) { c.makeNgramVocabSizeDivisibleBy = 0; }, 512},
        {"unigrams only", [](auto& c) { c.ngramSize = 1; }, 512},
        {"a width the heads do not divide", [](auto&) {}, 520},
        {"more shards than rows", [](auto& c) { c.splitNgramParts = 16897; }, 512},
        {"no shard", [](auto& c) { c.splitNgramParts = 0; }, 512},
        // Refused at once, before a prime search that would walk to 2³⁴.
        {"a base past 32-bit shards", [](auto& c) { c.ngramVocabSizeBase = (std::int64_t{1} << 31) * 128 / 16; }, 512},
        // The primes are found, and their 16 shards would each hold 2³¹ rows or more.
        {"shards of 2³¹ rows", [](auto& c) { c.ngramVocabSizeBase = (std::int64_t{1} << 27) - 1; c.splitNgramParts = 1; }, 512},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that one change does not carry over into the next.
        Qwen4ExpTextConfiguration configuration = ngramConfiguration(1000, std::nullopt);
        c.change(configuration);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(thrownError<mx::ArrayError>([&] { Qwen4ExpNGramEmbedding(configuration, c.width, 0, 0, std::nullopt); })) << c.what;
        // An implementation that refuses only after a long prime search would still throw the
        // right error; this limit makes it fail.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
    }
}

TEST(Qwen4ExpNGramCacheStatsTests, RatesStayEmptyUntilTheyHaveSomethingToDivide) {
    struct Case {
        Qwen4ExpNGramCacheStats stats;
        std::optional<double> hitRate;
        std::optional<double> meanMissDuration;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{3, 1, 4, 0.5}, 0.75, 0.5},
        // Hits alone: a rate, but no miss to average over.
        {{2, 0, 2, 0.0}, 1.0, std::nullopt},
        {{0, 4, 4, 2.0}, 0.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stats.hits << " hits, " << c.stats.misses << " misses");
        // Three hits and one miss give 3 / 4 = 0.75, and a duration of 0.5 over one miss gives
        // 0.5. The expected fractions are exact in binary, so plain equality works. An empty
        // optional differs from a rate of 0, which the last case has.
        EXPECT_EQ(c.stats.hitRate(), c.hitRate);
        EXPECT_EQ(c.stats.meanMissDuration(), c.meanMissDuration);
    }
}

TEST(Qwen4ExpNGramEmbeddingTests, ShiftsStopAtTheLastEndOfSequence) {
    const Qwen4ExpNGramEmbedding embedding(ngramConfiguration(61, std::nullopt), 512, 0, 0, std::nullopt);
    const Array x(std::vector<std::int64_t>{100, 101, eos, 102, 103}, Shape{1, 5});
    EXPECT_EQ(embedding.shiftRightIgnoringEOS(x, 0).toVector<std::int64_t>(), x.toVector<std::int64_t>());
    // A place gets eos when the shift runs off the start of the row or would cross an earlier eos.
    // The eos itself still sees what precedes it: with a shift of 2, index 2 gets 100, while index
    // 3 would reach 101 across the eos and so gets eos.
    EXPECT_EQ(embedding.shiftRightIgnoringEOS(x, 1).toVector<std::int64_t>(), (std::vector<std::int64_t>{eos, 100, 101, eos, 102}));
    EXPECT_EQ(embedding.shiftRightIgnoringEOS(x, 2).toVector<std::int64_t>(), (std::vector<std::int64_t>{eos, eos, 100, eos, eos}));
    // A shift longer than the row leaves nothing to copy, so the result is eos throughout.
    EXPECT_EQ(embedding.shiftRightIgnoringEOS(x, 7).toVector<std::int64_t>(), std::vector<std::int64_t>(5, eos));
}

// Holds one batch in two forms that must stay equal: nested rows for the reference and a [2, 40]
// array for the embedding.
class Qwen4ExpNGramIDsTests : public ::testing::Test {
protected:
    std::mt19937 generator{79};
    std::vector<std::vector<std::int64_t>> tokens;
    Array ids;

    void SetUp() override {
        std::uniform_int_distribution<std::int64_t> token(0, 248319);
        for (int b = 0; b < 2; ++b) {
            std::vector<std::int64_t> row;
            // The planted eos sits at 17 in the first row and at 18 in the second, so a mix-up
            // between rows shows in the ids. The other tokens are drawn from the full vocabulary
            // range, 0 to 248319.
            for (int t = 0; t < 40; ++t) row.push_back(t == 17 + b ? eos : token(generator));
            tokens.push_back(row);
        }
        std::vector<std::int64_t> flat = tokens[0];
        flat.insert(flat.end(), tokens[1].begin(), tokens[1].end());
        ids = Array(flat, Shape{2, 40});
    }
};

TEST_F(Qwen4ExpNGramIDsTests, IDsEqualTheWrappingHashOfTheDefinition) {
    // Four heads per n-gram make eight heads, so layer 1 starts after the eight primes of layer 0;
    // that is the skip given to ownPrimes. The last two numbers, layer 1 and seed 5, must match
    // those given to ownMultipliers.
    const Qwen4ExpNGramEmbedding embedding(ngramConfiguration(1000, 4), 256, 1, 5, std::nullopt);
    const Array rows = embedding.ngramIDs(mx::astype(ids, Dtype::int32));
    ASSERT_EQ(rows.dtype(), Dtype::int64);
    ASSERT_EQ(rows.shape(), (Shape{2, 40, 8}));
    const std::vector<std::int64_t> primes = ownPrimes(1000, 8, 8);
    const std::vector<std::int64_t> expected = referenceIDs(tokens, 4, ownMultipliers(248320, 3, 1, 5), primes);
    const std::vector<std::int64_t> actual = rows.toVector<std::int64_t>();
    EXPECT_EQ(actual, expected);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const std::size_t head = i % 8;
        // Each head has its own stretch of rows. Here the primes start with 1051 and 1061, so head
        // 0 yields 0 to 1050 and head 1 yields 1051 to 2111.
        const std::int64_t first = std::accumulate(primes.begin(), primes.begin() + static_cast<std::ptrdiff_t>(head), std::int64_t{0});
        EXPECT_GE(actual[i], first);
        EXPECT_LT(actual[i], first + primes[head]);
    }
}

TEST_F(Qwen4ExpNGramIDsTests, CallsSharingACacheHashAsOneCall) {
    Qwen4ExpNGramEmbedding embedding(ngramConfiguration(1000, 4), 256, 0, 0, std::nullopt);
    mx::ParameterMap weights = embedding.parameters();
    for (std::int64_t s = 0; s < 128; ++s) {
        const std::string key = "ngram_embedding.shards." + std::to_string(s) + ".weight";
        // Random rows give different ids different vectors, so comparing the outputs below also
        // checks which rows were looked up.
        weights[key] = test::randomArray(weights.at(key).shape(), generator);
    }
    embedding.update(weights);
    const Array whole = embedding(ids);
    models::ArraysCache cache(4);
    // Cutting at 17 leaves the second row's triple at 17 in need of tokens 15 and 16 from this
    // call. Slot 3 therefore keeps the last ngramSize − 1 = 2 tokens, and the second call must
    // read them to match the single call.
    const Array first = embedding(mx::slice(ids, {0, 0}, {2, 17}), &cache);
    EXPECT_EQ(cache[3].toVector<std::int64_t>(), mx::slice(ids, {0, 15}, {2, 17}).toVector<std::int64_t>());
    const Array rest = embedding(mx::slice(ids, {0, 17}, {2, 40}), &cache);
    EXPECT_TRUE(mx::array_equal(mx::concatenate({first, rest}, 1), whole));
    // Each head's vector is its row of the table.
    const std::vector<std::int64_t> rows = embedding.ngramIDs(ids).toVector<std::int64_t>();
    const std::vector<float> values = whole.toVector<float>();
    // Index 5 is head 5 of the first token in the first row, whose vector takes values 160 to 191
    // of the output.
    const std::int64_t row = rows[5];
    // upper_bound finds the first offset greater than row, so the shard holding it is one back.
    // The eight primes add up to 8214, padded to 8320, or 65 rows per shard: row 130 finds index
    // 3, giving shard 2 and local row 0.
    const std::int64_t shard = std::upper_bound(embedding.shardOffsets().begin(), embedding.shardOffsets().end(), row) -
                               embedding.shardOffsets().begin() - 1;
    const std::vector<float> expected =
        mx::slice(weights.at("ngram_embedding.shards." + std::to_string(shard) + ".weight"), {row - embedding.shardOffsets()[shard], 0},
                  {row - embedding.shardOffsets()[shard] + 1, 32})
            .toVector<float>();
    EXPECT_EQ(std::vector<float>(values.begin() + 5 * 32, values.begin() + 6 * 32), expected);
}

// ---- The per-layer embedding layer.

Qwen4ExpTextConfiguration pleConfiguration(std::int64_t kernel) {
    // One head per n-gram gives two heads with the primes 61 and 67. Their 128 rows need no
    // padding and fill four shards of 32, and each head's vector is 64 / 2 = 32 wide. The
    // divisions by 32 in referencePLE rely on this.
    Qwen4ExpTextConfiguration text = ngramConfiguration(61, 1);
    text.pleEmbedDim = 64;
    text.splitNgramParts = 4;
    text.pleConvKernelSize = kernel;
    return text;
}

// These repeat the sizes set by the two configuration helpers and must change with them; width has
// to stay streams × hidden.
constexpr std::int64_t hidden = 32, streams = 4, width = 128, embed = 64;

// Weights for every parameter of the layer (plain float32, or 4-bit g32 with float32 scales).
mx::ParameterMap pleWeights(const Qwen4ExpPLELayer& layer, bool quantised, std::mt19937& generator) {
    mx::ParameterMap weights = layer.parameters();
    const auto linear = [&](const std::string& prefix, std::int64_t rows, std::int64_t columns, float scale) {
        const Array w = test::randomArray({rows, columns}, generator, scale);
        if (quantised) test::addQuantized(weights, prefix, w, 32, 4, Dtype::float32);
        else weights[prefix + ".weight"] = w;
    };
    for (std::int64_t s = 0; s < 4; ++s) linear("ple_embedding.ngram_embedding.shards." + std::to_string(s), 32, 32, 1.0f);
    linear("key_proj", width, embed, 0.3f);
    linear("value_proj", hidden, embed, 0.3f);
    for (const char* norm : {"norm_key", "norm_query", "norm_conv"}) weights[std::string(norm) + ".weight"] = test::randomArray({width}, generator, 0.5f);
    // The kernel size is read from the layer, so the helper serves both kernel 4 and kernel 1. A
    // second dimension of 1 at the end means that each channel has its own filter.
    weights["conv1d.weight"] = test::randomArray({width, layer.parameters().at("conv1d.weight").shape(1), 1}, generator, 0.5f);
    return weights;
}

// The float value of a plain or packed matrix, row-major.
std::vector<double> matrixOf(const mx::ParameterMap& weights, const std::string& prefix, bool quantised) {
    if (!quantised) return weights.at(prefix + ".weight").toVector<double>();
    return test::unpackAffine(weights.at(prefix + ".weight"), weights.at(prefix + ".scales"), weights.at(prefix + ".biases"), 32, 4);
}

// The layer in double from empty history, ids from the layer's own (separately tested) hashing.
std::vector<double> referencePLE(const Qwen4ExpPLELayer& layer, const mx::ParameterMap& weights, bool quantised, const Array& xArray,
                                 const Array& tokenIDs) {
    const std::int64_t B = xArray.shape(0), L = xArray.shape(1);
    // The taps are 3 rows apart, so kernel 4 looks back (4 − 1) × 3 = 9 rows and kernel 1 none.
    const std::int64_t kernel = weights.at("conv1d.weight").shape(1), dilation = 3, history = (kernel - 1) * dilation;
    const std::vector<std::int64_t> ids = layer.embedding().ngramIDs(tokenIDs).toVector<std::int64_t>();
    std::vector<std::vector<double>> shards;
    for (std::int64_t s = 0; s < 4; ++s) shards.push_back(matrixOf(weights, "ple_embedding.ngram_embedding.shards." + std::to_string(s), quantised));
    const auto keyW = matrixOf(weights, "key_proj", quantised), valueW = matrixOf(weights, "value_proj", quantised);
    const auto nk = weights.at("norm_key.weight").toVector<double>(), nq = weights.at("norm_query.weight").toVector<double>();
    const auto nc = weights.at("norm_conv.weight").toVector<double>(), conv = weights.at("conv1d.weight").toVector<double>();
    const auto x = xArray.toVector<double>();
    // Each stream of 32 is divided by its own root mean square, not by that of the full 128. The
    // stored weight is an offset from one, so a weight of 0 means a gain of 1. The 1e-6 keeps an
    // all-zero stream at zero instead of dividing by zero.
    const auto groupNorm = [](std::vector<double> v, const std::vector<double>& w) {
        for (std::int64_t s = 0; s < streams; ++s) {
            double squares = 0;
            for (std::int64_t h = 0; h < hidden; ++h) squares += v[s * hidden + h] * v[s * hidden + h];
            const double scale = 1.0 / std::sqrt(squares / hidden + 1e-6);
            for (std::int64_t h = 0; h < hidden; ++h) v[s * hidden + h] *= scale * (1.0 + w[s * hidden + h]);
        }
        return v;
    };
    std::vector<double> out(static_cast<std::size_t>(B * L * width));
    for (std::int64_t b = 0; b < B; ++b) {
        // The window begins with history rows of zeros, so token t lies at index t + history.
        std::vector<std::vector<double>> gatedRows, window(static_cast<std::size_t>(history), std::vector<double>(width, 0.0));
        for (std::int64_t t = 0; t < L; ++t) {
            std::vector<double> e;
            for (std::int64_t head = 0; head < 2; ++head) {
                // The ids are flattened from [B, L, 2]. An id of 70 is row 70 % 32 = 6 of shard 70
                // / 32 = 2.
                const std::int64_t id = ids[static_cast<std::size_t>((b * L + t) * 2 + head)];
                e.insert(e.end(), shards[id / 32].begin() + (id % 32) * 32, shards[id / 32].begin() + (id % 32 + 1) * 32);
            }
            std::vector<double> k(width), v(hidden), q(x.begin() + (b * L + t) * width, x.begin() + (b * L + t + 1) * width);
            for (std::int64_t r = 0; r < width; ++r) k[r] = std::inner_product(e.begin(), e.end(), keyW.begin() + r * embed, 0.0);
            for (std::int64_t r = 0; r < hidden; ++r) v[r] = std::inner_product(e.begin(), e.end(), valueW.begin() + r * embed, 0.0);
            k = groupNorm(k, nk);
            q = groupNorm(q, nq);
            std::vector<double> gated(width);
            for (std::int64_t s = 0; s < streams; ++s) {
                const double score = std::inner_product(k.begin() + s * hidden, k.begin() + (s + 1) * hidden, q.begin() + s * hidden, 0.0) /
                                     std::sqrt(static_cast<double>(hidden));
                // The root keeps the sign of the score: 4 becomes 2 and a gate of about 0.88,
                // while −4 gives about 0.12. The floor of 1e-6 applies to the magnitude. A score
                // of exactly 0 has sign 0, hence a gate of one half.
                const double root = (score > 0 ? 1 : score < 0 ? -1 : 0) * std::sqrt(std::max(std::abs(score), 1e-6));
                const double gate = 1.0 / (1.0 + std::exp(-root));
                // The four streams share one value vector and differ only in their gate.
                for (std::int64_t h = 0; h < hidden; ++h) gated[s * hidden + h] = gate * v[h];
            }
            gatedRows.push_back(gated);
            // The convolution reads normalised rows, while gatedRows keeps them as they were for
            // the final sum.
            window.push_back(groupNorm(gated, nc));
        }
        for (std::int64_t t = 0; t < L; ++t) {
            for (std::int64_t ch = 0; ch < width; ++ch) {
                double c = 0;
                // Each channel is convolved on its own. With kernel 4 the taps read rows t, t + 3,
                // t + 6 and t + 9 of the window; the last is the current token, so no later token
                // has an influence.
                for (std::int64_t tap = 0; tap < kernel; ++tap) c += conv[ch * kernel + tap] * window[t + tap * dilation][ch];
                // The convolved value goes through c × sigmoid(c) before it is added to the gated
                // row, so c = 0 adds nothing.
                out[(b * L + t) * width + ch] = gatedRows[t][ch] + c / (1.0 + std::exp(-c));
            }
        }
    }
    return out;
}

class Qwen4ExpPLELayerTests : public ::testing::Test {
protected:
    // Must be declared before x, since members are initialised in this order and x draws from it.
    std::mt19937 generator{83};
    Array x = test::randomArray({2, 6, width}, generator);
    // The eos at index 3 of the first row makes the n-gram shifts stop within these six tokens;
    // the second row has none.
    Array tokenIDs = Array(std::vector<std::int32_t>{5, 900, 31, eos, 44, 45, 12, 13, 14, 15, 16, 17}, Shape{2, 6});
};

TEST_F(Qwen4ExpPLELayerTests, EqualsTheDoubleForwardPlainAndPacked) {
    const test::Int16PathOnly int16;
    for (const bool quantised : {false, true}) {
        SCOPED_TRACE(quantised ? "4-bit g32" : "float32");
        const auto quantization = quantised ? std::optional(Qwen4ExpQuantizationSpec(32, 4, mx::QuantizationMode::affine)) : std::nullopt;
        Qwen4ExpPLELayer layer(pleConfiguration(4), 0, 0, 0, quantization);
        const mx::ParameterMap weights = pleWeights(layer, quantised, generator);
        layer.update(weights);
        // KORVELArray's packed product rounds its input to 16-bit codes per group (within 2⁻¹⁶ of
        // the group's largest value), which alone moves these outputs by about 1.5e-5.
        test::expectCloseRelativeToLargest(layer(x, tokenIDs), referencePLE(layer, weights, quantised, x, tokenIDs), quantised ? 4e-5 : 1e-5);
        EXPECT_FALSE(layer.ngramCacheStats());
        EXPECT_FALSE(layer.ngramLookupStats());
    }
}

TEST_F(Qwen4ExpPLELayerTests, CarriesItsHistoryInTheCache) {
    Qwen4ExpPLELayer layer(pleConfiguration(4), 0, 0, 0, std::nullopt);
    EXPECT_EQ(layer.shortConvStateLength(), 9);
    layer.update(pleWeights(layer, false, generator));
    const Array whole = layer(x, tokenIDs);
    models::ArraysCache cache(4);
    auto capture = std::make_shared<Qwen4ExpVerificationCapture>();
    // The 3 becomes the outer key in entries(), although the layer was built with zeros. The inner
    // keys are cache slots: 2 for the convolution and 3 for the tokens.
    const Qwen4ExpVerificationSink sink{3, capture};
    // Five tokens are fewer than the nine rows of history, yet the slot must come out at its full
    // length.
    layer(mx::slice(x, {0, 0, 0}, {2, 5, width}), mx::slice(tokenIDs, {0, 0}, {2, 5}), &cache);
    EXPECT_EQ(cache[2].shape(), (Shape{2, 9, width}));
    const Array last = layer(mx::slice(x, {0, 5, 0}, {2, 6, width}), mx::slice(tokenIDs, {0, 5}, {2, 6}), &cache, {}, &sink);
    EXPECT_TRUE(mx::allclose(last, mx::slice(whole, {0, 5, 0}, {2, 6, width}), 0, 1e-5));
    // One new token convolves a window of ten rows; the n-gram tokens are recorded too.
    const auto& window = std::get<Qwen4ExpVerificationCapture::Window>(capture->entries().at(3).at(2));
    EXPECT_EQ(window.source.shape(), (Shape{2, 10, width}));
    EXPECT_EQ(window.length, 9);
    EXPECT_EQ(std::get<Qwen4ExpVerificationCapture::Window>(capture->entries().at(3).at(3)).length, 2);

    // Kernel 1 keeps no convolution history and records no window.
    Qwen4ExpPLELayer pointwise(pleConfiguration(1), 0, 0, 0, std::nullopt);
    EXPECT_EQ(pointwise.shortConvStateLength(), 0);
    pointwise.update(pleWeights(pointwise, false, generator));
    models::ArraysCache pointwiseCache(4);
    auto pointwiseCapture = std::make_shared<Qwen4ExpVerificationCapture>();
    const Qwen4ExpVerificationSink pointwiseSink{0, pointwiseCapture};
    pointwise(x, tokenIDs, &pointwiseCache, {}, &pointwiseSink);
    EXPECT_EQ(pointwiseCache[2].shape(), (Shape{2, 0, width}));
    // at(0) throws if nothing was recorded for this sink, so the call must have captured
    // something, just not under slot 2.
    EXPECT_EQ(pointwiseCapture->entries().at(0).count(2), 0u);
}

TEST_F(Qwen4ExpPLELayerTests, AMaskedPositionIsZeroAndEntersTheHistoryAsZeros) {
    Qwen4ExpPLELayer layer(pleConfiguration(4), 0, 0, 0, std::nullopt);
    layer.update(pleWeights(layer, false, generator));
    models::ArraysCache cache(4);
    const Array mask(std::vector<bool>{true, false, true, true, true, true}, Shape{2, 3});
    const Array out = layer(mx::slice(x, {0, 0, 0}, {2, 3, width}), mx::slice(tokenIDs, {0, 0}, {2, 3}), &cache, mask);
    const Array zeroRow = mx::zeros({1, 1, width});
    EXPECT_TRUE(mx::array_equal(mx::slice(out, {0, 1, 0}, {1, 2, width}), zeroRow));
    // Three tokens fill the last three of nine history rows, so position 1 lands in row 7. The
    // same row of the other batch entry, which is not masked, must differ from zero; this shows
    // that row 7 is not mere padding.
    EXPECT_TRUE(mx::array_equal(mx::slice(cache[2], {0, 7, 0}, {1, 8, width}), zeroRow));
    EXPECT_FALSE(mx::array_equal(mx::slice(cache[2], {1, 7, 0}, {2, 8, width}), zeroRow));
}

TEST_F(Qwen4ExpPLELayerTests, AScoreOfZeroGatesByOneHalf) {
    Qwen4ExpPLELayer layer(pleConfiguration(4), 0, 0, 0, std::nullopt);
    mx::ParameterMap weights = pleWeights(layer, false, generator);
    // Zero keys stay zero through the norm, so the scores are 0 and the gates one half, and a zero
    // convolution adds nothing. What remains is half the value vector in each stream.
    weights["key_proj.weight"] = mx::zeros({width, embed});
    weights["conv1d.weight"] = mx::zeros(weights.at("conv1d.weight").shape());
    layer.update(weights);
    // The projection weight is stored as [outputs, inputs], hence the transpose before multiplying
    // [2, 6, 64] embeddings.
    const Array value = mx::matmul(layer.embedding()(tokenIDs), mx::transpose(weights.at("value_proj.weight")));
    // The inserted axis turns [2, 6, 32] into [2, 6, 1, 32], which broadcasts over the four
    // streams and flattens to a width of 128.
    const Array expected = mx::reshape(mx::broadcast_to(mx::expand_dims(mx::multiply(value, 0.5f), 2), {2, 6, streams, hidden}), {2, 6, width});
    EXPECT_TRUE(mx::allclose(layer(x, tokenIDs), expected, 0, 1e-6));
}

TEST(Qwen4ExpPLELayerShapeTests, PinnedWidthsBuildWithoutWeights) {
    Qwen4ExpTextConfiguration text = ngramConfiguration(61, std::nullopt);
    text.hiddenSize = 2560;
    const Qwen4ExpPLELayer layer(text, 3, 0, 0, Qwen4ExpQuantizationSpec(32, 4, mx::QuantizationMode::affine));
    EXPECT_EQ(layer.embedDimension(), 2560);
    const mx::ParameterMap parameters = layer.parameters();
    // Eight 4-bit columns pack into one 32-bit word, so 2560 columns take 320 words. The key has
    // 2560 × 4 streams = 10240 rows, while the value has 2560, as the streams share it.
    EXPECT_EQ(parameters.at("key_proj.weight").shape(), (Shape{10240, 320}));
    EXPECT_EQ(parameters.at("value_proj.weight").shape(), (Shape{2560, 320}));
    EXPECT_EQ(parameters.at("norm_key.weight").shape(), (Shape{10240}));
    EXPECT_EQ(parameters.at("conv1d.weight").shape(), (Shape{10240, 4, 1}));
    // The 1664 padded rows over 128 shards give 13 each. A head's vector has 2560 / 16 = 160
    // columns, which pack into 20 words.
    EXPECT_EQ(parameters.at("ple_embedding.ngram_embedding.shards.127.weight").shape(), (Shape{13, 20}));
    EXPECT_EQ(layer.embedding().ngramHeads(), 16);
}

}  // namespace
}  // namespace korvel::brightarc
