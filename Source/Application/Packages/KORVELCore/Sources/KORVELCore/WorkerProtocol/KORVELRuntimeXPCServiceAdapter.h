#pragma once

#include <memory>

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELPlatform/IPC/IPCConnection.h"

namespace korvel {

// Exports a runtime service object on the IPC transport: `handler()` answers the peer's calls to
// the root object by method name and hands them to `service`, with the sink that a stream passes
// wrapped in a KORVELRuntimeEventSinkProxy. Errors reach the peer as their description. A call
// with an unknown method, a stream without a sink or a cancel without a readable identifier is
// answered with an error and never reaches the service. Give the handler to an IPCListener (one
// service for every connection) or to one IPCConnection.
class KORVELRuntimeXPCServiceAdapter final {
public:
    explicit KORVELRuntimeXPCServiceAdapter(std::shared_ptr<KORVELRuntimeXPCProtocol> service);

    IPCCallHandler handler() const;

private:
    std::shared_ptr<KORVELRuntimeXPCProtocol> service_;
};

}  // namespace korvel
