/*
 * Receives IPC calls, picks the service method by name and wraps the IPC reply in the block type
 * that method expects. Arguments are checked before the service is involved, and a bad one is
 * answered with a failure at once. Every wrapped reply carries a fallback for being dropped, and
 * exceptions leaving the service are turned into failures too, so the peer is not left waiting.
 */
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCServiceAdapter.h"

#include "KORVELCore/WorkerProtocol/KORVELRuntimeEventSinkProxy.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

namespace {

// Sent as the error when the service lets go of a data or stream reply without using it.
constexpr const char* droppedText = "The runtime service ended the call without answering it.";

KORVELRuntimeDataReply dataReplyTo(const IPCReply& reply) {
    return KORVELRuntimeDataReply(
        [reply](std::optional<std::string> data, std::exception_ptr error) {
            if (error) {
                reply.fail(runtimeErrorDescription(error));
            } else {
                // "No data" travels as an empty payload, which the client turns back into none; an
                // empty string from the service therefore looks the same to the peer.
                reply.succeed(data.value_or(std::string()));
            }
        },
        {std::nullopt, std::make_exception_ptr(MessageError(droppedText))});
}

KORVELRuntimeErrorReply errorReplyTo(const IPCReply& reply) {
    return KORVELRuntimeErrorReply(
        [reply](std::exception_ptr error) {
            if (error) {
                reply.fail(runtimeErrorDescription(error));
            } else {
                // A normal end has nothing to report; success itself is the message.
                reply.succeed("");
            }
        },
        {std::make_exception_ptr(MessageError(droppedText))});
}

void dispatch(KORVELRuntimeXPCProtocol& service, IPCIncomingCall call) {
    using namespace KORVELRuntimeXPCMethod;
    if (call.method == send) {
        service.sendWithCommandData(std::move(call.arguments), dataReplyTo(call.reply));
    } else if (call.method == stream) {
        if (!call.passedObject) {
            call.reply.fail("A streamed generation needs an event sink.");
            return;
        }
        // Must be owned by a `shared_ptr`, because the proxy calls `shared_from_this` to stay
        // alive while a remote call is pending.
        auto sink = std::make_shared<KORVELRuntimeEventSinkProxy>(std::move(*call.passedObject));
        service.streamWithCommandData(std::move(call.arguments), std::move(sink), errorReplyTo(call.reply));
    } else if (call.method == cancel) {
        // The identifier arrives as bare text, so it is parsed here rather than by the service.
        const auto requestID = UUID::parse(call.arguments);
        if (!requestID) {
            call.reply.fail("The cancellation named no valid request identifier.");
            return;
        }
        // A dropped cancel reply answers "false", as if no request had been found, instead of an
        // error.
        service.cancelWithRequestID(*requestID, KORVELRuntimeBooleanReply(
                                                    [reply = call.reply](bool found) { reply.succeed(encodeRuntimeBoolean(found)); },
                                                    {false}));
    } else if (call.method == injectMemoryPressure) {
        service.injectMemoryPressureForTesting(std::move(call.arguments), dataReplyTo(call.reply));
    } else {
        call.reply.fail("The runtime service does not answer “" + call.method + "”.");
    }
}

}  // namespace

KORVELRuntimeXPCServiceAdapter::KORVELRuntimeXPCServiceAdapter(std::shared_ptr<KORVELRuntimeXPCProtocol> service)
    : service_(std::move(service)) {}

IPCCallHandler KORVELRuntimeXPCServiceAdapter::handler() const {
    return [service = service_](IPCIncomingCall call) {
        // Copied before `call` is moved into `dispatch`, since the catch block still needs a way
        // to answer.
        const IPCReply reply = call.reply;
        try {
            dispatch(*service, std::move(call));
        } catch (...) {
            // A service that throws instead of answering still answers exactly once.
            reply.fail(runtimeErrorDescription(std::current_exception()));
        }
    };
}

}  // namespace korvel
