#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELCore/Memory/LocalMemoryLedger.h"
#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// The answer to a request reservation, with the ledger's figures before the request (0 each when
// the ledger could not give them).
struct SessionWorkerRequestAdmission {
    bool isAdmitted = false;
    std::uint64_t effectiveBudgetBytes = 0;
    std::uint64_t committedModelBytes = 0;
    std::uint64_t requestBytes = 0;             // what the request asked for, without the allowance
    std::uint64_t transientAllowanceBytes = 0;  // added for the request's model
    std::uint64_t availableBytesBeforeRequest = 0;
    // Absent when the supervisor refused before asking the ledger, or the ledger refused without
    // a host check.
    std::optional<LocalHostMemoryAdmission> hostAdmission;

    friend bool operator==(const SessionWorkerRequestAdmission&, const SessionWorkerRequestAdmission&) = default;
};

// The application-wide memory ledger of all Session workers: one ledger (LocalMemoryLedger) that
// counts every worker's model load and every request's memory, keyed so that two Sessions loading
// the same model, or one Session reloading, never share an entry.
//
// An actor on its own strand: one call at a time, interleaving only while a call waits for the
// ledger, whose calls run on another executor. A per-Session generation, advanced by every
// `reserveLoad` and `release`, voids the results of calls of that Session still waiting: such a
// call gives back what the ledger granted it before it returns. Nothing throws; every refusal is a
// value. Call from any task; the returned tasks resume their awaiter on its own executor. The
// supervisor, its strand's executor and the ledger's executor must outlive every call.
class SessionWorkerMemorySupervisor final {
public:
    static constexpr std::uint64_t protectedSystemReserveBytes = 4ULL * 1073741824ULL;
    static constexpr std::uint64_t defaultTransientAllowanceBytes = 2ULL * 1073741824ULL;

    struct Options {
        // The host reading the ledger checks loads and requests against. Empty: the live reading,
        // logging failures.
        LocalMemorySafetyManager::HostMemorySampler hostMemorySampler;
        std::uint64_t machineMemoryBytes = 0;
        std::uint64_t configuredMaxBytes = 0;  // clamped to 4 GiB … 120 GiB
        // Explicit maps replace what the catalogue data would give (the catalogue is then not
        // read); the workspace model passes none.
        std::optional<std::map<std::string, LocalMemoryEnvelope>> envelopesByID;
        std::optional<std::map<std::string, std::uint64_t>> transientAllowancesByID;
        // The curated catalogue resource's bytes. Undecodable or invalid data leaves the maps empty,
        // so every load is refused as of unknown size; nothing is reported.
        std::optional<std::string> catalogueData;
        // Null: a LocalMemorySafetyManager built from the fields above. Tests substitute a ledger
        // that holds a call open.
        std::shared_ptr<LocalMemoryLedger> ledger;
        // Null: the application's background pool, for both.
        Executor* strandExecutor = nullptr;
        Executor* ledgerExecutor = nullptr;
    };

    explicit SessionWorkerMemorySupervisor(Options options);
    SessionWorkerMemorySupervisor(const SessionWorkerMemorySupervisor&) = delete;
    SessionWorkerMemorySupervisor& operator=(const SessionWorkerMemorySupervisor&) = delete;

    // "session-worker:" + upper-case Session UUID + ":" + generation + ":" + model identifier.
    static std::string workerKey(const UUID& sessionID, const std::string& modelID, std::uint64_t generation);
    // At least 4 GiB, at most 120 GiB.
    static std::uint64_t clampedMaximum(std::uint64_t bytes);

    Task<void> configureMaximum(std::uint64_t bytes);
    // Absent arguments clear the fallback (the ledger's answer). False, with the ledger untouched,
    // for a model without an envelope of that revision that protects the fallback.
    Task<bool> configureProtectedFallback(std::optional<std::string> modelID, std::optional<std::string> revision);
    Task<LocalMemoryAdmissionRecord> reserveLoad(UUID sessionID, std::string modelID, std::string revision);
    Task<bool> commitProtectedFallbackLoad(std::string modelID, std::string revision);
    // False, keeping the reservation, unless the Session's current pending load is of `modelID`.
    Task<bool> commitLoad(UUID sessionID, std::string modelID);
    // Drops everything the Session holds: its load, its commitment and every request lease.
    Task<void> release(UUID sessionID);
    Task<SessionWorkerRequestAdmission> reserveRequest(UUID requestID, UUID sessionID, std::uint64_t requiredBytes);
    Task<LocalExternalRequestMemoryAdmission> growRequest(RuntimeMemoryLeaseRequest request, UUID sessionID);
    Task<void> releaseRequest(UUID requestID, UUID sessionID);
    Task<std::optional<LocalMemorySafetySnapshot>> snapshot();

    // The maps in use, for diagnostics and tests.
    const std::map<std::string, LocalMemoryEnvelope>& envelopesByID() const { return envelopesByID_; }
    const std::map<std::string, std::uint64_t>& transientAllowancesByID() const { return transientAllowancesByID_; }

private:
    struct LoadReservation {
        UUID id;
        std::string key;
        std::string modelID;
        std::uint64_t generation = 0;
    };

    // Runs one ledger call on the ledger's executor and resumes on the strand.
    template <class F>
    auto ledger(F call) -> Task<std::invoke_result_t<F&, LocalMemoryLedger&>>;

    std::optional<std::uint64_t> generation(const UUID& sessionID) const;
    std::uint64_t transientAllowance(const UUID& sessionID) const;

    Task<void> configureMaximumBody(std::uint64_t bytes);
    Task<bool> configureProtectedFallbackBody(std::optional<std::string> modelID, std::optional<std::string> revision);
    Task<LocalMemoryAdmissionRecord> reserveLoadBody(UUID sessionID, std::string modelID, std::string revision);
    Task<bool> commitProtectedFallbackLoadBody(std::string modelID, std::string revision);
    Task<bool> commitLoadBody(UUID sessionID, std::string modelID);
    Task<void> releaseBody(UUID sessionID);
    Task<SessionWorkerRequestAdmission> reserveRequestBody(UUID requestID, UUID sessionID, std::uint64_t requiredBytes);
    Task<LocalExternalRequestMemoryAdmission> growRequestBody(RuntimeMemoryLeaseRequest request, UUID sessionID);
    Task<void> releaseRequestBody(UUID requestID, UUID sessionID);
    Task<std::optional<LocalMemorySafetySnapshot>> snapshotBody();

    std::shared_ptr<LocalMemoryLedger> ledger_;
    Executor& ledgerExecutor_;
    Strand strand_;
    std::map<std::string, LocalMemoryEnvelope> envelopesByID_;
    std::map<std::string, std::uint64_t> transientAllowancesByID_;
    std::map<UUID, std::uint64_t> generationBySessionID_;
    std::map<UUID, LoadReservation> reservationBySessionID_;
    std::map<UUID, std::string> commitmentKeyBySessionID_;
    std::map<UUID, std::string> modelIDBySessionID_;
    std::map<UUID, std::map<UUID, UUID>> requestLeasesBySessionID_;
};

}  // namespace korvel
