// The cost of one live host memory reading (the ledger takes one per host check and the monitor
// one per second) and of one ledger admission with a few entries in its maps.

#include <benchmark/benchmark.h>

#include "KORVELCore/LocalHostMemorySampler.h"
#include "KORVELCore/LocalMemorySafetyManager.h"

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

}  // namespace

BENCHMARK_MAIN();
