// The BrightArc sampler's time per token over a 248,320-entry row of random logits, beside one
// precise softmax of the same row measured in the same run: the request defaults (temperature 1,
// top-p 0.95, top-k 64) with 500 counted tokens under a repetition penalty of 1.1, temperature 0,
// and the defaults under a mask allowing 86 % of the ids. Prints medians and their ratio to the
// softmax; the aims are at most 3 softmaxes with the defaults and at most 1 at temperature 0.
// Asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/Reduction.h"
#include "KORVELBrightArcNative/KORVELFlashSampler.h"

using korvel::benchmarks::medianMicroseconds;

namespace {

using namespace korvel;
using namespace korvel::brightarc;

constexpr std::int64_t vocabulary = 248320;

}  // namespace

int main() {
    std::mt19937 generator(17);
    std::normal_distribution<float> normal(0, 2);
    std::vector<float> values(static_cast<std::size_t>(vocabulary));
    for (float& value : values) value = normal(generator);
    const mx::Array logits(values, mx::Shape{vocabulary});

    std::vector<std::uint64_t> words(KORVELFlashTokenMask::wordCount(values.size()), 0);
    std::bernoulli_distribution allowed(0.86);
    for (std::size_t id = 0; id < values.size(); ++id) {
        if (allowed(generator)) words[id / 64] |= std::uint64_t{1} << (id % 64);
    }
    const KORVELFlashTokenMask mask(values.size(), words);

    const auto samplerFor = [&](float temperature) {
        KORVELFlashRequest request;  // temperature 1, top-p 0.95, top-k 64
        request.temperature = temperature;
        request.seed = 3;
        request.generation->repetitionPenalty = 1.1f;
        KORVELFlashSampler sampler(request);
        std::uniform_int_distribution<std::int32_t> token(0, static_cast<std::int32_t>(vocabulary - 1));
        for (int i = 0; i < 500; ++i) sampler.observe(token(generator));
        return sampler;
    };

    constexpr int rounds = 201;
    const double softmax = medianMicroseconds(rounds, [&] { (void)mx::softmax(logits, -1, true); });
    KORVELFlashSampler defaults = samplerFor(1);
    const double stochastic = medianMicroseconds(rounds, [&] { (void)defaults.select(logits); });
    KORVELFlashSampler greedy = samplerFor(0);
    const double argMax = medianMicroseconds(rounds, [&] { (void)greedy.select(logits); });
    KORVELFlashSampler masked = samplerFor(1);
    const double withMask = medianMicroseconds(rounds, [&] { (void)masked.select(logits, mask); });

    std::printf("row of %lld logits, mask allowing %zu ids\n", static_cast<long long>(vocabulary), mask.count());
    std::printf("%-40s %10s %14s %8s\n", "case", "µs/call", "softmaxes", "aim");
    std::printf("%-40s %10.1f %14.2f %8s\n", "precise softmax (the limit's unit)", softmax, 1.0, "");
    std::printf("%-40s %10.1f %14.2f %8s\n", "defaults, 500 counted, repetition 1.1", stochastic, stochastic / softmax, "≤ 3");
    std::printf("%-40s %10.1f %14.2f %8s\n", "temperature 0", argMax, argMax / softmax, "≤ 1");
    std::printf("%-40s %10.1f %14.2f %8s\n", "defaults with an 86 % mask", withMask, withMask / softmax, "");
    return 0;
}
