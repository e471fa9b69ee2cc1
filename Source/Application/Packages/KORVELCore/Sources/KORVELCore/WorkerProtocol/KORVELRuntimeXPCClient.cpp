/*
 * Turns each runtime call into an IPC call and translates the IPC outcome back into the reply type
 * its caller expects. For a stream it also supplies a handler that runs in the other direction,
 * taking the service's calls by method name and passing them to the local sink. The calls return
 * without waiting for the outcome, which reaches the reply through a handler.
 */
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCClient.h"

#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

namespace {

std::exception_ptr outcomeError(const IPCOutcome& outcome) {
    return outcome ? nullptr : std::make_exception_ptr(outcome.error());
}

// Sorts an outcome into three cases: a failure gives no data and the error, an empty payload gives
// neither data nor error, and anything else gives the data.
IPCReplyHandler dataReplyHandler(KORVELRuntimeDataReply reply) {
    return [reply](IPCOutcome outcome) {
        if (!outcome) {
            reply(std::nullopt, outcomeError(outcome));
        } else if (outcome->empty()) {
            reply(std::nullopt, nullptr);
        } else {
            reply(std::move(*outcome), nullptr);
        }
    };
}

// The `{false}` is the answer given when the reply is dropped unused, so a sink that forgets to
// answer counts as refusing.
KORVELRuntimeBooleanReply booleanReplyTo(const IPCReply& reply) {
    return KORVELRuntimeBooleanReply([reply](bool value) { reply.succeed(encodeRuntimeBoolean(value)); }, {false});
}

// The local end of the sink passed with a stream: turns the service's back-calls into calls of
// the application's sink.
IPCCallHandler sinkHandler(std::shared_ptr<KORVELRuntimeEventSink> sink) {
    return [sink = std::move(sink)](IPCIncomingCall call) {
        const bool receive = call.method == KORVELRuntimeEventSinkMethod::receive;
        // An unknown name fails before a boolean reply is built, so the peer receives an error
        // rather than a plain refusal.
        if (!receive && call.method != KORVELRuntimeEventSinkMethod::reserveMemory) {
            call.reply.fail("The event sink does not answer “" + call.method + "”.");
            return;
        }
        auto reply = booleanReplyTo(call.reply);
        try {
            if (receive) {
                // The sink gets a copy of `reply`; the local one must stay usable for the catch
                // below.
                sink->receiveWithEventData(std::move(call.arguments), reply);
            } else {
                sink->reserveMemoryWithRequestData(std::move(call.arguments), reply);
            }
        } catch (...) {
            reply(false);
        }
    };
}

}  // namespace

KORVELRuntimeXPCClient::KORVELRuntimeXPCClient(std::shared_ptr<IPCConnection> connection)
    : connection_(std::move(connection)) {}

void KORVELRuntimeXPCClient::sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) {
    connection_->call(KORVELRuntimeXPCMethod::send, commandData, dataReplyHandler(std::move(reply)));
}

void KORVELRuntimeXPCClient::streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                                                   KORVELRuntimeErrorReply reply) {
    // Only the error matters here: whatever text a successful outcome carries is ignored and
    // reported as a normal end.
    connection_->call(KORVELRuntimeXPCMethod::stream, commandData, sinkHandler(std::move(eventSink)),
                      [reply](IPCOutcome outcome) { reply(outcomeError(outcome)); });
}

void KORVELRuntimeXPCClient::cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) {
    connection_->call(KORVELRuntimeXPCMethod::cancel, requestID.uuidString(), [reply](IPCOutcome outcome) {
        // A failed call, an unreadable answer and a real "false" all arrive as false, so the
        // caller cannot tell "not found" from "not reached".
        reply(outcome && decodeRuntimeBoolean(*outcome).value_or(false));
    });
}

void KORVELRuntimeXPCClient::injectMemoryPressureForTesting(std::string level, KORVELRuntimeDataReply reply) {
    connection_->call(KORVELRuntimeXPCMethod::injectMemoryPressure, level, dataReplyHandler(std::move(reply)));
}

}  // namespace korvel
