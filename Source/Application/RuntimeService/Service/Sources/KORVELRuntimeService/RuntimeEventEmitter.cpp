/*
 * Carries a streamed request's events and memory-lease questions from the stream task to the
 * client's sink. Both paths encode to JSON text, pass the sink a reply block and suspend the task
 * until an answer arrives. They differ in failure: a refused or unencodable event throws, while a
 * lease request that cannot be encoded is simply a no.
 */
#include "KORVELRuntimeService/RuntimeEventEmitter.h"

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELRuntimeService/RuntimeEventEncoding.h"

namespace korvel::runtime {

std::string RuntimeEventEmitter::EmitError::description() const {
    return "The client refused an event of the streamed request.";
}

RuntimeEventEmitter::RuntimeEventEmitter(std::shared_ptr<KORVELRuntimeEventSink> sink, UUID requestID,
                                         Executor& timers, Executor::Clock::duration leaseWait)
    : sink_(std::move(sink)), requestID_(requestID), timers_(timers), leaseWait_(leaseWait) {}

Task<void> RuntimeEventEmitter::emit(RuntimeEventKind kind, RuntimeEventFields fields) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = requestID_;
    // The number is taken before encoding and is not given back: if event 3 fails to encode or is
    // refused, the next one carries 4.
    event.sequence = sequence_++;
    event.kind = kind;
    event.text = std::move(fields.text);
    event.errorCode = fields.errorCode;
    event.message = std::move(fields.message);
    event.generationMetrics = std::move(fields.generationMetrics);
    event.reasoningUpdate = std::move(fields.reasoningUpdate);
    event.requestProgress = std::move(fields.requestProgress);
    std::string data = encodeRuntimeEvent(event);

    OneShot<bool> accepted;
    // The block holds its own copy of the one-shot, and its answer resumes the await below.
    sink_->receiveWithEventData(std::move(data),
                                KORVELReplyBlock<bool>([accepted](bool taken) { accepted.succeed(taken); }, {false}));
    const bool taken = co_await accepted;
    if (!taken) throw EmitError(EmitError::Case::rejected);
}

Task<bool> RuntimeEventEmitter::reserveMemory(RuntimeMemoryLeaseRequest request) {
    std::string data;
    try {
        data = toJSON(request).dump(-1, ' ', false, JSON::error_handler_t::strict);
    } catch (...) {
        // Returns before the reply object exists, so no time-out is armed for a request that was
        // never sent.
        co_return false;
    }
    // The wait starts here, before the sink is called, so time spent inside that call counts
    // against it.
    RuntimeGrantReply reply(timers_, leaseWait_);
    // A sink that keeps the default lease call answers no before this returns.
    sink_->reserveMemoryWithRequestData(std::move(data),
                                        KORVELReplyBlock<bool>([reply](bool granted) { reply.finish(granted); }, {false}));
    co_return co_await reply.answer();
}

}  // namespace korvel::runtime
