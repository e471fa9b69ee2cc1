/*
 * Runs a listener and its peers over abstract sockets to check the limits on open connections,
 * unanswered calls and unsent reply bytes. FlowService plays the service: its handler counts calls
 * and either answers them or stores the reply for the test body to answer later. Healthy peers are
 * IPCConnection objects, while a silent peer is a bare descriptor fed with hand-built frames, so
 * nothing reads its replies. The handler points back into the service, which therefore has to
 * outlive the listener.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "IPC/IPCTestSupport.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCListener.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// "echo" answers its arguments, "big" answers as many bytes as asked, "hold" keeps its reply for
// the test to answer.
struct FlowService {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<IPCReply> held;

    IPCCallHandler handler() {
        return [this](IPCIncomingCall call) {
            calls.fetch_add(1);
            if (call.method == "echo") {
                call.reply.succeed(call.arguments);
            } else if (call.method == "big") {
                call.reply.succeed(std::string(std::stoul(call.arguments), 'x'));
            } else {
                // Handlers run away from the test's own thread, hence the lock. The stored reply
                // keeps the call unanswered; a reply that is dropped ends its call with an error.
                std::lock_guard lock(mutex);
                held.push_back(call.reply);
            }
        };
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex);
        return held.size();
    }
};

// Whether the other side closed `socket` (sending nothing) within `timeout`.
bool closedByPeer(int socket, std::chrono::milliseconds timeout) {
    pollfd watched{socket, POLLIN, 0};
    // A timeout or a poll error counts as not closed. If data is waiting, recv below takes one
    // byte and returns 1, which gives false as well.
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte = 0;
    return ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

bool sendAll(int socket, const std::string& bytes) {
    // The socket blocks, so a full buffer delays the send. MSG_NOSIGNAL turns a closed peer into a
    // false result where SIGPIPE would end the test process.
    return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return predicate();
}

struct IPCFlowControl : ::testing::Test {
    const std::string name = test::uniqueAbstractName();
    ThreadPool pool{2};
    FlowService service;
};

}  // namespace

TEST_F(IPCFlowControl, ConnectionsBeyondTheCapAreClosedAtOnceAndTheOthersGoOn) {
    IPCListenerOptions options;
    options.maximumConnections = 3;
    IPCListener listener(test::listenAbstract(name), pool, service.handler(), options);
    std::vector<std::unique_ptr<IPCConnection>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<IPCConnection>(test::connectAbstract(name), pool));
        ASSERT_EQ(clients.back()->call("echo", "in").waitFor(30s), "in");
    }
    const FileDescriptor beyond = test::connectAbstract(name);
    EXPECT_TRUE(closedByPeer(beyond.get(), 10s)) << "the fourth connection is closed unanswered";
    for (const auto& client : clients) EXPECT_EQ(client->call("echo", "still").waitFor(30s), "still");
    EXPECT_EQ(listener.openConnectionCount(), 3u);

    clients.front()->close();
    clients.erase(clients.begin());
    // The listener notices the close in its own time, so the count is polled. At 2 of 3 there is
    // room for the next peer.
    ASSERT_TRUE(eventually([&] { return listener.openConnectionCount() == 2; }));
    IPCConnection again(test::connectAbstract(name), pool);
    EXPECT_EQ(again.call("echo", "again").waitFor(30s), "again") << "a freed place serves a new peer";
    // Frames far larger than the first read buffer still arrive whole, both ways.
    const std::string large(3u << 20, 'L');
    EXPECT_EQ(again.call("echo", large).waitFor(30s), large);
}

TEST_F(IPCFlowControl, APeerThatNeverReadsHoldsNoThreadAndStallsNoOtherConnection) {
    // One thread answers every call: a reply that waited on the silent peer's socket would stall
    // the healthy client's echo behind it.
    ThreadPool single(1);
    IPCListener listener(test::listenAbstract(name), single, service.handler());
    const FileDescriptor silent = test::connectAbstract(name);
    const int smallest = 4096;
    ::setsockopt(silent.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    // The replies come to 200 * 65536 = 13107200 bytes, far more than the socket buffers take, so
    // most must wait inside the service.
    for (std::uint64_t id = 1; id <= 200; ++id) ASSERT_TRUE(sendAll(silent.get(), test::rawCallFrame(id, "big", "65536")));
    ASSERT_TRUE(eventually([&] { return service.calls.load() >= 150; })) << "the silent peer's calls are served";

    IPCConnection healthy(test::connectAbstract(name), pool);
    EXPECT_EQ(healthy.call("echo", "through").waitFor(30s), "through");
    EXPECT_FALSE(closedByPeer(silent.get(), 200ms)) << "replies within the bound keep the connection";
}

TEST_F(IPCFlowControl, ReadingPausesAtTheBoundsAndAConnectionWhoseRepliesPileUpPastTheLimitIsClosed) {
    IPCListenerOptions options;
    options.connection.maximumUnansweredCalls = 4;
    options.connection.pauseReadingAboveUnsentBytes = 64 << 10;
    options.connection.closeAboveUnsentBytes = 256 << 10;
    // The callback holds a copy of this OneShot, and the copies share one result, so the wait at
    // the end sees what the callback stored.
    OneShot<std::string> lost;
    options.onConnectionLost = [lost](const IPCError& error) { lost.succeed(error.description()); };
    IPCListener listener(test::listenAbstract(name), pool, service.handler(), options);
    const FileDescriptor silent = test::connectAbstract(name);
    const int smallest = 4096;
    ::setsockopt(silent.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    for (std::uint64_t id = 1; id <= 10; ++id) ASSERT_TRUE(sendAll(silent.get(), test::rawCallFrame(id, "hold", "")));
    ASSERT_TRUE(eventually([&] { return service.heldCount() == 4; }));
    // Six of the ten calls are still unread. The pause gives a fifth one time to reach the handler
    // if reading had gone on.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(service.heldCount(), 4u) << "no more calls are read while four are unanswered";

    // Answers that the peer leaves unread pile up until they pass the limit and the connection
    // goes; no answer waits for the peer meanwhile.
    std::vector<IPCReply> replies;
    {
        // The replies are taken out under the lock but answered after it: answering can let
        // reading resume, and a further "hold" call needs this mutex.
        std::lock_guard lock(service.mutex);
        replies.swap(service.held);
    }
    const auto started = std::chrono::steady_clock::now();
    // Four replies of 256 KiB make 1 MiB against a limit of 256 KiB.
    for (const IPCReply& reply : replies) reply.succeed(std::string(256 << 10, 'r'));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(lost.waitFor(30s), "The other side stopped reading; the connection was closed.");
}
