#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Memory/LocalMemoryRecords.h"

namespace korvel {

// One runtime process's memory as Settings shows it.
struct KORVELLocalWorkerMemoryObservation {
    // Whose process it is: one Session's worker or the shared runtime service.
    struct Role {
        enum class Kind { session, sharedRuntime };
        Kind kind = Kind::sharedRuntime;
        std::optional<UUID> sessionID;  // `session` only

        friend bool operator==(const Role&, const Role&) = default;
    };

    Role role;
    std::int32_t processID = 0;  // also its identity in lists
    std::vector<std::string> modelIDs;
    std::uint64_t residentBytes = 0;
    std::uint64_t physicalFootprintBytes = 0;
    std::uint64_t lifetimeMaximumPhysicalFootprintBytes = 0;
    Date sampledAt;

    friend bool operator==(const KORVELLocalWorkerMemoryObservation&, const KORVELLocalWorkerMemoryObservation&) = default;
};

// The Local memory status last shown in Settings: the ledger's view, every runtime process, and
// the application's own footprint.
struct KORVELLocalMemoryStatusSnapshot {
    std::optional<LocalMemorySafetySnapshot> policy;
    std::vector<KORVELLocalWorkerMemoryObservation> workers;
    std::uint64_t currentPhysicalFootprintBytes = 0;
    std::uint64_t lifetimeMaximumPhysicalFootprintBytes = 0;

    // Orders the workers by process identifier (equal ones keep their order) and sums their
    // footprints, each sum saturating at 2^64 - 1.
    static KORVELLocalMemoryStatusSnapshot make(std::optional<LocalMemorySafetySnapshot> policy,
                                                std::vector<KORVELLocalWorkerMemoryObservation> workers);

    friend bool operator==(const KORVELLocalMemoryStatusSnapshot&, const KORVELLocalMemoryStatusSnapshot&) = default;
};

}  // namespace korvel
