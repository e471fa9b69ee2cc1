/*
 * Keeps the memory accounts of the per-Session workers: the maps here say which reservation,
 * commitment and request leases belong to a session, while the ledger decides on and holds the
 * amounts. Bodies run on the strand and send each ledger call to the ledger executor. Other bodies
 * may run during such a wait, so map entries are changed before it and checked again after it. A
 * generation number per session, raised by every load reservation and release, shows a resumed
 * body that it was overtaken. A session normally goes through reserveLoad, commitLoad, its
 * requests and then release.
 */
#include "Runtime/SessionWorkerMemorySupervisor.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "Foundation/ApplicationExecutors.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"
#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELCore/Memory/LocalMLXMemoryPolicy.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"

namespace korvel {

namespace {

// Both executors are optional; a null pointer selects the shared background executor.
Executor& orBackground(Executor* executor) { return executor != nullptr ? *executor : applicationBackgroundExecutor(); }

}  // namespace

SessionWorkerMemorySupervisor::SessionWorkerMemorySupervisor(Options options)
    : ledgerExecutor_(orBackground(options.ledgerExecutor)), strand_(orBackground(options.strandExecutor)) {
    // A ledger passed in is used as it stands, and the options for machine memory, maximum and
    // sampler then have no effect. They matter just for the ledger built below.
    ledger_ = options.ledger;
    if (!ledger_) {
        auto sampler = options.hostMemorySampler ? std::move(options.hostMemorySampler)
                                                 : LocalMemorySafetyManager::HostMemorySampler(&LocalHostMemorySampler::capture);
        ledger_ = std::make_shared<LocalMemorySafetyManager>(options.machineMemoryBytes, clampedMaximum(options.configuredMaxBytes),
                                                             protectedSystemReserveBytes, LocalMemoryPressure::normal,
                                                             std::move(sampler));
    }

    // One explicit table is enough to skip the catalogue. The table that was not given is left as
    // it was initialised, and is not filled from the catalogue.
    if (options.envelopesByID || options.transientAllowancesByID) {
        if (options.envelopesByID) envelopesByID_ = std::move(*options.envelopesByID);
        if (options.transientAllowancesByID) transientAllowancesByID_ = std::move(*options.transientAllowancesByID);
        return;
    }
    if (!options.catalogueData) return;
    try {
        const CuratedModelCatalogue catalogue = CuratedModelCatalogueLoader::decode(*options.catalogueData);
        const RuntimeModelRegistry registry(catalogue);
        // Both tables are built in locals and moved into the members at the end, so an exception
        // halfway cannot leave envelopes without their allowances.
        std::map<std::string, LocalMemoryEnvelope> envelopes(registry.envelopesByID().begin(), registry.envelopesByID().end());
        std::map<std::string, std::uint64_t> allowances;
        for (const CuratedModel& model : catalogue.models) {
            // A model without a runtime profile gets no entry, and transientAllowance then answers
            // with the default.
            if (model.runtimeProfile) allowances[model.id] = model.runtimeProfile->resolvedTransientRequestAllowanceBytes();
        }
        envelopesByID_ = std::move(envelopes);
        transientAllowancesByID_ = std::move(allowances);
    } catch (...) {
        // Without envelopes every load is refused as of unknown size, which is the safe outcome.
    }
}

std::string SessionWorkerMemorySupervisor::workerKey(const UUID& sessionID, const std::string& modelID, std::uint64_t generation) {
    // The generation keeps the keys of successive loads apart. The second load of model m in
    // session S gets "session-worker:S:2:m", so releasing the commitment of "session-worker:S:1:m"
    // cannot touch it, even though session and model are the same.
    return "session-worker:" + sessionID.uuidString() + ":" + std::to_string(generation) + ":" + modelID;
}

std::uint64_t SessionWorkerMemorySupervisor::clampedMaximum(std::uint64_t bytes) {
    return std::clamp(bytes, LocalMemoryBudgetPolicy::minimumBytes, LocalMemoryBudgetPolicy::maximumBytes);
}

namespace {

// The call travels behind shared pointers: the coroutine's parameters stay trivially copyable,
// whatever the call captures.
template <class R>
Task<R> callLedger(std::shared_ptr<LocalMemoryLedger> ledger, std::shared_ptr<std::function<R(LocalMemoryLedger&)>> call) {
    co_return (*call)(*ledger);
}

}  // namespace

// Every call site captures by reference: the caller's locals live in its coroutine frame, which
// waits, untouched, until the call has returned.
template <class F>
auto SessionWorkerMemorySupervisor::ledger(F call) -> Task<std::invoke_result_t<F&, LocalMemoryLedger&>> {
    using R = std::invoke_result_t<F&, LocalMemoryLedger&>;
    // The coroutine holds its own share of the ledger, which therefore lives at least until the
    // call has returned. Storing the call in std::function requires it to be copyable, so a lambda
    // that captures a move-only value will not compile here.
    return callLedger<R>(ledger_, std::make_shared<std::function<R(LocalMemoryLedger&)>>(std::move(call))).on(ledgerExecutor_);
}

// Nothing for a session that has neither reserved a load nor been released. The bodies below raise
// the number but never remove an entry, so an old generation cannot come back and match by chance.
std::optional<std::uint64_t> SessionWorkerMemorySupervisor::generation(const UUID& sessionID) const {
    auto found = generationBySessionID_.find(sessionID);
    if (found == generationBySessionID_.end()) return std::nullopt;
    return found->second;
}

// The session's model is known from a successful commitLoad on; before that, and after a release,
// the default allowance applies.
std::uint64_t SessionWorkerMemorySupervisor::transientAllowance(const UUID& sessionID) const {
    auto model = modelIDBySessionID_.find(sessionID);
    if (model == modelIDBySessionID_.end()) return defaultTransientAllowanceBytes;
    auto allowance = transientAllowancesByID_.find(model->second);
    return allowance == transientAllowancesByID_.end() ? defaultTransientAllowanceBytes : allowance->second;
}

// ---- Public entry points: each runs its body on the strand ----

Task<void> SessionWorkerMemorySupervisor::configureMaximum(std::uint64_t bytes) { return configureMaximumBody(bytes).on(strand_); }

Task<bool> SessionWorkerMemorySupervisor::configureProtectedFallback(std::optional<std::string> modelID,
                                                                     std::optional<std::string> revision) {
    return configureProtectedFallbackBody(std::move(modelID), std::move(revision)).on(strand_);
}

Task<LocalMemoryAdmissionRecord> SessionWorkerMemorySupervisor::reserveLoad(UUID sessionID, std::string modelID, std::string revision) {
    return reserveLoadBody(sessionID, std::move(modelID), std::move(revision)).on(strand_);
}

Task<bool> SessionWorkerMemorySupervisor::commitProtectedFallbackLoad(std::string modelID, std::string revision) {
    return commitProtectedFallbackLoadBody(std::move(modelID), std::move(revision)).on(strand_);
}

Task<bool> SessionWorkerMemorySupervisor::commitLoad(UUID sessionID, std::string modelID) {
    return commitLoadBody(sessionID, std::move(modelID)).on(strand_);
}

Task<void> SessionWorkerMemorySupervisor::release(UUID sessionID) { return releaseBody(sessionID).on(strand_); }

Task<SessionWorkerRequestAdmission> SessionWorkerMemorySupervisor::reserveRequest(UUID requestID, UUID sessionID,
                                                                                  std::uint64_t requiredBytes) {
    return reserveRequestBody(requestID, sessionID, requiredBytes).on(strand_);
}

Task<LocalExternalRequestMemoryAdmission> SessionWorkerMemorySupervisor::growRequest(RuntimeMemoryLeaseRequest request, UUID sessionID) {
    return growRequestBody(request, sessionID).on(strand_);
}

Task<void> SessionWorkerMemorySupervisor::releaseRequest(UUID requestID, UUID sessionID) {
    return releaseRequestBody(requestID, sessionID).on(strand_);
}

Task<std::optional<LocalMemorySafetySnapshot>> SessionWorkerMemorySupervisor::snapshot() { return snapshotBody().on(strand_); }

// ---- Bodies ----

Task<void> SessionWorkerMemorySupervisor::configureMaximumBody(std::uint64_t bytes) {
    // The same limits as in the constructor: a value outside them is pulled to the nearest limit,
    // not refused.
    const std::uint64_t clamped = clampedMaximum(bytes);
    co_await ledger([&](LocalMemoryLedger& l) { l.setConfiguredMaxBytes(clamped); });
}

Task<bool> SessionWorkerMemorySupervisor::configureProtectedFallbackBody(std::optional<std::string> modelID,
                                                                         std::optional<std::string> revision) {
    // A model without a revision, or the reverse, cannot name a fallback, so either one missing
    // clears the current setting.
    if (!modelID || !revision) {
        co_return co_await ledger([&](LocalMemoryLedger& l) { return l.configureProtectedFallback(std::nullopt); });
    }
    auto found = envelopesByID_.find(*modelID);
    // An unknown model, another revision or an envelope not meant as a fallback is refused before
    // the ledger is asked, which leaves the present fallback in place.
    if (found == envelopesByID_.end() || found->second.revision != *revision || !found->second.protectsFallback) co_return false;
    const LocalMemoryEnvelope envelope = found->second;
    co_return co_await ledger([&](LocalMemoryLedger& l) { return l.configureProtectedFallback(envelope); });
}

Task<bool> SessionWorkerMemorySupervisor::commitProtectedFallbackLoadBody(std::string modelID, std::string revision) {
    co_return co_await ledger([&](LocalMemoryLedger& l) { return l.commitProtectedFallbackLoad(modelID, revision); });
}

Task<LocalMemoryAdmissionRecord> SessionWorkerMemorySupervisor::reserveLoadBody(UUID sessionID, std::string modelID, std::string revision) {
    // Raised before the first wait, so that a body of this session still waiting on the ledger
    // finds itself overtaken when it resumes. A first load gets generation 1.
    const std::uint64_t g = generation(sessionID).value_or(0) + 1;
    generationBySessionID_[sessionID] = g;

    // The old entries leave the maps before the first wait. Otherwise a body running in the
    // meantime could find the same reservation or commitment and release it a second time.
    std::optional<LoadReservation> pending;
    if (auto found = reservationBySessionID_.find(sessionID); found != reservationBySessionID_.end()) {
        pending = std::move(found->second);
        reservationBySessionID_.erase(found);
    }
    std::optional<std::string> commitment;
    if (auto found = commitmentKeyBySessionID_.find(sessionID); found != commitmentKeyBySessionID_.end()) {
        commitment = std::move(found->second);
        commitmentKeyBySessionID_.erase(found);
    }
    // The earlier load is given back before the new one is reserved, so a session that switches
    // models is not charged for both at once.
    if (pending) co_await ledger([&](LocalMemoryLedger& l) { l.releaseReservation(pending->id); });
    if (commitment) co_await ledger([&](LocalMemoryLedger& l) { l.releaseCommitment(*commitment); });

    const std::string key = workerKey(sessionID, modelID, g);
    // A release or another reserveLoad may have run during the two waits above. If this call took
    // generation 3 and a release has made it 4, it goes straight to the last line and reserves
    // nothing under its envelope.
    if (generation(sessionID) == g) {
        std::optional<LocalMemoryEnvelope> envelope;
        // Without a match in both model and revision the envelope stays empty, and the ledger is
        // asked about a load of unknown size.
        if (auto found = envelopesByID_.find(modelID); found != envelopesByID_.end() && found->second.revision == revision) {
            envelope = found->second;
            // A worker's load is counted under its own key and never as the protected fallback.
            envelope->modelID = key;
            envelope->protectsFallback = false;
        }
        LocalMemoryAdmissionRecord record =
            co_await ledger([&](LocalMemoryLedger& l) { return l.reserveLoad(key, revision, envelope); });
        if (generation(sessionID) == g) {
            // A record that is not an admission is returned to the caller too, but leaves nothing
            // to commit.
            if (record.decision == LocalMemoryAdmissionDecision::admit && record.reservationID) {
                reservationBySessionID_[sessionID] = LoadReservation{*record.reservationID, key, modelID, g};
            }
            co_return record;
        }
        // Overtaken while the ledger was reserving. The reservation was never entered in the map,
        // so no other body can find it and it has to be given back here.
        if (record.reservationID) co_await ledger([&](LocalMemoryLedger& l) { l.releaseReservation(*record.reservationID); });
    }
    // Reached just by overtaken calls. Asking without an envelope gives the caller a regular
    // refusal record from the ledger instead of one made up here.
    co_return co_await ledger([&](LocalMemoryLedger& l) { return l.reserveLoad(key, revision, std::nullopt); });
}

Task<bool> SessionWorkerMemorySupervisor::commitLoadBody(UUID sessionID, std::string modelID) {
    auto found = reservationBySessionID_.find(sessionID);
    // The reservation must be for this model and from the session's current generation. A commit
    // without a reserveLoad before it, or a second commit of the same load, finds no entry and
    // gets false.
    if (found == reservationBySessionID_.end() || found->second.modelID != modelID ||
        generation(sessionID) != found->second.generation) {
        co_return false;
    }
    // Copied out and erased before the wait, so a release that runs meanwhile does not also give
    // back the reservation being committed.
    const LoadReservation reservation = found->second;
    reservationBySessionID_.erase(found);
    const bool committed = co_await ledger([&](LocalMemoryLedger& l) { return l.commit(reservation.id); });
    if (generation(sessionID) == reservation.generation) {
        if (committed) {
            commitmentKeyBySessionID_[sessionID] = reservation.key;
            // From here on the session's requests are charged this model's allowance.
            modelIDBySessionID_[sessionID] = modelID;
        }
        co_return committed;
    }
    // Overtaken during the commit. The body that overtook found neither a reservation nor a
    // commitment in the maps, so undoing the ledger's side falls to this one: the commitment if it
    // was made, else the reservation.
    if (committed) {
        co_await ledger([&](LocalMemoryLedger& l) { l.releaseCommitment(reservation.key); });
    } else {
        co_await ledger([&](LocalMemoryLedger& l) { l.releaseReservation(reservation.id); });
    }
    co_return false;
}

Task<void> SessionWorkerMemorySupervisor::releaseBody(UUID sessionID) {
    // Raised even when the session holds nothing in the maps, because a load or request may be
    // waiting on the ledger and must learn that the session was released.
    generationBySessionID_[sessionID] = generation(sessionID).value_or(0) + 1;
    std::optional<LoadReservation> pending;
    if (auto found = reservationBySessionID_.find(sessionID); found != reservationBySessionID_.end()) {
        pending = std::move(found->second);
        reservationBySessionID_.erase(found);
    }
    std::optional<std::string> commitment;
    if (auto found = commitmentKeyBySessionID_.find(sessionID); found != commitmentKeyBySessionID_.end()) {
        commitment = std::move(found->second);
        commitmentKeyBySessionID_.erase(found);
    }
    // The lease IDs are gathered into a local list because the map entry is erased before the
    // waits. Looping over the map itself would break if another body changed it between two ledger
    // calls.
    std::vector<UUID> leases;
    if (auto found = requestLeasesBySessionID_.find(sessionID); found != requestLeasesBySessionID_.end()) {
        for (const auto& [requestID, lease] : found->second) leases.push_back(lease);
        requestLeasesBySessionID_.erase(found);
    }
    modelIDBySessionID_.erase(sessionID);

    if (pending) co_await ledger([&](LocalMemoryLedger& l) { l.releaseReservation(pending->id); });
    if (commitment) co_await ledger([&](LocalMemoryLedger& l) { l.releaseCommitment(*commitment); });
    for (const UUID& lease : leases) co_await ledger([&](LocalMemoryLedger& l) { l.releaseExternalRequest(lease); });
}

Task<SessionWorkerRequestAdmission> SessionWorkerMemorySupervisor::reserveRequestBody(UUID requestID, UUID sessionID,
                                                                                      std::uint64_t requiredBytes) {
    // Empty for a session that never loaded. The comparisons below then check that it is still
    // empty.
    const std::optional<std::uint64_t> g = generation(sessionID);
    // Taken before the request's own reservation, so the available bytes in the answer do not
    // include it. If the ledger has no snapshot the figures are 0, which alone does not refuse the
    // request.
    const std::optional<LocalMemoryLedgerSnapshot> totals = co_await ledger([&](LocalMemoryLedger& l) { return l.snapshot(); });
    const std::uint64_t allowance = transientAllowance(sessionID);

    SessionWorkerRequestAdmission answer;
    answer.effectiveBudgetBytes = totals ? totals->effectiveBudgetBytes : 0;
    answer.committedModelBytes = totals ? totals->committedBytes : 0;
    answer.availableBytesBeforeRequest = totals ? totals->availableBytes : 0;
    answer.requestBytes = requiredBytes;
    answer.transientAllowanceBytes = allowance;

    // Looks the lease up anew each time, since an iterator kept across a wait could be invalidated
    // by another body.
    auto leaseOf = [&]() -> std::optional<UUID> {
        auto session = requestLeasesBySessionID_.find(sessionID);
        if (session == requestLeasesBySessionID_.end()) return std::nullopt;
        auto lease = session->second.find(requestID);
        if (lease == session->second.end()) return std::nullopt;
        return lease->second;
    };

    const std::optional<std::uint64_t> total = LocalMLXMemoryPolicy::aggregateRequestReservationBytes(requiredBytes, allowance);
    // The answer goes back without an admission if the session moved on, if this request already
    // holds a lease (which stays as it is), or if no total could be formed from the bytes and the
    // allowance.
    if (generation(sessionID) != g || leaseOf() || !total) co_return answer;

    // A fresh ID, not the request's own, tells this attempt from a later one for the same request.
    // It is entered before the ledger call so that a release during the wait can remove it.
    const UUID lease = UUID::random();
    requestLeasesBySessionID_[sessionID][requestID] = lease;
    const LocalExternalRequestMemoryAdmission admission =
        co_await ledger([&](LocalMemoryLedger& l) { return l.reserveExternalRequest(lease, *total); });
    // A release that ran during the wait may have reached the ledger before the reservation did.
    // Releasing again now, after the reservation has returned, makes sure nothing stays charged.
    if (generation(sessionID) != g || leaseOf() != lease) {
        co_await ledger([&](LocalMemoryLedger& l) { l.releaseExternalRequest(lease); });
        co_return answer;
    }
    // The entry of a refused request is removed, or a retry would be turned away as a duplicate.
    // The lookup cannot fail, because no wait lies between the check above and this point.
    if (!admission.isAdmitted) {
        auto session = requestLeasesBySessionID_.find(sessionID);
        session->second.erase(requestID);
        if (session->second.empty()) requestLeasesBySessionID_.erase(session);
    }
    answer.isAdmitted = admission.isAdmitted;
    answer.hostAdmission = admission.hostAdmission;
    co_return answer;
}

Task<LocalExternalRequestMemoryAdmission> SessionWorkerMemorySupervisor::growRequestBody(RuntimeMemoryLeaseRequest request, UUID sessionID) {
    auto leaseOf = [&]() -> std::optional<UUID> {
        auto session = requestLeasesBySessionID_.find(sessionID);
        if (session == requestLeasesBySessionID_.end()) return std::nullopt;
        auto lease = session->second.find(request.requestID);
        if (lease == session->second.end()) return std::nullopt;
        return lease->second;
    };
    const std::optional<UUID> lease = leaseOf();
    // A request that holds no lease cannot grow; the default answer is returned and the ledger is
    // not asked.
    if (!lease) co_return LocalExternalRequestMemoryAdmission{};
    const std::optional<std::uint64_t> total =
        LocalMLXMemoryPolicy::aggregateRequestReservationBytes(request.requiredBytes, transientAllowance(sessionID));
    if (!total) co_return LocalExternalRequestMemoryAdmission{};
    // No wait lies between the lease lookup and this line, so lease and generation describe the
    // same moment.
    const std::optional<std::uint64_t> g = generation(sessionID);
    // The lease is resized to the new total, so the request keeps one lease however often it
    // grows.
    const LocalExternalRequestMemoryAdmission admission = co_await ledger([&](LocalMemoryLedger& l) { return l.resizeExternalRequest(*lease, *total, request.observedAllocatedBytes); });
    // If the request or its session was released during the resize, the lease is released once
    // more and the ledger's admission is withheld, since the caller no longer owns that memory.
    if (generation(sessionID) != g || leaseOf() != lease) {
        co_await ledger([&](LocalMemoryLedger& l) { l.releaseExternalRequest(*lease); });
        co_return LocalExternalRequestMemoryAdmission{};
    }
    co_return admission;
}

Task<void> SessionWorkerMemorySupervisor::releaseRequestBody(UUID requestID, UUID sessionID) {
    auto session = requestLeasesBySessionID_.find(sessionID);
    // An unknown session or request is ignored, so a second release of the same request does
    // nothing, nor does one after the whole session was released.
    if (session == requestLeasesBySessionID_.end()) co_return;
    auto found = session->second.find(requestID);
    if (found == session->second.end()) co_return;
    const UUID lease = found->second;
    // Removing the entry is also what tells a reserveRequest or growRequest still waiting on this
    // lease to give it up; the generation stays unchanged, so the session's other requests are not
    // disturbed.
    session->second.erase(found);
    if (session->second.empty()) requestLeasesBySessionID_.erase(session);
    co_await ledger([&](LocalMemoryLedger& l) { l.releaseExternalRequest(lease); });
}

Task<std::optional<LocalMemorySafetySnapshot>> SessionWorkerMemorySupervisor::snapshotBody() {
    co_return co_await ledger([&](LocalMemoryLedger& l) { return l.detailedSnapshot(); });
}

}  // namespace korvel
