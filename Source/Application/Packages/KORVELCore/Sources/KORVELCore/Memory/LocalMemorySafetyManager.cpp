/*
 * Keeps a ledger of the memory promised to models and requests, and admits a new load only when
 * the ledger's budget and, where a sampler is set, the host's own memory have room for it. A load
 * goes from reserveLoad to commit and later releaseCommitment, or ends early in
 * releaseReservation. totals() is recomputed from the maps each time, so no running sum has to be
 * kept in step with them. The methods that change or report the ledger take mutex_; the const
 * helpers do not, and must be called with it held.
 */
#include "KORVELCore/Memory/LocalMemorySafetyManager.h"

#include <cmath>

#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

namespace {

using Decision = LocalMemoryAdmissionDecision;
using Reason = LocalMemoryReasonCode;

// A running sum that turns absent for good once an addition overflows.
void addInto(std::optional<std::uint64_t>& sum, std::uint64_t value) {
    if (sum) sum = checkedAdd(*sum, value);
}

// An absent or non-finite time counts as not known, so the memory concerned stays in the pending
// sum. The comparison is strict: a commit at the very moment of capture may not be in the reading
// yet.
bool isKnownBefore(const std::optional<double>& time, double capture) {
    return time && std::isfinite(*time) && *time < capture;
}

}  // namespace

// An empty clock falls back to systemUptime. A clock passed in must share its time base with the
// sampler's capturedAtUptime, because commit times are compared with it.
LocalMemorySafetyManager::LocalMemorySafetyManager(std::uint64_t machineMemoryBytes, std::uint64_t configuredMaxBytes,
                                                   std::uint64_t protectedSystemReserveBytes,
                                                   LocalMemoryPressure pressure, HostMemorySampler hostMemorySampler,
                                                   UptimeClock uptime)
    : machineMemoryBytes_(machineMemoryBytes),
      configuredMaxBytes_(configuredMaxBytes),
      protectedSystemReserveBytes_(protectedSystemReserveBytes),
      hostMemorySampler_(std::move(hostMemorySampler)),
      uptime_(uptime ? std::move(uptime) : UptimeClock(systemUptime)),
      pressure_(pressure) {}

void LocalMemorySafetyManager::setPressure(LocalMemoryPressure pressure) {
    std::lock_guard lock(mutex_);
    pressure_ = pressure;
}

// Lowering the maximum evicts nothing. If the promises already made no longer fit, totals() yields
// nothing, so new loads are refused and snapshots are absent until enough is released or the
// maximum is raised.
void LocalMemorySafetyManager::setConfiguredMaxBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    configuredMaxBytes_ = bytes;
}

// The fallback's memory is held back once: not again while its identical envelope is committed
// or being loaded, since it is counted there.
std::uint64_t LocalMemorySafetyManager::effectiveFallbackReservation() const {
    if (!protectedFallback_) return 0;
    const auto committed = commitments_.find(protectedFallback_->modelID);
    // Compares the whole envelope, not just the model: with another revision of the fallback's
    // model committed, the fallback's memory is still held back.
    if (committed != commitments_.end() && committed->second == *protectedFallback_) return 0;
    for (const auto& [id, envelope] : loadReservations_) {
        if (envelope == *protectedFallback_) return 0;
    }
    return protectedFallback_->requiredBytes;
}

// Splits the budget into committed, fallback, pending and available, which always add up to
// effective. With 32 GiB of machine memory, an 8 GiB reserve and a 20 GiB maximum, effective is
// min(20, 24) = 20; 6 committed, 4 fallback and 5 pending leave 5 available.
std::optional<LocalMemorySafetyManager::Totals> LocalMemorySafetyManager::totals() const {
    Totals totals;
    // A reserve as large as the machine gives a budget of 0 instead of wrapping around.
    const std::uint64_t machineBudget =
        machineMemoryBytes_ > protectedSystemReserveBytes_ ? machineMemoryBytes_ - protectedSystemReserveBytes_ : 0;
    totals.effective = std::min(configuredMaxBytes_, machineBudget);
    totals.fallback = effectiveFallbackReservation();

    std::optional<std::uint64_t> committed = 0;
    for (const auto& [model, envelope] : commitments_) addInto(committed, envelope.requiredBytes);
    std::optional<std::uint64_t> loads = 0;
    for (const auto& [id, envelope] : loadReservations_) addInto(loads, envelope.requiredBytes);
    std::optional<std::uint64_t> requests = 0;
    for (const auto& [id, reservation] : requestReservations_) addInto(requests, reservation.requiredBytes);
    for (const auto& [id, bytes] : externalRequestReservations_) addInto(requests, bytes);
    if (!committed || !loads || !requests) return std::nullopt;
    const auto pending = checkedAdd(*loads, *requests);
    if (!pending) return std::nullopt;

    // A ledger over its budget (say, after the maximum was lowered) has no totals at all.
    if (*committed > totals.effective) return std::nullopt;
    // Each unsigned subtraction comes after a check that it cannot go below zero.
    const std::uint64_t afterCommitted = totals.effective - *committed;
    if (totals.fallback > afterCommitted) return std::nullopt;
    const std::uint64_t afterFallback = afterCommitted - totals.fallback;
    if (*pending > afterFallback) return std::nullopt;

    totals.committed = *committed;
    totals.loadPending = *loads;
    totals.requestPending = *requests;
    totals.pending = *pending;
    totals.available = afterFallback - *pending;
    return totals;
}

// The host must leave room for the request on top of everything promised that the reading may not
// show yet. Not counted again: a model committed before the capture, and the part of a worker's
// reservation it reported as allocated no later than the capture.
std::optional<LocalHostMemoryAdmission> LocalMemorySafetyManager::evaluateHostMemory(std::uint64_t requiredBytes) const {
    // Without a sampler there is no host verdict, and callers decide by the ledger alone.
    if (!hostMemorySampler_) return std::nullopt;
    // Called with mutex_ held, so a slow sampler delays other threads using the ledger. An absent
    // sample still goes to the policy, with every promise counted in full.
    const std::optional<LocalHostMemorySnapshot> sample = hostMemorySampler_();

    std::optional<std::uint64_t> pending = 0;
    for (const auto& [model, envelope] : commitments_) {
        const auto time = committedAtUptime_.find(model);
        const std::optional<double> committedAt =
            time == committedAtUptime_.end() ? std::nullopt : std::optional<double>(time->second);
        if (sample && isKnownBefore(committedAt, sample->capturedAtUptime)) continue;
        addInto(pending, envelope.requiredBytes);
    }
    for (const auto& [id, envelope] : loadReservations_) addInto(pending, envelope.requiredBytes);
    for (const auto& [id, reservation] : requestReservations_) addInto(pending, reservation.requiredBytes);
    for (const auto& [id, bytes] : externalRequestReservations_) {
        const auto observation = externalObservedBytes_.find(id);
        if (observation != externalObservedBytes_.end() && sample && observation->second.at <= sample->capturedAtUptime) {
            // Capping at the reservation stops the subtraction from wrapping: of 10 reserved with
            // 4 observed, 6 stay pending; with 12 observed, 0.
            addInto(pending, bytes - std::min(bytes, observation->second.bytes));
        } else {
            addInto(pending, bytes);
        }
    }
    // Once the fallback was loaded before the capture, the reading already shows its memory, and
    // adding the held-back amount would count it twice.
    if (!(sample && isKnownBefore(protectedFallbackCommittedAtUptime_, sample->capturedAtUptime))) {
        addInto(pending, effectiveFallbackReservation());
    }

    return LocalHostMemoryAdmissionPolicy::evaluate(sample, uptime_(), requiredBytes, pending,
                                                    protectedSystemReserveBytes_);
}

LocalMemoryAdmissionRecord LocalMemorySafetyManager::recordBase(const std::string& modelID,
                                                                const std::string& revision) const {
    LocalMemoryAdmissionRecord record;
    record.policyVersion = policyVersion;
    record.modelID = modelID;
    record.revision = revision;
    record.machineMemoryBytes = machineMemoryBytes_;
    record.configuredMaxBytes = configuredMaxBytes_;
    record.protectedSystemReserveBytes = protectedSystemReserveBytes_;
    record.pressure = pressure_;
    record.timestamp = Date::now();
    return record;
}

void LocalMemorySafetyManager::fillTotals(LocalMemoryAdmissionRecord& record, const std::optional<Totals>& totals) {
    const Totals figures = totals.value_or(Totals{});
    record.effectiveBudgetBytes = figures.effective;
    record.committedBytes = figures.committed;
    record.fallbackReservationBytes = figures.fallback;
    record.pendingReservationBytes = figures.pending;
    record.availableBytes = figures.available;
}

LocalMemoryAdmissionRecord LocalMemorySafetyManager::reserveLoad(const std::string& modelID,
                                                                 const std::string& revision,
                                                                 const std::optional<LocalMemoryEnvelope>& envelope) {
    std::lock_guard lock(mutex_);
    auto record = recordBase(modelID, revision);
    const auto current = totals();
    fillTotals(record, current);
    // Returns a copy of the record as filled so far, so a refusal keeps the figures gathered
    // before the check that failed.
    const auto refuse = [&](Decision decision, Reason reason) {
        record.decision = decision;
        record.reasonCode = reason;
        return record;
    };

    // The checks run in a fixed order and the first failure gives the reason. The host is sampled
    // last, so a load the ledger already rules out costs no reading.
    if (!envelope || envelope->requiredBytes == 0) return refuse(Decision::blockUnknown, Reason::unknownRequiredCapacity);
    record.requiredBytes = envelope->requiredBytes;
    record.evidenceID = envelope->evidenceID;
    if (isAtLeastHigh(pressure_)) return refuse(Decision::rejectUnsafe, Reason::pressureBlocksNewWork);
    // Totals are absent after an overflow and also when the ledger is over its budget; both are
    // reported with this reason.
    if (!current) return refuse(Decision::rejectUnsafe, Reason::arithmeticOverflow);

    // Only the protected fallback itself may use the memory held back for it.
    std::uint64_t capacity = current->available;
    // With 6 available and 6 held back, another model needing 8 is refused, while the fallback may
    // use 12. If the fallback is already committed or loading, current->fallback is 0 and nothing
    // is added.
    if (protectedFallback_ && *envelope == *protectedFallback_) capacity = saturatingAdd(capacity, current->fallback);
    if (capacity < envelope->requiredBytes) return refuse(Decision::rejectUnsafe, Reason::insufficientEffectiveBudget);

    // Has to come before the reservation is entered in the map, or the new load would count both
    // as required and as pending.
    const auto host = evaluateHostMemory(envelope->requiredBytes);
    if (host) {
        record.hostAdmission = host;
        // The record shows the pressure of the reading that was judged; the ledger's own pressure_
        // is not changed.
        if (host->snapshot) record.pressure = host->snapshot->pressure;
        if (host->rejectionReason) return refuse(Decision::rejectUnsafe, *host->rejectionReason);
    }

    const UUID reservationID = UUID::random();
    loadReservations_.emplace(reservationID, *envelope);
    const auto after = totals();
    if (!after) {
        // Cannot happen after the capacity check; refuse rather than keep an unaccountable load.
        loadReservations_.erase(reservationID);
        record.hostAdmission.reset();
        fillTotals(record, std::nullopt);
        return refuse(Decision::rejectUnsafe, Reason::arithmeticOverflow);
    }
    fillTotals(record, after);
    record.reservationID = reservationID;
    record.decision = Decision::admit;
    record.reasonCode = Reason::admittedMeasuredEnvelope;
    return record;
}

// Turns a reservation into a commitment under one lock, so no other caller sees the memory counted
// twice or not at all. An id that was released or already committed gives false. A commitment for
// the same model is replaced; both were counted while the load was pending, so the swap cannot
// exceed the budget.
bool LocalMemorySafetyManager::commit(const UUID& reservationID) {
    std::lock_guard lock(mutex_);
    const auto found = loadReservations_.find(reservationID);
    if (found == loadReservations_.end()) return false;
    // Copied because the erase on the next line destroys the entry `found` points to.
    const LocalMemoryEnvelope envelope = found->second;
    loadReservations_.erase(found);
    commitments_.insert_or_assign(envelope.modelID, envelope);
    // The time is needed only by the host check, which counts the model as pending until a reading
    // is captured after it.
    if (hostMemorySampler_) committedAtUptime_.insert_or_assign(envelope.modelID, uptime_());
    return true;
}

// Does nothing for an unknown id or one already committed; committed memory is given back through
// releaseCommitment.
void LocalMemorySafetyManager::releaseReservation(const UUID& reservationID) {
    std::lock_guard lock(mutex_);
    loadReservations_.erase(reservationID);
}

void LocalMemorySafetyManager::releaseCommitment(const std::string& modelID) {
    std::lock_guard lock(mutex_);
    commitments_.erase(modelID);
    committedAtUptime_.erase(modelID);
    // Requests run against the model, so their reservations go with it. Load reservations and
    // external request reservations stay.
    std::erase_if(requestReservations_, [&](const auto& entry) { return entry.second.modelID == modelID; });
}

// Clearing the fallback always succeeds. A new one is accepted only if it is marked as a fallback,
// has a known size and fits both ledger and host; on false the former fallback and its commit time
// remain in force.
bool LocalMemorySafetyManager::configureProtectedFallback(const std::optional<LocalMemoryEnvelope>& envelope) {
    std::lock_guard lock(mutex_);
    if (!envelope) {
        protectedFallback_.reset();
        protectedFallbackCommittedAtUptime_.reset();
        return true;
    }
    if (!envelope->protectsFallback || envelope->requiredBytes == 0) return false;

    // Checked with the old fallback set aside, so its held-back memory does not count against the
    // new one.
    auto previous = std::move(protectedFallback_);
    const auto previousCommittedAt = protectedFallbackCommittedAtUptime_;
    protectedFallback_.reset();
    // Stays cleared on success, so the new fallback counts as not yet loaded until
    // commitProtectedFallbackLoad is called for it.
    protectedFallbackCommittedAtUptime_.reset();
    const auto restore = [&] {
        protectedFallback_ = std::move(previous);
        protectedFallbackCommittedAtUptime_ = previousCommittedAt;
        return false;
    };

    const auto current = totals();
    if (!current || current->available < envelope->requiredBytes || isAtLeastHigh(pressure_)) return restore();
    const auto host = evaluateHostMemory(envelope->requiredBytes);
    if (host && host->rejectionReason) return restore();
    protectedFallback_ = envelope;
    return true;
}

bool LocalMemorySafetyManager::commitProtectedFallbackLoad(const std::string& modelID, const std::string& revision) {
    std::lock_guard lock(mutex_);
    if (!protectedFallback_ || protectedFallback_->modelID != modelID || protectedFallback_->revision != revision) {
        return false;
    }
    // The first time is kept: a repeated call must not move it past a capture that already shows
    // the memory.
    if (!protectedFallbackCommittedAtUptime_) protectedFallbackCommittedAtUptime_ = uptime_();
    return true;
}

std::optional<LocalMemoryEnvelope> LocalMemorySafetyManager::protectedFallbackEnvelope() {
    std::lock_guard lock(mutex_);
    return protectedFallback_;
}

// The figures come from one totals() call under the lock, so they agree with each other. Absent
// when the ledger overflows or is over its budget.
std::optional<LocalMemoryLedgerSnapshot> LocalMemorySafetyManager::snapshot() {
    std::lock_guard lock(mutex_);
    const auto current = totals();
    if (!current) return std::nullopt;
    return LocalMemoryLedgerSnapshot{current->effective, current->committed, current->fallback, current->pending,
                                     current->available, pressure_};
}

std::optional<LocalMemorySafetySnapshot> LocalMemorySafetyManager::detailedSnapshot() {
    std::lock_guard lock(mutex_);
    const auto current = totals();
    if (!current) return std::nullopt;
    LocalMemorySafetySnapshot snapshot;
    snapshot.machineMemoryBytes = machineMemoryBytes_;
    snapshot.configuredMaxBytes = configuredMaxBytes_;
    snapshot.protectedSystemReserveBytes = protectedSystemReserveBytes_;
    snapshot.effectiveBudgetBytes = current->effective;
    snapshot.committedModelBytes = current->committed;
    snapshot.fallbackReservationBytes = current->fallback;
    // Loads and requests are shown apart here; together they equal the pending figure of
    // snapshot().
    snapshot.pendingLoadBytes = current->loadPending;
    snapshot.requestReservationBytes = current->requestPending;
    snapshot.unreservedBytes = current->available;
    snapshot.pressure = pressure_;
    return snapshot;
}

}  // namespace korvel
