/*
 * Drives the runtime executable from outside with a tiny installed model, once as a service behind
 * a socket and once as a Session worker behind pipes. Over the socket, commands travel as JSON
 * text and the reply callbacks settle `OneShot` values that a test can wait for. Over the pipes,
 * requests and messages are single JSON lines, read strictly in the order they arrive. In both
 * modes a command is preflighted first and then sent again, with its kind changed to `generate`,
 * and the resulting events go through `expectSequenced`. Both fixtures skip their tests when no
 * model fixtures are configured.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCClient.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCConnection.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "RuntimeProcessSupport.h"
#include "ServiceHarness.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using namespace std::chrono_literals;
using Kind = RuntimeEventKind;

// The validator keeps state between events, so they must be fed in the order received. The closing
// check catches a stream that broke off before a terminal event even though every event in it was
// acceptable.
void expectSequenced(const std::vector<RuntimeEvent>& events, const UUID& requestID) {
    RuntimeEventSequenceValidator validator(requestID);
    for (const RuntimeEvent& event : events) EXPECT_NO_THROW(validator.accept(event)) << static_cast<int>(event.kind);
    EXPECT_NO_THROW(validator.requireTerminalState());
}

// The runtime executable in service mode, started alone (it binds the socket itself) over an
// installed tiny model.
class ServiceOverSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in `SetUp` also keeps the test body from running, so the bodies can count on an
        // installed model and a started process.
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        tiny = fixtures::installTinyLlama(folders.storage(), folders.resources());
        ChildProcessOptions options;
        options.executable = runtimeExecutable().string();
        options.environment = folders.environment();
        options.pipeStandardInput = false;
        service = std::make_unique<ChildProcess>(ChildProcess::spawn(options));
        // `connect` needs the socket to exist, and the service binds it some time after the spawn
        // returns.
        ASSERT_TRUE(waitForPath(folders.socketPath(), 10s));
    }

    // Every call opens a connection of its own, which lets a test close one while another goes on.
    std::shared_ptr<KORVELRuntimeXPCClient> connect() {
        return std::make_shared<KORVELRuntimeXPCClient>(IPCConnection::connect(folders.socketPath(), pool));
    }

    // Turns the callback interface into a blocking call. The lambda holds a copy of `answer`, and
    // copies share one result, so the callback settles what this function waits for.
    static RuntimeEvent send(KORVELRuntimeXPCProtocol& client, const RuntimeCommand& command) {
        OneShot<RuntimeEvent> answer;
        client.sendWithCommandData(toJSON(command).dump(), KORVELRuntimeDataReply(
                                                               [answer](std::optional<std::string> data, std::exception_ptr error) {
                                                                   if (error) {
                                                                       answer.fail(error);
                                                                   } else {
                                                                       answer.succeed(decodeJSONText<RuntimeEvent>(data.value_or("")));
                                                                   }
                                                               },
                                                               {std::nullopt, nullptr}));
        return *answer.waitFor(60s);
    }

    // Returns without waiting, so a test can act while the stream runs. The result has two layers:
    // an empty `waitFor` means that no reply came in time, while an empty text inside it means
    // that the stream ended without an error.
    static OneShot<std::optional<std::string>> streamLater(KORVELRuntimeXPCProtocol& client,
                                                           std::shared_ptr<KORVELRuntimeEventSink> sink,
                                                           const RuntimeCommand& command) {
        OneShot<std::optional<std::string>> reply;
        client.streamWithCommandData(toJSON(command).dump(), std::move(sink), KORVELRuntimeErrorReply(
                                                                                  [reply](std::exception_ptr error) {
                                                                                      std::optional<std::string> text;
                                                                                      if (error) text = runtimeErrorDescription(error);
                                                                                      reply.succeed(text);
                                                                                  },
                                                                                  {nullptr}));
        return reply;
    }

    // Each call names a new random Session, so two commands made here do not share one. The
    // default of 8 tokens keeps a stream short.
    RuntimeCommand preflight(std::int64_t maxTokens = 8) const {
        RuntimeCommand command = commandOf(RuntimeCommandKind::preflight);
        command.sessionID = UUID::random();
        command.modelID = tiny.modelID;
        command.revision = tiny.revision;
        command.prompt = "Tell me something.";
        command.maxTokens = maxTokens;
        return command;
    }

    // Preflights and streams one request through `client`; returns the events, expecting a
    // normal end.
    std::vector<RuntimeEvent> generate(KORVELRuntimeXPCProtocol& client, std::shared_ptr<RecordingSink> sink = nullptr) {
        RuntimeCommand command = preflight();
        const RuntimeEvent admitted = send(client, command);
        EXPECT_EQ(admitted.kind, Kind::preflighted) << admitted.message.value_or("");
        // The admitted command itself is changed and sent again, so its request ID, Session, model
        // and prompt are the ones that were preflighted.
        command.kind = RuntimeCommandKind::generate;
        if (!sink) sink = std::make_shared<RecordingSink>();
        EXPECT_EQ(*streamLater(client, sink, command).waitFor(60s), std::nullopt);
        // The events are read after the stream's reply has arrived, not while they may still be
        // coming in.
        const auto events = sink->events();
        expectSequenced(events, command.requestID);
        return events;
    }

    // Members are destroyed in reverse order, so the `ChildProcess` object goes before the
    // `RuntimeFolders` whose paths the service was given.
    RuntimeFolders folders;
    fixtures::TinyLlamaInstallation tiny;
    std::unique_ptr<ChildProcess> service;
    ThreadPool pool{4};
};

TEST_F(ServiceOverSocket, NegotiatesLoadsPreflightsAndStreamsWithLeasesThroughTheClientsSink) {
    auto client = connect();
    const RuntimeCommand negotiate = commandOf(RuntimeCommandKind::negotiate);
    const RuntimeEvent negotiated = send(*client, negotiate);
    EXPECT_EQ(negotiated.kind, Kind::negotiated);
    EXPECT_EQ(negotiated.requestID, negotiate.requestID);
    EXPECT_EQ(send(*client, loadCommand(tiny.modelID, tiny.revision)).kind, Kind::ready);

    // The test passes its own sink so that it can look at the lease requests afterwards;
    // `generate` returns just the events.
    auto sink = std::make_shared<RecordingSink>();
    const auto events = generate(*client, sink);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, Kind::generationStarted);
    EXPECT_EQ(events.back().kind, Kind::completed);
    EXPECT_TRUE(events.back().generationMetrics);
    EXPECT_FALSE(sink->leaseRequests().empty()) << "lease requests reach the client's sink";
}

TEST_F(ServiceOverSocket, ConnectionsShareOneServiceThatOutlivesThem) {
    auto first = connect();
    auto second = connect();
    EXPECT_EQ(send(*first, loadCommand(tiny.modelID, tiny.revision)).kind, Kind::ready);
    // The load went through `first`, so this succeeds only if the loaded model belongs to the
    // service and not to a connection.
    EXPECT_EQ(generate(*second).back().kind, Kind::completed) << "warm for the second connection without a load";

    first->connection()->close();
    first.reset();
    EXPECT_EQ(generate(*second).back().kind, Kind::completed) << "closing a connection unloads nothing";

    OneShot<bool> refused;
    second->injectMemoryPressureForTesting("critical", KORVELRuntimeDataReply(
                                                           [refused](std::optional<std::string>, std::exception_ptr error) {
                                                               refused.succeed(error != nullptr);
                                                           },
                                                           {std::nullopt, nullptr}));
    // The callback records whether an error came, and the service has to answer with one. A
    // timeout gives an empty optional, which does not equal `true` either, so silence fails as
    // well.
    EXPECT_EQ(refused.waitFor(10s), std::optional<bool>(true));
}

TEST_F(ServiceOverSocket, AClientThatDisconnectsMidStreamGivesItsRequestUp) {
    auto leaving = connect();
    auto staying = connect();
    EXPECT_EQ(send(*leaving, loadCommand(tiny.modelID, tiny.revision)).kind, Kind::ready);
    // The 2000 tokens, against the usual 8, leave plenty of generation to be interrupted.
    RuntimeCommand abandoned = preflight(2000);
    EXPECT_EQ(send(*leaving, abandoned).kind, Kind::preflighted);
    abandoned.kind = RuntimeCommandKind::generate;
    auto sink = std::make_shared<RecordingSink>();
    // The sink holds on to an event, so the stream is certain to be unfinished when the connection
    // closes.
    sink->holdAt = 3;
    auto reply = streamLater(*leaving, sink, abandoned);
    // Polls for at most 6000 times 5 ms, which is 30 seconds, and ends early once the event is
    // held.
    for (int i = 0; i < 6000 && !sink->isHoldingEvent(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(sink->isHoldingEvent());

    leaving->connection()->close();
    // The service answers the lost connection's stream call once it notices the close (a loaded
    // machine may take a while), then gives up the request's reservation.
    for (int i = 0; i < 6000 && !reply.isDecided(); ++i) std::this_thread::sleep_for(5ms);
    // The reply tells that the close was noticed, but the reservation is given up after that, with
    // nothing to wait on; hence the fixed pause.
    std::this_thread::sleep_for(1s);
    // Had the request kept its reservation, this one would wait in the model's queue; had its
    // generation kept the model, this stream would fail.
    const auto events = generate(*staying);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::completed);
    EXPECT_TRUE(reply.isDecided()) << "the lost connection answered the stream call";
}

// The runtime executable as a Session worker, over its pipes.
class WorkerOverPipes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        tiny = fixtures::installTinyLlama(folders.storage(), folders.resources());
        ChildProcessOptions options;
        options.executable = runtimeExecutable().string();
        // The test process is the real parent of the worker, so its own ID is the one that passes
        // the parent check.
        options.arguments = {"--korvel-session-worker", session.uuidString(), "--korvel-session-worker-parent-pid",
                             std::to_string(::getpid())};
        options.environment = folders.environment();
        worker = std::make_unique<ChildProcess>(ChildProcess::spawn(options));
        output = std::make_unique<LineInput>(worker->standardOutput());
        // Takes the ready line off the output, so the first `next` in a test body returns the
        // answer to that test's own request.
        const auto ready = next();
        ASSERT_TRUE(ready);
        ASSERT_EQ(ready->kind, SessionWorkerMessageKind::ready);
    }

    // Empty when no line came within `timeout`, which a test can also use to show that nothing
    // more is sent.
    std::optional<SessionWorkerMessage> next(std::chrono::milliseconds timeout = 60s) {
        const auto line = output->next(timeout);
        if (!line) return std::nullopt;
        return decodeJSONText<SessionWorkerMessage>(*line);
    }

    // Two IDs are in play. The one returned here is made for the line and comes back on the
    // messages, while `command.requestID` stays inside the command and comes back in events and
    // lease requests.
    UUID request(const RuntimeCommand& command, bool streamsEvents) {
        const SessionWorkerRequest line{UUID::random(), command, streamsEvents};
        EXPECT_EQ(worker->writeToStandardInput(toJSON(line).dump() + "\n"), 0);
        return line.requestID;
    }

    // The single answer of a non-streaming request: one `event` line, then `finished`.
    RuntimeEvent answer(const RuntimeCommand& command) {
        const UUID id = request(command, false);
        const auto event = next();
        const auto finished = next();
        if (!event || !finished) {
            ADD_FAILURE() << "no answer";
            // The fatal assertions of GoogleTest need a function that returns void, so a missing
            // answer is recorded as a failure and a default event is returned.
            return {};
        }
        EXPECT_EQ(event->kind, SessionWorkerMessageKind::event);
        EXPECT_EQ(event->requestID, id);
        EXPECT_EQ(finished->kind, SessionWorkerMessageKind::finished);
        EXPECT_EQ(finished->requestID, id);
        return event->event.value_or(RuntimeEvent{});
    }

    RuntimeFolders folders;
    fixtures::TinyLlamaInstallation tiny;
    const UUID session = UUID::random();
    std::unique_ptr<ChildProcess> worker;
    // Declared after `worker`, so the reader is destroyed before the process whose output it
    // reads.
    std::unique_ptr<LineInput> output;
};

TEST_F(WorkerOverPipes, LoadsPreflightsAndStreamsAnsweringLeasesByReplyLines) {
    // A worker runs nothing for another Session, nor for a command that names none.
    RuntimeCommand load = loadCommand(tiny.modelID, tiny.revision);
    load.sessionID = session;
    EXPECT_EQ(answer(load).kind, Kind::ready);
    RuntimeCommand command = commandOf(RuntimeCommandKind::preflight);
    command.sessionID = session;
    command.modelID = tiny.modelID;
    command.revision = tiny.revision;
    command.prompt = "Tell me something.";
    command.maxTokens = 8;
    EXPECT_EQ(answer(command).kind, Kind::preflighted);

    command.kind = RuntimeCommandKind::generate;
    const UUID id = request(command, true);
    std::vector<RuntimeEvent> events;
    std::size_t leases = 0;
    // Lease requests arrive between the events on the same output, so one loop handles both. A
    // lease is answered at once and kept out of `events`, `finished` ends the loop, and any other
    // kind has to be an event.
    for (;;) {
        const auto message = next();
        ASSERT_TRUE(message) << "the stream did not finish";
        EXPECT_EQ(message->requestID, id);
        EXPECT_EQ(message->processID, worker->processID());
        if (message->kind == SessionWorkerMessageKind::memoryLease) {
            ++leases;
            ASSERT_TRUE(message->memoryLeaseID && message->memoryLease);
            // The lease names the command's request ID, while the message around it carries the ID
            // of the request line.
            EXPECT_EQ(message->memoryLease->requestID, command.requestID);
            // The reply repeats the lease ID from the message, together with the Session and
            // process ID of this worker.
            const SessionWorkerMemoryReply reply(*message->memoryLeaseID, session, worker->processID(), true);
            EXPECT_EQ(worker->writeToStandardInput(toJSON(reply).dump() + "\n"), 0);
            continue;
        }
        if (message->kind == SessionWorkerMessageKind::finished) break;
        // A `failed` message stops the test here and shows its text, before the event is
        // dereferenced.
        ASSERT_EQ(message->kind, SessionWorkerMessageKind::event) << message->message.value_or("");
        events.push_back(*message->event);
    }
    expectSequenced(events, command.requestID);
    EXPECT_EQ(events.back().kind, Kind::completed);
    EXPECT_GE(leases, 1u);
}

// Sends the same command twice: as a stream it is refused with one line, and as a plain request it
// is answered. The second part shows that the refusal does not end the worker.
TEST_F(WorkerOverPipes, AStreamingRequestThatIsNoGenerationGetsOneFailedLine) {
    RuntimeCommand negotiate = commandOf(RuntimeCommandKind::negotiate);
    negotiate.sessionID = session;
    const UUID id = request(negotiate, true);
    const auto failed = next();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, SessionWorkerMessageKind::failed);
    EXPECT_EQ(failed->requestID, id);
    EXPECT_TRUE(failed->message);
    // Half a second of silence is checked before the next request, since a late line would
    // otherwise be taken for part of its answer.
    EXPECT_FALSE(next(500ms)) << "no finished line follows";
    EXPECT_EQ(answer(negotiate).kind, Kind::negotiated);
}

}  // namespace
}  // namespace korvel::runtime::test
