#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Kernels/QuantizedDecodeWide.h"
#include "KORVELArray/Kernels/QuantizedKernels.h"
#include "KORVELArray/Kernels/QuantizedTiles.h"
#include "KORVELArray/Kernels/TilePath.h"
#include "KORVELArray/QuantizedLinear.h"

namespace korvel::mx {
namespace {

using test::randomArray;

// Largest |a − b| over the natural size of each dot product, Σ|x·w|.
double relativeProductError(const Array& actual, const Array& x, const Array& weight) {
    const Array expected = matmul(astype(x, float32), transpose(astype(weight, float32)));
    const Array magnitude = matmul(abs(astype(x, float32)), transpose(abs(astype(weight, float32))));
    const auto a = actual.toVector<double>();
    const auto e = expected.toVector<double>();
    const auto m = magnitude.toVector<double>();
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - e[i]) / std::max(m[i], 1e-30));
    return worst;
}

// Packs codes into words one bit at a time, independently of the library's packing.
std::vector<std::uint32_t> packBits(const std::vector<std::uint32_t>& codes, int bits) {
    std::vector<std::uint32_t> words(codes.size() * static_cast<std::size_t>(bits) / 32, 0);
    std::size_t position = 0;
    for (const std::uint32_t code : codes) {
        for (int b = 0; b < bits; ++b, ++position) {
            if ((code >> b) & 1u) words[position / 32] |= 1u << (position % 32);
        }
    }
    return words;
}

TEST(QuantizedTest, CodesAreALittleEndianBitStreamPerRow) {
    // Four words of 0x76543210 at 4 bits: the nibbles from the lowest up.
    const Array words(std::vector<std::uint32_t>(4, 0x76543210u), {1, 4});
    std::vector<double> expected;
    for (int i = 0; i < 32; ++i) expected.push_back(i % 8);
    test::expectValues(dequantize(words, ones({1, 1}), zeros({1, 1}), 32, 4), expected);

    // Widths whose codes straddle words.
    for (const int bits : {2, 3, 5, 6, 8}) {
        SCOPED_TRACE(bits);
        std::vector<std::uint32_t> codes;
        std::vector<double> values;
        for (int i = 0; i < 64; ++i) {
            codes.push_back(static_cast<std::uint32_t>((i * 7 + 3) % (1 << bits)));
            values.push_back(2.0 * codes.back() - 1.0);  // scale 2, bias −1
        }
        const auto packed = packBits(codes, bits);
        const Array w(packed, {1, static_cast<std::int64_t>(packed.size())});
        test::expectValues(dequantize(w, full({1, 2}, 2.0f), full({1, 2}, -1.0f), 32, bits), values);
    }
}

TEST(QuantizedTest, QuantisingGivesTheCheckpointShapes) {
    std::mt19937 generator(1);
    const auto q = quantize(randomArray({2688, 4096}, generator, bfloat16), 64, 4);
    EXPECT_EQ(q.weight.shape(), (Shape{2688, 512}));
    EXPECT_EQ(q.weight.dtype(), uint32);
    EXPECT_EQ(q.scales.shape(), (Shape{2688, 64}));
    EXPECT_EQ(q.scales.dtype(), bfloat16);
    EXPECT_EQ(q.biases.shape(), (Shape{2688, 64}));
}

TEST(QuantizedTest, RoundTripStaysWithinOneStepForEveryWidthAndGroup) {
    std::mt19937 generator(2);
    const Array w = randomArray({6, 384}, generator) * 3.0f + 0.5f;
    const auto original = w.toVector<double>();
    for (const int bits : {2, 3, 4, 5, 6, 8}) {
        for (const int group : {32, 64, 128}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, group " << group);
            const auto q = quantize(w, group, bits);
            ASSERT_EQ(q.weight.shape(), (Shape{6, 384 * bits / 32}));
            const auto restored = dequantize(q.weight, q.scales, q.biases, group, bits).toVector<double>();
            const auto scales = q.scales.toVector<double>();
            for (std::size_t i = 0; i < original.size(); ++i) {
                const double step = std::abs(scales[i / static_cast<std::size_t>(group)]);
                ASSERT_LE(std::abs(restored[i] - original[i]), step * 1.0001 + 1e-6) << "at " << i;
            }
        }
    }
    // Zero is exactly representable, so sparse weights stay sparse.
    const Array sparse = where(greater(w, 1.0f), w, 0.0f);
    const auto q = quantize(sparse, 64, 4);
    const auto restored = dequantize(q.weight, q.scales, q.biases, 64, 4).toVector<double>();
    const auto source = sparse.toVector<double>();
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == 0) {
            ASSERT_NEAR(restored[i], 0.0, 1e-6) << "at " << i;
        }
    }
}

TEST(QuantizedTest, ProductEqualsTheProductWithTheDequantisedWeight) {
    std::mt19937 generator(3);
    const Array weight = randomArray({72, 256}, generator);
    for (const int bits : {2, 3, 4, 5, 6, 8}) {
        for (const int group : {32, 64, 128}) {
            const auto q = quantize(weight, group, bits);
            const Array dequantized = dequantize(q.weight, q.scales, q.biases, group, bits);
            for (const std::int64_t rows : {1, 3, 8, 64}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, group " << group << ", " << rows << " rows");
                const Array x = randomArray({rows, 256}, generator);
                const Array y = quantized_matmul(x, q.weight, q.scales, q.biases, true, group, bits);
                ASSERT_EQ(y.shape(), (Shape{rows, 72}));
                // More than eight rows of 4-bit weights may take x rounded to 8 bits per block of
                // 32: each value moves by at most half its block's step, max|x| / 254, which for
                // x uniform in [−1, 1] (mean |x| 1/2) is at most 1/127 of Σ|x·w|. Every other
                // path rounds x to 16 bits or not at all.
                const bool int8 = bits == 4 && rows > 8 && kernels::quantized::tilePath() != kernels::quantized::TilePath::int16;
                EXPECT_LT(relativeProductError(y, x, dequantized), int8 ? 1.0 / 127 : 1e-4);
            }
        }
    }
}

TEST(QuantizedTest, NarrowInputsAndScalesAndTheUntransposedForm) {
    std::mt19937 generator(4);
    const Array weight = randomArray({40, 128}, generator, bfloat16);
    const auto q = quantize(weight, 64, 4);
    const Array dequantized = dequantize(q.weight, q.scales, q.biases, 64, 4);
    const Array x = randomArray({2, 3, 128}, generator, bfloat16);
    const Array y = quantized_matmul(x, q.weight, q.scales, q.biases, true, 64, 4);
    EXPECT_EQ(y.dtype(), bfloat16);
    EXPECT_EQ(y.shape(), (Shape{2, 3, 40}));
    EXPECT_LT(relativeProductError(reshape(astype(y, float32), {6, 40}), reshape(x, {6, 128}), dequantized), 1e-2);

    // float16 scales and biases, from a float16 weight.
    for (const int bits : {4, 8, 5}) {
        const auto half = quantize(astype(weight, float16), 32, bits);
        EXPECT_EQ(half.scales.dtype(), float16);
        const Array xs = randomArray({1, 128}, generator);
        EXPECT_LT(relativeProductError(quantized_matmul(xs, half.weight, half.scales, half.biases, true, 32, bits), xs,
                                       dequantize(half.weight, half.scales, half.biases, 32, bits, QuantizationMode::affine, float32)), 1e-4);
    }

    // [K, N·b/32]: x · w.
    const auto qt = quantize(randomArray({128, 64}, generator), 64, 4);
    const Array xt = randomArray({5, 128}, generator);
    const Array yt = quantized_matmul(xt, qt.weight, qt.scales, qt.biases, false, 64, 4);
    EXPECT_LT(relativeProductError(yt, xt, transpose(dequantize(qt.weight, qt.scales, qt.biases, 64, 4))), 1e-4);
}

// Turns the 512-bit one-row kernel on or off for a scope, and back on after it.
struct WideDecodeAllowed {
    explicit WideDecodeAllowed(bool allowed) { kernels::quantized::allowWideDecode(allowed); }
    ~WideDecodeAllowed() { kernels::quantized::allowWideDecode(true); }
};

// Both one-row kernels of 4- and 8-bit weights (the 512-bit one where the CPU has it, and the
// AVX2 ones) and every other width, against the double reference.
TEST(QuantizedTest, KernelsAgreeWithTheirReference) {
    for (const bool wide : {true, false}) {
        const WideDecodeAllowed allowed(wide);
        std::mt19937 generator(5);
        struct Size {
            std::int64_t rows, columns;
        };
        const std::pair<Dtype, kernels::quantized::ScaleType> scaleTypes[] = {{float32, kernels::quantized::ScaleType::float32},
                                                                             {float16, kernels::quantized::ScaleType::float16},
                                                                             {bfloat16, kernels::quantized::ScaleType::bfloat16}};
        for (const int bits : {2, 3, 4, 5, 6, 8}) {
            // Besides a short row, the 4- and 8-bit kernels get rows of 4480 values: 140, 70 or 35 groups,
            // past their tables of 64 groups' factors and not a multiple of the eight or sixteen they
            // convert at once; and 37 weight rows, more than one block of 16 when x has more than three
            // rows, and no multiple of the 512-bit kernel's four.
            std::vector<Size> shapes{{9, 256}};
            // 4448 values: 139 groups of 32 (groups of 32 only): no whole number of the 512-bit kernel's
            // 4-bit chunks of 64, so the AVX2 kernel takes 4-bit rows; 8-bit ones go a group at a time.
            if (bits == 4 || bits == 8) shapes.insert(shapes.end(), {{37, 4480}, {6, 4448}});
            // Rows of 64 values, which the 512-bit kernel takes sixteen at a time from row 2 on: one
            // whole block, then a last block of 11 rows (past the first eight) and of 3 rows.
            if (bits == 4) shapes.insert(shapes.end(), {{18, 64}, {29, 64}, {53, 64}});
            for (const Size shape : shapes) {
                for (const int group : {32, 64, 128}) {
                    if (shape.columns % group != 0) continue;
                    const auto q = quantize(randomArray({shape.rows, shape.columns}, generator), group, bits);
                    for (const auto& [dtype, scaleType] : scaleTypes) {
                        const auto scales = astype(q.scales, dtype);
                        const auto biases = astype(q.biases, dtype);
                        const kernels::quantized::PackedMatrix m{q.weight.data<std::uint32_t>(), scales.raw_data(), biases.raw_data(),
                                                                 scaleType, shape.rows, shape.columns, bits, group};
                        const double largestWeight = max(abs(dequantize(q.weight, scales, biases, group, bits))).item<double>();
                        for (const std::int64_t rows : {1, 2, 3, 4, 5, 6, 7, 8}) {
                            SCOPED_TRACE(testing::Message() << (wide ? "512-bit allowed, " : "AVX2, ") << bits << " bits, group " << group << ", " << dtypeName(dtype) << " scales, "
                                                            << rows << " x rows, " << shape.columns << " columns");
                            const Array x = randomArray({rows, shape.columns}, generator);
                            // Float rounding (and the 4-bit kernel's 16-bit input codes) against Σ|x|·max|w|. Rows of
                            // 64 values are too short for the codes' rounding errors to cancel: there they are
                            // held to their bound, half a code step (max|x| / 65534) a value.
                            const auto magnitudes = sum(abs(x), -1).toVector<double>();
                            const auto largestInputs = max(abs(x), -1).toVector<double>();
                            const auto tolerance = [&](std::size_t row) {
                                const double rounding = shape.columns <= 64 ? static_cast<double>(shape.columns) * largestInputs[row] / 65534.0 : 0.0;
                                return (1e-5 * magnitudes[row] + rounding) * largestWeight;
                            };
                            std::vector<float> scratch(static_cast<std::size_t>(kernels::quantized::preparedInputFloats(m, rows)));
                            const auto input = kernels::quantized::prepareInput(m, x.data<float>(), shape.columns, rows, scratch.data());
                            const bool wideRuns = wide && kernels::quantized::usesWideDecode(m) && rows == 1;
                            ASSERT_EQ(input.wideCodes, wideRuns);
                            const std::int64_t n = shape.rows;
                            std::vector<float> fast(static_cast<std::size_t>(rows * n), -1.0f), slow(fast.size());
                            kernels::quantized::matmulRows(m, input, fast.data(), n, 2, n);
                            kernels::quantized::reference::matmulRows(m, x.data<float>(), shape.columns, rows, slow.data(), n, 2, n);
                            for (std::size_t i = 0; i < fast.size(); ++i) {
                                if (static_cast<std::int64_t>(i) % n < 2) {
                                    ASSERT_EQ(fast[i], -1.0f) << "outside the range asked for, at " << i;
                                    continue;
                                }
                                ASSERT_NEAR(fast[i], slow[i], tolerance(i / static_cast<std::size_t>(n))) << "at " << i;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A long x row is prepared in pieces of groups on the pool: piece by piece (here in reverse
// order) it must equal the whole row prepared at once, and one long bfloat16 row (converted in
// pieces too) must give the product of its dequantised weight, pieces ending inside a group run.
TEST(QuantizedTest, LongRowsPreparedInPiecesEqualTheWholeRow) {
    namespace q = kernels::quantized;
    std::mt19937 generator(11);
    struct Case {
        std::int64_t rows, columns;
        int bits, group;
    };
    // 10,368 values: five pieces of 2,048 and one of 128.
    for (const Case c : {Case{68, 10240, 4, 32}, Case{7, 10368, 4, 128}, Case{5, 10368, 8, 64}, Case{3, 10368, 3, 64}}) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, group " << c.group << ", " << c.columns << " columns");
        const auto w = quantize(randomArray({c.rows, c.columns}, generator), c.group, c.bits);
        const q::PackedMatrix m{w.weight.data<std::uint32_t>(), w.scales.raw_data(), w.biases.raw_data(), q::ScaleType::float32,
                                c.rows, c.columns, c.bits, c.group};
        const Array x = randomArray({1, c.columns}, generator);
        const std::size_t floats = static_cast<std::size_t>(q::preparedInputFloats(m, 1));
        std::vector<float> whole(floats, -7.0f), pieces(floats, -7.0f);
        (void)q::prepareInput(m, x.data<float>(), c.columns, 1, whole.data());
        const q::PreparedInput laid = q::layOutInput(m, x.data<float>(), c.columns, 1, pieces.data());
        const std::int64_t pieceGroups = 256 / c.group;
        for (std::int64_t g = (m.groupsPerRow() - 1) / pieceGroups * pieceGroups; g >= 0; g -= pieceGroups) {
            q::prepareInputGroups(m, laid, 0, g, std::min(m.groupsPerRow(), g + pieceGroups));
        }
        ASSERT_EQ(std::memcmp(whole.data(), pieces.data(), floats * sizeof(float)), 0);

        const Array row = astype(x, bfloat16);
        const Array dense = dequantize(w.weight, w.scales, w.biases, c.group, c.bits);
        EXPECT_LT(relativeProductError(quantized_matmul(row, w.weight, w.scales, w.biases, true, c.group, c.bits), row, dense), 1e-4);
        const std::vector<Array> many = quantized_matmul_many(row, std::vector<QuantizedMatrix>{{w.weight, w.scales, w.biases, c.group, c.bits}});
        EXPECT_LT(relativeProductError(many.front(), row, dense), 1e-4);
    }
}

TEST(QuantizedTest, TiledKernelAgreesWithTheReference) {
    namespace q = kernels::quantized;
    std::mt19937 generator(7);
    const std::pair<Dtype, q::ScaleType> scaleTypes[] = {{float32, q::ScaleType::float32}, {float16, q::ScaleType::float16},
                                                         {bfloat16, q::ScaleType::bfloat16}};
    struct Size {
        std::int64_t rows, columns;
    };
    // 4480 values: 2240 pairs, past the 128 pairs a block widens at once and ending in half a
    // block; 37 weight rows, not a whole number of tiles of 6.
    for (const Size shape : {Size{9, 256}, Size{37, 4480}}) {
        for (const int group : {32, 64, 128}) {
            const auto w = quantize(randomArray({shape.rows, shape.columns}, generator), group, 4);
            for (const auto& [dtype, scaleType] : scaleTypes) {
                const Array scales = astype(w.scales, dtype);
                const Array biases = astype(w.biases, dtype);
                const q::PackedMatrix m{w.weight.data<std::uint32_t>(), scales.raw_data(), biases.raw_data(), scaleType, shape.rows,
                                        shape.columns, 4, group};
                if (!q::hasTiledProduct(m)) GTEST_SKIP() << "no AVX2 on this CPU";
                const double largestWeight = max(abs(dequantize(w.weight, scales, biases, group, 4))).item<double>();
                // Rows past one row block of 128, and a last row tile of one row.
                for (const std::int64_t rows : {9, 16, 145}) {
                    SCOPED_TRACE(testing::Message() << "group " << group << ", " << dtypeName(dtype) << " scales, " << rows
                                                    << " x rows, " << shape.columns << " columns");
                    const Array x = randomArray({rows, shape.columns}, generator) * 3.0f;
                    const auto magnitudes = sum(abs(x), -1).toVector<double>();
                    std::vector<float> scratch(static_cast<std::size_t>(q::tiledInputFloats(rows, shape.columns, group)));
                    const q::TiledInput input = q::tiledInput(rows, shape.columns, group, scratch.data());
                    q::prepareTiledRows(input, x.data<float>(), shape.columns, 0, input.rowTiles());
                    const std::int64_t n = shape.rows;
                    std::vector<float> fast(static_cast<std::size_t>(rows * n), -1.0f), slow(fast.size());
                    // Weight rows from 2 on, in blocks that start between tiles.
                    for (std::int64_t row = 0; row < rows; row += q::tiledBlockRows) {
                        for (std::int64_t column = 2; column < n; column += 29) {
                            q::tiledProduct(m, input, fast.data(), n, row, std::min(rows, row + q::tiledBlockRows), column,
                                            std::min(n, column + 29));
                        }
                    }
                    q::reference::matmulRows(m, x.data<float>(), shape.columns, rows, slow.data(), n, 2, n);
                    for (std::size_t i = 0; i < fast.size(); ++i) {
                        if (static_cast<std::int64_t>(i) % n < 2) {
                            ASSERT_EQ(fast[i], -1.0f) << "outside the block asked for, at " << i;
                            continue;
                        }
                        ASSERT_NEAR(fast[i], slow[i], 1e-5 * magnitudes[i / static_cast<std::size_t>(n)] * largestWeight) << "at " << i;
                    }
                }
            }
        }
    }
}

TEST(QuantizedTest, ProductsOfOneInputEqualTheSeparateProducts) {
    std::mt19937 generator(8);
    // q-, k- and v-like weights of one layout, then an 8-bit one and a 4-bit one in groups of 32,
    // which read the input prepared differently, and one whose rows are no whole tile.
    struct Layout {
        std::int64_t rows;
        int bits, group;
    };
    const Layout layouts[] = {{96, 4, 64}, {32, 4, 64}, {32, 4, 64}, {40, 8, 64}, {24, 4, 32}, {50, 4, 64}};
    std::vector<QuantizedMatrix> weights;
    for (const Layout& layout : layouts) {
        const auto w = quantize(randomArray({layout.rows, 256}, generator, bfloat16), layout.group, layout.bits);
        weights.push_back({w.weight, w.scales, w.biases, layout.group, layout.bits, QuantizationMode::affine});
    }
    // Decode steps (the rows stream the weights) and prefills (the integer tiles or SGEMM), one
    // past a row block of 128.
    for (const std::int64_t rows : {1, 3, 40, 130}) {
        SCOPED_TRACE(testing::Message() << rows << " rows");
        const Array x = randomArray({1, rows, 256}, generator, bfloat16);
        const std::vector<Array> together = quantized_matmul_many(x, weights);
        ASSERT_EQ(together.size(), weights.size());
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const QuantizedMatrix& w = weights[i];
            const Array alone = quantized_matmul(x, w.w, w.scales, w.biases, true, w.group_size, w.bits);
            EXPECT_EQ(together[i].shape(), (Shape{1, rows, layouts[i].rows}));
            EXPECT_EQ(together[i].dtype(), bfloat16);
            EXPECT_TRUE(array_equal(together[i], alone)) << "weight " << i;
        }
    }
    EXPECT_TRUE(quantized_matmul_many(ones({1, 256}), {}).empty());
    // Layers hand their packed weights over as they are.
    Linear linear(256, 24, false);
    linear.update({{"weight", randomArray({24, 256}, generator)}});
    Embedding embedding(40, 256);
    embedding.update({{"weight", randomArray({40, 256}, generator)}});
    const auto layer = QuantizedLinear::from_linear(linear);
    const auto table = QuantizedEmbedding::from_embedding(embedding);
    const Array x = randomArray({2, 256}, generator);
    const QuantizedMatrix fromLayers[] = {layer->packed(), table->packed()};
    const std::vector<Array> layered = quantized_matmul_many(x, fromLayers);
    EXPECT_TRUE(array_equal(layered[0], (*layer)(x)));
    EXPECT_TRUE(array_equal(layered[1], table->as_linear(x)));
    const auto narrow = quantize(randomArray({8, 128}, generator), 64, 4);
    const QuantizedMatrix mismatched[] = {weights[0], {narrow.weight, narrow.scales, narrow.biases}};
    EXPECT_THROW(quantized_matmul_many(ones({1, 256}), mismatched), ArrayError);
    const QuantizedMatrix microscaling[] = {{narrow.weight, narrow.scales, Array(), 32, 4, QuantizationMode::mxfp4}};
    EXPECT_THROW(quantized_matmul_many(ones({1, 128}), microscaling), ArrayError);
}

// Each case (with its `xRows`) on every tile path the CPU has; cases of a decode step's few rows,
// which take no tiles, once.
template <class Case, std::size_t N>
std::vector<std::pair<Case, kernels::quantized::TilePath>> onEachTilePath(const Case (&cases)[N]) {
    namespace q = kernels::quantized;
    std::vector<std::pair<Case, q::TilePath>> runs;
    for (const Case& c : cases) {
        for (const q::TilePath path : q::allTilePaths) {
            if (q::tilePathAvailable(path) && (c.xRows > 8 || path == q::fastestTilePath())) runs.push_back({c, path});
        }
    }
    return runs;
}

TEST(QuantizedTest, GatedProductEqualsTheGatedUnitOfBothProducts) {
    std::mt19937 generator(12);
    // Weight rows that split unevenly across threads (1,000 rows of 2,048 values take several),
    // one row, every group size, both kernel widths, each float dtype; x rows up to the direct
    // path's eight, and more, which take the integer tiles on each path the CPU has: weight rows
    // not a multiple of a block's 48, x rows past one block of 128 or 512 and not a multiple of
    // 16, float32 x, and 8-bit weights (no tiles: the two-step path).
    struct Case {
        std::int64_t weightRows, columns;
        int bits, group;
        Dtype type;
        std::int64_t xRows;
    };
    const Case cases[] = {
        {1000, 2048, 4, 64, bfloat16, 1}, {37, 256, 4, 32, bfloat16, 3}, {1, 128, 4, 128, float16, 1},
        {75, 384, 8, 64, bfloat16, 2},    {61, 256, 4, 64, float32, 1},  {29, 512, 4, 32, float16, 8},
        {45, 256, 4, 64, bfloat16, 9},    {1, 128, 4, 128, bfloat16, 9}, {97, 256, 4, 32, float32, 137},
        {49, 384, 4, 128, float16, 530},  {1000, 512, 4, 64, bfloat16, 300}, {75, 384, 8, 64, bfloat16, 40},
    };
    namespace q = kernels::quantized;
    for (const auto& [c, path] : onEachTilePath(cases)) {
        SCOPED_TRACE(testing::Message() << c.weightRows << "x" << c.columns << " at " << c.bits << " bits, group " << c.group << ", "
                                        << dtypeName(c.type) << ", " << c.xRows << " x rows on " << q::tilePathName(path));
        q::forceTilePath(path);
        std::vector<QuantizedMatrix> weights;
        for (int i = 0; i < 2; ++i) {
            const auto w = quantize(randomArray({c.weightRows, c.columns}, generator, c.type), c.group, c.bits);
            weights.push_back({w.weight, w.scales, w.biases, c.group, c.bits, QuantizationMode::affine});
        }
        const Array x = randomArray({1, c.xRows, c.columns}, generator, c.type);
        const std::vector<Array> products = quantized_matmul_many(x, weights);
        const Array expected = fast::swiglu(products[0], products[1]);
        const Array gated = quantized_matmul_swiglu(x, weights[0], weights[1]);
        EXPECT_EQ(gated.shape(), (Shape{1, c.xRows, c.weightRows}));
        EXPECT_EQ(gated.dtype(), c.type);
        EXPECT_TRUE(array_equal(gated, expected));
    }
    q::forceTilePath(std::nullopt);
    // Weights of different heights have no gated unit.
    const auto tall = quantize(randomArray({16, 128}, generator), 64, 4);
    const auto short_ = quantize(randomArray({8, 128}, generator), 64, 4);
    EXPECT_THROW(quantized_matmul_swiglu(ones({1, 128}), {tall.weight, tall.scales, tall.biases}, {short_.weight, short_.scales, short_.biases}),
                 ArrayError);
}

TEST(QuantizedTest, ProductAddedToAResidualEqualsTheSumOfBothSteps) {
    std::mt19937 generator(13);
    namespace q = kernels::quantized;
    // Many float32 rows on each tile path (weight rows not a multiple of a block's 48, x rows past
    // a block and not a multiple of 16, every group size); a few float32 rows, added to range by
    // range on the direct path (one row of 2,048, eight rows, 8-bit weights); and the two steps
    // themselves: 16-bit x or residual, a residual that broadcasts.
    struct Case {
        std::int64_t weightRows, columns;
        int bits, group;
        Dtype xType, residualType;
        Shape residual;  // empty: the product's shape
        std::int64_t xRows;
    };
    const Case cases[] = {
        {97, 256, 4, 32, float32, float32, {}, 137},       {1, 128, 4, 128, float32, float32, {}, 9},
        {1000, 512, 4, 64, float32, float32, {}, 300},     {49, 384, 4, 128, float32, float32, {}, 530},
        {61, 256, 4, 64, float32, float32, {}, 3},         {45, 256, 4, 64, bfloat16, float32, {}, 40},
        {45, 256, 4, 64, float32, bfloat16, {}, 40},       {45, 256, 4, 64, float32, float32, {45}, 40},
        {75, 384, 8, 64, float32, float32, {}, 40},
        {2048, 2048, 4, 64, float32, float32, {}, 1},      {77, 96, 4, 32, float32, float32, {}, 8},
        {45, 256, 8, 64, float32, float32, {}, 2},         {45, 256, 4, 64, float32, bfloat16, {}, 1},
        {45, 256, 4, 64, float32, float32, {45}, 1},
    };
    for (const auto& [c, path] : onEachTilePath(cases)) {
        SCOPED_TRACE(testing::Message() << c.weightRows << "x" << c.columns << " at " << c.bits << " bits, group " << c.group << ", x "
                                        << dtypeName(c.xType) << ", residual " << dtypeName(c.residualType) << ", " << c.xRows
                                        << " x rows on " << q::tilePathName(path));
        q::forceTilePath(path);
        const auto w = quantize(randomArray({c.weightRows, c.columns}, generator, bfloat16), c.group, c.bits);
        const QuantizedMatrix weight{w.weight, w.scales, w.biases, c.group, c.bits, QuantizationMode::affine};
        const Array x = randomArray({1, c.xRows, c.columns}, generator, c.xType);
        const Array residual = randomArray(c.residual.empty() ? Shape{1, c.xRows, c.weightRows} : c.residual, generator, c.residualType);
        const Array expected = add(residual, quantized_matmul(x, w.weight, w.scales, w.biases, true, c.group, c.bits));
        const Array sum = quantized_matmul_add(residual, x, weight);
        EXPECT_EQ(sum.shape(), expected.shape());
        EXPECT_EQ(sum.dtype(), expected.dtype());
        EXPECT_TRUE(array_equal(sum, expected));
    }
    q::forceTilePath(std::nullopt);
}

TEST(QuantizedTest, SixteenBitResultsOfFewRowsEqualTheFloatProductRounded) {
    std::mt19937 generator(23);
    // The direct path writes a 16-bit result range by range on the pool: uneven ranges, a row long
    // enough to be prepared on the pool, the 8-bit kernel, several x rows, and products of one input.
    struct Case {
        std::int64_t rows, columns;
        int bits, group;
        Dtype type;
        std::int64_t xRows;
    };
    const Case cases[] = {
        {1000, 2048, 4, 64, bfloat16, 1}, {300, 8192, 4, 64, bfloat16, 1}, {37, 256, 4, 32, float16, 3},
        {75, 384, 8, 64, bfloat16, 2},    {29, 128, 4, 128, float16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " at " << c.bits << " bits, group " << c.group << ", "
                                        << dtypeName(c.type) << ", " << c.xRows << " x rows");
        std::vector<QuantizedMatrix> weights;
        for (const std::int64_t rows : {c.rows, c.rows / 4 + 1}) {
            const auto w = quantize(randomArray({rows, c.columns}, generator, c.type), c.group, c.bits);
            weights.push_back({w.weight, w.scales, w.biases, c.group, c.bits, QuantizationMode::affine});
        }
        const Array x = randomArray({1, c.xRows, c.columns}, generator, c.type);
        // float32 x (the same values) gives a float32 result from the same kernel.
        const Array wide = astype(x, float32);
        const std::vector<Array> many = quantized_matmul_many(x, weights);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const QuantizedMatrix& w = weights[i];
            const Array expected = astype(quantized_matmul(wide, w.w, w.scales, w.biases, true, c.group, c.bits), c.type);
            const Array one = quantized_matmul(x, w.w, w.scales, w.biases, true, c.group, c.bits);
            EXPECT_EQ(one.dtype(), c.type);
            EXPECT_TRUE(array_equal(one, expected)) << "weight " << i;
            EXPECT_TRUE(array_equal(many[i], expected)) << "weight " << i << " of two";
        }
    }
}

TEST(QuantizedTest, GatedProductIntoDownEqualsTheTwoCalls) {
    std::mt19937 generator(21);
    // The gated unit's values prepared for down in blocks as threads finish their rows: a long
    // unit (which the separate down product would convert and prepare on the pool), a last block
    // cut short, group sizes that differ between the two, the 8-bit kernel for down, float32; two
    // x rows are the two calls themselves.
    struct Case {
        std::int64_t hidden, columns;
        int group;
        std::int64_t downRows;
        int downBits, downGroup;
        Dtype type;
        std::int64_t xRows;
    };
    const Case cases[] = {
        {8192, 256, 64, 300, 4, 64, bfloat16, 1}, {992, 2048, 32, 77, 4, 32, bfloat16, 1}, {384, 128, 128, 5, 4, 128, float16, 1},
        {256, 256, 64, 61, 4, 64, float32, 1},    {320, 256, 32, 75, 8, 64, bfloat16, 1},  {512, 256, 32, 40, 4, 128, bfloat16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hidden << "x" << c.columns << " group " << c.group << ", down " << c.downRows << " at "
                                        << c.downBits << " bits, group " << c.downGroup << ", " << dtypeName(c.type) << ", " << c.xRows
                                        << " x rows");
        const auto packed = [&](std::int64_t rows, std::int64_t columns, int group, int bits) {
            const auto w = quantize(randomArray({rows, columns}, generator, c.type), group, bits);
            return QuantizedMatrix{w.weight, w.scales, w.biases, group, bits, QuantizationMode::affine};
        };
        const QuantizedMatrix gate = packed(c.hidden, c.columns, c.group, 4);
        const QuantizedMatrix up = packed(c.hidden, c.columns, c.group, 4);
        const QuantizedMatrix down = packed(c.downRows, c.hidden, c.downGroup, c.downBits);
        const Array x = randomArray({1, c.xRows, c.columns}, generator, c.type);
        const Array expected = quantized_matmul(quantized_matmul_swiglu(x, gate, up), down.w, down.scales, down.biases, true, c.downGroup,
                                                c.downBits);
        const Array fused = quantized_matmul_swiglu_down(x, gate, up, down);
        EXPECT_EQ(fused.shape(), (Shape{1, c.xRows, c.downRows}));
        EXPECT_EQ(fused.dtype(), c.type);
        EXPECT_TRUE(array_equal(fused, expected));
    }
    // A down weight that does not read the gated unit's width is refused as the two calls refuse it.
    const auto gate = quantize(randomArray({128, 128}, generator), 64, 4);
    const auto down = quantize(randomArray({8, 256}, generator), 64, 4);
    const QuantizedMatrix g{gate.weight, gate.scales, gate.biases};
    EXPECT_THROW(quantized_matmul_swiglu_down(ones({1, 128}), g, g, {down.weight, down.scales, down.biases}), ArrayError);
}

// A product's input given as its row's rms norm: normalised where the product prepares it (one
// row of 2,048 or of a few groups, float32 or bfloat16, 4- and 8-bit weights, groups of 32, 64 and
// 128), or by rms_norm first (a row too long for that, two rows, a weight that is not float32):
// the results are those of the products of rms_norm's array, bit for bit.
TEST(QuantizedTest, ProductsOfANormalisedRowEqualTheProductsOfTheNorm) {
    std::mt19937 generator(29);
    struct Case {
        std::int64_t columns;
        int bits, group;
        Dtype xType, normType;
        std::int64_t xRows;
    };
    const Case cases[] = {
        {2048, 4, 64, float32, float32, 1}, {2048, 4, 64, bfloat16, float32, 1}, {96, 4, 32, float32, float32, 1},
        {4160, 4, 64, bfloat16, float32, 1}, {384, 8, 128, float32, float32, 1}, {8192, 4, 64, float32, float32, 1},
        {256, 4, 64, float32, float32, 2},  {256, 4, 64, float32, bfloat16, 1},
    };
    const float eps = 1e-5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xRows << " x " << c.columns << " " << dtypeName(c.xType) << ", norm weight "
                                        << dtypeName(c.normType) << ", " << c.bits << " bits, group " << c.group);
        std::vector<QuantizedMatrix> weights;
        for (const std::int64_t rows : {300, 77, 77}) {
            const auto w = quantize(randomArray({rows, c.columns}, generator, bfloat16), c.group, c.bits);
            weights.push_back(withCheckedLayout({w.weight, w.scales, w.biases, c.group, c.bits, QuantizationMode::affine}));
        }
        // Values far from one, so that a norm left out or applied twice shows.
        const Array x = multiply(randomArray({1, c.xRows, c.columns}, generator, c.xType), 7.0f);
        const Array weight = randomArray({c.columns}, generator, c.normType);
        const std::vector<Array> expected = quantized_matmul_many(fast::rms_norm(x, weight, eps), weights);
        const std::vector<Array> normed = quantized_matmul_many(x, RmsNormedInput{weight, eps}, weights);
        ASSERT_EQ(normed.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(normed[i].shape(), expected[i].shape()) << "weight " << i;
            EXPECT_EQ(normed[i].dtype(), expected[i].dtype()) << "weight " << i;
            EXPECT_TRUE(array_equal(normed[i], expected[i])) << "weight " << i;
        }
    }
    // Weights of other widths are refused as they are for the norm's array.
    const auto narrow = quantize(randomArray({8, 128}, generator), 64, 4);
    const QuantizedMatrix wrong{narrow.weight, narrow.scales, narrow.biases};
    EXPECT_THROW(quantized_matmul_many(randomArray({1, 256}, generator), RmsNormedInput{randomArray({256}, generator), eps}, {&wrong, 1}),
                 ArrayError);
}

// The feed-forward layer of a residual sum's norm, with the residual added: to each range of
// down's rows as its thread finishes it for a float32 result (the layer's 2,048 features, a few
// groups of 32, down in 8 bits), or by `add` after the layer (bfloat16, a residual that
// broadcasts, one of another dtype); bit for bit the steps one after the other.
TEST(QuantizedTest, GatedLayerOfANormalisedSumAddsItsResidualAsTheStepsDo) {
    std::mt19937 generator(31);
    struct Case {
        std::int64_t hidden, columns;
        int group;
        std::int64_t downRows;
        int downBits;
        Dtype type, residualType;
        Shape residual;  // empty: the result's shape
    };
    const Case cases[] = {
        {1024, 2048, 64, 2048, 4, float32, float32, {}}, {320, 96, 32, 96, 4, float32, float32, {}},
        {256, 256, 64, 75, 8, float32, float32, {}},     {512, 256, 64, 256, 4, bfloat16, bfloat16, {}},
        {256, 256, 64, 61, 4, float32, float32, {61}},   {256, 256, 64, 61, 4, float32, bfloat16, {}},
    };
    const float eps = 1e-6f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hidden << "x" << c.columns << " group " << c.group << ", down " << c.downRows << " at "
                                        << c.downBits << " bits, " << dtypeName(c.type) << ", residual " << dtypeName(c.residualType));
        const auto packed = [&](std::int64_t rows, std::int64_t columns, int bits) {
            const auto w = quantize(randomArray({rows, columns}, generator, c.type), c.group, bits);
            return withCheckedLayout({w.weight, w.scales, w.biases, c.group, bits, QuantizationMode::affine});
        };
        const QuantizedMatrix gate = packed(c.hidden, c.columns, 4);
        const QuantizedMatrix up = packed(c.hidden, c.columns, 4);
        const QuantizedMatrix down = packed(c.downRows, c.hidden, c.downBits);
        const Array x = multiply(randomArray({1, 1, c.columns}, generator, c.type), 5.0f);
        const Array weight = randomArray({c.columns}, generator);
        const Array residual = randomArray(c.residual.empty() ? Shape{1, 1, c.downRows} : c.residual, generator, c.residualType);
        const Array expected = add(residual, quantized_matmul_swiglu_down(fast::rms_norm(x, weight, eps), gate, up, down));
        const Array sum = quantized_matmul_swiglu_down_add(residual, x, RmsNormedInput{weight, eps}, gate, up, down);
        EXPECT_EQ(sum.shape(), expected.shape());
        EXPECT_EQ(sum.dtype(), expected.dtype());
        EXPECT_TRUE(array_equal(sum, expected));
    }
}

// Ranges of every block's rows reach `finish` once each, in units of sixteen rows, with the
// product's float32 values already written: rounded to the result's dtype they are
// `quantized_matmul`'s result bit for bit, whichever kernel (sixteen rows of 64 values, four-row
// blocks) computes them.
TEST(QuantizedTest, BlockRowsReachTheirFinishAsTheProductComputesThem) {
    std::mt19937 generator(17);
    struct Case {
        std::int64_t blocks, height, columns, xRows;
        int bits, group;
        Dtype dtype;
    };
    for (const bool shortRows : {true, false}) {
        kernels::quantized::allowShortRowDecode(shortRows);
        for (const Case c : {Case{4, 2560, 64, 1, 4, 32, bfloat16}, Case{3, 37, 64, 2, 4, 64, float32}, Case{1, 100, 128, 1, 8, 64, float16},
                             Case{5, 16, 64, 8, 4, 32, bfloat16}, Case{2, 1030, 256, 3, 3, 128, float32}}) {
            SCOPED_TRACE(testing::Message() << c.blocks << " blocks of " << c.height << " x " << c.columns << ", " << c.xRows << " x rows, "
                                            << c.bits << " bits, group " << c.group << (shortRows ? "" : ", four-row blocks"));
            const std::int64_t n = c.blocks * c.height;
            const auto w = quantize(astype(randomArray({n, c.columns}, generator), c.dtype), c.group, c.bits);
            const QuantizedMatrix matrix{w.weight, w.scales, w.biases, c.group, c.bits};
            const Array x = astype(randomArray({1, c.xRows, c.columns}, generator), c.dtype);
            std::vector<float> out(static_cast<std::size_t>(c.xRows * n), std::nanf(""));
            std::vector<int> seen(static_cast<std::size_t>(c.height), 0);
            std::atomic<bool> unwritten = false, misaligned = false;
            ASSERT_TRUE(quantized_matmul_blocks(x, matrix, c.blocks, out.data(), [&](std::int64_t begin, std::int64_t end) {
                if (begin % 16 != 0 || (end % 16 != 0 && end != c.height)) misaligned = true;
                for (std::int64_t j = begin; j < end; ++j) {
                    ++seen[static_cast<std::size_t>(j)];
                    for (std::int64_t r = 0; r < c.xRows; ++r) {
                        for (std::int64_t b = 0; b < c.blocks; ++b) unwritten = unwritten || std::isnan(out[static_cast<std::size_t>(r * n + b * c.height + j)]);
                    }
                }
            }));
            EXPECT_FALSE(unwritten.load());
            EXPECT_FALSE(misaligned.load());
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c.height);
            const Array expected = quantized_matmul(x, w.weight, w.scales, w.biases, true, c.group, c.bits);
            const Array actual = astype(Array(out, {1, c.xRows, n}), expected.dtype());
            EXPECT_TRUE(array_equal(actual, expected));
        }
    }
    kernels::quantized::allowShortRowDecode(true);
    const auto w = quantize(randomArray({12, 64}, generator), 32, 4);
    const QuantizedMatrix matrix{w.weight, w.scales, w.biases, 32, 4};
    std::vector<float> out(9 * 12);
    int calls = 0;
    const auto count = [&](std::int64_t, std::int64_t) { ++calls; };
    EXPECT_FALSE(quantized_matmul_blocks(randomArray({9, 64}, generator), matrix, 3, out.data(), count));
    EXPECT_FALSE(quantized_matmul_blocks(randomArray({1, 64}, generator), matrix, 5, out.data(), count));
    EXPECT_EQ(calls, 0);
}

// Every weight row reaches `finish` once, with its float32 products already written for every x
// row: rounded to the result's dtype they are `quantized_matmul`'s result bit for bit, for a long
// 16-bit row (converted and prepared on the pool) as for short and float32 ones.
TEST(QuantizedTest, FinishedRowsAreTheProductsOfQuantizedMatmul) {
    std::mt19937 generator(19);
    struct Case {
        std::int64_t height, columns, xRows;
        int bits, group;
        Dtype dtype;
    };
    for (const Case c : {Case{2560, 6144, 1, 4, 32, bfloat16}, Case{300, 4096, 1, 4, 64, float16}, Case{37, 64, 3, 8, 64, float32},
                         Case{1030, 256, 8, 3, 128, bfloat16}}) {
        SCOPED_TRACE(testing::Message() << c.height << " x " << c.columns << ", " << c.xRows << " x rows, " << c.bits << " bits, group " << c.group);
        const auto w = quantize(astype(randomArray({c.height, c.columns}, generator), c.dtype), c.group, c.bits);
        const QuantizedMatrix matrix{w.weight, w.scales, w.biases, c.group, c.bits};
        const Array x = astype(randomArray({1, c.xRows, c.columns}, generator), c.dtype);
        std::vector<float> out(static_cast<std::size_t>(c.xRows * c.height), std::nanf(""));
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.height));
        std::atomic<bool> unwritten = false;
        ASSERT_TRUE(quantized_matmul_finished(x, matrix, out.data(), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t j = begin; j < end; ++j) {
                ++seen[static_cast<std::size_t>(j)];
                for (std::int64_t r = 0; r < c.xRows; ++r) unwritten = unwritten || std::isnan(out[static_cast<std::size_t>(r * c.height + j)]);
            }
        }));
        EXPECT_FALSE(unwritten.load());
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& calls) { return calls.load() == 1; }));
        const Array expected = quantized_matmul(x, w.weight, w.scales, w.biases, true, c.group, c.bits);
        EXPECT_TRUE(array_equal(astype(Array(out, {1, c.xRows, c.height}), expected.dtype()), expected));
    }
    const auto w = quantize(randomArray({12, 64}, generator), 32, 4);
    std::vector<float> out(9 * 12);
    int calls = 0;
    EXPECT_FALSE(quantized_matmul_finished(randomArray({9, 64}, generator), {w.weight, w.scales, w.biases, 32, 4}, out.data(),
                                           [&](std::int64_t, std::int64_t) { ++calls; }));
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(quantized_matmul_finished(randomArray({1, 32}, generator), {w.weight, w.scales, w.biases, 32, 4}, out.data(),
                                           [&](std::int64_t, std::int64_t) { ++calls; }),
                 ArrayError);
}

// Several weights in one call: every row of every weight reaches `finish` once, under its own
// weight's index, with its products written; they are `quantized_matmul_many`'s bit for bit,
// for one x row (float32 and 16-bit) and for several, with ranges that fall anywhere.
TEST(QuantizedTest, FinishedRowsOfSeveralWeightsAreTheProductsOfQuantizedMatmulMany) {
    std::mt19937 generator(23);
    struct Case {
        std::int64_t columns, xRows;
        Dtype dtype;
    };
    for (const Case c : {Case{1024, 1, float32}, Case{2048, 1, bfloat16}, Case{256, 5, float16}}) {
        SCOPED_TRACE(testing::Message() << c.columns << " columns, " << c.xRows << " x rows, " << dtypeName(c.dtype));
        std::vector<QuantizedMatrix> weights;
        for (const std::int64_t height : {384, 128, 100}) {
            const auto w = quantize(astype(randomArray({height, c.columns}, generator), c.dtype), 64, 4);
            weights.push_back(withCheckedLayout({w.weight, w.scales, w.biases, 64, 4}));
        }
        const Array x = astype(randomArray({1, c.xRows, c.columns}, generator), c.dtype);
        std::vector<std::vector<float>> outs;
        std::vector<std::vector<std::atomic<int>>> seen;
        for (const QuantizedMatrix& weight : weights) {
            outs.emplace_back(static_cast<std::size_t>(c.xRows * weight.w.shape(0)), std::nanf(""));
            seen.emplace_back(static_cast<std::size_t>(weight.w.shape(0)));
        }
        const std::vector<float*> pointers{outs[0].data(), outs[1].data(), outs[2].data()};
        std::atomic<bool> unwritten = false;
        ASSERT_TRUE(quantized_matmul_many_finished(x, weights, pointers, [&](std::size_t product, std::int64_t begin, std::int64_t end) {
            const std::int64_t height = weights[product].w.shape(0);
            for (std::int64_t j = begin; j < end; ++j) {
                ++seen[product][static_cast<std::size_t>(j)];
                for (std::int64_t r = 0; r < c.xRows; ++r) unwritten = unwritten || std::isnan(outs[product][static_cast<std::size_t>(r * height + j)]);
            }
        }));
        EXPECT_FALSE(unwritten.load());
        const std::vector<Array> expected = quantized_matmul_many(x, weights);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            EXPECT_TRUE(std::all_of(seen[i].begin(), seen[i].end(), [](const std::atomic<int>& calls) { return calls.load() == 1; })) << i;
            const Array got = astype(Array(outs[i], {1, c.xRows, weights[i].w.shape(0)}), expected[i].dtype());
            EXPECT_TRUE(array_equal(got, expected[i])) << i;
        }
    }
    const auto w = quantize(randomArray({12, 64}, generator), 32, 4);
    const std::vector<QuantizedMatrix> weights{{w.weight, w.scales, w.biases, 32, 4}};
    std::vector<float> out(9 * 12);
    const std::vector<float*> pointers{out.data()};
    int calls = 0;
    const auto count = [&](std::size_t, std::int64_t, std::int64_t) { ++calls; };
    EXPECT_FALSE(quantized_matmul_many_finished(randomArray({9, 64}, generator), weights, pointers, count));
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(quantized_matmul_many_finished(randomArray({1, 64}, generator), weights, {}, count), ArrayError);
    EXPECT_THROW(quantized_matmul_many_finished(randomArray({1, 32}, generator), weights, pointers, count), ArrayError);
}

TEST(QuantizedTest, GatheredExpertProductsMatchOneProductPerExpert) {
    std::mt19937 generator(6);
    const auto q = quantize(randomArray({4, 24, 128}, generator), 32, 4);  // four experts
    const Array x = randomArray({2, 1, 1, 128}, generator);                // two tokens
    const Array experts(std::vector<std::int32_t>{3, 0, 2, 1, 3, 3}, {2, 3});
    const Array y = gather_qmm(x, q.weight, q.scales, q.biases, Array(), experts, true, 32, 4);
    ASSERT_EQ(y.shape(), (Shape{2, 3, 1, 24}));
    const auto indices = experts.toVector<std::int32_t>();
    for (std::int64_t token = 0; token < 2; ++token) {
        for (std::int64_t slot = 0; slot < 3; ++slot) {
            const std::int64_t e = indices[static_cast<std::size_t>(token * 3 + slot)];
            const auto one = [&](const Array& a) { return squeeze(slice(a, {e, 0, 0}, {e + 1, a.shape(1), a.shape(2)}), {0}); };
            const Array expected = quantized_matmul(reshape(slice(x, {token, 0, 0, 0}, {token + 1, 1, 1, 128}), {1, 128}),
                                                    one(q.weight), one(q.scales), one(q.biases), true, 32, 4);
            const Array actual = reshape(slice(y, {token, slot, 0, 0}, {token + 1, slot + 1, 1, 24}), {1, 24});
            EXPECT_TRUE(allclose(actual, expected, 1e-6, 1e-6)) << token << "/" << slot;
        }
    }
    // Input rows picked by index as well: x[2] and x[0], both through expert 1.
    const Array rows = randomArray({3, 2, 128}, generator);
    const Array picked = gather_qmm(rows, q.weight, q.scales, q.biases, Array(std::vector<std::uint32_t>{2, 0}, {2}),
                                    Array(std::vector<std::int32_t>{1}, {1}), true, 32, 4);
    ASSERT_EQ(picked.shape(), (Shape{2, 2, 24}));
    const auto expert1 = [&](const Array& a) { return squeeze(slice(a, {1, 0, 0}, {2, a.shape(1), a.shape(2)}), {0}); };
    for (const std::int64_t i : {0, 1}) {
        const std::int64_t source = i == 0 ? 2 : 0;
        const Array expected = quantized_matmul(squeeze(slice(rows, {source, 0, 0}, {source + 1, 2, 128}), {0}), expert1(q.weight),
                                                expert1(q.scales), expert1(q.biases), true, 32, 4);
        EXPECT_TRUE(allclose(squeeze(slice(picked, {i, 0, 0}, {i + 1, 2, 24}), {0}), expected, 1e-6, 1e-6)) << i;
    }
    EXPECT_THROW(gather_qmm(x, q.weight, q.scales, q.biases, Array(), Array(std::vector<std::int32_t>{4}, {1}), true, 32, 4), ArrayError);
}

// Two stacks of one expert count and K (a block's gate and up) through the same indices in one
// call: each result equals its own gather_qmm exactly, for decode rows and for more rows than
// the direct path takes; stacks that cannot share indices are refused.
TEST(QuantizedTest, GatheredProductsOfSeveralStacksEqualEachStacksOwn) {
    std::mt19937 generator(16);
    const auto gate = quantize(randomArray({4, 24, 256}, generator), 32, 4);
    const auto up = quantize(randomArray({4, 40, 256}, generator), 32, 4);
    const QuantizedMatrix stacks[] = {{gate.weight, gate.scales, gate.biases, 32, 4}, {up.weight, up.scales, up.biases, 32, 4}};
    const Array tokenOfRow(std::vector<std::int32_t>{0, 0, 0, 1, 1, 1}, {6});
    const Array experts(std::vector<std::int32_t>{3, 0, 2, 1, 3, 3}, {6});
    for (const std::int64_t m : {1, 12}) {
        SCOPED_TRACE(testing::Message() << m << " rows a token");
        const Array tokens = randomArray({2, m, 256}, generator);
        const std::vector<Array> both = gather_qmm_many(tokens, stacks, tokenOfRow, experts);
        ASSERT_EQ(both.size(), 2u);
        const Array gated = gather_qmm(tokens, gate.weight, gate.scales, gate.biases, tokenOfRow, experts, true, 32, 4);
        const Array lifted = gather_qmm(tokens, up.weight, up.scales, up.biases, tokenOfRow, experts, true, 32, 4);
        ASSERT_EQ(both[0].shape(), (Shape{6, m, 24}));
        ASSERT_EQ(both[1].shape(), (Shape{6, m, 40}));
        EXPECT_EQ(both[0].toVector<float>(), gated.toVector<float>());
        EXPECT_EQ(both[1].toVector<float>(), lifted.toVector<float>());
    }
    const auto wider = quantize(randomArray({4, 24, 128}, generator), 32, 4);
    const auto more = quantize(randomArray({5, 24, 256}, generator), 32, 4);
    const Array x = randomArray({2, 1, 256}, generator);
    for (const auto& other : {wider, more}) {
        const QuantizedMatrix mismatched[] = {stacks[0], {other.weight, other.scales, other.biases, 32, 4}};
        EXPECT_THROW(gather_qmm_many(x, mismatched, tokenOfRow, experts), ArrayError);
    }
}

// Gathered products and those alongside them, streaming in one call, give the same arrays whether
// their 16-bit results are written on the pool or converted from float32 after the call, in each
// dtype, for one and for a few rows a token.
TEST(QuantizedTest, GatheredResultsWrittenInTheirDtypeEqualTheConvertedProducts) {
    std::mt19937 generator(18);
    const auto gate = quantize(randomArray({4, 24, 256}, generator), 32, 4);
    const auto up = quantize(randomArray({4, 40, 256}, generator), 32, 4);
    const auto shared = quantize(randomArray({72, 128}, generator), 64, 4);
    const Array tokenOfRow(std::vector<std::int32_t>{0, 0, 0, 1, 1, 1}, {6});
    const Array experts(std::vector<std::int32_t>{3, 0, 2, 1, 3, 3}, {6});
    for (const Dtype dtype : {Dtype::bfloat16, Dtype::float16, Dtype::float32}) {
        const auto typed = [&](const Array& a) { return astype(a, dtype); };
        const QuantizedMatrix stacks[] = {{gate.weight, typed(gate.scales), typed(gate.biases), 32, 4}, {up.weight, typed(up.scales), typed(up.biases), 32, 4}};
        const QuantizedMatrix beside{shared.weight, typed(shared.scales), typed(shared.biases), 64, 4};
        for (const std::int64_t m : {1, 3}) {
            SCOPED_TRACE(testing::Message() << dtypeName(dtype) << ", " << m << " rows a token");
            const Array tokens = typed(randomArray({2, m, 256}, generator));
            const Array besideInput = typed(randomArray({m, 128}, generator));
            const std::vector<Array> written = gather_qmm_alongside(tokens, stacks, tokenOfRow, experts, {&beside, 1}, {&besideInput, 1});
            allowGatheredResultsTypedOnThePool(false);
            const std::vector<Array> converted = gather_qmm_alongside(tokens, stacks, tokenOfRow, experts, {&beside, 1}, {&besideInput, 1});
            allowGatheredResultsTypedOnThePool(true);
            ASSERT_EQ(written.size(), 3u);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(written[i].dtype(), dtype) << i;
                EXPECT_EQ(written[i].shape(), converted[i].shape()) << i;
                EXPECT_TRUE(array_equal(written[i], converted[i])) << i;
            }
        }
    }
}

TEST(QuantizedTest, RefusesMicroscalingModesAndMismatchedLayouts) {
    std::mt19937 generator(7);
    const auto q = quantize(randomArray({8, 64}, generator), 32, 4);
    const Array x = randomArray({1, 64}, generator);
    for (const auto mode : {QuantizationMode::mxfp4, QuantizationMode::mxfp8, QuantizationMode::nvfp4}) {
        try {
            quantized_matmul(x, q.weight, q.scales, q.biases, true, 32, 4, mode);
            FAIL() << "expected a refusal";
        } catch (const ArrayError& error) {
            EXPECT_NE(error.description().find(std::string(quantizationModeName(mode))), std::string::npos) << error.description();
        }
        EXPECT_EQ(quantizationModeFromName(quantizationModeName(mode)), mode);
    }
    EXPECT_EQ(quantizationModeFromName("fp4"), std::nullopt);
    EXPECT_THROW(quantized_matmul(x, q.weight, q.scales, q.biases, true, 64, 4), ArrayError);  // wrong group
    EXPECT_THROW(quantized_matmul(x, q.weight, q.scales, Array(), true, 32, 4), ArrayError);   // no biases
    EXPECT_THROW(quantized_matmul(randomArray({1, 32}, generator), q.weight, q.scales, q.biases, true, 32, 4), ArrayError);
    EXPECT_THROW(quantize(randomArray({2, 48}, generator), 32, 4), ArrayError);
    EXPECT_THROW(quantize(randomArray({2, 64}, generator), 32, 7), ArrayError);
}

// A matrix's layout checked once stands in for the arrays in every product; a matrix the products
// would copy or refuse keeps none, and is then read, or refused, as before.
TEST(QuantizedTest, CheckedLayoutsGiveTheProductsOfTheArrays) {
    std::mt19937 generator(29);
    const auto packed = [&](std::int64_t rows, std::int64_t columns) {
        const auto w = quantize(randomArray({rows, columns}, generator, bfloat16), 64, 4);
        return QuantizedMatrix{w.weight, w.scales, w.biases, 64, 4, QuantizationMode::affine};
    };
    const QuantizedMatrix q = packed(96, 256), k = packed(32, 256), gate = packed(128, 256), up = packed(128, 256), down = packed(48, 128);
    const std::vector<QuantizedMatrix> plain{q, k};
    const std::vector<QuantizedMatrix> checked{withCheckedLayout(q), withCheckedLayout(k)};
    ASSERT_TRUE(checked[0].layout.has_value() && checked[1].layout.has_value());
    for (const Dtype type : {bfloat16, float32}) {
        for (const std::int64_t rows : {1, 3, 20}) {
            SCOPED_TRACE(testing::Message() << dtypeName(type) << ", " << rows << " rows");
            const Array x = randomArray({1, rows, 256}, generator, type);
            const std::vector<Array> expected = quantized_matmul_many(x, plain);
            const std::vector<Array> actual = quantized_matmul_many(x, checked);
            for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(array_equal(actual[i], expected[i])) << i;
            EXPECT_TRUE(array_equal(quantized_matmul_swiglu_down(x, withCheckedLayout(gate), withCheckedLayout(up), withCheckedLayout(down)),
                                    quantized_matmul_swiglu_down(x, gate, up, down)));
        }
    }
    // Copies the products make (a transposed weight, float32 biases beside bfloat16 scales) and
    // refusals (a microscaling mode, no biases) leave no layout behind.
    QuantizedMatrix strided = q;
    strided.w = transpose(contiguous(transpose(q.w, {1, 0})), {1, 0});
    QuantizedMatrix wideBiases = q;
    wideBiases.biases = astype(q.biases, float32);
    QuantizedMatrix microscaling = q;
    microscaling.mode = QuantizationMode::mxfp4;
    QuantizedMatrix unbiased = q;
    unbiased.biases = Array();
    for (const QuantizedMatrix& m : {strided, wideBiases, microscaling, unbiased}) EXPECT_FALSE(withCheckedLayout(m).layout.has_value());
    const Array x = randomArray({1, 1, 256}, generator, bfloat16);
    EXPECT_TRUE(array_equal(quantized_matmul_many(x, std::vector<QuantizedMatrix>{withCheckedLayout(strided)})[0],
                            quantized_matmul_many(x, plain)[0]));
    EXPECT_TRUE(array_equal(quantized_matmul_many(x, std::vector<QuantizedMatrix>{withCheckedLayout(wideBiases)})[0],
                            quantized_matmul_many(x, std::vector<QuantizedMatrix>{wideBiases})[0]));
    EXPECT_THROW(quantized_matmul_many(x, std::vector<QuantizedMatrix>{withCheckedLayout(microscaling)}), ArrayError);
    EXPECT_THROW(quantized_matmul_many(x, std::vector<QuantizedMatrix>{withCheckedLayout(unbiased)}), ArrayError);
}

// A block with a plain projection and embedding, quantised in place as a loader does.
class Block : public Module {
public:
    Block() {
        registerChild("embed", std::make_shared<Embedding>(10, 64));
        registerChild("proj", std::make_shared<Linear>(64, 16, true));
    }
};

TEST(QuantizedTest, LayersTakeThePlaceOfPlainOnesAndComputeFromPackedWeights) {
    std::mt19937 generator(8);
    Block block;
    ParameterMap plain;
    for (const auto& [key, value] : block.parameters()) plain[key] = randomArray(value.shape(), generator);
    block.update(plain);

    const QuantizationSettings settings{32, 4, QuantizationMode::affine};
    block.replaceChild("proj", QuantizedLinear::from_linear(dynamic_cast<Linear&>(*block.module("proj")), settings));
    block.replaceChild("embed", QuantizedEmbedding::from_embedding(dynamic_cast<Embedding&>(*block.module("embed")), settings));
    const ParameterMap packed = block.parameters();
    std::vector<std::string> keys;
    for (const auto& [key, value] : packed) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"embed.biases", "embed.scales", "embed.weight", "proj.bias", "proj.biases", "proj.scales", "proj.weight"}));
    EXPECT_TRUE(block.trainable_parameters().empty());

    // A checkpoint's tensors fill the layer with verification.
    block.update(packed);

    const auto& proj = dynamic_cast<const Linear&>(*block.module("proj"));
    EXPECT_EQ(proj.inputDimensions(), 64);
    EXPECT_EQ(proj.outputDimensions(), 16);
    const Array x = randomArray({3, 64}, generator);
    const Array weight = dequantize(packed.at("proj.weight"), packed.at("proj.scales"), packed.at("proj.biases"), 32, 4);
    EXPECT_LT(relativeProductError(proj(x) - packed.at("proj.bias"), x, weight), 1e-4);

    const auto& embed = dynamic_cast<const Embedding&>(*block.module("embed"));
    const Array table = dequantize(packed.at("embed.weight"), packed.at("embed.scales"), packed.at("embed.biases"), 32, 4);
    const Array ids(std::vector<std::int32_t>{4, 0, 9, 4}, {2, 2});
    EXPECT_TRUE(array_equal(embed(ids), take(table, ids, 0)));
    EXPECT_LT(relativeProductError(embed.as_linear(x), x, table), 1e-4);
}

TEST(QuantizedTest, MicroscalingLayersAreBuiltWithoutBiasesButDoNotCompute) {
    const QuantizedLinear layer(64, 8, true, {32, 4, QuantizationMode::mxfp4});
    const ParameterMap parameters = layer.parameters();
    EXPECT_EQ(parameters.count("biases"), 0u);
    EXPECT_EQ(parameters.at("weight").shape(), (Shape{8, 8}));
    EXPECT_EQ(parameters.at("scales").shape(), (Shape{8, 2}));
    EXPECT_EQ(parameters.at("scales").dtype(), bfloat16);
    EXPECT_EQ(parameters.at("bias").dtype(), bfloat16);
    EXPECT_THROW(layer(zeros({1, 64})), ArrayError);
    const QuantizedEmbedding embedding(5, 32, {16, 4, QuantizationMode::nvfp4});
    EXPECT_EQ(embedding.parameters().at("scales").shape(), (Shape{5, 2}));
    EXPECT_THROW(embedding(Array(std::vector<std::int32_t>{1}, {1})), ArrayError);
    EXPECT_THROW(QuantizedLinear(48, 8, false, {32, 4, QuantizationMode::affine}), ArrayError);
    EXPECT_THROW(QuantizedLinear(64, 8, false, {32, 7, QuantizationMode::affine}), ArrayError);
}

}  // namespace
}  // namespace korvel::mx
