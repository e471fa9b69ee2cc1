/*
 * Drives the IPC transport end to end: replies, back calls to an object passed along with a call,
 * lost connections, refused peers, frame limits and thread exhaustion. A listener serves
 * TestService, and clients reach it through the runtime socket path or an abstract name. Outcomes
 * arrive on other threads, so the tests gather them in atomics, a Countdown or a OneShot and wait
 * before checking. Tests that must change user or cap memory do so in a forked child, which
 * reports through its exit code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <grp.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "IPC/IPCTestSupport.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCFrame.h"
#include "KORVELPlatform/IPC/IPCListener.h"
#include "KORVELPlatform/IPC/IPCSocket.h"

using namespace korvel;
using namespace std::chrono_literals;
using test::Countdown;

namespace {

// The service side of the tests: "echo" answers its arguments, "stream" drives the passed sink,
// "hold" keeps its reply unanswered, "big" answers as many bytes as asked.
struct TestService {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<IPCReply> held;
    // Handlers read this without a lock, so a test sets it before opening its listener. Left
    // empty, "stream" is answered with the same error as an unknown method.
    std::function<void(IPCIncomingCall&)> stream;

    IPCCallHandler handler() {
        return [this](IPCIncomingCall call) {
            calls.fetch_add(1);
            if (call.method == "echo") {
                call.reply.succeed(call.arguments);
            } else if (call.method == "big") {
                call.reply.succeed(std::string(std::stoul(call.arguments), 'x'));
            } else if (call.method == "hold") {
                std::lock_guard lock(mutex);
                held.push_back(call.reply);
            } else if (call.method == "stream" && stream) {
                stream(call);
            } else {
                call.reply.fail("No such method.");
            }
        };
    }
};

// Listeners and clients are locals of the test bodies, so they are destroyed before the pool and
// the service they use.
struct IPCTransport : ::testing::Test {
    ThreadPool pool{4};
    TestService service;
};

// The prefix keeps an error apart from a successful reply that carries the same text.
std::string outcomeText(const IPCOutcome& outcome) { return outcome ? "ok:" + outcome.value() : "error:" + outcome.error().description(); }

}  // namespace

TEST_F(IPCTransport, TenThousandCallsFromEightThreadsEachGetTheirOwnReplyOnce) {
    auto listener = IPCListener::open(pool, service.handler());
    auto client = IPCConnection::connect(runtimeSocketPath(), pool);
    constexpr int threads = 8;
    constexpr int perThread = 1250;
    std::vector<std::atomic<int>> replies(threads * perThread);
    std::atomic<int> mismatches{0};
    Countdown done(threads * perThread);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Gives each call a number of its own across threads: thread 2 at i = 5 uses 2 *
                // 1250 + 5 = 2505. The text made from it shows whether a reply went to the wrong
                // call.
                const int index = t * perThread + i;
                const std::string arguments = "call " + std::to_string(index);
                // The index and the text are captured by value because the reply may come after
                // this loop iteration, or even the calling thread, has ended.
                client->call("echo", arguments, [&, index, arguments](IPCOutcome outcome) {
                    if (!outcome || outcome.value() != arguments) mismatches.fetch_add(1);
                    replies[index].fetch_add(1);
                    // Comes last, so that both counters are complete when the wait below returns.
                    done.arrive();
                });
            }
        });
    }
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(mismatches.load(), 0);
    // The countdown alone could be fooled by one call answered twice and another not at all; the
    // count per call tells these apart.
    for (std::size_t i = 0; i < replies.size(); ++i) ASSERT_EQ(replies[i].load(), 1) << i;
    EXPECT_EQ(service.calls.load(), threads * perThread);
}

TEST_F(IPCTransport, BackCallsReachTheSinkOneAtATimeInOrderUntilTheCallIsAnswered) {
    static constexpr int events = 500;
    std::optional<IPCRemoteObject> keptSink;
    service.stream = [&](IPCIncomingCall& call) {
        auto sink = *call.passedObject;
        // Kept past the end of the call so that the test can try the sink once more when it should
        // be gone.
        keptSink = sink;
        // Shared ownership, because the answers arrive after this function has returned.
        auto answered = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < events; ++i) {
            sink.call("receive", std::to_string(i), [answered, reply = call.reply](IPCOutcome outcome) {
                // fetch_add returns the value before the addition, so the 500th "true" sees 499 +
                // 1 == 500 and answers the outer call. If any back call fails, the count stays
                // short and "done" is never sent.
                if (outcome && outcome.value() == "true" && answered->fetch_add(1) + 1 == events) reply.succeed("done");
            });
        }
    };
    // The same promises must hold whether handlers run on the executor or directly on the reading
    // thread, so the whole exchange runs once for each setting, applied to both ends.
    for (const bool onReadingThread : {false, true}) {
        SCOPED_TRACE(onReadingThread ? "handlers on the reading thread" : "handlers on the executor");
        IPCListenerOptions options;
        options.connection.handleCallsOnReadingThread = onReadingThread;
        auto listener = IPCListener::open(pool, service.handler(), options);
        auto client = IPCConnection::connect(runtimeSocketPath(), pool, {}, options.connection);

        // A plain vector without a lock: it relies on the very rule under test, that the sink's
        // calls do not overlap.
        std::vector<int> received;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        auto finished = client->call("stream", "", [&](IPCIncomingCall call) {
            // A value other than 0 on entry means that another call is still inside the handler.
            if (inside.fetch_add(1) != 0) overlapped = true;
            received.push_back(std::stoi(call.arguments));
            // Some answers come later from elsewhere; the order of the calls must not depend on it.
            if (received.size() % 3 == 0) {
                // Taken by the 3rd, 6th, 9th call and so on, 166 of the 500.
                pool.post([reply = call.reply] { reply.succeed("true"); });
            } else {
                call.reply.succeed("true");
            }
            inside.fetch_sub(1);
        });
        ASSERT_EQ(finished.waitFor(30s), "done");
        EXPECT_FALSE(overlapped);
        ASSERT_EQ(received.size(), static_cast<std::size_t>(events));
        for (int i = 0; i < events; ++i) ASSERT_EQ(received[i], i);

        // The sink lived for that one call only.
        auto late = keptSink->call("receive", "late");
        try {
            late.waitFor(30s);
            FAIL() << "a sink answered after its call ended";
        } catch (const IPCError& error) {
            // The kind is remote because the connection is still open: the client's side itself
            // answers that the object is gone.
            EXPECT_EQ(error.kind(), IPCErrorKind::remote);
            EXPECT_EQ(error.description(), "The object the call “receive” was sent to is gone.");
        }
        // Leaves no client or sink behind for the second pass, which makes its own.
        client.reset();
        keptSink.reset();
    }
}

TEST_F(IPCTransport, ClosingTheClientMidCallAnswersThePendingBackCallWithNoAtOnce) {
    OneShot<std::string> backCallOutcome;
    service.stream = [&](IPCIncomingCall& call) {
        call.passedObject->call("receive", "event 0", [backCallOutcome](IPCOutcome outcome) { backCallOutcome.succeed(outcomeText(outcome)); });
        std::lock_guard lock(service.mutex);
        // The outer call must stay unanswered, since answering it would end the sink before the
        // client closes.
        service.held.push_back(call.reply);
    };
    auto listener = IPCListener::open(pool, service.handler());
    auto client = IPCConnection::connect(runtimeSocketPath(), pool);
    OneShot<bool> sinkCalled;
    std::vector<IPCReply> unanswered;
    auto stream = client->call("stream", "", [&](IPCIncomingCall call) {
        // Holding the reply keeps the back call pending. Letting it go would answer the call with
        // an error of its own and hide the effect of the close.
        unanswered.push_back(call.reply);
        sinkCalled.succeed(true);
    });
    // Waits until the back call has reached the client, so that the close really falls in the
    // middle of it.
    ASSERT_TRUE(sinkCalled.waitFor(30s));

    const auto closedAt = std::chrono::steady_clock::now();
    client.reset();
    const auto outcome = backCallOutcome.waitFor(30s);
    const auto elapsed = std::chrono::steady_clock::now() - closedAt;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "error:The connection was closed by the other side.");
    // The tight bound shows that the answer comes from noticing the close and not from some longer
    // timeout running out.
    EXPECT_LT(elapsed, 100ms);
    // The client's own call was pending too, and it ends with an error instead of hanging.
    EXPECT_THROW(stream.waitFor(30s), IPCError);
    // The listener may drop the connection a little after the back call is answered, so its count
    // is polled for about three seconds.
    for (int i = 0; i < 3000 && listener->openConnectionCount() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(listener->openConnectionCount(), 0u);
}

TEST_F(IPCTransport, LosingTheServiceAnswersEveryPendingCallAndRefusesLaterOnes) {
    auto listener = IPCListener::open(pool, service.handler());
    auto client = IPCConnection::connect(runtimeSocketPath(), pool);
    std::atomic<int> closeHandlerRuns{0};
    client->setCloseHandler([&](const IPCError&) { closeHandlerRuns.fetch_add(1); });
    std::vector<OneShot<std::string>> pending;
    for (int i = 0; i < 3; ++i) pending.push_back(client->call("hold", ""));
    // All three calls must have reached the handler, so that the loss hits calls the service has
    // accepted.
    for (int i = 0; i < 3000 && service.calls.load() < 3; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(service.calls.load(), 3);

    // The service still holds the three replies, so the errors below stem from the lost connection
    // and not from dropped replies.
    listener.reset();
    for (auto& call : pending) {
        try {
            call.waitFor(30s);
            FAIL() << "a call survived its connection";
        } catch (const IPCError& error) {
            EXPECT_EQ(error.kind(), IPCErrorKind::connectionLost);
        }
    }
    // Written by the callback without any locking or waiting: the check holds only if the callback
    // runs before call() returns.
    std::optional<IPCOutcome> later;
    client->call("echo", "x", [&](IPCOutcome outcome) { later = std::move(outcome); });
    ASSERT_TRUE(later) << "a call on a lost connection must be answered at once";
    EXPECT_EQ(later->error().kind(), IPCErrorKind::connectionLost);
    EXPECT_FALSE(client->isOpen());
    // The close handler runs on the reading thread right after the pending calls are answered.
    for (int i = 0; i < 3000 && closeHandlerRuns.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    // Gives a wrongly repeated close handler time to show up in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closeHandlerRuns.load(), 1);
}

TEST_F(IPCTransport, PeerRunningAsAnotherUserIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
    // An abstract socket has no file permissions, so the other user can connect and it is the
    // listener that has to turn it away.
    const std::string name = test::uniqueAbstractName();
    std::atomic<int> refusedUID{-1};
    IPCListenerOptions options;
    options.onPeerRefused = [&](uid_t uid) { refusedUID = static_cast<int>(uid); };
    IPCListener listener(test::listenAbstract(name), pool, service.handler(), options);
    const std::string frame = test::rawCallFrame(1, "echo", "hello");

    // The child leaves through _exit on each path, so it never runs the test's destructors or the
    // rest of the suite.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        // The user ID goes last: once root is given up, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        FileDescriptor socket;
        try {
            socket = test::connectAbstract(name);
        } catch (...) {
            ::_exit(11);
        }
        // The listener may close us before the call is even sent.
        if (::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
        }
        char byte;
        // Blocks until the listener closes or answers; a received byte would mean an answer and
        // leads to exit code 13.
        const ssize_t received = ::recv(socket.get(), &byte, 1, 0);
        // Closed with our call unread, the socket may also report a reset instead of the end.
        ::_exit(received == 0 || (received < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11/12: could not connect or send, 13: got an answer";
    // The handler never ran, so the peer was refused before its call was dispatched.
    EXPECT_EQ(service.calls.load(), 0);
    EXPECT_EQ(refusedUID.load(), 65534);

    // Shows that the refusal hit that one peer and that the listener still serves its own user.
    IPCConnection sameUser(test::connectAbstract(name), pool);
    EXPECT_EQ(sameUser.call("echo", "hello").waitFor(30s), "hello");
}

TEST_F(IPCTransport, OversizedFrameFailsOnlyItsConnectionWithAClearError) {
    IPCListenerOptions options;
    options.connection.maximumFrameBytes = 4096;
    OneShot<std::string> serverSideLoss;
    options.onConnectionLost = [serverSideLoss](const IPCError& error) { serverSideLoss.succeed(error.description()); };
    auto listener = IPCListener::open(pool, service.handler(), options);
    auto healthy = IPCConnection::connect(runtimeSocketPath(), pool);
    ASSERT_EQ(healthy->call("echo", "before").waitFor(30s), "before");

    // A peer announcing a 1 MiB frame is cut off as soon as the length arrives.
    FileDescriptor raw = connectToSocket(runtimeSocketPath());
    // Just the four length bytes are sent. The cut-off must follow from the announced size,
    // because no frame body ever arrives.
    unsigned char header[4];
    ipc::storeU32(header, 1u << 20);
    ASSERT_EQ(::send(raw.get(), header, sizeof header, MSG_NOSIGNAL), 4);
    char byte;
    EXPECT_EQ(::recv(raw.get(), &byte, 1, 0), 0);
    EXPECT_EQ(serverSideLoss.waitFor(30s), "The other side sent a frame of 1048576 bytes, over the limit of 4096 bytes; the connection was closed.");

    // A client with a small limit refuses to send a call over it, and fails when an answer is
    // too big, saying why.
    IPCConnectionOptions small;
    small.maximumFrameBytes = 1024;
    auto strict = IPCConnection::connect(runtimeSocketPath(), pool, {}, small);
    try {
        // 2000 bytes of arguments exceed this client's limit of 1024, so the call fails on the
        // client's side and the connection stays usable.
        strict->call("echo", std::string(2000, 'y')).waitFor(30s);
        FAIL() << "an oversized call was sent";
    } catch (const IPCError& error) {
        EXPECT_EQ(error.kind(), IPCErrorKind::callTooLarge);
    }
    EXPECT_TRUE(strict->isOpen());
    try {
        // The reply frame counts 1 + 8 + 2000 = 2009 bytes: within the service's 4096, so it is
        // sent, but over the client's 1024, so the client gives up the connection.
        strict->call("big", "2000").waitFor(30s);
        FAIL() << "an oversized reply was accepted";
    } catch (const IPCError& error) {
        EXPECT_EQ(error.kind(), IPCErrorKind::connectionLost);
        EXPECT_EQ(error.description(), "The other side sent a frame of 2009 bytes, over the limit of 1024 bytes; the connection was closed.");
    }
    // A reply over the service's limit turns into an error reply; the connection stays.
    try {
        // Here the service's own limit is passed: 5000 bytes do not fit into 4096.
        healthy->call("big", "5000").waitFor(30s);
        FAIL() << "an oversized reply was sent";
    } catch (const IPCError& error) {
        EXPECT_EQ(error.kind(), IPCErrorKind::remote);
        EXPECT_EQ(error.description(), "The reply to “big” was larger than the limit of 4096 bytes.");
    }
    // The healthy client has outlived the raw peer's cut-off, the strict client's loss and its own
    // failed call.
    EXPECT_EQ(healthy->call("echo", "after").waitFor(30s), "after");
}

TEST_F(IPCTransport, AReplyDroppedUnansweredReachesTheCallerAsAnError) {
    // The call is destroyed together with its reply when the handler returns, without an answer
    // having been given.
    IPCCallHandler forgetful = [](IPCIncomingCall) {};
    IPCListener listener(bindListeningSocket(runtimeSocketPath()), pool, forgetful);
    auto client = IPCConnection::connect(runtimeSocketPath(), pool);
    try {
        client->call("anything", "").waitFor(30s);
        FAIL();
    } catch (const IPCError& error) {
        EXPECT_EQ(error.kind(), IPCErrorKind::remote);
        EXPECT_EQ(error.description(), "The call “anything” ended without a reply.");
    }
}

// A connection that was lost still holds its reading thread until it is destroyed. At the
// process's address-space limit the next peer's thread can only be made from the stack that
// joining the finished one gives back, so the finished connections must go first.
TEST(IPCListenerLimits, APeerAfterEveryOtherClosedIsServedWhenNoFurtherThreadCanBeMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings do not fit an address-space cap";
#else
    const std::string name = test::uniqueAbstractName();
    // The address-space cap applies to a whole process, so it is set in a child and the test
    // process keeps its own limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Alone in the child: nothing else of the test process allocates under the cap.
        ThreadPool pool{1};
        TestService service;
        IPCListener listener(test::listenAbstract(name), pool, service.handler());
        // Polls for about 20 seconds at most; the caller turns a false result into an exit code
        // that names the failed step.
        auto waitForOpen = [&](std::size_t count) {
            for (int i = 0; i < 20000; ++i) {
                if (listener.openConnectionCount() == count) return true;
                std::this_thread::sleep_for(1ms);
            }
            return false;
        };
        {
            FileDescriptor first = test::connectAbstract(name);
            // The first connection must be seen as open before it closes. Otherwise the wait for 0
            // below could succeed before the listener had accepted it.
            if (!waitForOpen(1)) ::_exit(10);
        }
        if (!waitForOpen(0)) ::_exit(11);
        // The cap leaves less than one more thread stack beyond what the process maps now.
        pthread_attr_t attributes;
        std::size_t stackBytes = 0;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_getstacksize(&attributes, &stackBytes);
        ::pthread_attr_destroy(&attributes);
        std::uint64_t mapped = 0;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            std::uint64_t from = 0, to = 0;
            // Each line begins with a hexadecimal address range; 1000-3000, for example, adds
            // 0x2000 = 8192 bytes.
            if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) mapped += to - from;
        }
        // With 8 MiB stacks, 4 MiB stay free: enough for small allocations, too little for another
        // stack unless the finished thread's is given back.
        const rlimit cap{mapped + stackBytes / 2, mapped + stackBytes / 2};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(12);
        FileDescriptor second = test::connectAbstract(name);
        // Served: the listener holds it open. Refused: the listener closes it unanswered.
        for (int i = 0; i < 20000; ++i) {
            if (listener.openConnectionCount() == 1) ::_exit(0);
            pollfd watched{second.get(), POLLIN, 0};
            if (::poll(&watched, 1, 0) > 0) {
                char byte;
                // A result of 0 is the end of the stream, so the listener closed this peer instead
                // of serving it.
                if (::recv(second.get(), &byte, 1, MSG_DONTWAIT) == 0) ::_exit(1);
            }
            std::this_thread::sleep_for(1ms);
        }
        ::_exit(13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the peer was refused; 1x: the setup failed";
#endif
}
