// Start-up cost of reading a curated catalogue of 40 models (decode and validate) and building
// the runtime model registry from it, and the per-load cost of finding a model's envelope.

#include <benchmark/benchmark.h>

#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"
#include "KORVELCore/Foundation/CanonicalJSON.h"

namespace {

using namespace korvel;

constexpr std::uint64_t GiB = 1073741824ULL;

// Builds the same catalogue on every call, so the three benchmarks work on equal input. Nothing is
// read from disk: file sizes and digests are only declared values.
CuratedModelCatalogue catalogue() {
    CuratedModelCatalogue result{.schemaVersion = 1, .acknowledgementVersion = "terms-1", .models = {}};
    for (int index = 0; index < 40; ++index) {
        const std::string id = "CM-BENCH-" + std::to_string(index);
        CuratedModel model{id, "org/" + id, "Model " + std::to_string(index), std::string(40, 'a')};
        model.publisher = "Org";
        model.contextWindowTokens = 32768;
        model.maximumOutputTokens = 8192;
        // Index 0 alone takes the fallback role, and the same test sets protectsFallback in its
        // runtime profile below. Keep the two in step when changing either.
        model.role = index == 0 ? CuratedModel::Role::protectedFallback : CuratedModel::Role::general;
        model.eligibility = CuratedModel::Eligibility::installableCandidate;
        for (int file = 0; file < 8; ++file) {
            // Eight entries of 4,000,000,000 bytes declare 32 GB per model, so sums over them need
            // 64-bit integers.
            model.files.push_back({"model-0000" + std::to_string(file) + ".safetensors", 4000000000, std::string(64, 'b')});
        }
        model.runtimeProfile = CuratedModelRuntimeProfile{.requiredBytes = 6 * GiB,
                                                          .evidenceID = "KORVEL-BENCH-1",
                                                          .protectsFallback = index == 0};
        model.memoryRecommendation = CuratedModelMemoryRecommendation{16, 8, 6 * GiB, "Measured."};
        model.termsLinks = std::vector<CuratedModelTermsLink>{{"Licence", "https://example.org/licence/" + id}};
        model.inputModalities = std::vector{KORVELModelInputModality::text, KORVELModelInputModality::image};
        result.models.push_back(std::move(model));
    }
    return result;
}

void BM_DecodeAndValidateCatalogue(benchmark::State& state) {
    // Encoded once before the loop, so only decoding is timed.
    const std::string text = canonicalJSONText(toJSON(catalogue()));
    for (auto _ : state) benchmark::DoNotOptimize(CuratedModelCatalogueLoader::decode(text));
    // Total bytes are iterations times text length, from which the library reports throughput
    // beside the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndValidateCatalogue);

void BM_BuildRegistry(benchmark::State& state) {
    const auto source = catalogue();
    // The source catalogue is built outside the loop. Each iteration also destroys the registry it
    // made, so that cost is included.
    for (auto _ : state) benchmark::DoNotOptimize(RuntimeModelRegistry(source));
}
BENCHMARK(BM_BuildRegistry);

void BM_EnvelopeLookup(benchmark::State& state) {
    const RuntimeModelRegistry registry(catalogue());
    // The ids run from CM-BENCH-0 to CM-BENCH-39 without padding, so this one is in the catalogue
    // and the lookup is for a model that exists.
    const std::string_view id = "CM-BENCH-27";
    for (auto _ : state) benchmark::DoNotOptimize(registry.envelope(id));
}
BENCHMARK(BM_EnvelopeLookup);

}  // namespace

BENCHMARK_MAIN();
