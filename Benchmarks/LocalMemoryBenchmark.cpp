// The cost of one live host memory reading (the ledger takes one per host check and the monitor
// one per second), of one ledger admission with a few entries in its maps, of one request's
// memory admission, and of the growth step a generating request takes once per cache block.

#include <benchmark/benchmark.h>

#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELCore/Memory/LocalMemorySafetyManager.h"

namespace {

using namespace korvel;

void BM_HostMemoryCapture(benchmark::State& state) {
    const auto sources = LocalHostMemorySources::live();
    for (auto _ : state) benchmark::DoNotOptimize(LocalHostMemorySampler::captureQuietly(sources));
}
BENCHMARK(BM_HostMemoryCapture);

void BM_LedgerReserveAndRelease(benchmark::State& state) {
    constexpr std::uint64_t GiB = 1073741824ULL;
    LocalMemorySafetyManager ledger(64 * GiB, 32 * GiB, 4 * GiB, LocalMemoryPressure::normal);
    for (int index = 0; index < 4; ++index) {
        const std::string model = "CM-" + std::to_string(index);
        ledger.commit(*ledger.reserveLoad(model, "r", LocalMemoryEnvelope{model, "r", GiB, "e", false}).reservationID);
    }
    const LocalMemoryEnvelope envelope{"CM-X", "r", GiB, "e", false};
    for (auto _ : state) {
        const auto record = ledger.reserveLoad("CM-X", "r", envelope);
        ledger.releaseReservation(*record.reservationID);
    }
}
BENCHMARK(BM_LedgerReserveAndRelease);

LocalRequestOutputBudgetArguments requestArguments() {
    LocalRequestOutputBudgetArguments arguments;
    arguments.requestID = UUID::random();
    arguments.modelID = "CM-0";
    arguments.revision = "r";
    arguments.exactPromptTokens = 1000;
    arguments.transmittedTextSHA256 = std::string(64, 'a');
    arguments.validatedModelContextTokens = 262144;
    arguments.runtimeOutputCapTokens = 262144;
    arguments.reservedHeadroomBytes = 1073741824ULL;
    arguments.profile.attentionLayerCount = 12;
    arguments.profile.keyValueHeadCount = 2;
    arguments.profile.keyHeadDimension = 256;
    arguments.profile.valueHeadDimension = 256;
    arguments.profile.bytesPerElementUpperBound = 4;
    arguments.profile.allocationStepTokens = 256;
    arguments.profile.fixedBytesUpperBound = 118038544;
    arguments.incremental = true;
    return arguments;
}

void BM_RequestAdmissionAndRelease(benchmark::State& state) {
    constexpr std::uint64_t GiB = 1073741824ULL;
    LocalMemorySafetyManager ledger(64 * GiB, 32 * GiB, 4 * GiB, LocalMemoryPressure::normal);
    const auto arguments = requestArguments();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ledger.reserveRequestOutputBudget(arguments));
        ledger.releaseRequest(arguments.requestID);
    }
}
BENCHMARK(BM_RequestAdmissionAndRelease);

// One growth step: the lease size for the tokens so far, then the grant. Runs during generation.
void BM_RequestGrowthStep(benchmark::State& state) {
    constexpr std::uint64_t GiB = 1073741824ULL;
    LocalMemorySafetyManager ledger(64 * GiB, 32 * GiB, 4 * GiB, LocalMemoryPressure::normal);
    const auto arguments = requestArguments();
    ledger.reserveRequestOutputBudget(arguments);
    ledger.activateRequest(arguments.requestID, arguments.modelID, arguments.revision, arguments.transmittedTextSHA256, 1);
    for (auto _ : state) {
        const auto bytes = ledger.requestGrowthBytes(arguments.requestID, 1);
        benchmark::DoNotOptimize(ledger.growRequest(arguments.requestID, *bytes));
    }
}
BENCHMARK(BM_RequestGrowthStep);

}  // namespace

BENCHMARK_MAIN();
