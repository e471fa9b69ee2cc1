#pragma once

#include <memory>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELPlatform/IPC/IPCConnection.h"

namespace korvel {

// The application's proxy for the runtime service at the other end of an IPC connection. Each
// call becomes one call of the same method name on the peer's root object; a stream passes a
// handler for `eventSink` along, through which the service calls the sink back until the
// stream's reply arrives. Transport failures answer the reply like any error (a lost connection
// answers everything pending at once); a sink that throws refuses what it was given.
// Thread-safe; keeps the connection alive.
class KORVELRuntimeXPCClient final : public KORVELRuntimeXPCProtocol {
public:
    explicit KORVELRuntimeXPCClient(std::shared_ptr<IPCConnection> connection);

    void sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) override;
    void streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                               KORVELRuntimeErrorReply reply) override;
    void cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) override;
    void injectMemoryPressureForTesting(std::string level, KORVELRuntimeDataReply reply) override;

    const std::shared_ptr<IPCConnection>& connection() const { return connection_; }

private:
    std::shared_ptr<IPCConnection> connection_;
};

}  // namespace korvel
