// The streaming reasoning projector over long generations: 100,000 chunks of reasoning, a
// closing marker, then answer chunks. The reference projector (the rules taken literally, whole
// re-projection per chunk) runs on shorter streams for comparison; its cost grows with the
// square of the output.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"
#include "../Source/Application/Packages/KORVELCore/Tests/KORVELCoreTests/ModelOutput/ReferenceReasoningProjector.h"

using namespace korvel;

namespace {

// Only the adapter varies between the benchmarks. The initialiser is positional, so its values
// must stay in the order of the contract's fields.
KORVELReasoningOutputContract contractFor(KORVELReasoningRuntimeAdapter adapter) {
    return {1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt, adapter};
}

// Chunks like a tokenizer's: short words, now and then a '<' that is not a tag.
std::vector<std::string> chunks(std::size_t count, std::string_view opening, std::string_view closing) {
    // The " <" entry ends its chunk, so a projector sees a possible start of a marker whose next
    // characters arrive only with the following chunk.
    static const char* words[] = {" the", " model", " thinks", " a", "bout", " it", ",", " x", " <", " b", "\n", " caf\u00e9"};
    std::vector<std::string> result;
    // Room for the words and both markers: with an opening, a count of 100,000 gives 100,002
    // chunks, without one 100,001.
    result.reserve(count + 2);
    if (!opening.empty()) result.emplace_back(opening);
    for (std::size_t i = 0; i < count; ++i) {
        // The closing marker goes in before word count / 2, so half the words are reasoning and
        // half are answer. A count of 0 never enters the loop and yields no closing marker.
        if (i == count / 2) result.emplace_back(closing);
        // A fixed mix, so every run sees the same text: i = 0, 1, 2, 3 picks words 0, 7, 2, 10,
        // and the order repeats every 36 chunks. The first " <" comes at i = 6, as (42 + 2) % 12 =
        // 8.
        result.emplace_back(words[(i * 7 + i / 3) % std::size(words)]);
    }
    return result;
}

// `Projector` is deduced from the return type of `make`, so the streaming and reference projectors
// share one loop and need only `append` and `finalize`, each with an optional-like result.
template <class Projector>
void run(benchmark::State& state, Projector make(), const std::vector<std::string>& stream) {
    std::size_t updates = 0;
    for (auto _ : state) {
        // A projector carries the state of its stream, so each iteration starts a new one; its
        // construction is part of the measured time.
        auto projector = make();
        for (const auto& chunk : stream) updates += projector.append(chunk).has_value();
        updates += projector.finalize().has_value();
    }
    state.counters["chunks"] = static_cast<double>(stream.size());
    // The library multiplies this value by the iterations before dividing by the time, so the
    // count of a single pass is given.
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(stream.size()), benchmark::Counter::kIsIterationInvariantRate);
    benchmark::DoNotOptimize(updates);
}

// The flag goes with the stream: true where `chunks` gets no opening marker and the text starts
// inside the reasoning, false where the opening marker is sent.
KORVELRuntimeReasoningProjector makeQwen() { return *KORVELRuntimeReasoningProjector::make(contractFor(KORVELReasoningRuntimeAdapter::qwenFlashThinking), true); }
KORVELRuntimeReasoningProjector makeHarmony() { return *KORVELRuntimeReasoningProjector::make(contractFor(KORVELReasoningRuntimeAdapter::gptOSSHarmony), false); }
test::ReferenceReasoningProjector makeReferenceQwen() { return {contractFor(KORVELReasoningRuntimeAdapter::qwenFlashThinking), true}; }
test::ReferenceReasoningProjector makeReferenceHarmony() { return {contractFor(KORVELReasoningRuntimeAdapter::gptOSSHarmony), false}; }

void TemplateOpenedThinking(benchmark::State& state) {
    run(state, makeQwen, chunks(static_cast<std::size_t>(state.range(0)), "", KORVELRuntimeReasoningProjector::thinkClosing));
}
void Harmony(benchmark::State& state) {
    run(state, makeHarmony, chunks(static_cast<std::size_t>(state.range(0)), KORVELRuntimeReasoningProjector::harmonyOpening,
                                   KORVELRuntimeReasoningProjector::harmonyClosing));
}
void ReferenceTemplateOpenedThinking(benchmark::State& state) {
    run(state, makeReferenceQwen, chunks(static_cast<std::size_t>(state.range(0)), "", KORVELRuntimeReasoningProjector::thinkClosing));
}
void ReferenceHarmony(benchmark::State& state) {
    run(state, makeReferenceHarmony, chunks(static_cast<std::size_t>(state.range(0)), KORVELRuntimeReasoningProjector::harmonyOpening,
                                            KORVELRuntimeReasoningProjector::harmonyClosing));
}

}  // namespace

BENCHMARK(TemplateOpenedThinking)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Harmony)->Arg(100000)->Unit(benchmark::kMillisecond);
// Five times the chunks should take the reference about 25 times as long, which is why it stops at
// 10,000.
BENCHMARK(ReferenceTemplateOpenedThinking)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceHarmony)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
