// The token sampler's time per token over a 131,072-entry row of logits, for logits of several
// spreads (a flat row keeps most tokens after top-p, a peaked one few), at the settings the
// runtime uses: temperature 1.0 with top-p 0.95, and temperature 0.6 with no filter. The filters
// and the draw are timed apart. Prints medians; asserts nothing.
//
//   SamplingBenchmark            with the array pool's threads (KORVEL_ARRAY_THREADS=1 for one)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/GenerateParameters.h"
#include "KORVELModels/Sampling.h"

using korvel::benchmarks::medianMicroseconds;

namespace {

using korvel::models::GenerateParameters;
using korvel::models::TokenSampler;

constexpr std::size_t vocabulary = 131072;

}  // namespace

int main() {
    std::printf("array pool threads: %d\n", korvel::mx::ThreadPool::shared().threadCount());
    std::printf("%-8s %-28s %10s %12s %12s\n", "spread", "settings", "kept", "filters µs", "sample µs");
    std::mt19937 generator(11);
    for (const float spread : {0.5f, 1.0f, 2.0f, 4.0f, 8.0f}) {
        std::normal_distribution<float> normal(0, spread);
        std::vector<float> logits(vocabulary);
        for (float& value : logits) value = normal(generator);
        struct Setting {
            const char* name;
            float temperature;
            float topP;
        };
        for (const Setting setting : {Setting{"temperature 1.0, top-p 0.95", 1.0f, 0.95f},
                                      Setting{"temperature 0.6, no filter", 0.6f, 1.0f}}) {
            GenerateParameters parameters;
            parameters.temperature = setting.temperature;
            parameters.topP = setting.topP;
            TokenSampler sampler(parameters, 5);
            const std::size_t kept = sampler.candidates(logits).size();
            const double filters = medianMicroseconds(31, [&] { (void)sampler.candidates(logits); });
            const double sample = medianMicroseconds(31, [&] { (void)sampler.sample(logits); });
            std::printf("%-8.1f %-28s %10zu %12.1f %12.1f\n", spread, setting.name, kept, filters, sample);
        }
    }
    return 0;
}
