#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "Runtime/RuntimeServiceLauncher.h"

namespace korvel::test {

// A runtime service inside the test process whose every answer the test gives. Calls arrive
// over a real IPC connection (through the same adapter the runtime uses) and wait in queues
// until the test takes and answers them.
class ScriptedRuntimeService final : public KORVELRuntimeXPCProtocol {
public:
    struct Send {
        RuntimeCommand command;
        std::string data;
        KORVELRuntimeDataReply reply;
    };
    struct Stream {
        RuntimeCommand command;
        std::string data;
        std::shared_ptr<KORVELRuntimeEventSink> sink;
        KORVELRuntimeErrorReply reply;
    };
    struct Cancel {
        UUID requestID;
        KORVELRuntimeBooleanReply reply;
    };

    void sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) override;
    void streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                               KORVELRuntimeErrorReply reply) override;
    void cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) override;

    // The next call of each kind, in arrival order; throws after `limit` without one.
    Send nextSend(std::chrono::milliseconds limit = std::chrono::seconds(10));
    Stream nextStream(std::chrono::milliseconds limit = std::chrono::seconds(10));
    Cancel nextCancel(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t callCount() const;
    std::size_t cancelCount() const;

private:
    template <class T>
    T take(std::deque<T>& queue, std::chrono::milliseconds limit);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Send> sends_;
    std::deque<Stream> streams_;
    std::deque<Cancel> cancels_;
    std::size_t calls_ = 0;
    std::size_t cancelCalls_ = 0;
};

// The reply event a runtime gives to `command`: sequence 0, its request, the current version.
RuntimeEvent replyEvent(const RuntimeCommand& command, RuntimeEventKind kind);
// One event of a stream for `requestID`.
RuntimeEvent streamEvent(const UUID& requestID, std::int64_t sequence, RuntimeEventKind kind);
std::string eventData(const RuntimeEvent& event);
// Hands `event` to the client's sink and waits for its answer.
bool deliver(KORVELRuntimeEventSink& sink, const RuntimeEvent& event);
bool deliverData(KORVELRuntimeEventSink& sink, std::string data);
bool requestMemory(KORVELRuntimeEventSink& sink, std::string requestData);

// Starts "services" for a RuntimeClient: each launch connects the client to the scripted
// service over a fresh socket pair, with a sleeping child standing in as the service process.
class ScriptedServiceLauncher final : public RuntimeServiceLauncher {
public:
    ScriptedServiceLauncher(std::shared_ptr<ScriptedRuntimeService> service, Executor& serverExecutor);
    ~ScriptedServiceLauncher() override;

    LaunchedRuntimeService launch(Executor& callbacks) override;

    std::size_t launchCount() const;
    std::shared_ptr<ChildProcess> process(std::size_t launch) const;
    // The service side of a launch's connection; closing it is the service going away.
    std::shared_ptr<IPCConnection> serverConnection(std::size_t launch) const;

private:
    std::shared_ptr<ScriptedRuntimeService> service_;
    Executor& serverExecutor_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<IPCConnection>> servers_;
    std::vector<std::shared_ptr<ChildProcess>> processes_;
};

}  // namespace korvel::test
