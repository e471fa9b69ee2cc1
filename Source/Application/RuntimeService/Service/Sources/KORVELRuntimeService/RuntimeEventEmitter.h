#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/KORVELRuntimeEventSink.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Error.h"
#include "KORVELRuntimeService/RuntimeGrantReply.h"

namespace korvel::runtime {

// The optional fields of one emitted event. An emitted event never carries an output budget or a
// queue record: those belong to the single replies of sent commands.
struct RuntimeEventFields {
    std::optional<std::string> text;
    std::optional<RuntimeErrorCode> errorCode;
    std::optional<std::string> message;
    std::optional<RuntimeGenerationMetrics> generationMetrics;
    std::optional<RuntimeReasoningOutputUpdate> reasoningUpdate;
    std::optional<RuntimeRequestProgress> requestProgress;
};

// Numbers the events of one streamed request from 0 and hands them to the client's sink one at a
// time: `emit` returns only once the sink has answered, so a caller that awaits each emit delivers
// them in order. Memory-lease requests travel beside the events, unnumbered.
//
// One stream task uses an emitter at a time; it needs no lock. The sink may answer on any thread.
class RuntimeEventEmitter final {
public:
    // The sink answered no to an event.
    class EmitError final : public Error {
    public:
        enum class Case { rejected };
        explicit EmitError(Case kind = Case::rejected) : case_(kind) {}
        Case kind() const { return case_; }
        std::string description() const override;

    private:
        Case case_;
    };

    // Lease time-outs run on `timers`, which must outlive every lease request.
    RuntimeEventEmitter(std::shared_ptr<KORVELRuntimeEventSink> sink, UUID requestID, Executor& timers,
                        Executor::Clock::duration leaseWait = RuntimeGrantReply::defaultWait);

    // Takes the next sequence number (an event that fails to encode still uses it), encodes the
    // event and waits, without a time limit, for the sink's answer. Throws EncodingError, or
    // EmitError when the sink refuses.
    Task<void> emit(RuntimeEventKind kind, RuntimeEventFields fields = {});

    // The client's answer to a lease request: no when the request cannot be encoded, at once from
    // a sink that takes no lease requests, and when no answer comes within the lease wait (a later
    // answer is ignored). Never throws but for the awaiting task's cancellation.
    Task<bool> reserveMemory(RuntimeMemoryLeaseRequest request);

    const UUID& requestID() const { return requestID_; }
    // The number the next event will carry.
    std::int64_t sequence() const { return sequence_; }

    // The stream's progress throttle: the last progress sent and when, in seconds of uptime.
    std::optional<RuntimeRequestProgress> lastProgress;
    double lastProgressAt = 0;

private:
    std::shared_ptr<KORVELRuntimeEventSink> sink_;
    UUID requestID_;
    Executor& timers_;
    Executor::Clock::duration leaseWait_;
    std::int64_t sequence_ = 0;
};

}  // namespace korvel::runtime
