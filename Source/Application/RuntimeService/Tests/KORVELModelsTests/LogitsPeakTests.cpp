#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/LogitsPeak.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/TokenIterator.h"

namespace korvel::models {
namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// The first position of the largest non-NaN value, as a greedy choice reads a row.
std::int32_t firstLargest(const std::vector<float>& row) {
    std::int32_t best = -1;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (!std::isnan(row[i]) && (best < 0 || row[i] > row[static_cast<std::size_t>(best)])) best = static_cast<std::int32_t>(i);
    }
    return best;
}

// A row of `count` logits spread normally, with `edits` placed at their positions.
std::vector<float> rowOf(std::size_t count, const std::vector<std::pair<std::size_t, float>>& edits, std::uint32_t seed = 3) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0, 2);
    std::vector<float> row(count);
    for (float& value : row) value = normal(generator);
    for (const auto& [at, value] : edits) row[at] = value;
    return row;
}

// Pieces of the row scanned on four threads in a scrambled order give the peak of the whole row:
// equals (±0 among them) and values split between pieces resolve to the lowest position, NaN is
// reported beside the largest other value, and a row of NaN alone has no peak.
TEST(LogitsPeakTest, PiecesScannedOnManyThreadsGiveTheFirstLargestOfTheRow) {
    const float nan = std::nanf("");
    struct Case {
        std::string label;
        std::vector<float> row;
    };
    const std::vector<Case> cases = {
        {"spread", rowOf(5000, {})},
        {"equals in two pieces", rowOf(5000, {{4321, 50}, {77, 50}, {2500, 50}})},
        {"equals in one piece", rowOf(5000, {{101, 50}, {100, 50}})},
        {"-0 before +0", std::vector<float>{-1, -0.0f, -3, 0.0f, -2}},
        {"+0 before -0", std::vector<float>{-1, 0.0f, -3, -0.0f, -2}},
        {"NaN beside the largest", rowOf(5000, {{10, nan}, {11, 40}, {4999, nan}})},
        {"negative only", std::vector<float>{-5, -2, -7, -2}},
        {"-inf only", std::vector<float>(40, -infinity)},
        {"+inf", rowOf(300, {{299, infinity}, {5, infinity}})},
        {"NaN only", std::vector<float>(40, nan)},
        {"one value", std::vector<float>{-4}},
    };
    for (const Case& c : cases) {
        const auto count = static_cast<std::int64_t>(c.row.size());
        for (const std::int64_t piece : {std::int64_t{1}, std::int64_t{7}, std::int64_t{64}, count}) {
            std::vector<std::int64_t> starts;
            for (std::int64_t begin = 0; begin < count; begin += piece) starts.push_back(begin);
            std::shuffle(starts.begin(), starts.end(), std::mt19937(static_cast<std::uint32_t>(piece)));
            LogitsPeakFinder finder;
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    for (std::size_t i = t; i < starts.size(); i += 4) finder.scan(c.row.data(), starts[i], std::min(count, starts[i] + piece));
                });
            }
            for (std::thread& thread : threads) thread.join();
            const LogitsPeak peak = finder.peak();
            const std::string label = c.label + ", pieces of " + std::to_string(piece);
            const std::int32_t expected = firstLargest(c.row);
            EXPECT_EQ(peak.token, expected) << label;
            EXPECT_EQ(peak.sawNaN, std::any_of(c.row.begin(), c.row.end(), [](float v) { return std::isnan(v); })) << label;
            if (expected >= 0) {
                EXPECT_EQ(peak.value, c.row[static_cast<std::size_t>(expected)]) << label;
            }
        }
    }
}

// Gives one row of logits for every step, with its peak found honestly from the row or not at all.
class FixedRowModel final : public LanguageModel {
public:
    FixedRowModel(std::vector<float> row, bool findsPeak, std::vector<std::int32_t> suppressed)
        : row_(std::move(row)), findsPeak_(findsPeak), suppressed_(std::move(suppressed)) {}

    mx::Array forward(const mx::Array&, const KVCacheList&, bool) const override {
        return mx::Array(row_, {1, 1, static_cast<std::int64_t>(row_.size())});
    }
    mx::Array forwardFindingPeak(const mx::Array& tokens, const KVCacheList& caches, std::optional<LogitsPeak>& peak) const override {
        if (!findsPeak_) return LanguageModel::forwardFindingPeak(tokens, caches, peak);
        LogitsPeakFinder finder;
        finder.scan(row_.data(), 0, static_cast<std::int64_t>(row_.size()));
        peak = finder.peak();
        return forward(tokens, caches, true);
    }
    std::vector<int> kvHeads() const override { return {}; }
    std::vector<std::int32_t> suppressedTokenIDs() const override { return suppressed_; }

private:
    std::vector<float> row_;
    bool findsPeak_;
    std::vector<std::int32_t> suppressed_;
};

// A greedy generation chooses what it would without the model's peak, token or refusal alike:
// the peak is passed over where the suppressed tokens hold it, where the row holds NaN or an
// infinite largest value, and where a penalty changes the row.
TEST(LogitsPeakTest, GreedyStepsChooseAsTheyDoWithoutAPeak) {
    const float nan = std::nanf("");
    struct Case {
        std::string label;
        std::vector<float> row;
        std::vector<std::int32_t> suppressed;
        float repetitionPenalty = 1;
    };
    const std::vector<Case> cases = {
        {"plain", rowOf(300, {{200, 30}}), {}},
        {"equals", rowOf(300, {{200, 30}, {20, 30}}), {}},
        {"suppressed elsewhere", rowOf(300, {{200, 30}}), {7, 299}},
        {"suppressed peak", rowOf(300, {{200, 30}, {150, 20}}), {200}},
        {"suppressed equal before the peak", rowOf(300, {{200, 30}, {20, 30}}), {20}},
        {"NaN where suppressed", rowOf(300, {{200, 30}, {5, nan}}), {5}},
        {"NaN", rowOf(300, {{200, 30}, {5, nan}}), {}},
        {"+inf where suppressed", rowOf(300, {{200, infinity}, {100, 30}}), {200}},
        {"+inf", rowOf(300, {{200, infinity}}), {}},
        {"every token suppressed", std::vector<float>{1, 2, 3}, {0, 1, 2}},
        // The prompt's token 1 loses its lead to the penalty.
        {"penalised peak", rowOf(300, {{1, 30}, {150, 25}}), {}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> outcomes;
        for (const bool findsPeak : {false, true}) {
            const FixedRowModel model(c.row, findsPeak, c.suppressed);
            GenerateParameters parameters;
            parameters.temperature = 0;
            if (c.repetitionPenalty != 1) parameters.repetitionPenalty = c.repetitionPenalty;
            LMInput input;
            input.text.tokens = mx::Array(std::vector<std::int32_t>{1}, {1});
            TokenIterator iterator(std::move(input), model, {}, parameters);
            std::string outcome;
            for (int step = 0; step < 2; ++step) {
                try {
                    outcome += std::to_string(iterator.next()) + " ";
                } catch (const ModelError&) {
                    outcome += "refused";
                    break;
                }
            }
            outcomes.push_back(outcome);
        }
        EXPECT_EQ(outcomes[1], outcomes[0]) << c.label;
    }
    // The table means something: a plain row's choice is its first largest value.
    EXPECT_EQ(firstLargest(cases[1].row), 20);
}

}  // namespace
}  // namespace korvel::models
