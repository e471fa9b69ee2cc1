#include <gtest/gtest.h>

#include <mutex>
#include <unistd.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerDispatcher.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "Memory/ScopedHostMemory.h"
#include "Runtime/RuntimeTestService.h"
#include "Runtime/RuntimeTestSupport.h"

using namespace korvel;
using namespace std::chrono_literals;
using Kind = SessionWorkerMessageKind;

namespace {

// Answers everything with the error "Engine broke." (or, for `send`, optionally with data that is
// no event).
class FailingRuntime final : public KORVELRuntimeXPCProtocol {
public:
    bool answerWithGarbage = false;
    void sendWithCommandData(std::string, KORVELRuntimeDataReply reply) override {
        if (answerWithGarbage) {
            reply(std::string("{}"), nullptr);
        } else {
            reply(std::nullopt, std::make_exception_ptr(MessageError("Engine broke.")));
        }
    }
    void streamWithCommandData(std::string, std::shared_ptr<KORVELRuntimeEventSink>, KORVELRuntimeErrorReply reply) override {
        reply(std::make_exception_ptr(MessageError("Engine broke.")));
    }
    void cancelWithRequestID(UUID, KORVELRuntimeBooleanReply reply) override { reply(false); }
};

class SessionWorkerDispatch : public ::testing::Test {
protected:
    static constexpr std::int32_t processID = 4242;
    TestExecutor executor;
    UUID session = UUID::random();
    std::shared_ptr<test::RuntimeTestService> service = std::make_shared<test::RuntimeTestService>(executor);
    std::mutex mutex;
    std::vector<std::string> written;
    std::shared_ptr<SessionWorkerLineWriter> writer = std::make_shared<SessionWorkerLineWriter>([this](std::string_view line) {
        std::lock_guard lock(mutex);
        written.emplace_back(line);
        return true;
    });
    std::unique_ptr<SessionWorkerDispatcher> worker = makeWorker(service);

    std::unique_ptr<SessionWorkerDispatcher> makeWorker(std::shared_ptr<KORVELRuntimeXPCProtocol> runtime,
                                                        SessionWorkerDispatcherOptions options = {}) {
        return std::make_unique<SessionWorkerDispatcher>(session, processID, std::move(runtime), writer, executor, options);
    }

    // Everything written since the last call, each checked to be exactly one line of this worker.
    std::vector<SessionWorkerMessage> take() {
        executor.runUntilIdle();
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex);
            lines.swap(written);
        }
        std::vector<SessionWorkerMessage> messages;
        for (const auto& line : lines) {
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            auto message = decodeJSONText<SessionWorkerMessage>(std::string_view(line).substr(0, line.size() - 1));
            EXPECT_EQ(message.sessionID, session);
            EXPECT_EQ(message.processID, processID);
            EXPECT_EQ(message.protocolVersion, 16);
            messages.push_back(std::move(message));
        }
        return messages;
    }

    static std::vector<Kind> kindsOf(const std::vector<SessionWorkerMessage>& messages) {
        std::vector<Kind> kinds;
        for (const auto& message : messages) kinds.push_back(message.kind);
        return kinds;
    }

    RuntimeCommand command(RuntimeCommandKind kind) const {
        RuntimeCommand command;
        command.protocolVersion = 16;
        command.requestID = UUID::random();
        command.kind = kind;
        command.sessionID = session;
        if (kind == RuntimeCommandKind::generate) {
            command.prompt = "Hello";
            command.maxTokens = 16;
        }
        if (kind == RuntimeCommandKind::load) {
            command.sessionID.reset();
            command.modelID = "CM-test";
            command.revision = std::string(40, 'a');
        }
        return command;
    }

    static std::string line(const RuntimeCommand& command, bool streams, UUID requestID) {
        return *sessionWorkerLine(SessionWorkerRequest{requestID, command, streams});
    }

    void expectMalformed(const std::vector<SessionWorkerMessage>& messages, const std::string& what) {
        ASSERT_EQ(messages.size(), 1u) << what;
        EXPECT_EQ(messages[0].kind, Kind::failed) << what;
        EXPECT_FALSE(messages[0].requestID) << what;
        EXPECT_EQ(messages[0].message, "The Session worker rejected a malformed or cross-Session request.") << what;
    }
};

}  // namespace

TEST_F(SessionWorkerDispatch, FramingHandlesRecordsInOrderWholeAndOnce) {
    ASSERT_TRUE(worker->writeReady());
    EXPECT_EQ(kindsOf(take()), std::vector<Kind>{Kind::ready});

    const UUID first = UUID::random(), second = UUID::random();
    worker->receive(line(command(RuntimeCommandKind::negotiate), false, first) +
                    line(command(RuntimeCommandKind::negotiate), false, second));
    auto messages = take();
    ASSERT_EQ(kindsOf(messages), (std::vector<Kind>{Kind::event, Kind::finished, Kind::event, Kind::finished}));
    EXPECT_EQ(messages[0].requestID, first);
    EXPECT_EQ(messages[0].event->kind, RuntimeEventKind::negotiated);
    EXPECT_EQ(messages[2].requestID, second);

    // Split across reads, with empty lines around it.
    const std::string split = "\n\n" + line(command(RuntimeCommandKind::negotiate), false, first) + "\n";
    worker->receive(split.substr(0, 40));
    EXPECT_TRUE(take().empty());
    worker->receive(split.substr(40));
    EXPECT_EQ(kindsOf(take()), (std::vector<Kind>{Kind::event, Kind::finished}));
    worker->receive("\n");
    EXPECT_TRUE(take().empty());
}

TEST_F(SessionWorkerDispatch, EightMebibyteLineArrivingInSmallReadsIsHandledOnce) {
    auto generate = command(RuntimeCommandKind::generate);
    generate.prompt = std::string(8u << 20, 'p');
    const std::string record = line(generate, true, UUID::random());
    for (std::size_t offset = 0; offset < record.size(); offset += 4096) worker->receive(std::string_view(record).substr(offset, 4096));
    EXPECT_EQ(kindsOf(take()), (std::vector<Kind>{Kind::event, Kind::event, Kind::event, Kind::finished}));
    EXPECT_EQ(service->streamsStarted.load(), 1);
}

TEST_F(SessionWorkerDispatch, UnreadableOrForeignLinesGetOneFailedLineWithoutRequestID) {
    auto foreign = command(RuntimeCommandKind::negotiate);
    foreign.sessionID = UUID::random();
    auto sessionless = command(RuntimeCommandKind::negotiate);
    sessionless.sessionID.reset();
    JSON unknownKind = readJSON(line(command(RuntimeCommandKind::negotiate), false, UUID::random()));
    unknownKind["command"]["kind"] = "dance";
    JSON missingStreamsEvents = readJSON(line(command(RuntimeCommandKind::negotiate), false, UUID::random()));
    missingStreamsEvents.erase("streamsEvents");

    const std::pair<std::string, std::string> cases[] = {
        {"garbage", "this is not JSON\n"},
        {"scalar", "42\n"},
        {"array", "[]\n"},
        {"empty object", "{}\n"},
        {"repeated key", R"({"requestID":"x","requestID":"y"})" "\n"},
        {"foreign Session", line(foreign, false, UUID::random())},
        {"no Session", line(sessionless, true, UUID::random())},
        {"unknown command kind", unknownKind.dump() + "\n"},
        {"missing streamsEvents", missingStreamsEvents.dump() + "\n"},
        {"whitespace only", " \r\n"},
    };
    for (const auto& [name, text] : cases) {
        worker->receive(text);
        expectMalformed(take(), name);
    }
    EXPECT_EQ(service->streamsStarted.load(), 0);
}

TEST_F(SessionWorkerDispatch, OverlongLineIsDroppedThroughItsLineFeedAndTheWorkerGoesOn) {
    EXPECT_EQ(SessionWorkerDispatcherOptions{}.maximumLineBytes, std::size_t(64) << 20);
    worker = makeWorker(service, {.maximumLineBytes = 1024});
    const std::string overlong(5000, 'x');
    for (std::size_t offset = 0; offset < overlong.size(); offset += 700) worker->receive(overlong.substr(offset, 700));
    expectMalformed(take(), "before its LF");
    worker->receive("still the same line\n" + line(command(RuntimeCommandKind::negotiate), false, UUID::random()));
    EXPECT_EQ(kindsOf(take()), (std::vector<Kind>{Kind::event, Kind::finished}));
}

TEST_F(SessionWorkerDispatch, InvalidCommandFailsWithTheRequestsID) {
    auto generate = command(RuntimeCommandKind::generate);
    generate.maxTokens = 0;
    const UUID requestID = UUID::random();
    worker->receive(line(generate, true, requestID));
    const auto messages = take();
    ASSERT_EQ(kindsOf(messages), std::vector<Kind>{Kind::failed});
    EXPECT_EQ(messages[0].requestID, requestID);
    EXPECT_EQ(messages[0].message, RuntimeContractError(RuntimeContractError::Case::invalidCommand).description());
    EXPECT_EQ(service->streamsStarted.load(), 0);
}

TEST_F(SessionWorkerDispatch, BrightArcGenerateUnderMemoryPressureFailsWithTheRequestsID) {
    auto generate = command(RuntimeCommandKind::generate);
    generate.modelID = std::string(RuntimeBrightArcRequest::modelID);
    generate.revision = RuntimeBrightArcRequest::revision();
    {
        const test::ScopedHostMemory plenty(32ull << 30, LocalMemoryPressure::normal);
        generate.brightArc = RuntimeBrightArcRequest::make(
            R"({"tools":[{"name":"lookup","description":"d","parametersJSON":"{\"type\":\"object\",\"properties\":{},\"additionalProperties\":false}"}]})");
    }
    const UUID requestID = UUID::random();
    {
        const test::ScopedHostMemory pressed(32ull << 30, LocalMemoryPressure::high);
        worker->receive(line(generate, true, requestID));
        const auto messages = take();
        ASSERT_EQ(kindsOf(messages), std::vector<Kind>{Kind::failed});
        EXPECT_EQ(messages[0].requestID, requestID);
        EXPECT_EQ(messages[0].message, KORVELFlashError("schema_memory_unavailable").description());
    }
    EXPECT_EQ(service->streamsStarted.load(), 0);
}

TEST_F(SessionWorkerDispatch, NonStreamedRequestYieldsExactlyTwoLines) {
    const UUID requestID = UUID::random();
    const auto load = command(RuntimeCommandKind::load);
    auto withSession = load;
    withSession.sessionID = session;
    worker->receive(line(withSession, false, requestID));  // answered later, off the reading thread
    auto messages = take();
    ASSERT_EQ(kindsOf(messages), (std::vector<Kind>{Kind::event, Kind::finished}));
    EXPECT_EQ(messages[0].event->kind, RuntimeEventKind::failed);
    EXPECT_EQ(messages[0].event->requestID, withSession.requestID) << "the event keeps the command's own id";
    EXPECT_EQ(messages[1].requestID, requestID);

    auto failing = std::make_shared<FailingRuntime>();
    worker = makeWorker(failing);
    worker->receive(line(command(RuntimeCommandKind::negotiate), false, requestID));
    messages = take();
    ASSERT_EQ(kindsOf(messages), (std::vector<Kind>{Kind::failed, Kind::finished}));
    EXPECT_EQ(messages[0].requestID, requestID);
    EXPECT_EQ(messages[0].message, "Engine broke.");

    failing->answerWithGarbage = true;
    worker->receive(line(command(RuntimeCommandKind::negotiate), false, requestID));
    messages = take();
    ASSERT_EQ(kindsOf(messages), (std::vector<Kind>{Kind::failed, Kind::finished}));
    EXPECT_FALSE(messages[0].message) << "no error, so no text";
}

TEST_F(SessionWorkerDispatch, StreamedRequestForwardsEveryEventThenFinishes) {
    service->streamData = [](const RuntimeCommand& generate) {
        auto data = test::RuntimeTestService::defaultStreamData(generate);
        data.insert(data.begin() + 1, "{\"kind\":\"token\"}");
        return data;
    };
    const UUID requestID = UUID::random();
    worker->receive(line(command(RuntimeCommandKind::generate), true, requestID));
    const auto messages = take();
    ASSERT_EQ(kindsOf(messages), (std::vector<Kind>{Kind::event, Kind::failed, Kind::event, Kind::event, Kind::finished}));
    for (const auto& message : messages) EXPECT_EQ(message.requestID, requestID);
    EXPECT_EQ(messages[1].message, "The Session worker received an invalid runtime event.");
    EXPECT_EQ(messages[2].event->text, "Hello");
    EXPECT_EQ(service->eventsEmitted.load(), 4) << "an undecodable event still counts as taken";

    worker = makeWorker(std::make_shared<FailingRuntime>());
    worker->receive(line(command(RuntimeCommandKind::generate), true, requestID));
    const auto failed = take();
    ASSERT_EQ(kindsOf(failed), std::vector<Kind>{Kind::failed});
    EXPECT_EQ(failed[0].message, "Engine broke.");
}

TEST_F(SessionWorkerDispatch, MemoryReplyMustMatchTheWorkerAndAnswersTheLeaseOnce) {
    service->memoryToReserve = 1000;
    const UUID requestID = UUID::random();
    const auto generate = command(RuntimeCommandKind::generate);
    worker->receive(line(generate, true, requestID));
    auto messages = take();
    ASSERT_EQ(kindsOf(messages), std::vector<Kind>{Kind::memoryLease});
    EXPECT_EQ(messages[0].requestID, requestID);
    ASSERT_TRUE(messages[0].memoryLease && messages[0].memoryLeaseID);
    EXPECT_EQ(messages[0].memoryLease->requestID, generate.requestID);
    EXPECT_EQ(messages[0].memoryLease->requiredBytes, 1000u);
    const UUID leaseID = *messages[0].memoryLeaseID;

    const SessionWorkerMemoryReply mismatched[] = {
        {leaseID, session, processID + 1, true},
        {leaseID, UUID::random(), processID, true},
        {leaseID, session, processID, true, 15},
        {UUID::random(), session, processID, true},
    };
    for (const auto& reply : mismatched) worker->receive(*sessionWorkerLine(reply));
    EXPECT_TRUE(take().empty()) << "memory replies are never answered with a line";
    EXPECT_EQ(worker->pendingLeases()->pendingCount(), 1u);

    executor.advance(9999ms);
    EXPECT_TRUE(service->leaseDecisions().empty());
    executor.advance(1ms);
    EXPECT_EQ(service->leaseDecisions(), std::vector<bool>{false}) << "refused when the wait ran out";
    worker->receive(*sessionWorkerLine(SessionWorkerMemoryReply(leaseID, session, processID, true)));
    EXPECT_EQ(kindsOf(take()), (std::vector<Kind>{Kind::event, Kind::event, Kind::event, Kind::finished}));
    EXPECT_EQ(service->leaseDecisions(), std::vector<bool>{false}) << "a late reply answers nothing";

    // A matching reply answers at once; a repeated one is ignored, as is the timeout later.
    worker->receive(line(command(RuntimeCommandKind::generate), true, UUID::random()));
    messages = take();
    ASSERT_EQ(kindsOf(messages), std::vector<Kind>{Kind::memoryLease});
    const SessionWorkerMemoryReply accept(*messages[0].memoryLeaseID, session, processID, true);
    worker->receive(*sessionWorkerLine(accept) + *sessionWorkerLine(accept));
    executor.advance(20s);
    EXPECT_EQ(service->leaseDecisions(), (std::vector<bool>{false, true}));
    EXPECT_EQ(worker->pendingLeases()->pendingCount(), 0u);
}

TEST(SessionWorkerLineWriter, LineReachesAPipeInOneWrite) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
    auto writer = SessionWorkerLineWriter::forDescriptor(writeEnd.get());
    ASSERT_TRUE(writer.write(SessionWorkerMessage::ready(test::fixedUUID(1), 99)));
    std::string received;
    ASSERT_GT(readSome(readEnd.get(), received), 0);
    EXPECT_EQ(received, *sessionWorkerLine(SessionWorkerMessage::ready(test::fixedUUID(1), 99)));
}
