#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Runtime/KORVELReplyBlock.h"
#include "KORVELCore/Runtime/KORVELRuntimeEventSink.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Reply of `sendWithCommandData`: the answer's bytes (one JSON `RuntimeEvent`) or none, and the
// error or none.
using KORVELRuntimeDataReply = KORVELReplyBlock<std::optional<std::string>, std::exception_ptr>;
// Reply of `streamWithCommandData`: none after a normal end, else the error.
using KORVELRuntimeErrorReply = KORVELReplyBlock<std::exception_ptr>;
using KORVELRuntimeBooleanReply = KORVELReplyBlock<bool>;

// The runtime service's interface, the same in the application and the runtime: implemented by
// the runtime service object, by the client proxy that reaches it over IPC
// (KORVELRuntimeXPCClient), and called by the session worker. Every payload is a JSON record as
// bytes; only cancellation passes a bare identifier. Every method returns at once and answers
// through its reply exactly once, from any thread. Calls may come from any number of threads.
class KORVELRuntimeXPCProtocol {
public:
    virtual ~KORVELRuntimeXPCProtocol() = default;

    // Single answer to one JSON `RuntimeCommand`. Undecodable or invalid data: no answer and the
    // error, nothing executed.
    virtual void sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) = 0;

    // Runs one `generate` command, emitting its events through `eventSink` numbered from 0, one
    // call at a time, each after the previous reply. Answers once the generation is over.
    virtual void streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                                       KORVELRuntimeErrorReply reply) = 0;

    // True when the queue or the running generation had a request with that identifier.
    virtual void cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) = 0;

    // Declared only: nothing implements it and the application never calls it. The default
    // answers with an error.
    virtual void injectMemoryPressureForTesting(std::string level, KORVELRuntimeDataReply reply);
};

// The text a runtime-protocol error carries across a process boundary or into a worker line:
// the description of our own errors, `what()` of others, a fixed sentence for anything else.
std::string runtimeErrorDescription(const std::exception_ptr& error);

}  // namespace korvel
