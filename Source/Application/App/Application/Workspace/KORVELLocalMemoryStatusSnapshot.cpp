/*
 * Builds the status value in one go: the workers are sorted, their footprints summed, and the
 * sorted list then moved into the result.
 */
#include "Application/Workspace/KORVELLocalMemoryStatusSnapshot.h"

#include <algorithm>

#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

KORVELLocalMemoryStatusSnapshot KORVELLocalMemoryStatusSnapshot::make(std::optional<LocalMemorySafetySnapshot> policy,
                                                                      std::vector<KORVELLocalWorkerMemoryObservation> workers) {
    std::stable_sort(workers.begin(), workers.end(), [](const auto& a, const auto& b) { return a.processID < b.processID; });
    KORVELLocalMemoryStatusSnapshot snapshot;
    snapshot.policy = std::move(policy);
    for (const auto& worker : workers) {
        // Both sums start at 0, so an empty list reports 0, and workers of 300 and 200 bytes
        // report 500.
        snapshot.currentPhysicalFootprintBytes = saturatingAdd(snapshot.currentPhysicalFootprintBytes, worker.physicalFootprintBytes);
        snapshot.lifetimeMaximumPhysicalFootprintBytes =
            saturatingAdd(snapshot.lifetimeMaximumPhysicalFootprintBytes, worker.lifetimeMaximumPhysicalFootprintBytes);
    }
    // Moved only after the loop, which still reads the list.
    snapshot.workers = std::move(workers);
    return snapshot;
}

}  // namespace korvel
