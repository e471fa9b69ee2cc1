/*
 * Keeps one process's memory accounts in maps keyed by reservation, request or model, all behind
 * one mutex. A request that runs in this process is reserved with its output budget, activated
 * with the same model, revision and text fingerprint, grown only while active, and ended by a
 * release. A worker's request is a plain byte count that is reserved, resized upwards and
 * released. Both paths draw on the computed totals and the current pressure, and the worker path
 * also consults the host check before it grants bytes.
 */
#pragma once

// The memory ledger of one process (see LocalMemoryLedger.h for the contract).
//
// Serialised by a mutex: each call runs to completion under it, never waiting on anything but the
// host sampler and the clock, which it calls from inside and which must be safe on any thread.
// Totals are summed afresh on every call; the maps hold a handful of entries.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELCore/Memory/LocalMemoryLedger.h"

namespace korvel {

// The mutex member makes the ledger neither copyable nor movable, so its users share one instance
// by pointer or reference.
class LocalMemorySafetyManager final : public LocalMemoryLedger {
public:
    using HostMemorySampler = std::function<std::optional<LocalHostMemorySnapshot>()>;
    using UptimeClock = std::function<double()>;

    // An empty sampler means no host check (the runtime's ledger); an empty clock means the
    // system uptime.
    LocalMemorySafetyManager(std::uint64_t machineMemoryBytes, std::uint64_t configuredMaxBytes,
                             std::uint64_t protectedSystemReserveBytes, LocalMemoryPressure pressure,
                             HostMemorySampler hostMemorySampler = {}, UptimeClock uptime = {});

    void setPressure(LocalMemoryPressure pressure) override;
    void setConfiguredMaxBytes(std::uint64_t bytes) override;
    bool configureProtectedFallback(const std::optional<LocalMemoryEnvelope>& envelope) override;
    bool commitProtectedFallbackLoad(const std::string& modelID, const std::string& revision) override;
    std::optional<LocalMemoryEnvelope> protectedFallbackEnvelope() override;
    LocalMemoryAdmissionRecord reserveLoad(const std::string& modelID, const std::string& revision,
                                           const std::optional<LocalMemoryEnvelope>& envelope) override;
    bool commit(const UUID& reservationID) override;
    void releaseReservation(const UUID& reservationID) override;
    void releaseCommitment(const std::string& modelID) override;
    std::optional<LocalMemoryLedgerSnapshot> snapshot() override;
    std::optional<LocalMemorySafetySnapshot> detailedSnapshot() override;

    // Throws for a cancelled or duplicate identifier; a refusal by the policy comes back in the
    // admission's decision instead.
    LocalRequestOutputBudgetAdmission reserveRequestOutputBudget(const LocalRequestOutputBudgetArguments& arguments) override;
    bool activateRequest(const UUID& requestID, const std::string& modelID, const std::string& revision,
                         const std::string& transmittedTextSHA256, std::int64_t maximumOutputTokens) override;
    bool validateActiveRequestCompletion(const UUID& requestID, std::int64_t exactPromptTokens,
                                         std::int64_t generatedTokens) override;
    // True also for an identifier with no reservation, which is then marked; false only for a
    // request that is already active.
    bool cancelPreparedRequest(const UUID& requestID) override;
    bool consumeCancellationMark(const UUID& requestID) override;
    void releaseRequest(const UUID& requestID) override;
    std::optional<std::uint64_t> requestGrowthBytes(const UUID& requestID, std::int64_t generatedTokens) override;
    bool growRequest(const UUID& requestID, std::uint64_t requiredBytes) override;
    std::optional<std::uint64_t> requestReservationBytes(const UUID& requestID) override;
    LocalExternalRequestMemoryAdmission reserveExternalRequest(const UUID& requestID, std::uint64_t requiredBytes) override;
    // `requiredBytes` is the new total, not the increase.
    LocalExternalRequestMemoryAdmission resizeExternalRequest(const UUID& requestID, std::uint64_t requiredBytes,
                                                              std::uint64_t observedAllocatedBytes) override;
    bool reserveExternalRequestBytes(const UUID& requestID, std::uint64_t requiredBytes) override;
    void releaseExternalRequest(const UUID& requestID) override;

    static constexpr std::int64_t policyVersion = LocalMemoryAdmissionRecord::currentPolicyVersion;

private:
    // Byte sums of one moment. Request grants are measured against `available`.
    struct Totals {
        std::uint64_t effective = 0;
        std::uint64_t committed = 0;
        std::uint64_t fallback = 0;
        std::uint64_t loadPending = 0;
        std::uint64_t requestPending = 0;
        std::uint64_t pending = 0;
        std::uint64_t available = 0;
    };
    // What a worker reported as allocated, capped at its grant, and the uptime clock's reading
    // when it was recorded.
    struct ExternalObservation {
        std::uint64_t bytes = 0;
        double at = 0;
    };

    // Called with `mutex_` already held; the mutex is not recursive, so these helpers must not
    // lock it again. Growth and worker grants are refused when no totals come back.
    std::optional<Totals> totals() const;
    std::uint64_t effectiveFallbackReservation() const;
    // An empty result does not block a worker's grant; only a result that carries a rejection
    // reason does.
    std::optional<LocalHostMemoryAdmission> evaluateHostMemory(std::uint64_t requiredBytes) const;
    LocalMemoryAdmissionRecord recordBase(const std::string& modelID, const std::string& revision) const;
    bool holdsRequestReservation(const UUID& requestID) const;
    static void fillTotals(LocalMemoryAdmissionRecord& record, const std::optional<Totals>& totals);

    mutable std::mutex mutex_;
    const std::uint64_t machineMemoryBytes_;
    std::uint64_t configuredMaxBytes_;
    const std::uint64_t protectedSystemReserveBytes_;
    const HostMemorySampler hostMemorySampler_;
    const UptimeClock uptime_;
    std::map<std::string, double> committedAtUptime_;  // kept only with a host sampler
    LocalMemoryPressure pressure_;
    std::unordered_map<UUID, LocalMemoryEnvelope> loadReservations_;
    std::map<std::string, LocalMemoryEnvelope> commitments_;
    std::optional<LocalMemoryEnvelope> protectedFallback_;
    std::optional<double> protectedFallbackCommittedAtUptime_;
    // An entry lives from reservation to cancellation or release, and `isActive` tells the two
    // stages apart.
    std::unordered_map<UUID, LocalRequestReservation> requestReservations_;
    // The total bytes currently granted to each worker request.
    std::unordered_map<UUID, std::uint64_t> externalRequestReservations_;
    // Filled at the first resize that passes the ledger's own checks, not at reservation, so a
    // worker request may have no entry here.
    std::unordered_map<UUID, ExternalObservation> externalObservedBytes_;
    // Cancellations that arrived before their reservation. A mark is spent by the next reservation
    // attempt, by consumeCancellationMark or by releaseRequest.
    std::set<UUID> cancelledRequestIDs_;
};

}  // namespace korvel
