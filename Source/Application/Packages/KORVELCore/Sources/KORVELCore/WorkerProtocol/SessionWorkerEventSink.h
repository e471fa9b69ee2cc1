#pragma once

#include <cstdint>
#include <memory>

#include "KORVELCore/Runtime/KORVELRuntimeEventSink.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerLineWriter.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerPendingLeases.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The sink a worker hands to the runtime for one streamed request line: every event becomes an
// `event` line (or, when it does not decode, a `failed` line saying so) and is reported as taken;
// a memory request becomes a `memoryLease` line under a fresh lease UUID and is answered by the
// application's reply or refused when the pending-lease wait runs out.
class SessionWorkerEventSink final : public KORVELRuntimeEventSink {
public:
    SessionWorkerEventSink(UUID sessionID, std::int32_t processID, UUID requestID, std::shared_ptr<SessionWorkerLineWriter> output,
                           std::shared_ptr<SessionWorkerPendingLeases> leases);

    void receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) override;
    void reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) override;

private:
    UUID sessionID_;
    std::int32_t processID_;
    UUID requestID_;
    std::shared_ptr<SessionWorkerLineWriter> output_;
    std::shared_ptr<SessionWorkerPendingLeases> leases_;
};

}  // namespace korvel
