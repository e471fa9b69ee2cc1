/*
 * Reserves memory for a request and, if that is refused for lack of memory, releases idle cached
 * workers one by one, asking again after each confirmed release. It also clears a session's
 * preparation records from three maps together, unless they belong to another request or a stop is
 * still pending.
 */
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Memory/LocalMLXMemoryPolicy.h"

namespace korvel {

namespace {

// Whether releasing idle workers could let this refusal through: the ledger lacks the bytes, or
// the host lacks the memory.
bool evictionMayHelp(const SessionWorkerRequestAdmission& admission, std::uint64_t requiredBytes) {
    const auto needed = LocalMLXMemoryPolicy::aggregateRequestReservationBytes(requiredBytes, admission.transientAllowanceBytes);
    // Without a total there is nothing to compare, so no worker is given up.
    if (!needed) return false;
    if (admission.availableBytesBeforeRequest < *needed) return true;
    return admission.hostAdmission && admission.hostAdmission->rejectionReason == LocalMemoryReasonCode::insufficientHostMemory;
}

}  // namespace

Task<SessionWorkerRequestAdmission> WorkspaceModel::reserveRequestEvictingIdleCache(SessionWorkerMemorySupervisor& supervisor,
                                                                                    UUID requestID, UUID sessionID,
                                                                                    std::uint64_t requiredBytes) {
    assertOnMain();
    const std::uint64_t epoch = preparationEpoch(sessionID);
    auto first = supervisor.reserveRequest(requestID, sessionID, requiredBytes);
    SessionWorkerRequestAdmission admission = co_await std::move(first);
    if (!preparationMayContinue(sessionID, epoch) || !localModels_->automaticModelCaching() || admission.isAdmitted ||
        !evictionMayHelp(admission, requiredBytes)) {
        co_return admission;
    }
    // The list is taken once, so each candidate has to be tested again before it is released.
    for (const UUID& candidate : idleCachedSessionIDs(sessionID)) {
        if (preparationEpoch(sessionID) != epoch || preparationStopSessionIDs().contains(sessionID)) co_return admission;
        // A worker that was idle when the list was made may have started a request during an
        // earlier wait.
        if (isRequestActive(candidate)) continue;
        auto release = releaseSessionWorker(candidate, false);
        // An unconfirmed release may have freed nothing, so the next candidate is tried without
        // asking again.
        if (!co_await std::move(release)) continue;
        if (!preparationMayContinue(sessionID, epoch)) co_return admission;
        auto again = supervisor.reserveRequest(requestID, sessionID, requiredBytes);
        admission = co_await std::move(again);
        // Stops at the first success, so the remaining workers keep their loaded models.
        if (admission.isAdmitted) co_return admission;
    }
    co_return admission;
}

void WorkspaceModel::clearRequestPreparation(const UUID& sessionID, const std::optional<UUID>& requestID,
                                             bool afterConfirmedPreparationExit) {
    assertOnMain();
    // While a stop is pending the records stay, until the caller states that the exit is
    // confirmed.
    if (!afterConfirmedPreparationExit && preparationStopSessionIDs().contains(sessionID)) return;
    // With an ID, only that request's records are cleared: a late call for A does nothing once B
    // is recorded. Without one, whatever the session has is removed.
    if (requestID) {
        const auto& preparations = requestPreparationIDsBySession();
        auto recorded = preparations.find(sessionID);
        if (recorded == preparations.end() || recorded->second != *requestID) return;
    }
    requestPreparationTasksBySession.modify([&](auto& map) { map.erase(sessionID); });
    requestPreparationIDsBySession.modify([&](auto& map) { map.erase(sessionID); });
    requestQueueRecordsBySession.modify([&](auto& map) { map.erase(sessionID); });
    refreshRequestRuntimeStatus();
}

}  // namespace korvel
