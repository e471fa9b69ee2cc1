/*
 * Runs the media fetcher against a local TLS server and checks what it returns, what it refuses
 * and what the server saw of it. Each test sets up routes on a MediaServer, then calls fetch,
 * which drives the asynchronous operation to its end and turns known errors into text that can be
 * compared. The byte cap is the main subject: it limits both announced lengths and bytes actually
 * received. Redirects, HTTP errors and cancellation are covered as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <variant>

#include "KORVELAnnouncements/AnnouncementMediaError.h"
#include "KORVELAnnouncements/URLSessionMediaFetcher.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;
using test::LoopbackResponse;

// The member order matters, because members are initialised from top to bottom: the certificate is
// written into the folder, the server uses it, and the fetcher is given the same certificate file.
// Destruction runs in reverse, so the fetcher goes before the server and the folder last.
struct MediaServer {
    test::TemporaryFolder folder;
    test::LoopbackHTTPServer::TLS tls = test::makeLoopbackCertificate(folder.path());
    test::LoopbackHTTPServer server{tls};
    URLSessionMediaFetcher fetcher{60s, URLSessionMediaFetcher::Options{tls.certificateFile}};
};

// The result, or the media error's description ("cancelled" for the cancellation error).
std::variant<AnnouncementMediaFetchResult, std::string> fetch(URLSessionMediaFetcher& fetcher, const std::string& url, std::int64_t maximumBytes,
                                                              std::stop_token token = {}, const std::function<void()>& whileRunning = {}) {
    TestExecutor executor;
    auto outcome = start(executor, fetcher.fetch(url, maximumBytes), token);
    // A limit on real time, so that a fetch that hangs makes the test fail instead of blocking it.
    const auto end = std::chrono::steady_clock::now() + 30s;
    bool ran = false;
    while (!outcome.isDecided()) {
        executor.runUntilIdle();
        // The hook runs once at most, on this thread, after the executor has had its first turn.
        // If the outcome is decided before the loop starts, it is never called.
        if (!ran && whileRunning) {
            whileRunning();
            ran = true;
        }
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the fetch did not end in time");
        std::this_thread::sleep_for(1ms);
    }
    // Lets work still queued after the decision finish before the executor is destroyed.
    executor.runUntilIdle();
    // Other exception types are not caught and leave the function.
    try {
        return outcome.wait();
    } catch (const AnnouncementMediaError& error) {
        return error.description();
    } catch (const CancellationError&) {
        return std::string("cancelled");
    }
}

// A fetch that succeeds unexpectedly becomes a text such as "<fetched 1024 bytes>", so the
// comparison fails with a readable message.
std::string errorOf(const std::variant<AnnouncementMediaFetchResult, std::string>& outcome) {
    if (const auto* text = std::get_if<std::string>(&outcome)) return *text;
    return "<fetched " + std::to_string(std::get<AnnouncementMediaFetchResult>(outcome).data.size()) + " bytes>";
}

}  // namespace

TEST(URLSessionMediaFetcher, RefusesBadArgumentsBeforeAnyRequest) {
    MediaServer media;
    const std::string resolved = "media path could not be resolved against the feed endpoint";
    const std::string good = media.server.url("/media/x.png");
    std::string withUser = good;
    withUser.insert(std::string("https://").size(), "user:secret@");
    // The caps lie just outside both ends: 0, and 52428801, which is 50 MiB plus one byte.
    // Dropping the five letters of "https" and putting "http" in front gives the same address
    // without TLS.
    const std::pair<std::string, std::int64_t> cases[] = {
        {good, 0}, {good, 52428801}, {"http" + good.substr(5), 1024}, {withUser, 1024}, {"not a url", 1024},
    };
    for (const auto& [url, cap] : cases) EXPECT_EQ(errorOf(fetch(media.fetcher, url, cap)), resolved) << url << " " << cap;
    // The error text alone would not show when the refusal came; an empty request list shows that
    // nothing reached the server.
    EXPECT_TRUE(media.server.requests().empty());
}

// Bodies past the first 8 MiB reservation grow the buffer; every byte must arrive in order, up
// to exactly the cap, whether the length was announced or the body was chunked.
TEST(URLSessionMediaFetcher, KeepsEveryByteOfABodyThatOutgrowsItsFirstBuffer) {
    MediaServer media;
    std::string body(9 * 1048576 + 777, '\0');
    // The first term alone repeats every 256 bytes, so a lost or swapped block could go unnoticed.
    // The second adds one more every 4099 bytes: index 4099 gives 138 instead of 137.
    for (std::size_t index = 0; index < body.size(); ++index) body[index] = static_cast<char>((index * 131 + index / 4099) & 0xff);
    const auto cap = static_cast<std::int64_t>(body.size());
    for (const auto framing : {LoopbackResponse::Framing::contentLength, LoopbackResponse::Framing::chunked}) {
        LoopbackResponse large;
        large.headers = {{"Content-Type", "video/mp4"}};
        large.body = body;
        large.framing = framing;
        media.server.route("/media/large.mp4", large);
        // The larger cap shows that the maximum is a limit and not an expected size: a shorter
        // body is accepted.
        for (const std::int64_t maximumBytes : {cap, cap + 12345678}) {
            const auto fetched = fetch(media.fetcher, media.server.url("/media/large.mp4"), maximumBytes);
            ASSERT_TRUE(std::holds_alternative<AnnouncementMediaFetchResult>(fetched)) << errorOf(fetched);
            // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 9 MiB.
            EXPECT_TRUE(std::get<AnnouncementMediaFetchResult>(fetched).data == body) << static_cast<int>(framing) << " " << maximumBytes;
        }
        // One byte short: the announced length, or the cap and one, is what was served.
        EXPECT_EQ(errorOf(fetch(media.fetcher, media.server.url("/media/large.mp4"), cap - 1)),
                  "served " + std::to_string(cap) + " bytes, manifest declares " + std::to_string(cap - 1));
    }
}

TEST(URLSessionMediaFetcher, ReturnsTheBodyTypeAndHostUnderTheCap) {
    MediaServer media;
    LoopbackResponse image;
    // The type must come back exactly as sent, with its capitals and its parameter.
    image.headers = {{"Content-Type", "image/PNG; charset=binary"}};
    // Exactly as long as the cap, which must still pass.
    image.body = std::string(1024, 'p');
    image.framing = LoopbackResponse::Framing::chunked;
    media.server.route("/media/a.png", image);
    const auto fetched = fetch(media.fetcher, media.server.url("/media/a.png"), 1024);
    ASSERT_TRUE(std::holds_alternative<AnnouncementMediaFetchResult>(fetched)) << errorOf(fetched);
    EXPECT_EQ(std::get<AnnouncementMediaFetchResult>(fetched),
              (AnnouncementMediaFetchResult{image.body, "image/PNG; charset=binary", std::string("127.0.0.1")}));
    // The newest entry is the request just made.
    const auto request = media.server.requests().back();
    EXPECT_EQ(request.header("User-Agent"), "KORVEL-Announcements/1");
    EXPECT_EQ(request.header("Accept"), std::nullopt);
    EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);

    // Still chunked, so no length is announced and the excess shows only when byte 1025 arrives.
    image.body += 'p';
    media.server.route("/media/b.png", image);
    EXPECT_EQ(errorOf(fetch(media.fetcher, media.server.url("/media/b.png"), 1024)), "served 1025 bytes, manifest declares 1024");
    LoopbackResponse announced = image;
    announced.framing = LoopbackResponse::Framing::contentLength;
    announced.body = std::string(10, 'p');
    // Only ten bytes are in the body, which could never pass the cap of 1024, so the refusal has
    // to come from the announced length.
    announced.contentLength = "2000";
    media.server.route("/media/c.png", announced);
    EXPECT_EQ(errorOf(fetch(media.fetcher, media.server.url("/media/c.png"), 1024)), "served 2000 bytes, manifest declares 1024");

    // 304 is refused with the same text as 302, not as a plain HTTP status.
    for (const int status : {302, 304}) {
        LoopbackResponse redirect;
        redirect.status = status;
        redirect.headers = {{"Location", "/media/a.png"}};
        media.server.route("/media/r.png", redirect);
        // The server's list keeps growing across the test, so the check compares against the count
        // just before the fetch.
        const std::size_t before = media.server.requests().size();
        EXPECT_EQ(errorOf(fetch(media.fetcher, media.server.url("/media/r.png"), 1024)), "redirect rejected") << status;
        EXPECT_EQ(media.server.requests().size(), before + 1) << status;  // the Location is never asked for
    }
    LoopbackResponse missing;
    missing.status = 404;
    media.server.route("/media/m.png", missing);
    EXPECT_EQ(errorOf(fetch(media.fetcher, media.server.url("/media/m.png"), 1024)), "HTTP 404");
}

// Cancelled mid-body, the fetch ends at once with the cancellation, not at a limit, and the
// connection is closed.
TEST(URLSessionMediaFetcher, CancelledMidBodyEndsAtOnceAndClosesTheConnection) {
    MediaServer media;
    LoopbackResponse held;
    held.headers = {{"Content-Type", "video/mp4"}};
    held.body = std::string(100000, 'v');
    // The server stops halfway through the body, which leaves the fetch waiting for bytes when the
    // stop is requested.
    held.holdAt = 50000;
    media.server.route("/media/held.mp4", held);
    std::stop_source stop;
    const std::size_t closesBefore = media.server.peerCloses();
    const auto cancelled = fetch(media.fetcher, media.server.url("/media/held.mp4"), 100000, stop.get_token(), [&] {
        // Waiting for the hold guarantees that the stop arrives mid-body. A failed ASSERT leaves
        // only this lambda, and then no stop is requested.
        ASSERT_TRUE(media.server.waitUntilHeld("/media/held.mp4"));
        stop.request_stop();
    });
    EXPECT_EQ(errorOf(cancelled), "cancelled");
    // The server may notice the close a little after the fetch has ended, so the count is polled
    // for up to ten seconds. If it never rises, the loop ends and the last check fails.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (media.server.peerCloses() == closesBefore && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_GT(media.server.peerCloses(), closesBefore);
}

}  // namespace korvel
