#include <string>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

namespace {

// One line per final refusal, with the ledger's latest answer.
std::string leaseRefusalLine(const RuntimeMemoryLeaseRequest& request, const LocalExternalRequestMemoryAdmission& admission) {
    const auto& host = admission.hostAdmission;
    const std::uint64_t hostAvailable = host ? host->availableForIncrementalAllocationBytes : 0;
    const std::string reason = host && host->rejectionReason ? std::string(rawValue(*host->rejectionReason))
                                                             : std::string("configuredBudgetOrRetiredRequest");
    return "Incremental memory lease denied; request=" + request.requestID.uuidString() +
           " requested=" + std::to_string(request.requiredBytes) + " observed=" + std::to_string(request.observedAllocatedBytes) +
           " hostAvailable=" + std::to_string(hostAvailable) + " reason=" + reason;
}

}  // namespace

Task<bool> WorkspaceModel::growSessionRequest(RuntimeMemoryLeaseRequest request, UUID sessionID) {
    assertOnMain();
    if (!isRequestActive(sessionID) || !sessionWorkerMemorySupervisor_) co_return false;
    auto growth = sessionWorkerMemorySupervisor_->growRequest(request, sessionID);
    LocalExternalRequestMemoryAdmission admission = co_await std::move(growth);
    assertOnMain();
    // A request that ended while the ledger decided gets no lease; the ledger keeps the grown
    // reservation until the request's memory is given back.
    if (admission.isAdmitted) co_return isRequestActive(sessionID);

    if (localModels_->automaticModelCaching()) {
        // Idle cached workers make room one at a time, least recently used first.
        for (const UUID& candidate : idleCachedSessionIDs(sessionID)) {
            if (!isRequestActive(sessionID)) co_return false;
            if (isRequestActive(candidate)) continue;
            auto release = releaseSessionWorker(candidate, false);
            if (!co_await std::move(release)) continue;
            auto retry = sessionWorkerMemorySupervisor_->growRequest(request, sessionID);
            admission = co_await std::move(retry);
            if (admission.isAdmitted) co_return isRequestActive(sessionID);
        }
    }
    logger_.error(leaseRefusalLine(request, admission));
    co_return false;
}

}  // namespace korvel
