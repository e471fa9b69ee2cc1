#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Runtime/SessionWorkerMemorySupervisor.h"

namespace korvel::test {

// The real worker memory supervisor over a real ledger whose host reading the test sets, all on
// the test's executor so that every interleaving is driven. The machine has 64 GiB; the ledger's
// maximum is 4 GiB unless a test configures another.
class WorkspaceMemoryLedger final {
public:
    static constexpr std::uint64_t GiB = 1073741824ULL;

    struct Host {
        std::uint64_t availableBytes = 60 * GiB;
        LocalMemoryPressure pressure = LocalMemoryPressure::normal;
    };

    // `envelopes`: model identifier → required bytes, all at revision "r1"; those named in
    // `protectedFallbackIDs` may be reserved as the protected fallback.
    WorkspaceMemoryLedger(TestExecutor& executor, const std::map<std::string, std::uint64_t>& envelopes,
                          const std::set<std::string>& protectedFallbackIDs = {}) {
        ledger = std::make_shared<LocalMemorySafetyManager>(64 * GiB, 4 * GiB, 4 * GiB, LocalMemoryPressure::normal,
                                                            [host = host_] { return host->read(); }, [] { return 1000.0; });
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &executor;
        options.ledgerExecutor = &executor;
        std::map<std::string, LocalMemoryEnvelope> byID;
        for (const auto& [id, bytes] : envelopes) byID[id] = LocalMemoryEnvelope{id, "r1", bytes, "evidence", protectedFallbackIDs.contains(id)};
        options.envelopesByID = byID;
        options.transientAllowancesByID = std::map<std::string, std::uint64_t>{};
        supervisor = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
    }

    void setHost(Host host) { host_->set(host); }
    static std::string workerKey(const UUID& sessionID, const std::string& modelID, std::uint64_t generation) {
        return SessionWorkerMemorySupervisor::workerKey(sessionID, modelID, generation);
    }
    LocalMemorySafetySnapshot state() { return *ledger->detailedSnapshot(); }

    std::shared_ptr<LocalMemorySafetyManager> ledger;
    std::shared_ptr<SessionWorkerMemorySupervisor> supervisor;

private:
    struct HostState {
        std::mutex mutex;
        Host host;
        std::optional<LocalHostMemorySnapshot> read() {
            std::lock_guard lock(mutex);
            return LocalHostMemorySnapshot{1000.0, 64 * GiB, host.availableBytes, host.pressure};
        }
        void set(Host value) {
            std::lock_guard lock(mutex);
            host = value;
        }
    };
    std::shared_ptr<HostState> host_ = std::make_shared<HostState>();
};

}  // namespace korvel::test
