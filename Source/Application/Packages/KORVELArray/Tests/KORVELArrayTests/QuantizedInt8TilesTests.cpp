#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"
#include "KORVELArray/Kernels/CpuDispatch.h"
#include "KORVELArray/Kernels/QuantizedInt8Tiles.h"
#include "KORVELArray/Kernels/QuantizedInt8WideTiles.h"
#include "KORVELArray/Kernels/QuantizedTiles.h"
#include "KORVELArray/Kernels/TilePath.h"

namespace korvel::mx {
namespace {

namespace q = kernels::quantized;
using test::randomArray;

// Rows of x with the blocks the rounding must get right besides random ones: all zeros (step 0),
// one value far above the rest, and a negative largest value.
Array awkwardRows(std::int64_t rows, std::int64_t columns, std::mt19937& generator) {
    std::vector<float> values = (randomArray({rows, columns}, generator) * 3.0f).toVector<float>();
    for (std::int64_t r = 0; r < rows; r += 3) {
        std::fill_n(values.begin() + r * columns, 32, 0.0f);
        if (columns >= 96) {
            values[static_cast<std::size_t>(r * columns + 40)] = 900.0f;
            values[static_cast<std::size_t>(r * columns + 70)] = -50.0f;
        }
    }
    return Array(values, {rows, columns});
}

struct Rounded {
    std::vector<std::int8_t> codes;
    std::vector<float> steps, sums;
};

Rounded referenceRounding(const Array& x) {
    const std::int64_t rows = x.shape(0);
    const std::int64_t columns = x.shape(1);
    Rounded r{std::vector<std::int8_t>(static_cast<std::size_t>(rows * columns)), std::vector<float>(static_cast<std::size_t>(rows * columns / 32)),
              std::vector<float>(static_cast<std::size_t>(rows * columns / 32))};
    for (std::int64_t row = 0; row < rows; ++row) {
        q::reference::int8Row(x.data<float>() + row * columns, columns, r.codes.data() + row * columns, r.steps.data() + row * columns / 32,
                              r.sums.data() + row * columns / 32);
    }
    return r;
}

// The prepared rows hold exactly the reference's codes, steps and sums, in the tile layout, and zeros
// past the last row.
TEST(QuantizedInt8TilesTest, PreparedRowsAreTheReferenceRounding) {
    if (!kernels::hasAVX2FMAAndF16C()) GTEST_SKIP() << "no AVX2 on this CPU";
    std::mt19937 generator(3);
    for (const std::int64_t rows : {1, 17}) {
        const std::int64_t columns = 192;
        const Array x = awkwardRows(rows, columns, generator);
        std::vector<float> scratch(static_cast<std::size_t>(q::int8InputFloats(rows, columns)), -1.0f);
        const q::Int8Input input = q::int8Input(rows, columns, scratch.data());
        q::prepareInt8Rows(input, x.data<float>(), columns, 0, input.rowTiles());
        const Rounded expected = referenceRounding(x);
        for (std::int64_t row = 0; row < input.rowTiles() * 16; ++row) {
            const std::int64_t t = row / 16;
            const int lane = static_cast<int>(row % 16);
            for (std::int64_t k = 0; k < columns; ++k) {
                std::int8_t quad[4];
                std::memcpy(quad, &input.codes[(t * columns / 4 + k / 4) * 16 + lane], 4);
                const std::int8_t want = row < rows ? expected.codes[static_cast<std::size_t>(row * columns + k)] : 0;
                ASSERT_EQ(quad[k % 4], want) << "row " << row << ", column " << k;
                ASSERT_GE(quad[k % 4], -127);
            }
            for (std::int64_t b = 0; b < columns / 32; ++b) {
                const std::size_t at = static_cast<std::size_t>((t * columns / 32 + b) * 16 + lane);
                const std::size_t want = static_cast<std::size_t>(row * columns / 32 + b);
                ASSERT_EQ(input.steps[at], row < rows ? expected.steps[want] : 0.0f) << "row " << row << ", block " << b;
                ASSERT_EQ(input.sums[at], row < rows ? expected.sums[want] : 0.0f) << "row " << row << ", block " << b;
            }
        }
        // Runs of blocks prepared apart, as threads take them (an empty run included), give the same.
        std::vector<float> parts(scratch.size(), -1.0f);
        const q::Int8Input split = q::int8Input(rows, columns, parts.data());
        for (std::int64_t t = 0; t < split.rowTiles(); ++t) {
            for (const auto& [begin, end] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {1, 4}, {4, 4}, {4, 6}}) {
                q::prepareInt8Blocks(split, x.data<float>(), columns, t, begin, end);
            }
        }
        EXPECT_EQ(std::memcmp(parts.data(), scratch.data(), scratch.size() * sizeof(float)), 0);
    }
}

// The 8-bit paths, each run where the CPU has it.
class Int8TilesTest : public testing::TestWithParam<q::TilePath> {
protected:
    void SetUp() override {
        if (!q::tilePathAvailable(GetParam())) GTEST_SKIP() << "no " << q::tilePathName(GetParam()) << " on this CPU";
    }
};

// The tiles against the scalar reference of their own integer arithmetic, on shapes that are no
// whole number of tiles: one weight row, 37 and 1,000; K of one group and of many (past the 256
// values a block widens at once, ending in part of a block); one x row, 9, 145 and 530 (past one
// row block of 128 and of 512), asked for in blocks of as many rows as the path takes or of 48
// (which start between the 32-row tiles of the 512-bit paths and end in a tile of one vector). Then the product against x itself:
// rounding x to the nearest of its block's steps d moves each value by at most d / 2, so each
// output moves by at most Σ_k |w_k| · d / 2.
TEST_P(Int8TilesTest, TilesEqualTheReferenceOfTheirIntegerArithmetic) {
    std::mt19937 generator(11);
    const std::pair<Dtype, q::ScaleType> scaleTypes[] = {{float32, q::ScaleType::float32}, {bfloat16, q::ScaleType::bfloat16},
                                                         {float16, q::ScaleType::float16}};
    struct Shape2 {
        std::int64_t weightRows, groupsPerRow;
    };
    std::size_t shapeIndex = 0;  // turns the scale type over the shapes: each group size meets every type
    for (const int group : {32, 64, 128}) {
        for (const Shape2 shape : {Shape2{1, 1}, Shape2{37, 4480 / group}, Shape2{1000, 1}}) {
            const std::int64_t n = shape.weightRows;
            const std::int64_t columns = shape.groupsPerRow * group;
            const auto w = quantize(randomArray({n, columns}, generator), group, 4);
            const auto& [dtype, scaleType] = scaleTypes[shapeIndex++ % 3];
            const Array scales = astype(w.scales, dtype);
            const Array biases = astype(w.biases, dtype);
            const q::PackedMatrix m{w.weight.data<std::uint32_t>(), scales.raw_data(), biases.raw_data(), scaleType, n, columns, 4, group};
            ASSERT_TRUE(q::hasInt8Product(m));
            const std::vector<double> weight = dequantize(w.weight, scales, biases, group, 4, QuantizationMode::affine, float32).toVector<double>();
            const std::int64_t rowStep = n % 2 == 0 ? q::int8BlockRowsOn(GetParam()) : 48;
            for (const std::int64_t rows : {1, 9, 145, 530}) {
                if (rows > q::int8WideBlockRows && n % 2 != 0) continue;  // past a 512-row block only where blocks are whole
                SCOPED_TRACE(testing::Message() << "group " << group << ", " << n << " weight rows, " << columns << " columns, " << rows
                                                << " x rows, " << dtypeName(dtype) << " scales");
                const Array x = awkwardRows(rows, columns, generator);
                std::vector<float> scratch(static_cast<std::size_t>(q::int8InputFloats(rows, columns)));
                const q::Int8Input input = q::int8Input(rows, columns, scratch.data());
                q::prepareInt8Rows(input, x.data<float>(), columns, 0, input.rowTiles());
                std::vector<float> fast(static_cast<std::size_t>(rows * n), -1.0f), slow(fast.size());
                // Weight rows from 1 on (all of a single one), in blocks that start between tiles.
                const std::int64_t first = n > 1 ? 1 : 0;
                for (std::int64_t row = 0; row < rows; row += rowStep) {
                    for (std::int64_t column = first; column < n; column += 29) {
                        q::int8ProductOn(GetParam(), m, input, fast.data(), n, row, std::min(rows, row + rowStep), column, std::min(n, column + 29));
                    }
                }
                const Rounded rounded = referenceRounding(x);
                q::reference::int8Product(m, rounded.codes.data(), rounded.steps.data(), rounded.sums.data(), rows, slow.data(), n, first, n);
                const std::vector<double> xs = x.toVector<double>();
                for (std::int64_t r = 0; r < rows; ++r) {
                    for (std::int64_t j = 0; j < n; ++j) {
                        const std::size_t at = static_cast<std::size_t>(r * n + j);
                        if (j < first) {
                            ASSERT_EQ(fast[at], -1.0f) << "outside the block asked for, at " << at;
                            continue;
                        }
                        double magnitude = 0, exact = 0, bound = 0;
                        for (std::int64_t k = 0; k < columns; ++k) {
                            const double wk = weight[static_cast<std::size_t>(j * columns + k)];
                            magnitude += std::abs(wk * xs[static_cast<std::size_t>(r * columns + k)]);
                            exact += wk * xs[static_cast<std::size_t>(r * columns + k)];
                            bound += std::abs(wk) * rounded.steps[static_cast<std::size_t>((r * columns + k) / 32)] / 2;
                        }
                        // Float rounding of the scaling and sums only: the integer sums are exact.
                        ASSERT_NEAR(fast[at], slow[at], 1e-5 * magnitude + 1e-30) << "row " << r << ", weight row " << j;
                        ASSERT_LE(std::abs(fast[at] - exact), bound * 1.001 + 1e-5 * magnitude) << "row " << r << ", weight row " << j;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachPath, Int8TilesTest, testing::Values(q::TilePath::int8AVX2, q::TilePath::int8AVXVNNI, q::TilePath::int8AVX512BW,
                                                                   q::TilePath::int8AVX512VNNI),
                         [](const testing::TestParamInfo<q::TilePath>& info) {
                             switch (info.param) {
                             case q::TilePath::int8AVX2: return std::string("AVX2");
                             case q::TilePath::int8AVXVNNI: return std::string("AVXVNNI");
                             case q::TilePath::int8AVX512BW: return std::string("AVX512BW");
                             case q::TilePath::int8AVX512VNNI: return std::string("AVX512VNNI");
                             case q::TilePath::int16: break;
                             }
                             return std::string("int16");
                         });

TEST(TilePathTest, TheEnvironmentForcesTheInt16PathAndAForcedPathWins) {
    for (const char* text : {"1"}) EXPECT_TRUE(q::int16OnlyRequested(text)) << text;
    for (const char* text : {"", "0", "true", "11", " 1"}) EXPECT_FALSE(q::int16OnlyRequested(text)) << text;
    EXPECT_FALSE(q::int16OnlyRequested(nullptr));
    if (!kernels::hasAVX2FMAAndF16C()) GTEST_SKIP() << "no AVX2 on this CPU";

    // A product large enough for the tiles, whose int8 and int16 results differ.
    std::mt19937 generator(5);
    const std::int64_t rows = 40, columns = 256, n = 24;
    const auto w = quantize(randomArray({n, columns}, generator), 64, 4);
    const Array x = randomArray({rows, columns}, generator);
    const q::PackedMatrix m{w.weight.data<std::uint32_t>(), w.scales.raw_data(), w.biases.raw_data(), q::ScaleType::float32, n, columns, 4, 64};
    std::vector<float> int16(static_cast<std::size_t>(rows * n));
    {
        std::vector<float> scratch(static_cast<std::size_t>(q::tiledInputFloats(rows, columns, 64)));
        const q::TiledInput input = q::tiledInput(rows, columns, 64, scratch.data());
        q::prepareTiledRows(input, x.data<float>(), columns, 0, input.rowTiles());
        q::tiledProduct(m, input, int16.data(), n, 0, rows, 0, n);
    }
    // Each 8-bit path's own result (they differ from each other by float rounding).
    std::map<q::TilePath, std::vector<float>> int8;
    for (const q::TilePath path : q::allTilePaths) {
        if (path == q::TilePath::int16 || !q::tilePathAvailable(path)) continue;
        std::vector<float> scratch(static_cast<std::size_t>(q::int8InputFloats(rows, columns)));
        const q::Int8Input input = q::int8Input(rows, columns, scratch.data());
        q::prepareInt8Rows(input, x.data<float>(), columns, 0, input.rowTiles());
        std::vector<float>& out = int8[path];
        out.resize(int16.size());
        q::int8ProductOn(path, m, input, out.data(), n, 0, rows, 0, n);
        ASSERT_NE(out, int16) << q::tilePathName(path);
    }
    const q::TilePath fastest = q::fastestTilePath();
    ASSERT_NE(fastest, q::TilePath::int16);
    const auto product = [&] { return quantized_matmul(x, w.weight, w.scales, w.biases, true, 64, 4).toVector<float>(); };

    const char* outside = std::getenv("KORVEL_ARRAY_INT16_ONLY");
    const std::string kept = outside != nullptr ? outside : "";
    ::unsetenv("KORVEL_ARRAY_INT16_ONLY");
    // Without a request products take the fastest path the feature bits allow.
    EXPECT_EQ(q::tilePath(), fastest);
    EXPECT_EQ(product(), int8[fastest]);
    // The environment keeps the int16 path.
    ::setenv("KORVEL_ARRAY_INT16_ONLY", "1", 1);
    EXPECT_EQ(q::tilePath(), q::TilePath::int16);
    EXPECT_EQ(product(), int16);
    // A forced path wins over it, each running its own tiles.
    for (const auto& [path, result] : int8) {
        q::forceTilePath(path);
        EXPECT_EQ(q::tilePath(), path);
        EXPECT_EQ(product(), result) << q::tilePathName(path);
    }
    q::forceTilePath(std::nullopt);
    EXPECT_EQ(q::tilePath(), q::TilePath::int16);
    ::unsetenv("KORVEL_ARRAY_INT16_ONLY");
    q::forceTilePath(q::TilePath::int16);
    EXPECT_EQ(product(), int16);
    q::forceTilePath(std::nullopt);
    if (outside != nullptr) ::setenv("KORVEL_ARRAY_INT16_ONLY", kept.c_str(), 1);
}

// The fastest path is the last of the 8-bit paths whose feature bits the CPU has, and a path the
// CPU lacks falls back to it when forced.
TEST(TilePathTest, TheFastestPathFollowsTheFeatureBits) {
    const kernels::CpuFeatures& f = kernels::cpuFeatures();
    const bool avx2 = kernels::hasAVX2FMAAndF16C();
    EXPECT_EQ(q::tilePathAvailable(q::TilePath::int8AVX2), avx2);
    EXPECT_EQ(q::tilePathAvailable(q::TilePath::int8AVXVNNI), avx2 && f.avxVnni);
    EXPECT_EQ(q::tilePathAvailable(q::TilePath::int8AVX512BW), avx2 && f.avx512f && f.avx512bw);
    EXPECT_EQ(q::tilePathAvailable(q::TilePath::int8AVX512VNNI), avx2 && f.avx512f && f.avx512bw && f.avx512Vnni);
    const q::TilePath expected = q::tilePathAvailable(q::TilePath::int8AVX512VNNI) ? q::TilePath::int8AVX512VNNI
                                 : q::tilePathAvailable(q::TilePath::int8AVX512BW) ? q::TilePath::int8AVX512BW
                                 : q::tilePathAvailable(q::TilePath::int8AVXVNNI)  ? q::TilePath::int8AVXVNNI
                                 : avx2                                            ? q::TilePath::int8AVX2
                                                                                   : q::TilePath::int16;
    EXPECT_EQ(q::fastestTilePath(), expected);
    for (const q::TilePath path : q::allTilePaths) {
        q::forceTilePath(path);
        EXPECT_EQ(q::tilePath(), q::tilePathAvailable(path) ? path : expected) << q::tilePathName(path);
    }
    q::forceTilePath(std::nullopt);
}

}  // namespace
}  // namespace korvel::mx
