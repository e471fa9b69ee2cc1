/*
 * Loads a model under the memory ledger and cancels a request by its ID. loadModel goes through
 * the coordinator to performCoordinatedLoad, which reserves memory, configures the engine's
 * allocator, loads the model and commits the reservation. Cancellation runs as a detached task and
 * answers with a plain boolean instead of an event.
 */
#include "KORVELPlatform/Async/Start.h"
#include "KORVELRuntimeService/RuntimeEventEncoding.h"
#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime {

Task<void> RuntimeService::loadModel(std::string modelID, std::string revision) {
    // The key is the model ID without the revision, which is why handleLoad checks the revision
    // afterwards. The strings are captured by value so the work does not depend on this frame.
    Task<void> performing = modelLoadCoordinator_.perform(
        modelID, [this, modelID, revision] { return performCoordinatedLoad(modelID, revision); });
    co_await std::move(performing);
}

Task<void> RuntimeService::performCoordinatedLoad(std::string modelID, std::string revision) {
    Task<std::optional<WarmIdentity>> asking = engine_->loadedIdentity(modelID, revision);
    // This revision is already warm, so nothing is reserved and its memory is not counted twice.
    if (co_await std::move(asking)) co_return;

    const auto approved = approvedEnvelopes_.find(modelID);
    if (approved == approvedEnvelopes_.end() || approved->second.revision != revision) {
        // Nothing to admit against: the engine decides, and refuses what is not approved.
        Task<void> loading = engine_->load(modelID, revision);
        co_await std::move(loading);
        co_return;
    }
    const LocalMemoryEnvelope envelope = approved->second;

    const LocalMemoryAdmissionRecord record = memoryManager_->reserveLoad(modelID, revision, envelope);
    // A reservation may already be held, so a logging failure must not leave the function here:
    // nothing would release it.
    try {
        memoryLogger_.notice("Memory admission: " + encodeLogJSON(toJSON(record)));
    } catch (...) {
    }
    // An admit decision without a reservation ID is refused too, since there would be nothing to
    // commit or release.
    if (record.decision != LocalMemoryAdmissionDecision::admit || !record.reservationID) {
        throw ServiceError::memoryAdmission(record);
    }
    const UUID reservation = *record.reservationID;

    std::exception_ptr failure;
    try {
        const std::optional<LocalMemoryLedgerSnapshot> snapshot = memoryManager_->snapshot();
        if (!snapshot) throw EngineError(EngineError::Case::allocatorConfigurationInvalid);
        Task<std::uint64_t> configuring = engine_->configureAllocator(envelope.requiredBytes, 0, defaultTransientAllowanceBytes,
                                                                      snapshot->effectiveBudgetBytes);
        co_await std::move(configuring);
        Task<void> loading = engine_->load(modelID, revision);
        co_await std::move(loading);
        // The model is loaded but the ledger did not take it, so it is unloaded again. A failing
        // unload is swallowed to keep memoryCommitFailed as the reported error.
        if (!memoryManager_->commit(reservation)) {
            try {
                Task<std::optional<std::string>> unloading = engine_->unload(modelID, revision);
                co_await std::move(unloading);
            } catch (...) {
            }
            throw ServiceError::memoryCommitFailed();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Every failure after the reservation ends up here, the failed commit included; without
        // the release the ledger would go on holding the bytes.
        memoryManager_->releaseReservation(reservation);
        std::rethrow_exception(failure);
    }
}

void RuntimeService::cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) {
    detach(*executor_, cancelRequest(requestID, std::move(reply)));
}

Task<void> RuntimeService::cancelRequest(UUID requestID, KORVELRuntimeBooleanReply reply) {
    reasoningRequestRegistry_.remove(requestID);
    bool withdrawn = false;
    try {
        withdrawn = requestScheduler_->cancel(requestID).cancelled;
    } catch (...) {
        // Only the re-examination after a withdrawal can fail; the withdrawal stands.
        withdrawn = true;
    }
    bool stopped = false;
    // An engine failure counts as not stopped, so the reply is still sent; a withdrawn request
    // answers true even then.
    try {
        Task<bool> stopping = engine_->cancelGeneration(requestID);
        stopped = co_await std::move(stopping);
    } catch (...) {
    }
    reply(withdrawn || stopped);
}

}  // namespace korvel::runtime
