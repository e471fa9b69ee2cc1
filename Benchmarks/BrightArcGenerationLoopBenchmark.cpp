// The BrightArc generation loop's own cost per token: 1,000 decode steps over scripted passes that
// hand back stored logits over the pinned 248,320 ids at once, unconstrained (default sampling)
// and under the generic JSON grammar, beside one `select` with the same settings timed in the same
// run. Everything but the network is real: sampler, grammar masks, segment decoder, stop filter,
// the callbacks and the yields. The loop runs on a pool of one thread, and unconstrained also on
// one of four like the generation executor, where a yield would hand the loop to another thread.
// Aim: the unconstrained step within 1.5 × one select, the constrained one within that plus
// 100 µs.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "KORVELArray/Movement.h"
#include "KORVELBrightArcFixtures/BrightArcTokenizer.h"
#include "KORVELBrightArcNative/KORVELFlashGenerationLoop.h"
#include "KORVELBrightArcNative/KORVELFlashSampler.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"

using korvel::benchmarks::loadAverage;

namespace {

using namespace korvel;
using namespace korvel::brightarc;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t vocabulary = 248320;
constexpr std::int64_t steps = 1000;

const KORVELTokenizer& tokenizer() {
    static const KORVELTokenizer made = KORVELTokenizer::fromContents(fixtures::brightArcTokenizerJSON().dump(),
                                                                      fixtures::brightArcTokenizerConfigurationJSON().dump(), "");
    return made;
}

// Random logits with the end-of-sequence ids never chosen, so only the token limit (or the
// grammar) ends a run.
mx::Array storedLogits() {
    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> row(vocabulary);
    for (float& value : row) value = normal(generator);
    row[248044] = row[248046] = -1e30f;
    return mx::Array(row, mx::Shape{1, vocabulary});
}

class StoredRuntime final : public KORVELFlashGenerationRuntime {
public:
    explicit StoredRuntime(mx::Array logits) : logits_(std::move(logits)) {}
    void beginRequest(const UUID&) override {}
    void endRequest(const UUID&) override {}
    void bindMedia(const UUID&, const BrightArcVisionPrompt44&, const std::vector<BrightArcVisionInput44>&, const BeforeAllocation&,
                   const SafetyCheck&, const MediaProgress&, std::stop_token) override {}
    void prefill(const std::vector<std::int64_t>&, const UUID&, const SafetyCheck&, std::stop_token) override {}
    mx::Array forward(const std::vector<std::int64_t>&, const UUID&, const SafetyCheck&, std::stop_token) override { return logits_; }
    const KORVELTokenizer& tokenizer() const override { return ::tokenizer(); }
    const std::vector<std::int64_t>& eosTokenIDs() const override { return eos_; }
    std::int64_t contextLimit() const override { return 262144; }

private:
    mx::Array logits_;
    std::vector<std::int64_t> eos_{248044, 248046};
};

// Runs generations of at most `steps` tokens until `steps` tokens were made; µs per token.
double loopMicroseconds(StoredRuntime& runtime, const KORVELFlashRequest& request, std::shared_ptr<const KORVELFlashVocabulary>& slot,
                        std::size_t threads = 1) {
    ThreadPool pool(threads);
    std::int64_t made = 0;
    double seconds = 0;
    while (made < steps) {
        auto prepared = std::make_shared<KORVELFlashPrepared>();
        prepared->request = request;
        prepared->tokens = {1, 2, 3};
        KORVELFlashGenerationLoop::Executor executor{runtime, 48, slot, [](std::uint64_t, const std::stop_token&) {}};
        KORVELFlashExecutor::ChunkCallback onChunk = [](std::string, std::optional<RuntimeReasoningOutputUpdate>) -> Task<void> { co_return; };
        const auto began = Clock::now();
        const RuntimeGenerationMetrics metrics =
            korvel::start(pool, KORVELFlashGenerationLoop::run(executor, prepared, UUID::random(), steps - made, nullptr, std::nullopt, 32, {}, {},
                                                      std::move(onChunk)))
                .wait();
        seconds += std::chrono::duration<double>(Clock::now() - began).count();
        made += std::max<std::int64_t>(metrics.generationTokenCount, 1);
    }
    return seconds * 1e6 / static_cast<double>(made);
}

double selectMicroseconds(const mx::Array& logits, const KORVELFlashRequest& request) {
    KORVELFlashSampler sampler(request);
    const mx::Array row = mx::reshape(logits, {vocabulary});
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) (void)sampler.select(row).item<std::int32_t>();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 200;
}

}  // namespace

int main() {
    std::printf("load average: %s on %ld cores\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    StoredRuntime runtime(storedLogits());
    (void)tokenizer();  // built once, outside the timed generations
    std::shared_ptr<const KORVELFlashVocabulary> slot;

    KORVELFlashRequest plain;
    plain.seed = 1;
    const double select = selectMicroseconds(storedLogits(), plain);
    const double unconstrained = loopMicroseconds(runtime, plain, slot);
    const double onFour = loopMicroseconds(runtime, plain, slot, 4);

    KORVELFlashRequest constrained = plain;
    constrained.generation->responseFormat = KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true};
    (void)loopMicroseconds(runtime, constrained, slot);  // builds the vocabulary and warms the masks
    const double grammar = loopMicroseconds(runtime, constrained, slot);

    std::printf("one select (default sampling):        %8.1f µs\n", select);
    std::printf("loop step, unconstrained:             %8.1f µs per token (%.2f × select; aim ≤ 1.50)\n", unconstrained, unconstrained / select);
    std::printf("loop step, unconstrained, 4 threads:  %8.1f µs per token (%.2f × select; aim ≤ 1.50)\n", onFour, onFour / select);
    std::printf("loop step, generic JSON grammar:      %8.1f µs per token (aim ≤ %.1f µs)\n", grammar, 1.5 * select + 100);
    return 0;
}
