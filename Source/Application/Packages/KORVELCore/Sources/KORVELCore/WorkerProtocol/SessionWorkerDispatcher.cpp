/*
 * Feeds raw input through a line reader and sorts each line into a lease answer, a request or a
 * malformed line. Lease answers go to the pending leases shared with the event sinks, which is how
 * a reply read here reaches a reservation made by a running stream. Requests are validated,
 * encoded again and passed to the runtime, with replies that write the closing lines to the shared
 * output. Those replies hold their own copies of what they need and do not refer to the
 * dispatcher, so they may run after it is gone.
 */
#include "KORVELCore/WorkerProtocol/SessionWorkerDispatcher.h"

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerEventSink.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

namespace {

// Lets a line be tried as one record type after another: a mismatch that raises `Error` becomes
// none, while other exceptions pass through.
template <class Record>
std::optional<Record> decodeOrNothing(const JSON& json) {
    try {
        return decodeJSON<Record>(json);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Used as the fallback of both runtime replies, so a dropped request still gets its closing line.
std::exception_ptr droppedError() {
    return std::make_exception_ptr(MessageError("The runtime ended the request without answering it."));
}

}  // namespace

SessionWorkerDispatcher::SessionWorkerDispatcher(UUID sessionID, std::int32_t processID, std::shared_ptr<KORVELRuntimeXPCProtocol> runtime,
                                                 std::shared_ptr<SessionWorkerLineWriter> output, Executor& timers,
                                                 SessionWorkerDispatcherOptions options)
    : sessionID_(sessionID),
      processID_(processID),
      runtime_(std::move(runtime)),
      output_(std::move(output)),
      leases_(std::make_shared<SessionWorkerPendingLeases>(timers, options.leaseWait)),
      input_(options.maximumLineBytes) {}

bool SessionWorkerDispatcher::writeReady() { return output_->write(SessionWorkerMessage::ready(sessionID_, processID_)); }

void SessionWorkerDispatcher::receive(std::string_view bytes) {
    // Held while the lines are handled as well, so the reader's state and the order of lines stay
    // consistent; code reached from `handleLine` must not call `receive` on the same thread.
    std::lock_guard lock(inputMutex_);
    input_.append(bytes);
    for (;;) {
        const auto next = input_.next();
        // An unfinished line stays in the reader for the next call: after "A\nB\nC", A and B are
        // handled and C waits for its LF.
        if (next.status == LineReader::Status::incomplete) return;
        if (next.status == LineReader::Status::overLimit) {
            // The overlong line has to be skipped before continuing, otherwise the next pass would
            // meet the same line again.
            input_.skipOverlongLine();
            writeMalformed();
            continue;
        }
        handleLine(next.line);
    }
}

void SessionWorkerDispatcher::writeMalformed() {
    output_->write(SessionWorkerMessage::failed(sessionID_, processID_, std::nullopt, std::string(SessionWorkerText::malformedRequest)));
}

void SessionWorkerDispatcher::handleLine(std::string_view line) {
    if (line.empty()) return;
    JSON json;
    try {
        json = readJSON(line, {.requireContainerAtTop = true});
    } catch (const Error&) {
        writeMalformed();
        return;
    }

    // Tried before the request type. Once a line decodes as a memory reply it is finished here,
    // even if it belongs to another worker, and is not reported as malformed.
    if (const auto reply = decodeOrNothing<SessionWorkerMemoryReply>(json)) {
        if (reply->sessionID == sessionID_ && reply->processID == processID_ &&
            reply->protocolVersion == RuntimeContract::protocolVersion) {
            leases_->answer(reply->leaseID, reply->accepted);
        }
        return;
    }

    const auto request = decodeOrNothing<SessionWorkerRequest>(json);
    // A request for another Session counts as malformed, so its answer carries no request
    // identifier.
    if (!request || request->command.sessionID != sessionID_) {
        writeMalformed();
        return;
    }
    try {
        // From here on the request is known to be ours, so failures name its identifier.
        request->command.validate();
    } catch (const Error& error) {
        output_->write(SessionWorkerMessage::failed(sessionID_, processID_, request->requestID, error.description()));
        return;
    }

    std::string commandData;
    try {
        // Only the command is passed on; the request identifier and the streaming choice stay on
        // this side and come back through the reply's captures.
        commandData = toJSON(request->command).dump();
    } catch (const std::exception& error) {
        output_->write(SessionWorkerMessage::failed(sessionID_, processID_, request->requestID, std::string(error.what())));
        return;
    }
    // A runtime that throws instead of answering drops its reply, which then answers for it.
    try {
        if (request->streamsEvents) {
            runStreamed(request->requestID, std::move(commandData));
        } else {
            runSingle(request->requestID, std::move(commandData));
        }
    } catch (...) {
    }
}

void SessionWorkerDispatcher::runStreamed(const UUID& requestID, std::string commandData) {
    // The sink shares `leases_` with this dispatcher, so that `handleLine` can answer the
    // reservations it registers.
    auto sink = std::make_shared<SessionWorkerEventSink>(sessionID_, processID_, requestID, output_, leases_);
    // Writes exactly one closing line, `failed` or `finished`, unlike `runSingle`, which writes
    // `finished` in both cases.
    KORVELRuntimeErrorReply reply(
        [output = output_, sessionID = sessionID_, processID = processID_, requestID](std::exception_ptr error) {
            if (error) {
                output->write(SessionWorkerMessage::failed(sessionID, processID, requestID, runtimeErrorDescription(error)));
            } else {
                output->write(SessionWorkerMessage::finished(sessionID, processID, requestID));
            }
        },
        {droppedError()});
    runtime_->streamWithCommandData(std::move(commandData), std::move(sink), std::move(reply));
}

void SessionWorkerDispatcher::runSingle(const UUID& requestID, std::string commandData) {
    KORVELRuntimeDataReply reply(
        [output = output_, sessionID = sessionID_, processID = processID_, requestID](std::optional<std::string> answer,
                                                                                      std::exception_ptr error) {
            std::optional<RuntimeEvent> event;
            // The event stays empty on an error, on a missing answer and on one that does not
            // decode; all three lead to a `failed` line.
            if (!error && answer) {
                try {
                    event = decodeJSONText<RuntimeEvent>(*answer, {.requireContainerAtTop = true});
                } catch (const Error&) {
                }
            }
            if (event) {
                output->write(SessionWorkerMessage::forEvent(sessionID, processID, requestID, std::move(*event)));
            } else {
                // Text is given only for a reported error; a missing or undecodable answer
                // produces a `failed` line without one.
                std::optional<std::string> text;
                if (error) text = runtimeErrorDescription(error);
                output->write(SessionWorkerMessage::failed(sessionID, processID, requestID, std::move(text)));
            }
            // Follows the `event` line and the `failed` line alike, so a single request yields two
            // lines.
            output->write(SessionWorkerMessage::finished(sessionID, processID, requestID));
        },
        {std::nullopt, droppedError()});
    runtime_->sendWithCommandData(std::move(commandData), std::move(reply));
}

}  // namespace korvel
