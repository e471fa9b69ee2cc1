#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerLineWriter.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerPendingLeases.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Process/LineReader.h"

namespace korvel {

struct SessionWorkerDispatcherOptions {
    // A longer input line is dropped through its LF and answered like an unreadable one.
    std::size_t maximumLineBytes = std::size_t(64) << 20;
    Executor::Clock::duration leaseWait = SessionWorkerPendingLeases::defaultWait;
};

// The worker's side of the line protocol for one Session: cuts standard input into lines and
// answers each one. A memory reply that matches this worker answers its pending lease (anything
// else about it is dropped silently); a request for this Session is validated and run through
// `runtime`, streamed with a SessionWorkerEventSink or sent for a single answer, and always ends
// in `finished` or `failed`; every other line gets one `failed` line without `requestID`.
// Empty lines are ignored.
//
// `receive` is meant for the one thread that reads standard input; lines are handled in order on
// that thread. The runtime may answer on any thread. Lease timeouts run on `timers`.
class SessionWorkerDispatcher final {
public:
    SessionWorkerDispatcher(UUID sessionID, std::int32_t processID, std::shared_ptr<KORVELRuntimeXPCProtocol> runtime,
                            std::shared_ptr<SessionWorkerLineWriter> output, Executor& timers,
                            SessionWorkerDispatcherOptions options = {});

    // Writes the `ready` line; the first thing a worker says.
    bool writeReady();

    // Bytes as they arrived on standard input.
    void receive(std::string_view bytes);

    // One line without its LF.
    void handleLine(std::string_view line);

    const std::shared_ptr<SessionWorkerPendingLeases>& pendingLeases() const { return leases_; }

private:
    void writeMalformed();
    void runStreamed(const UUID& requestID, std::string commandData);
    void runSingle(const UUID& requestID, std::string commandData);

    UUID sessionID_;
    std::int32_t processID_;
    std::shared_ptr<KORVELRuntimeXPCProtocol> runtime_;
    std::shared_ptr<SessionWorkerLineWriter> output_;
    std::shared_ptr<SessionWorkerPendingLeases> leases_;
    std::mutex inputMutex_;
    LineReader input_;
};

}  // namespace korvel
