// A stand-in for the runtime in service mode, for the shared client's tests while the real
// service mode is not built: it takes its listening socket the same way (socket activation, else
// it binds the runtime socket itself), answers `negotiate`, refuses every other command with a
// `failed` reply, and fails every stream with one `failed` event (no preflight prepared it). It
// ends when its parent does.

#include <chrono>
#include <thread>
#include <unistd.h>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCServiceAdapter.h"
#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCListener.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

RuntimeEvent eventFor(const UUID& requestID, RuntimeEventKind kind) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = requestID;
    event.kind = kind;
    return event;
}

class FakeService final : public KORVELRuntimeXPCProtocol {
public:
    void sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) override {
        const auto command = decodeJSONText<RuntimeCommand>(commandData);
        RuntimeEvent event = eventFor(command.requestID, RuntimeEventKind::negotiated);
        if (command.kind != RuntimeCommandKind::negotiate) {
            event.kind = RuntimeEventKind::failed;
            event.errorCode = RuntimeErrorCode::modelLoadFailed;
            event.message = "This service prepares no model.";
        }
        reply(toJSON(event).dump(), nullptr);
    }

    void streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                               KORVELRuntimeErrorReply reply) override {
        const auto command = decodeJSONText<RuntimeCommand>(commandData);
        RuntimeEvent event = eventFor(command.requestID, RuntimeEventKind::failed);
        event.errorCode = RuntimeErrorCode::outputBudgetFailed;
        eventSink->receiveWithEventData(toJSON(event).dump(),
                                        KORVELReplyBlock<bool>([reply](bool) { reply(nullptr); }, {false}));
    }

    void cancelWithRequestID(UUID, KORVELRuntimeBooleanReply reply) override { reply(false); }
};

}  // namespace

int main() {
    const pid_t parent = ::getppid();
    ThreadPool pool(2);
    auto listener = IPCListener::open(pool, KORVELRuntimeXPCServiceAdapter(std::make_shared<FakeService>()).handler());
    while (::getppid() == parent) std::this_thread::sleep_for(100ms);
    return 0;
}
