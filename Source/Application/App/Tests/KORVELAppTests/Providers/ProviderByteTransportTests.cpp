/*
 * Drives a byte transport against loopback HTTP servers and checks what a caller gets from opening
 * a request and from reading its body. Opening runs as a task on a test executor and leaves its
 * move-only result in a shared slot, from which a helper takes it. The body is then read byte by
 * byte into a record that keeps both the bytes and the error that ended them. Nothing moves on the
 * reader's side unless the executor is driven, so the tests wait by driving it until a condition
 * holds. The privacy gate is shared between the fixture and its transport, and its task count
 * shows whether a transfer was let go.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderByteTransport.h"
#include "Providers/ProviderURLError.h"
#include "Support/Driving.h"

namespace korvel {
namespace {

using test::LoopbackHTTPServer;
using test::LoopbackResponse;
using URLCode = ProviderURLError::Code;
using namespace std::chrono_literals;

// What a reader got: the bytes, then the end or an error.
struct Reading {
    std::string bytes;
    // Null when the reading stopped at the end of the body or at the limit, so a test can tell a
    // clean end from a failure that came after some bytes.
    std::exception_ptr error;
};

// Stores a thrown error instead of passing it on, because the bytes read before it would otherwise
// be lost. The reference to `bytes` is kept across suspensions, so the stream must outlive the
// task.
Task<Reading> readAll(ProviderHTTPBytes& bytes, std::size_t limit = SIZE_MAX) {
    Reading reading;
    try {
        // The size is checked before the next byte is asked for. With a limit of 100 the loop ends
        // after the 100th byte and does not wait for a 101st that a holding server has not sent.
        while (reading.bytes.size() < limit) {
            const auto byte = co_await bytes.next();
            if (!byte) break;
            reading.bytes.push_back(static_cast<char>(*byte));
        }
    } catch (...) {
        reading.error = std::current_exception();
    }
    co_return reading;
}

// Gives nothing both for a null pointer and for an error of another type. Tests that accept one of
// two error types call it once for each type and look at which one is filled.
template <class E>
std::optional<E> errorOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// Keeps the move-only result of `open` where the test can take it.
Task<std::monostate> keep(Task<ProviderByteTransport::Opened> opening, std::shared_ptr<std::optional<ProviderByteTransport::Opened>> slot) {
    // Runs only when opening succeeded. If it throws, the slot stays empty and the exception
    // becomes the outcome of this task.
    slot->emplace(co_await std::move(opening));
    co_return std::monostate{};
}

// Members are destroyed in reverse order: the server first, then the transport and the gate, and
// the executor last, so it outlives everything that was started on it in a test.
class ProviderByteTransportTests : public ::testing::Test {
protected:
    using Opened = ProviderByteTransport::Opened;
    // The slot is shared between the running task and the test. It may be read only after
    // `outcome` has been decided without an error.
    struct Pending {
        std::shared_ptr<std::optional<Opened>> slot;
        OneShot<std::monostate> outcome;
    };

    // Takes the permit as an argument so that a test can present one obtained before the gate
    // changed.
    Pending openWith(ProviderByteRequest request, ProviderPrivacyPermit permit, std::int64_t cap, std::stop_token token = {}) {
        auto slot = std::make_shared<std::optional<Opened>>();
        return {slot, start(executor, keep(transport->open(std::move(request), permit, cap), slot), token)};
    }
    // Asks the gate for a permit at the moment of the call, which is what an ordinary caller has.
    // The default cap of 1 << 20 is 1,048,576 bytes, far above the bodies used here.
    Pending open(ProviderByteRequest request, std::int64_t cap = 1 << 20, std::stop_token token = {}) {
        return openWith(std::move(request), gate->currentPermit(), cap, std::move(token));
    }
    ProviderByteRequest get(const std::string& url, std::chrono::milliseconds timeout = 10s) {
        ProviderByteRequest request;
        request.url = url;
        request.timeout = timeout;
        return request;
    }
    // A failed open throws out of the driving call, so the slot is dereferenced only once it is
    // filled. The result is moved out, so call this once for each pending open.
    Opened opened(const Pending& pending) {
        test::driveUntilDecided(executor, pending.outcome, 15s);
        return std::move(**pending.slot);
    }
    // The counterpart of `opened`: here success is the failure. It then returns null, from which
    // `errorOf` makes an empty optional.
    std::exception_ptr openFailure(const Pending& pending) {
        try {
            test::driveUntilDecided(executor, pending.outcome, 15s);
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "open succeeded";
        return nullptr;
    }
    // Each call starts a new task on the same stream, so a second call goes on where the first one
    // stopped at its limit.
    Reading read(ProviderHTTPBytes& bytes, std::size_t limit = SIZE_MAX) {
        return test::driveUntilDecided(executor, start(executor, readAll(bytes, limit)), 15s);
    }

    TestExecutor executor;
    std::shared_ptr<ProviderPrivacyGate> gate = std::make_shared<ProviderPrivacyGate>(false);
    // Held by pointer so that a test can replace it with a transport built from other options
    // while keeping the same gate.
    std::unique_ptr<ProviderByteTransport> transport = std::make_unique<ProviderByteTransport>(gate);
    LoopbackHTTPServer server;
};

TEST_F(ProviderByteTransportTests, PrivateModeRefusesBeforeAnyTransferExists) {
    server.route("/v1/models", {.body = "{}"});
    // Taken while private mode is off, then used twice: once with the mode on and once after it is
    // off again.
    const ProviderPrivacyPermit old = gate->currentPermit();
    gate->setEnabled(true);
    EXPECT_EQ(errorOf<PrivateModeError>(openFailure(openWith(get(server.url("/v1/models")), old, 100)))->kind(),
              PrivateModeError::Case::localModelsOnly);
    // Switching the mode off does not revive the old permit. The refusal only changes its kind,
    // from localModelsOnly to operationInvalidated.
    gate->setEnabled(false);
    EXPECT_EQ(errorOf<PrivateModeError>(openFailure(openWith(get(server.url("/v1/models")), old, 100)))->kind(),
              PrivateModeError::Case::operationInvalidated);
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(gate->taskCount(), 0u);
    EXPECT_EQ(transport->transferCount(), 0u);
}

TEST_F(ProviderByteTransportTests, SendsTheRequestAsGivenAndDeliversTheBody) {
    server.route("/v1/chat", {.headers = {{"Content-Type", "application/json"}}, .body = "{\"ok\":true}"});
    ProviderByteRequest request = get(server.url("/v1/chat"));
    request.method = "POST";
    request.headerFields = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    request.body = std::string(3000, 'x');
    // `request` is copied here, not moved, so its body is still there to compare with what the
    // server received.
    auto result = opened(open(request));
    EXPECT_EQ(result.head.statusCode, 200);
    EXPECT_EQ(result.head.headerValue("Content-Type"), "application/json");
    const Reading reading = read(result.bytes);
    EXPECT_EQ(reading.bytes, "{\"ok\":true}");
    EXPECT_FALSE(reading.error);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(requests[0].body, request.body);
    // An Accept-Encoding the caller did not set would invite a compressed body, and an Expect
    // header would add a wait for the server's go-ahead before the body is sent.
    EXPECT_FALSE(requests[0].header("Accept-Encoding"));
    EXPECT_FALSE(requests[0].header("Expect"));
    EXPECT_EQ(gate->taskCount(), 0u);
}

TEST_F(ProviderByteTransportTests, TheCapIsExactAndAnOverflowingChunkIsNeverDelivered) {
    const std::string body(100, 'b');
    server.route("/f", {.body = body});
    {
        auto result = opened(open(get(server.url("/f")), 100));
        EXPECT_EQ(read(result.bytes).bytes, body);
    }
    // One byte less than the body. Opening still succeeds, because the head carries no body bytes;
    // the excess shows up only on reading, and then not even the first 99 bytes are handed over.
    auto result = opened(open(get(server.url("/f")), 99));
    const Reading reading = read(result.bytes);
    EXPECT_EQ(reading.bytes, "");
    EXPECT_EQ(errorOf<ProviderURLError>(reading.error)->code(), URLCode::dataLengthExceedsMaximum);
}

TEST_F(ProviderByteTransportTests, ARedirectIsTheHeadAndItsTargetIsNeverContacted) {
    // A second server stands at the redirect's target, so that its connection count can prove that
    // no one went there.
    LoopbackHTTPServer elsewhere;
    elsewhere.route("/f", {.body = "there"});
    server.route("/f", {.status = 302, .headers = {{"Location", elsewhere.url("/f")}}, .body = "moved"});
    auto result = opened(open(get(server.url("/f"))));
    EXPECT_EQ(result.head.statusCode, 302);
    EXPECT_EQ(read(result.bytes).bytes, "moved");
    EXPECT_EQ(elsewhere.connectionCount(), 0u);
}

TEST_F(ProviderByteTransportTests, SwitchingPrivateModeOnStopsEveryStreamingTransfer) {
    const std::string body(1000, 's');
    std::vector<std::unique_ptr<LoopbackHTTPServer>> servers;
    std::vector<Opened> streams;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<LoopbackHTTPServer>());
        // Each server sends 100 of its 1000 bytes and then holds, which keeps all three transfers
        // open in the middle of the body.
        servers.back()->route("/stream", {.body = body, .holdAt = 100});
        streams.push_back(opened(open(get(servers.back()->url("/stream")))));
    }
    for (auto& stream : streams) EXPECT_EQ(read(stream.bytes, 100).bytes.size(), 100u);
    // A wait of 0ms only polls, so the executor goes on being driven between the checks.
    for (auto& s : servers) test::driveUntil(executor, [&] { return s->waitUntilHeld("/stream", 0ms); });
    EXPECT_EQ(gate->taskCount(), 3u);

    gate->setEnabled(true);
    // Released only after the switch. The other 900 bytes are now free to arrive, yet the readers
    // must get none of them.
    for (auto& s : servers) s->release("/stream");
    for (auto& stream : streams) {
        const Reading rest = read(stream.bytes);
        EXPECT_EQ(rest.bytes, "");
        const auto privateMode = errorOf<PrivateModeError>(rest.error);
        const auto url = errorOf<ProviderURLError>(rest.error);
        // Either error is accepted: the gate's own refusal or the cancellation of the transfer.
        EXPECT_TRUE((privateMode && privateMode->kind() == PrivateModeError::Case::localModelsOnly) ||
                    (url && url->code() == URLCode::cancelled));
    }
    test::driveUntil(executor, [&] { return gate->taskCount() == 0 && transport->transferCount() == 0; });
}

TEST_F(ProviderByteTransportTests, ABodyCutShortDeliversItsBytesThenTheLostConnection) {
    // The connection is dropped after 90 of 100 bytes. Unlike an exceeded cap, this loses nothing
    // that had arrived: the reader gets the 90 bytes and then the error.
    server.route("/f", {.body = std::string(100, 'c'), .dropAfter = 90});
    auto result = opened(open(get(server.url("/f"))));
    const Reading reading = read(result.bytes);
    EXPECT_EQ(reading.bytes, std::string(90, 'c'));
    EXPECT_EQ(errorOf<ProviderURLError>(reading.error)->code(), URLCode::networkConnectionLost);
}

TEST_F(ProviderByteTransportTests, EndlessHeaderLinesAreABadServerResponse) {
    server.route("/f", {.endlessHeaders = true});
    // The header block never ends, so there is no head to return and the error comes from opening,
    // not from reading.
    EXPECT_EQ(errorOf<ProviderURLError>(openFailure(open(get(server.url("/f")))))->code(), URLCode::badServerResponse);
}

TEST_F(ProviderByteTransportTests, SilenceTimesOutButASlowTrickleDoesNot) {
    server.route("/silent", {.holdHead = true});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf<ProviderURLError>(openFailure(open(get(server.url("/silent"), 1s))))->code(), URLCode::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    // Six bytes sent 500ms apart take well over the 1s time-out in total, but no single gap
    // reaches it. The time-out therefore measures silence, not the length of the transfer.
    server.route("/trickle", {.body = "abcdef", .dribble = 500ms});
    auto result = opened(open(get(server.url("/trickle"), 1s)));
    const Reading reading = read(result.bytes);
    EXPECT_EQ(reading.bytes, "abcdef");
    EXPECT_FALSE(reading.error);
}

TEST_F(ProviderByteTransportTests, AClosedPortCannotBeConnected) {
    const std::string url = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/v1/models";
    EXPECT_EQ(errorOf<ProviderURLError>(openFailure(open(get(url))))->code(), URLCode::cannotConnectToHost);
}

TEST_F(ProviderByteTransportTests, ASelfSignedServerIsTrustedOnlyThroughTheTestOption) {
    test::TemporaryFolder folder;
    const auto certificate = test::makeLoopbackCertificate(folder.path());
    LoopbackHTTPServer secure(certificate);
    secure.route("/f", {.body = "secret"});
    EXPECT_EQ(errorOf<ProviderURLError>(openFailure(open(get(secure.url("/f"))))), ProviderURLError(URLCode::secureConnectionFailed));

    // The only change that matters is the certificate file: the same server, refused a moment ago,
    // is now accepted. The gate is passed on, so the privacy rules stay those of the fixture.
    transport = std::make_unique<ProviderByteTransport>(gate, ProviderByteTransport::Options{.caFile = certificate.certificateFile, .maximumConnectionsPerHost = std::nullopt});
    auto result = opened(open(get(secure.url("/f"))));
    EXPECT_EQ(read(result.bytes).bytes, "secret");
}

TEST_F(ProviderByteTransportTests, AReaderMoreThan4096ChunksBehindFailsTheTransfer) {
    // One byte a chunk makes the number of chunks equal the number of bytes. The 5000 bytes are
    // far below the cap, so the dataLengthExceedsMaximum expected below comes from the backlog and
    // not from the cap.
    server.route("/f", {.body = std::string(5000, 'k'), .framing = LoopbackResponse::Framing::chunked, .pieceBytes = 1});
    auto result = opened(open(get(server.url("/f"))));
    // Nobody reads until the transfer has ended.
    test::driveUntil(executor, [&] { return transport->transferCount() == 0; });
    // The 4096 chunks already queued outlive the failed transfer and are delivered before its
    // error.
    const Reading reading = read(result.bytes);
    EXPECT_EQ(reading.bytes, std::string(4096, 'k'));
    EXPECT_EQ(errorOf<ProviderURLError>(reading.error)->code(), URLCode::dataLengthExceedsMaximum);
}

// `count` one-byte chunks that differ from one to the next, so a lost or reordered one shows.
std::string countedBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // The step of 7 makes neighbours differ, and i / 26 shifts each run of 26 by one more letter.
    // Index 0 gives 'a', 1 gives 'h', and 26 gives (182 + 1) % 26 = 1, so 'b' and not 'a' again.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

TEST_F(ProviderByteTransportTests, AReaderFarBehindPausesATransferThatAsksForItAndLosesNothing) {
    const std::string body = countedBytes(10000);
    server.route("/f", {.body = body, .framing = LoopbackResponse::Framing::chunked, .pieceBytes = 1});
    auto request = get(server.url("/f"), 1s);
    // Without this flag a body of 10,000 one-byte chunks would fail at the backlog limit, as in
    // the test before.
    request.pausesForSlowReader = true;
    auto result = opened(open(request, 1 << 20));
    // Nobody reads until the transfer stands paused, then for longer than its time-out.
    test::driveUntil(executor, [&] { return transport->pauseCount() >= 1; }, 15s);
    // Longer than the request's 1s time-out, so a transfer whose clock went on running while
    // paused would be gone by the next line.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(transport->transferCount(), 1u);
    const Reading reading = read(result.bytes);
    EXPECT_EQ(reading.bytes, body);
    EXPECT_FALSE(reading.error);
    EXPECT_EQ(transport->transferCount(), 0u);

    // Silence of the server while nothing is paused still times out.
    server.route("/held", {.body = body, .holdAt = 10});
    // Ten chunks are too few to cause a pause, so asking for pauses must not switch the time-out
    // off here.
    auto held = get(server.url("/held"), 1s);
    held.pausesForSlowReader = true;
    auto stalled = opened(open(held));
    const Reading stall = read(stalled.bytes);
    EXPECT_EQ(stall.bytes, body.substr(0, 10));
    EXPECT_EQ(errorOf<ProviderURLError>(stall.error), ProviderURLError(URLCode::timedOut));
    server.release("/held");
}

TEST_F(ProviderByteTransportTests, PrivateModeEndsAPausedTransferAtOnce) {
    // The hold at 5000 lies beyond the 4096 chunks that bring about a pause and before the end at
    // 6000. The transfer can thus neither finish nor fail by itself before the gate is switched.
    server.route("/f", {.body = countedBytes(6000), .framing = LoopbackResponse::Framing::chunked, .holdAt = 5000, .pieceBytes = 1});
    auto request = get(server.url("/f"));
    request.pausesForSlowReader = true;
    auto result = opened(open(request));
    test::driveUntil(executor, [&] { return transport->pauseCount() >= 1 && server.waitUntilHeld("/f", 0ms); }, 15s);
    gate->setEnabled(true);
    const Reading reading = read(result.bytes);
    const auto privateMode = errorOf<PrivateModeError>(reading.error);
    const auto url = errorOf<ProviderURLError>(reading.error);
    EXPECT_TRUE((privateMode && privateMode->kind() == PrivateModeError::Case::localModelsOnly) || (url && url->code() == URLCode::cancelled));
    // The server must see the connection close as well; counters at zero alone would not show that
    // the socket was let go.
    test::driveUntil(executor, [&] { return server.peerCloses() == 1 && gate->taskCount() == 0 && transport->transferCount() == 0; });
}

TEST_F(ProviderByteTransportTests, AReaderCancelledWhileWaitingGetsTheCancellationAndTheServerSeesTheClose) {
    server.route("/f", {.body = std::string(100, 'w'), .holdAt = 10});
    auto result = opened(open(get(server.url("/f"))));
    std::stop_source stop;
    // The stop token belongs to the reading task, not to the open, which has already completed.
    const auto reading = start(executor, readAll(result.bytes), stop.get_token());
    test::driveUntil(executor, [&] { return server.waitUntilHeld("/f", 0ms); });
    // The reader takes the 10 bytes, then waits for more.
    EXPECT_TRUE(test::staysUndecided(executor, reading));
    stop.request_stop();
    const Reading got = test::driveUntilDecided(executor, reading);
    EXPECT_EQ(got.bytes.size(), 10u);
    EXPECT_TRUE(errorOf<CancellationError>(got.error));
    // `result` is still in scope, so the close comes from cancelling the reader and not from
    // destroying the stream.
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });
}

TEST_F(ProviderByteTransportTests, ACallerCancelledWhileTheHeadIsHeldGetsTheCancellationAndTheServerSeesTheClose) {
    server.route("/f", {.body = "late", .holdHead = true});
    std::stop_source stop;
    // Here the token goes to the open itself, which is still waiting for a head.
    const auto outcome = open(get(server.url("/f")), 100, stop.get_token());
    test::driveUntil(executor, [&] { return server.waitUntilHeld("/f", 0ms); });
    stop.request_stop();
    EXPECT_TRUE(errorOf<CancellationError>(openFailure(outcome)));
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });
    EXPECT_EQ(gate->taskCount(), 0u);
}

}  // namespace
}  // namespace korvel
