#include "Application/Workspace/KORVELLocalMemoryStatusSnapshot.h"

#include <algorithm>
#include <limits>

namespace korvel {

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

KORVELLocalMemoryStatusSnapshot KORVELLocalMemoryStatusSnapshot::make(std::optional<LocalMemorySafetySnapshot> policy,
                                                                      std::vector<KORVELLocalWorkerMemoryObservation> workers) {
    std::stable_sort(workers.begin(), workers.end(), [](const auto& a, const auto& b) { return a.processID < b.processID; });
    KORVELLocalMemoryStatusSnapshot snapshot;
    snapshot.policy = std::move(policy);
    for (const auto& worker : workers) {
        snapshot.currentPhysicalFootprintBytes = saturatingAdd(snapshot.currentPhysicalFootprintBytes, worker.physicalFootprintBytes);
        snapshot.lifetimeMaximumPhysicalFootprintBytes =
            saturatingAdd(snapshot.lifetimeMaximumPhysicalFootprintBytes, worker.lifetimeMaximumPhysicalFootprintBytes);
    }
    snapshot.workers = std::move(workers);
    return snapshot;
}

}  // namespace korvel
