/*
 * Runs the chunked downloader against a real HTTP server on the loopback interface and checks what
 * it returns, what it leaves in the target file and what the server saw. A test sets a route,
 * builds parameters, starts the download on a test executor and then drives that executor until
 * the outcome is decided. Progress reports arrive through the same executor, whose clock stands
 * still unless a test advances it, while timeouts and server pauses run in real time. Server holds
 * stop a body at a chosen byte, so that a test can look at or cancel a transfer midway.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/ManagedModelChunkedDownloader.h"
#include "LocalModels/ModelTransferRules.h"
#include "Support/Driving.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHTTPServer;
using test::LoopbackResponse;
using Downloader = ManagedModelChunkedDownloader;
using URLCode = ModelDownloadURLError::Code;
using namespace std::chrono_literals;

// `count` bytes that differ from one offset to the next, so a misplaced range shows.
std::string servedBytes(std::size_t count, char salt = 0) {
    // The i / 251 term breaks the 256-byte cycle of i * 7. Offset 256 gives 1792 + 1, which masks
    // to 1, while offset 0 gives 0, so data shifted by a whole cycle still looks wrong.
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251 + salt) & 0xff);
    return bytes;
}

// Unpacks a captured failure as the type a test expects and returns a copy for comparison. Another
// standard exception is first recorded with its text, then the throw at the end stops the test,
// since there is no E to return.
template <class E>
E errorOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
    }
    throw std::runtime_error("no error of the expected type");
}

// Holds the server, folder, executor and reports for one test; googletest constructs a new fixture
// for each. The parameters it builds point back at the executor and at this object, so a
// downloader must not outlive the fixture.
class ManagedModelChunkedDownloaderTests : public ::testing::Test {
protected:
    // The installer's set-up for one file: the target exists, holding the present bytes.
    Downloader::Parameters parameters(const std::string& url, std::int64_t expected, const std::string& present = {}) {
        // The write also creates an empty file when nothing is present, and it replaces what an
        // earlier round left. Calling this again therefore resets the target.
        test::writeFile(target, present);
        Downloader::Parameters p;
        p.configuration.caFile = caFile;
        p.url = url;
        // Left unset for an empty file, so that a fresh download sends no Range header.
        if (!present.empty()) p.rangeStart = static_cast<std::int64_t>(present.size());
        p.target = target;
        // The total is what progress is measured against, while the expected size below bounds
        // this one file. They are equal here, but a test may raise the total to stand for a larger
        // installation.
        p.totalBytes = static_cast<double>(expected);
        p.expectedFileBytes = expected;
        const auto existing = static_cast<std::int64_t>(present.size());
        // Both sizes are captured by value because the classifier runs during the transfer, after
        // this function has returned.
        p.responseDisposition = [existing, expected](const HTTPResponseHead& head) {
            return modelResponseDisposition(head, existing, expected, Date::now());
        };
        p.progress = [this](double fraction) { reports.push_back(fraction); };
        p.progressExecutor = &executor;
        p.targetBytes = existing;
        return p;
    }

    // Starts the run without waiting for it. The downloader is taken by reference and must stay
    // alive until the outcome is decided. The default token has no stop source, so it can't
    // cancel.
    OneShot<Downloader::Result> begin(Downloader& downloader, std::stop_token token = {}) { return start(executor, downloader.run(), token); }

    // Drives the executor for up to 15 seconds, then returns the result or throws the download's
    // error.
    Downloader::Result finish(const OneShot<Downloader::Result>& outcome) { return test::driveUntilDecided(executor, outcome, 15s); }

    // Turns the expected throw into a value that errorOf or holds can examine. A download that
    // succeeds is recorded as a test failure.
    std::exception_ptr failure(const OneShot<Downloader::Result>& outcome) {
        try {
            finish(outcome);
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "the download succeeded";
        return nullptr;
    }

    // The local downloader lives until finish returns, which is why starting and waiting belong in
    // one function.
    Downloader::Result download(Downloader::Parameters p) {
        Downloader downloader(std::move(p));
        return finish(begin(downloader));
    }
    std::exception_ptr downloadFailure(Downloader::Parameters p) {
        Downloader downloader(std::move(p));
        return failure(begin(downloader));
    }

    // The transfer's task runs only while the executor is driven.
    void driveUntilHeld(const std::string& path) {
        // The zero wait makes this a poll. Blocking here would stop the thread that drives the
        // executor, and the server would never reach its hold.
        test::driveUntil(executor, [&] { return server.waitUntilHeld(path, 0ms); });
    }

    // Declared before target, whose initialiser uses it; members are initialised in declaration
    // order.
    test::TemporaryFolder folder;
    fs::path target = folder / "c.bin";
    std::optional<fs::path> caFile;
    LoopbackHTTPServer server;
    TestExecutor executor;
    std::vector<double> reports;
};

TEST_F(ManagedModelChunkedDownloaderTests, RefusesBeforeAnyRequest) {
    server.route("/f", {.body = servedBytes(100)});
    {
        std::stop_source cancelled;
        cancelled.request_stop();
        Downloader downloader(parameters(server.url("/f"), 100));
        // The token is already stopped when the run begins, so the cancellation error must come
        // before any connection.
        EXPECT_TRUE(test::holds<CancellationError>(failure(begin(downloader, cancelled.get_token()))));
    }
    struct Case {
        std::int64_t expected;
        std::int64_t present;
    };
    // The rows are a zero size, a negative size, more bytes present than expected, and a negative
    // present count.
    for (const Case c : {Case{0, 0}, Case{-5, 0}, Case{100, 101}, Case{100, -1}}) {
        auto p = parameters(server.url("/f"), 100);
        // Overwritten after the helper has run, because the helper itself only produces sizes that
        // agree with the file.
        p.expectedFileBytes = c.expected;
        p.targetBytes = c.present;
        EXPECT_EQ(errorOf<ManagedModelInstallError>(downloadFailure(std::move(p))), ManagedModelInstallError::invalidResponse())
            << c.expected << " " << c.present;
    }
    EXPECT_TRUE(server.requests().empty());
    // Checked as well as the request list, since a connection opened and dropped without a request
    // would not appear there.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ManagedModelChunkedDownloaderTests, AFreshDownloadWritesTheServedBytes) {
    // Far larger than the 16 KB that libcurl passes to a write callback by default, so the body
    // arrives in many pieces and their order is tested too.
    const std::string body = servedBytes(300000);
    server.route("/f", {.headers = {{"X-Note", "kept"}}, .body = body});
    const auto result = download(parameters(server.url("/f"), static_cast<std::int64_t>(body.size())));
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.response.headerValue("X-Note"), "kept");
    EXPECT_EQ(result.targetBytes, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(test::readFile(target), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // Sizes and ranges count the file's own bytes; a compressed body would match neither.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST_F(ManagedModelChunkedDownloaderTests, PresentBytesAskForTheRestAndA206Appends) {
    const std::string body = servedBytes(1000);
    server.route("/f", {.body = body, .honourRange = true});
    // With 40 bytes present the request starts at offset 40, and the 960 bytes that come back are
    // appended to make 1000.
    const auto result = download(parameters(server.url("/f"), 1000, body.substr(0, 40)));
    EXPECT_EQ(result.response.statusCode, 206);
    EXPECT_EQ(result.targetBytes, 1000);
    EXPECT_EQ(test::readFile(target), body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=40-");
}

TEST_F(ManagedModelChunkedDownloaderTests, A200ToARangedRequestRewritesFromTheStart) {
    const std::string body = servedBytes(1000);
    server.route("/f", {.body = body, .holdAt = 10});
    // The old bytes are all 'x', unlike the served body, so any that survive the rewrite show in
    // the final comparison. The route does not honour ranges and answers 200.
    auto p = parameters(server.url("/f"), 1000, std::string(40, 'x'));
    // Differs from the file size so that the report shows which one divides: 10 / 4000 is 0.0025,
    // whereas counting the old 40 bytes too would give 0.0125.
    p.totalBytes = 4000;
    Downloader downloader(std::move(p));
    const auto outcome = begin(downloader);
    driveUntilHeld("/f");
    test::driveUntil(executor, [&] { return !reports.empty(); });
    // The first report counts the 10 bytes of the new start, not the 40 that were there.
    EXPECT_DOUBLE_EQ(reports[0], 10.0 / 4000);
    server.release("/f");
    const auto result = finish(outcome);
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.targetBytes, 1000);
    EXPECT_EQ(test::readFile(target), body);
}

TEST_F(ManagedModelChunkedDownloaderTests, RefusedHeadsLeaveTheFileByteIdentical) {
    const std::string body = servedBytes(1000);
    const std::string present = body.substr(0, 40);
    struct Case {
        std::string_view what;
        LoopbackResponse response;
    };
    // With 40 of 1000 bytes present, a correct answer covers 40-999 and is 960 bytes long. The
    // first row starts at 0 and the second claims 961. The error rows carry a status that must not
    // lead to a write, and the 404 has a body that would spoil the file if appended.
    const Case cases[] = {
        {"wrong Content-Range", {.status = 206, .headers = {{"Content-Range", "bytes 0-999/1000"}}, .body = body}},
        {"wrong Content-Length", {.status = 206, .headers = {{"Content-Range", "bytes 40-999/1000"}}, .body = body.substr(40), .contentLength = "961"}},
        {"not found", {.status = 404, .body = "missing"}},
        {"range not satisfiable", {.status = 416, .headers = {{"Content-Range", "bytes */1000"}}}},
    };
    for (const auto& c : cases) {
        server.route("/f", c.response);
        EXPECT_EQ(errorOf<ManagedModelInstallError>(downloadFailure(parameters(server.url("/f"), 1000, present))),
                  ManagedModelInstallError::invalidResponse())
            << c.what;
        EXPECT_EQ(test::readFile(target), present) << c.what;
    }
}

TEST_F(ManagedModelChunkedDownloaderTests, TheClassifiersErrorIsTheResult) {
    server.route("/f", {.status = 503, .headers = {{"Retry-After", "120"}}, .body = "busy"});
    // The error thrown while judging the head reaches the caller unchanged, including the delay of
    // 120 taken from Retry-After.
    EXPECT_EQ(errorOf<ManagedModelInstallError>(downloadFailure(parameters(server.url("/f"), 1000))),
              ManagedModelInstallError::recoverableNetwork("The model server returned HTTP 503.", 120));
    EXPECT_EQ(test::readFile(target), "");
}

TEST_F(ManagedModelChunkedDownloaderTests, BytesBeyondTheDeclaredSizeAreNeverWritten) {
    const std::string body = servedBytes(1001);
    // Without a length in the head, the surplus shows only once byte 1001 arrives. The pause sends
    // that byte on its own, after the file already holds its full 1000.
    server.route("/f", {.body = body, .framing = LoopbackResponse::Framing::closeDelimited, .pauseAt = 1000, .pause = 200ms});
    EXPECT_EQ(errorOf<ManagedModelInstallError>(downloadFailure(parameters(server.url("/f"), 1000))),
              ManagedModelInstallError::sizeMismatch("c.bin"));
    EXPECT_EQ(test::readFile(target), body.substr(0, 1000));
}

TEST_F(ManagedModelChunkedDownloaderTests, ABodyEndingBeforeTheDeclaredSizeIsALostConnectionKeepingItsBytes) {
    const std::string body = servedBytes(1000);
    // The first two framings let libcurl notice that the body is cut short. The third does not, so
    // there the downloader's own count of 300 against 1000 has to reveal it.
    const LoopbackResponse responses[] = {
        {.body = body, .framing = LoopbackResponse::Framing::contentLength, .dropAfter = 300},
        {.body = body, .framing = LoopbackResponse::Framing::chunked, .dropAfter = 300},
        // Without a length the early close is a clean end to libcurl.
        {.body = body.substr(0, 300), .framing = LoopbackResponse::Framing::closeDelimited},
    };
    for (const auto& response : responses) {
        SCOPED_TRACE(static_cast<int>(response.framing));
        server.route("/f", response);
        const auto error = errorOf<ModelDownloadURLError>(downloadFailure(parameters(server.url("/f"), 1000)));
        EXPECT_EQ(error.code(), URLCode::networkConnectionLost);
        EXPECT_TRUE(isRecoverableNetworkError(error.code()));
        // The bytes kept are an exact prefix of the file, so a later attempt can ask for the rest
        // from offset 300.
        EXPECT_EQ(test::readFile(target), body.substr(0, 300));
    }
}

TEST_F(ManagedModelChunkedDownloaderTests, AStallEndsAfterTheIdleTimeout) {
    // The hold is never released, so after 100 bytes only the idle timeout can end the transfer.
    server.route("/f", {.body = servedBytes(1000), .holdAt = 100});
    auto p = parameters(server.url("/f"), 1000);
    p.configuration.idleTimeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf<ModelDownloadURLError>(downloadFailure(std::move(p))).code(), URLCode::timedOut);
    // The margin over the 1 s timeout allows for a coarse timer but still fails if the stall were
    // left to the 15 s limit of finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(test::readFile(target).size(), 100u);
}

TEST_F(ManagedModelChunkedDownloaderTests, ASlowButMovingBodyIsNotIdle) {
    const std::string body = servedBytes(6);
    // The gaps of 400 ms stay below the 1 s idle limit, although the whole body takes longer than
    // that. The limit must therefore count from the last bytes received, not from the start.
    server.route("/f", {.body = body, .dribble = 400ms});
    auto p = parameters(server.url("/f"), 6);
    p.configuration.idleTimeout = 1s;
    EXPECT_EQ(download(std::move(p)).targetBytes, 6);
    EXPECT_EQ(test::readFile(target), body);
}

TEST_F(ManagedModelChunkedDownloaderTests, CancellingWhileBytesFlowGivesTheCancellationErrorAtOnce) {
    // At this pace the full body would need far longer than the 2 s allowed below, so the transfer
    // cannot end by completing.
    server.route("/f", {.body = servedBytes(1000), .dribble = 20ms});
    Downloader downloader(parameters(server.url("/f"), 1000));
    std::stop_source stop;
    const auto outcome = begin(downloader, stop.get_token());
    // Waiting for some body bytes puts the stop in the middle of the body, not in the connection
    // or the head.
    test::driveUntil(executor, [&] { return server.bodyBytesSent() >= 5; });
    const auto cancelledAt = std::chrono::steady_clock::now();
    stop.request_stop();
    EXPECT_TRUE(test::holds<CancellationError>(failure(outcome)));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);
    EXPECT_LT(test::readFile(target).size(), 1000u);
}

TEST_F(ManagedModelChunkedDownloaderTests, CancellationRacingCompletionResolvesOnce) {
    const std::string body = servedBytes(2000);
    server.route("/f", {.body = body});
    int succeeded = 0;
    int cancelled = 0;
    // The delay before the stop cycles through 25 steps, from 0 to 960 microseconds, so each is
    // tried 20 times. Either ending is accepted in a round; another kind of error would leave the
    // loop and fail the test.
    for (int round = 0; round < 500; ++round) {
        Downloader downloader(parameters(server.url("/f"), 2000));
        std::stop_source stop;
        const auto outcome = begin(downloader, stop.get_token());
        // Let the transfer get a little way (none at all to some way in) before the stop.
        executor.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::microseconds((round % 25) * 40));
        stop.request_stop();
        try {
            const auto result = finish(outcome);
            // A run that reports success must have all its bytes, even when the stop came just
            // before the end.
            EXPECT_EQ(result.targetBytes, 2000);
            ++succeeded;
        } catch (const CancellationError&) {
            ++cancelled;
        }
        EXPECT_TRUE(outcome.isDecided());
    }
    EXPECT_EQ(succeeded + cancelled, 500);
    // Only cancellation is required to occur, since how many rounds finish first depends on the
    // machine's speed.
    EXPECT_GT(cancelled, 0);
}

TEST_F(ManagedModelChunkedDownloaderTests, ProgressReportsAtOnceThenAtMostOnceASecond) {
    const std::string body = servedBytes(1000);
    server.route("/f", {.body = body, .holdAt = 500});
    Downloader downloader(parameters(server.url("/f"), 1000));
    const auto outcome = begin(downloader);
    driveUntilHeld("/f");
    test::driveUntil(executor, [&] { return !reports.empty(); });
    // An upper bound, because the first piece delivered may be smaller than the 500 bytes sent
    // before the hold.
    EXPECT_LE(reports[0], 0.5);
    // The clock stands still: the rest of the body, whatever its chunks, reports nothing.
    server.release("/f");
    finish(outcome);
    // Runs any report still queued after the result, so that the count below would include it.
    executor.runUntilIdle();
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ManagedModelChunkedDownloaderTests, ProgressIsCappedBelowOne) {
    const std::string body = servedBytes(1000);
    server.route("/f", {.body = body, .holdAt = 999});
    Downloader downloader(parameters(server.url("/f"), 1000));
    const auto outcome = begin(downloader);
    driveUntilHeld("/f");
    test::driveUntil(executor, [&] { return !reports.empty(); });
    // Must come before the release: without it the last byte falls within the same second as the
    // first report and is not reported at all.
    executor.advance(1s);
    server.release("/f");
    finish(outcome);
    executor.runUntilIdle();
    ASSERT_EQ(reports.size(), 2u);
    // With all 1000 bytes written the plain quotient would be 1.0; the cap leaves the final step
    // to whoever handles the finished file.
    EXPECT_DOUBLE_EQ(reports.back(), 0.999);
}

TEST_F(ManagedModelChunkedDownloaderTests, ARedirectToAnotherServerKeepsTheRange) {
    LoopbackHTTPServer cdn;
    const std::string body = servedBytes(1000);
    cdn.route("/blob", {.body = body, .honourRange = true});
    // The redirect has a body of its own, "moved", which must not end up in the target.
    server.route("/f", {.status = 302, .headers = {{"Location", cdn.url("/blob")}}, .body = "moved"});
    const auto result = download(parameters(server.url("/f"), 1000, body.substr(0, 40)));
    EXPECT_EQ(result.response.statusCode, 206);
    EXPECT_EQ(test::readFile(target), body);
    ASSERT_EQ(cdn.requests().size(), 1u);
    // The new request repeats the range, so the second server sends only the missing 960 bytes and
    // the file's first 40 stay valid.
    EXPECT_EQ(cdn.requests()[0].header("Range"), "bytes=40-");
    EXPECT_EQ(cdn.requests()[0].header("Accept-Encoding"), "identity");
}

TEST_F(ManagedModelChunkedDownloaderTests, TooManyRedirectsFailBeforeAnyByteIsWritten) {
    server.route("/loop", {.status = 302, .headers = {{"Location", "/loop"}}, .body = "again"});
    EXPECT_EQ(errorOf<ModelDownloadURLError>(downloadFailure(parameters(server.url("/loop"), 1000))).code(), URLCode::httpTooManyRedirects);
    EXPECT_EQ(test::readFile(target), "");
    // The first request plus ten followed redirects; the eleventh redirect answer is refused
    // without another request.
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(ManagedModelChunkedDownloaderTests, AnOversizedHeadFailsBeforeAnyByteIsWritten) {
    LoopbackResponse response{.body = servedBytes(1000)};
    // Each of these lines is short enough for libcurl, but together they pass 80,000 bytes, so it
    // is the total size of the head that has to be refused.
    for (int i = 0; i < 80; ++i) response.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
    // One field longer than libcurl's own line limit, which it refuses before the head reader.
    LoopbackResponse oneLongField{.headers = {{"X-Long", std::string(200000, 'f')}}, .body = servedBytes(1000)};
    for (const auto& head : {response, oneLongField}) {
        server.route("/f", head);
        test::writeFile(target, "kept");
        auto p = parameters(server.url("/f"), 1000, "kept");
        const auto error = errorOf<ManagedModelInstallError>(downloadFailure(std::move(p)));
        // Both refusals, one by the head reader and one by libcurl, must reach the caller as the
        // same error.
        EXPECT_EQ(error, ManagedModelInstallError::invalidResponse());
        EXPECT_EQ(error.description(), "The model server returned an invalid response.");
        EXPECT_EQ(test::readFile(target), "kept");
    }
}

TEST_F(ManagedModelChunkedDownloaderTests, ALinkedTargetFailsWithItsFileError) {
    server.route("/f", {.body = servedBytes(1000)});
    auto p = parameters(server.url("/f"), 1000);
    const fs::path elsewhere = folder / "elsewhere.bin";
    test::writeFile(elsewhere, "untouched");
    // The helper has already created a plain file at this path, so it has to be removed before the
    // link can take its place.
    fs::remove(target);
    fs::create_symlink(elsewhere, target);
    const auto error = errorOf<FileError>(downloadFailure(std::move(p)));
    // ELOOP is what open reports for a symbolic link when told not to follow one. The second file
    // keeps its content because the link is not followed.
    EXPECT_EQ(error.errorNumber(), ELOOP);
    EXPECT_EQ(test::readFile(elsewhere), "untouched");
}

TEST_F(ManagedModelChunkedDownloaderTests, AClosedPortCannotBeConnected) {
    const std::string url = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/f";
    EXPECT_EQ(errorOf<ModelDownloadURLError>(downloadFailure(parameters(url, 1000))).code(), URLCode::cannotConnectToHost);
}

TEST_F(ManagedModelChunkedDownloaderTests, AnEnvironmentProxyIsNotUsedForLoopback) {
    // libcurl reads this variable by itself. If it were obeyed, the request would go to port 9 and
    // not reach the test server.
    const test::ScopedEnvironment proxy("http_proxy", "http://127.0.0.1:9");
    // Both spellings are cleared so that an exemption set on the host machine cannot make the test
    // pass.
    const test::ScopedEnvironment none("no_proxy", nullptr);
    const test::ScopedEnvironment noneUpper("NO_PROXY", nullptr);
    const std::string body = servedBytes(100);
    server.route("/f", {.body = body});
    EXPECT_EQ(download(parameters(server.url("/f"), 100)).targetBytes, 100);
    EXPECT_EQ(test::readFile(target), body);
}

// Adds an HTTPS server beside the plain one. The base fixture is constructed first, so the folder
// exists when the certificate is written, and the certificate is declared before the server that
// takes it.
class ManagedModelChunkedDownloaderTLSTests : public ManagedModelChunkedDownloaderTests {
protected:
    LoopbackHTTPServer::TLS certificate = test::makeLoopbackCertificate(folder.path());
    LoopbackHTTPServer secure{certificate};
};

TEST_F(ManagedModelChunkedDownloaderTLSTests, AnUntrustedCertificateFailsAndItsCAFileSucceeds) {
    const std::string body = servedBytes(1000);
    secure.route("/f", {.body = body});
    const auto error = errorOf<ModelDownloadURLError>(downloadFailure(parameters(secure.url("/f"), 1000)));
    EXPECT_EQ(error.code(), URLCode::serverCertificateUntrusted);
    // Not recoverable, unlike a lost connection: repeating the request would meet the same
    // certificate.
    EXPECT_FALSE(isRecoverableNetworkError(error.code()));
    EXPECT_EQ(test::readFile(target), "");

    // Set before parameters() is called again, since that is where the path is copied into the
    // configuration.
    caFile = certificate.certificateFile;
    EXPECT_EQ(download(parameters(secure.url("/f"), 1000)).targetBytes, 1000);
    EXPECT_EQ(test::readFile(target), body);
}

TEST_F(ManagedModelChunkedDownloaderTLSTests, ARedirectMayNotLeaveHTTPS) {
    // Needed for the first hop to succeed; without it the certificate error would hide the
    // redirect being tested.
    caFile = certificate.certificateFile;
    // The plain server would serve a complete file, so a followed redirect would show as a success
    // and as a connection here.
    server.route("/f", {.body = servedBytes(1000)});
    secure.route("/f", {.status = 302, .headers = {{"Location", server.url("/f")}}, .body = "moved"});
    EXPECT_EQ(errorOf<ModelDownloadURLError>(downloadFailure(parameters(secure.url("/f"), 1000))).code(), URLCode::unsupportedURL);
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(test::readFile(target), "");
}

}  // namespace
}  // namespace korvel
