#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel::test {

// A runtime service without an engine, for exercising the protocols end to end. `send` answers
// `negotiate` and `generate` as a real service does and every other kind with a `failed` event
// (`serviceUnavailable`); `stream` checks the command like a real service, may first ask its sink
// for memory, then emits `streamData` (by default generationStarted, one token, completed for the
// command's request) one event at a time, each after the sink's reply, and stops with an error at
// the first refusal. Work runs on `executor`.
class RuntimeTestService final : public KORVELRuntimeXPCProtocol {
public:
    explicit RuntimeTestService(Executor& executor) : executor_(executor) {}

    void sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) override;
    void streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                               KORVELRuntimeErrorReply reply) override;
    void cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) override;

    // Event payloads to stream instead of the default three events; built from the command.
    std::function<std::vector<std::string>(const RuntimeCommand&)> streamData;
    // Asks the sink for this many bytes before the first event, when set.
    std::optional<std::uint64_t> memoryToReserve;
    // Sends every event without waiting for the sink's replies, as a broken runtime would.
    bool waitsForSinkReplies = true;

    std::atomic<int> streamsStarted{0};
    std::atomic<int> eventsEmitted{0};
    std::atomic<int> cancelCalls{0};

    std::vector<bool> leaseDecisions() const;

    static std::vector<std::string> defaultStreamData(const RuntimeCommand& command);

private:
    struct Run;
    Executor& executor_;
    mutable std::mutex mutex_;
    std::vector<bool> leaseDecisions_;
};

}  // namespace korvel::test
