/*
 * Compares the sampling kernels with simple loops over rows of 1,003 floats from fixed seeds. The
 * kernels that apply a rank cut are checked together on the same cases, one for sums per block of
 * 64 and one for the positions kept within a value range. Block maxima and the subtract-and-divide
 * step are compared exactly, with negative infinity among their inputs.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELModels/SamplingKernels.h"

namespace korvel::models::kernels {
namespace {

// 1,003 entries, so that the vector loops and the last block of 64 leave a tail: quarter steps
// with many ties, a few zeros.
std::vector<float> steppedRow(std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> step(0, 8);
    std::vector<float> row(1003);
    for (float& value : row) value = static_cast<float>(step(generator)) / 4.0f;
    return row;
}

TEST(SamplingKernelsTest, KeptPositionsAndBlockSumsMatchTheRowWalkedInOrder) {
    const std::vector<float> values = steppedRow(1);
    const std::vector<float> weights = steppedRow(2);
    constexpr float infinity = std::numeric_limits<float>::infinity();
    constexpr std::int32_t everyTie = std::numeric_limits<std::int32_t>::max();
    // An entry is kept when its weight is above the cut's, or equal to it with an id up to
    // lastTied. With {1.0, 517}, a weight of 1.25 is kept anywhere, a weight of 1.0 at id 517 but
    // not at 518.
    struct Case {
        const char* name;
        float low, high;
        RankCut cut;
        bool sameRow;
    };
    // Weights are never below 0, so {0, everyTie} keeps the whole row, while a lastTied of -1
    // keeps no tie, as ids start at 0.
    const Case cases[] = {
        {"everything", 0, infinity, {0, everyTie}, true},
        {"a half-open range", 0.5f, 1.25f, {0, everyTie}, true},
        {"ties cut at an id", 0, infinity, {1.0f, 517}, true},
        {"ties cut before the first", 0, infinity, {1.5f, -1}, true},
        {"ties cut in the tail", 0, infinity, {0.5f, 980}, true},
        {"range and cut on another row", 0.25f, 1.75f, {0.75f, 300}, false},
        {"an empty range", 1.0f, 1.0f, {0, everyTie}, false},
    };
    for (const Case& c : cases) {
        const std::vector<float>& weight = c.sameRow ? values : weights;
        std::vector<std::int32_t> expected;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto id = static_cast<std::int32_t>(i);
            const bool kept = weight[i] > c.cut.weight || (weight[i] == c.cut.weight && id <= c.cut.lastTied);
            if (values[i] >= c.low && values[i] < c.high && kept) expected.push_back(id);
        }
        // 1,003 entries make 15 full blocks and one of 43. Only the cut decides what is summed;
        // the low and high bounds play no part here.
        std::vector<double> sums(16, 0.0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto id = static_cast<std::int32_t>(i);
            if (weight[i] > c.cut.weight || (weight[i] == c.cut.weight && id <= c.cut.lastTied)) sums[i / 64] += values[i];
        }
        // Filled with -1, which no block can sum to, so a block left unwritten fails the
        // comparison.
        std::vector<double> blockSums(16, -1.0);
        keptBlockSums(values.data(), weight.data(), c.cut, 64, blockSums.data(), static_cast<std::int64_t>(values.size()));
        for (std::size_t b = 0; b < sums.size(); ++b) EXPECT_NEAR(blockSums[b], sums[b], 1e-9) << c.name << ": block " << b;

        std::vector<std::int32_t> out(values.size());
        const std::int64_t written = positionsInRangeKept(values.data(), c.low, c.high, weight.data(), c.cut, out.data(),
                                                          static_cast<std::int64_t>(values.size()));
        // The output has room for every entry; cutting it to the returned count makes the
        // comparison cover the number of ids and their ascending order.
        out.resize(static_cast<std::size_t>(written));
        EXPECT_EQ(out, expected) << c.name;
    }
}

TEST(SamplingKernelsTest, BlockMaximaCoverEveryBlockAndTheShortLast) {
    std::vector<float> row = steppedRow(4);
    // Block 1 is negative infinity throughout, so its maximum must be that too and not some finite
    // starting value. Index 130 lies in block 2 and the last entry, 1002, in the short block 15.
    std::fill(row.begin() + 64, row.begin() + 128, -std::numeric_limits<float>::infinity());
    row[130] = 7;
    row.back() = 9;
    std::vector<float> maxima(16, 0.0f);
    blockMaxima(row.data(), 64, maxima.data(), static_cast<std::int64_t>(row.size()));
    for (std::size_t b = 0; b < maxima.size(); ++b) {
        const auto begin = row.begin() + static_cast<std::ptrdiff_t>(64 * b);
        EXPECT_EQ(maxima[b], *std::max_element(begin, std::min(row.end(), begin + 64))) << b;
    }
    EXPECT_EQ(maxima[1], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(maxima[15], 9);
}

TEST(SamplingKernelsTest, SubtractAndDivideRoundsAsOneDivision) {
    std::vector<float> row = steppedRow(3);
    row.back() = -std::numeric_limits<float>::infinity();
    std::vector<float> out(row.size());
    subtractAndDivide(row.data(), 1.75f, 0.6f, out.data(), static_cast<std::int64_t>(row.size()));
    // Exact equality is meant: multiplying by a rounded 1 / 0.6 would round twice and could differ
    // in the last bit. The final entry stays negative infinity.
    for (std::size_t i = 0; i < row.size(); ++i) EXPECT_EQ(out[i], (row[i] - 1.75f) / 0.6f) << i;
}

}  // namespace
}  // namespace korvel::models::kernels
