#include "Runtime/RuntimeTestService.h"

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELCore/Runtime/RuntimeServiceCommandRules.h"
#include "KORVELPlatform/Error.h"

namespace korvel::test {

namespace {
RuntimeEvent eventFor(const RuntimeCommand& command, std::int64_t sequence, RuntimeEventKind kind) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = command.requestID;
    event.sequence = sequence;
    event.kind = kind;
    return event;
}
}  // namespace

struct RuntimeTestService::Run : std::enable_shared_from_this<Run> {
    RuntimeTestService& service;
    std::shared_ptr<KORVELRuntimeEventSink> sink;
    KORVELRuntimeErrorReply reply;
    std::vector<std::string> data;
    std::size_t next = 0;

    Run(RuntimeTestService& s, std::shared_ptr<KORVELRuntimeEventSink> k, KORVELRuntimeErrorReply r, std::vector<std::string> d)
        : service(s), sink(std::move(k)), reply(std::move(r)), data(std::move(d)) {}

    void reserve(const RuntimeMemoryLeaseRequest& request) {
        sink->reserveMemoryWithRequestData(toJSON(request).dump(), KORVELReplyBlock<bool>(
                                                                       [self = shared_from_this()](bool granted) {
                                                                           {
                                                                               std::lock_guard lock(self->service.mutex_);
                                                                               self->service.leaseDecisions_.push_back(granted);
                                                                           }
                                                                           self->service.executor_.post([self] { self->emit(); });
                                                                       },
                                                                       {false}));
    }

    void emit() {
        if (!service.waitsForSinkReplies) {
            // Everything at once; the stream ends when every event has been answered.
            auto unanswered = std::make_shared<std::atomic<std::size_t>>(data.size());
            if (data.empty()) reply(nullptr);
            for (auto& payload : data) {
                ++service.eventsEmitted;
                sink->receiveWithEventData(payload, KORVELReplyBlock<bool>(
                                                        [self = shared_from_this(), unanswered](bool) {
                                                            if (--*unanswered == 0) self->reply(nullptr);
                                                        },
                                                        {false}));
            }
            return;
        }
        if (next == data.size()) {
            reply(nullptr);
            return;
        }
        ++service.eventsEmitted;
        sink->receiveWithEventData(data[next++], KORVELReplyBlock<bool>(
                                                     [self = shared_from_this()](bool taken) {
                                                         if (!taken) {
                                                             self->reply(std::make_exception_ptr(
                                                                 MessageError("The client refused a runtime event.")));
                                                             return;
                                                         }
                                                         self->service.executor_.post([self] { self->emit(); });
                                                     },
                                                     {false}));
    }
};

std::vector<std::string> RuntimeTestService::defaultStreamData(const RuntimeCommand& command) {
    auto token = eventFor(command, 1, RuntimeEventKind::token);
    token.text = "Hello";
    return {toJSON(eventFor(command, 0, RuntimeEventKind::generationStarted)).dump(), toJSON(token).dump(),
            toJSON(eventFor(command, 2, RuntimeEventKind::completed)).dump()};
}

void RuntimeTestService::sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) {
    RuntimeCommand command;
    try {
        command = RuntimeServiceCommandRules::decodeValidatedCommand(commandData);
    } catch (...) {
        reply(std::nullopt, std::current_exception());
        return;
    }
    if (auto answer = RuntimeServiceCommandRules::immediateSendAnswer(command)) {
        reply(toJSON(*answer).dump(), nullptr);
        return;
    }
    executor_.post([command, reply] {
        auto event = eventFor(command, 0, RuntimeEventKind::failed);
        event.errorCode = RuntimeErrorCode::serviceUnavailable;
        event.message = "The test runtime has no engine.";
        reply(toJSON(event).dump(), nullptr);
    });
}

void RuntimeTestService::streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                                               KORVELRuntimeErrorReply reply) {
    RuntimeCommand command;
    try {
        command = RuntimeServiceCommandRules::decodeValidatedCommand(commandData);
        RuntimeServiceCommandRules::requireStreamableCommand(command);
    } catch (...) {
        reply(std::current_exception());
        return;
    }
    ++streamsStarted;
    auto run = std::make_shared<Run>(*this, std::move(eventSink), std::move(reply),
                                     streamData ? streamData(command) : defaultStreamData(command));
    const auto memory = memoryToReserve;
    executor_.post([run, memory, requestID = command.requestID] {
        if (memory) {
            run->reserve(RuntimeMemoryLeaseRequest{requestID, *memory, *memory / 2});
        } else {
            run->emit();
        }
    });
}

void RuntimeTestService::cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) {
    (void)requestID;
    ++cancelCalls;
    reply(false);
}

std::vector<bool> RuntimeTestService::leaseDecisions() const {
    std::lock_guard lock(mutex_);
    return leaseDecisions_;
}

}  // namespace korvel::test
