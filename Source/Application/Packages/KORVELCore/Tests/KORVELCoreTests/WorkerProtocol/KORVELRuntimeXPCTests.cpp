#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCClient.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCServiceAdapter.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerDispatcher.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCFrame.h"
#include "KORVELPlatform/IPC/IPCListener.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "Runtime/RuntimeTestService.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// A listening socket in the abstract namespace, so that no folder permission stands between a
// peer of another user and the listener's own check.
socklen_t abstractAddress(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::string uniqueName() {
    std::random_device random;
    return "korvel-runtime-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

FileDescriptor abstractSocket(const std::string& name, bool listen) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    const socklen_t length = abstractAddress(name, address);
    const bool ok = listen ? ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(socket.get(), 16) == 0
                           : ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (!ok) return FileDescriptor();
    return socket;
}

struct DataAnswer {
    std::optional<std::string> data;
    std::string error;
};

DataAnswer sendAndWait(KORVELRuntimeXPCProtocol& runtime, const std::string& data) {
    OneShot<DataAnswer> answer;
    runtime.sendWithCommandData(data, KORVELRuntimeDataReply(
                                          [answer](std::optional<std::string> bytes, std::exception_ptr error) {
                                              answer.succeed({std::move(bytes), runtimeErrorDescription(error)});
                                          },
                                          {std::nullopt, nullptr}));
    return answer.waitFor(30s).value_or(DataAnswer{std::nullopt, "no answer"});
}

// Records what the service sends; answers with `decision`, after `delay` on its own thread when
// set, and notes how many calls were ever waiting for an answer at once.
class RecordingSink final : public KORVELRuntimeEventSink {
public:
    bool decision = true;
    std::optional<bool> memoryDecision;
    std::chrono::milliseconds delay{0};

    void receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(decodeJSONText<RuntimeEvent>(eventData));
        }
        answer(std::move(reply), decision);
    }
    void reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) override {
        if (!memoryDecision) return KORVELRuntimeEventSink::reserveMemoryWithRequestData(std::move(requestData), std::move(reply));
        answer(std::move(reply), *memoryDecision);
    }

    std::vector<RuntimeEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int mostAtOnce() const { return mostAtOnce_.load(); }

private:
    void answer(KORVELReplyBlock<bool> reply, bool value) {
        const int now = ++waiting_;
        for (int seen = mostAtOnce_.load(); now > seen && !mostAtOnce_.compare_exchange_weak(seen, now);) {}
        if (delay.count() == 0) {
            --waiting_;
            reply(value);
            return;
        }
        std::thread([this, reply, value] {
            std::this_thread::sleep_for(delay);
            --waiting_;
            reply(value);
        }).detach();
    }

    mutable std::mutex mutex_;
    std::vector<RuntimeEvent> events_;
    std::atomic<int> waiting_{0};
    std::atomic<int> mostAtOnce_{0};
};

class RuntimeOverIPC : public ::testing::Test {
protected:
    ThreadPool pool{4};
    std::shared_ptr<test::RuntimeTestService> service = std::make_shared<test::RuntimeTestService>(pool);
    KORVELRuntimeXPCServiceAdapter adapter{service};
    std::string name = uniqueName();
    IPCListenerOptions listenerOptions;
    std::unique_ptr<IPCListener> listener;
    std::unique_ptr<KORVELRuntimeXPCClient> client;

    void SetUp() override { listener = std::make_unique<IPCListener>(abstractSocket(name, true), pool, adapter.handler(), listenerOptions); }

    KORVELRuntimeXPCClient& runtime() {
        if (!client) client = std::make_unique<KORVELRuntimeXPCClient>(std::make_shared<IPCConnection>(abstractSocket(name, false), pool));
        return *client;
    }

    RuntimeCommand command(RuntimeCommandKind kind) const {
        RuntimeCommand command;
        command.protocolVersion = 16;
        command.requestID = UUID::random();
        command.kind = kind;
        command.sessionID = UUID::random();
        command.prompt = "Hello";
        command.maxTokens = 8;
        if (kind == RuntimeCommandKind::load) {
            command.sessionID.reset();
            command.prompt.reset();
            command.maxTokens.reset();
            command.modelID = "CM-test";
            command.revision = std::string(40, 'b');
        }
        if (kind == RuntimeCommandKind::negotiate) {
            command.prompt.reset();
            command.maxTokens.reset();
        }
        return command;
    }

    // The stream's error text ("" after a normal end).
    std::string stream(const RuntimeCommand& generate, std::shared_ptr<KORVELRuntimeEventSink> sink) {
        OneShot<std::string> done;
        runtime().streamWithCommandData(toJSON(generate).dump(), std::move(sink),
                                        KORVELRuntimeErrorReply([done](std::exception_ptr error) { done.succeed(runtimeErrorDescription(error)); },
                                                                {nullptr}));
        return done.waitFor(30s).value_or("no answer");
    }
};

}  // namespace

TEST_F(RuntimeOverIPC, SendAnswersNegotiateAndRefusesGenerate) {
    const auto negotiate = command(RuntimeCommandKind::negotiate);
    auto answer = sendAndWait(runtime(), toJSON(negotiate).dump());
    ASSERT_TRUE(answer.data) << answer.error;
    auto event = decodeJSONText<RuntimeEvent>(*answer.data);
    EXPECT_EQ(event.kind, RuntimeEventKind::negotiated);
    EXPECT_EQ(event.sequence, 0);
    EXPECT_EQ(event.requestID, negotiate.requestID);
    EXPECT_EQ(event.protocolVersion, 16);
    EXPECT_EQ(readJSON(*answer.data).size(), 4u) << "no optional field";

    const auto generate = command(RuntimeCommandKind::generate);
    answer = sendAndWait(runtime(), toJSON(generate).dump());
    ASSERT_TRUE(answer.data) << answer.error;
    event = decodeJSONText<RuntimeEvent>(*answer.data);
    EXPECT_EQ(event.kind, RuntimeEventKind::failed);
    EXPECT_EQ(event.errorCode, RuntimeErrorCode::invalidCommand);
    EXPECT_EQ(event.requestID, generate.requestID);
    EXPECT_EQ(event.message, std::string("Generation requires the protocol-v") + std::to_string(16) + " streaming event sink.");
    EXPECT_EQ(service->streamsStarted.load(), 0);
}

TEST_F(RuntimeOverIPC, BadCommandDataComesBackAsAnErrorWithItsDescription) {
    auto wrongVersion = command(RuntimeCommandKind::negotiate);
    wrongVersion.protocolVersion = 15;
    const std::pair<std::string, std::string> cases[] = {
        {"negotiate please", ""},
        {toJSON(wrongVersion).dump(), RuntimeContractError(RuntimeContractError::Case::incompatibleProtocol).description()},
    };
    for (const auto& [data, description] : cases) {
        const auto answer = sendAndWait(runtime(), data);
        EXPECT_FALSE(answer.data) << data;
        EXPECT_FALSE(answer.error.empty()) << data;
        if (!description.empty()) {
            EXPECT_EQ(answer.error, description);
        }
    }
}

TEST_F(RuntimeOverIPC, StreamRefusesAnythingButABoundedGenerateWithoutCallingTheSink) {
    auto unbounded = command(RuntimeCommandKind::generate);
    unbounded.maxTokens.reset();
    for (const auto& refused : {command(RuntimeCommandKind::load), unbounded, command(RuntimeCommandKind::negotiate)}) {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_FALSE(stream(refused, sink).empty()) << rawValue(refused.kind);
        EXPECT_TRUE(sink->events().empty());
    }
    EXPECT_EQ(service->streamsStarted.load(), 0);
    EXPECT_EQ(service->eventsEmitted.load(), 0);
}

TEST_F(RuntimeOverIPC, StreamDeliversEventsInOrderAndEndsCleanly) {
    auto sink = std::make_shared<RecordingSink>();
    const auto generate = command(RuntimeCommandKind::generate);
    EXPECT_EQ(stream(generate, sink), "");
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i));
        EXPECT_EQ(events[i].requestID, generate.requestID);
    }
}

TEST_F(RuntimeOverIPC, SinkThatRefusesEventZeroGetsNoEventOne) {
    auto sink = std::make_shared<RecordingSink>();
    sink->decision = false;
    EXPECT_FALSE(stream(command(RuntimeCommandKind::generate), sink).empty());
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].sequence, 0);
    EXPECT_EQ(service->eventsEmitted.load(), 1);

    // Even a runtime that fires without waiting reaches a refusing client only once.
    service->waitsForSinkReplies = false;
    auto second = std::make_shared<RecordingSink>();
    second->decision = false;
    stream(command(RuntimeCommandKind::generate), second);
    EXPECT_EQ(second->events().size(), 1u);
}

TEST_F(RuntimeOverIPC, SinkCallsGoOneAtATimeEvenFromARuntimeThatDoesNotWait) {
    service->waitsForSinkReplies = false;
    service->streamData = [](const RuntimeCommand& generate) {
        std::vector<std::string> data;
        for (int i = 0; i < 20; ++i) {
            RuntimeEvent event;
            event.protocolVersion = 16;
            event.requestID = generate.requestID;
            event.sequence = i;
            event.kind = RuntimeEventKind::token;
            data.push_back(toJSON(event).dump());
        }
        return data;
    };
    auto sink = std::make_shared<RecordingSink>();
    sink->delay = 2ms;
    EXPECT_EQ(stream(command(RuntimeCommandKind::generate), sink), "");
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 20u);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(sink->mostAtOnce(), 1);
}

TEST_F(RuntimeOverIPC, MemoryRequestsReachTheSinkAndCancelReachesTheService) {
    service->memoryToReserve = 1 << 20;
    auto granting = std::make_shared<RecordingSink>();
    granting->memoryDecision = true;
    EXPECT_EQ(stream(command(RuntimeCommandKind::generate), granting), "");
    auto plain = std::make_shared<RecordingSink>();  // takes no memory requests
    EXPECT_EQ(stream(command(RuntimeCommandKind::generate), plain), "");
    EXPECT_EQ(service->leaseDecisions(), (std::vector<bool>{true, false}));

    OneShot<bool> cancelled;
    runtime().cancelWithRequestID(UUID::random(), KORVELRuntimeBooleanReply([cancelled](bool found) { cancelled.succeed(found); }, {true}));
    EXPECT_EQ(cancelled.waitFor(30s), false);
    EXPECT_EQ(service->cancelCalls.load(), 1);
}

TEST_F(RuntimeOverIPC, LostConnectionAnswersTheStreamAndRefusesTheRuntimesSinkCalls) {
    // The service asks for memory and waits; the client's sink never answers, then the client goes.
    class SilentSink final : public KORVELRuntimeEventSink {
    public:
        std::vector<KORVELReplyBlock<bool>> held;
        void receiveWithEventData(std::string, KORVELReplyBlock<bool> reply) override { held.push_back(reply); }
        void reserveMemoryWithRequestData(std::string, KORVELReplyBlock<bool> reply) override { held.push_back(reply); }
    };
    service->memoryToReserve = 1;
    OneShot<std::string> done;
    runtime().streamWithCommandData(toJSON(command(RuntimeCommandKind::generate)).dump(), std::make_shared<SilentSink>(),
                                    KORVELRuntimeErrorReply([done](std::exception_ptr error) { done.succeed(runtimeErrorDescription(error)); },
                                                            {nullptr}));
    for (int i = 0; i < 3000 && service->streamsStarted.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    client->connection()->close();
    EXPECT_FALSE(done.waitFor(30s).value_or("").empty());
    for (int i = 0; i < 3000 && service->leaseDecisions().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(service->leaseDecisions(), std::vector<bool>{false});
}

TEST_F(RuntimeOverIPC, ConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    std::atomic<int> refusedUID{-1};
    listener.reset();
    listenerOptions.onPeerRefused = [&](uid_t uid) { refusedUID = static_cast<int>(uid); };
    name = uniqueName();
    SetUp();

    // The raw frame of a negotiate call, built before forking so the child only makes system calls.
    const std::string arguments = toJSON(command(RuntimeCommandKind::negotiate)).dump();
    const std::string_view method = KORVELRuntimeXPCMethod::send;
    std::string frame(ipc::frameHeaderBytes + ipc::callPrefixBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
    ipc::storeHeader(bytes, static_cast<std::uint32_t>(1 + 8 + ipc::callPrefixBytes + method.size() + arguments.size()),
                     ipc::FrameKind::call, 1);
    bytes[ipc::frameHeaderBytes + 16] = static_cast<unsigned char>(method.size());
    frame.append(method);
    frame.append(arguments);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        FileDescriptor socket = abstractSocket(name, false);
        if (!socket.valid()) ::_exit(11);
        if (::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
        }
        char byte;
        const ssize_t received = ::recv(socket.get(), &byte, 1, 0);
        ::_exit(received == 0 || (received < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11/12: could not connect or send, 13: got an answer";
    EXPECT_EQ(refusedUID.load(), 65534);

    const auto answer = sendAndWait(runtime(), arguments);
    ASSERT_TRUE(answer.data) << answer.error;
    EXPECT_EQ(decodeJSONText<RuntimeEvent>(*answer.data).kind, RuntimeEventKind::negotiated);
}

TEST_F(RuntimeOverIPC, WorkerServesItsLinesThroughTheRuntimeOverIPC) {
    service->memoryToReserve = 4096;
    const UUID session = UUID::random();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SessionWorkerMessage> messages;
    auto writer = std::make_shared<SessionWorkerLineWriter>([&](std::string_view line) {
        auto message = decodeJSONText<SessionWorkerMessage>(line.substr(0, line.size() - 1));
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        changed.notify_all();
        return true;
    });
    runtime();
    SessionWorkerDispatcher worker(session, 31337, std::shared_ptr<KORVELRuntimeXPCProtocol>(std::move(client)), writer, pool);
    const auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return messages.size() >= count; });
    };

    auto generate = command(RuntimeCommandKind::generate);
    generate.sessionID = session;
    const UUID requestID = UUID::random();
    worker.receive(*sessionWorkerLine(SessionWorkerRequest{requestID, generate, true}));
    ASSERT_TRUE(waitFor(1));
    UUID leaseID;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(messages[0].kind, SessionWorkerMessageKind::memoryLease);
        leaseID = *messages[0].memoryLeaseID;
    }
    worker.receive(*sessionWorkerLine(SessionWorkerMemoryReply(leaseID, session, 31337, true)));
    ASSERT_TRUE(waitFor(5));
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[1].event->sequence, 0);
    EXPECT_EQ(messages[3].event->kind, RuntimeEventKind::completed);
    EXPECT_EQ(messages[4].kind, SessionWorkerMessageKind::finished);
    EXPECT_EQ(service->leaseDecisions(), std::vector<bool>{true});
}
