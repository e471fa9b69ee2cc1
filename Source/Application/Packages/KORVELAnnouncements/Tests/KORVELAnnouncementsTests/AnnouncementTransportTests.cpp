/*
 * Runs the announcement transport against a loopback HTTPS server and checks what it sends and how
 * each answer ends. A test sets a response for the feed's path, then calls fetch, which drives the
 * task on a test executor and turns its result or a known exception into one Outcome. Most checks
 * compare the text that describe makes of it, so a table row can state its expectation as a
 * string. The server records requests and closed connections, which shows what the client did on
 * the wire.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "KORVELAnnouncements/AnnouncementTransport.h"
#include "KORVELAnnouncements/AnnouncementTransportError.h"
#include "KORVELNetworking/HTTPTransferError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;
using test::LoopbackHTTPServer;
using test::LoopbackResponse;

// 512 KiB, the largest body accepted. The table of body sizes below is built around this number.
constexpr std::int64_t feedCap = 524288;

// What one fetch ended with.
using Outcome = std::variant<AnnouncementFetchResult, AnnouncementTransportError, HTTPTransferError, CancellationError>;

// The members depend on each other in order: the certificate is written into the folder, and the
// server starts with that certificate. Reordering them would use a member before it is
// constructed.
struct TLSFeedServer {
    test::TemporaryFolder folder;
    LoopbackHTTPServer::TLS tls = test::makeLoopbackCertificate(folder.path());
    LoopbackHTTPServer server{tls};

    AnnouncementTransport transport(std::chrono::duration<double> timeout = 15s, bool trusted = true) {
        AnnouncementTransport::Options options;
        // Without the CA file the loopback certificate has no trusted issuer, so the same server
        // serves for the refusal test as well.
        if (trusted) options.caFile = tls.certificateFile;
        return AnnouncementTransport(AnnouncementFeedEndpoint{server.url("")}, timeout, feedCap, options);
    }
};

// Starts the fetch and polls until it is decided, since the answer arrives from outside the
// executor and running it until idle once may be too early. The callback runs once, on this
// thread, after the executor's first run has let the fetch begin. An exception type not listed in
// Outcome leaves the function and fails the test.
Outcome fetch(AnnouncementTransport& transport, std::optional<std::string> ifNoneMatch = std::nullopt, std::stop_token token = {},
              const std::function<void()>& whileRunning = {}) {
    TestExecutor executor;
    auto outcome = start(executor, transport.fetchFeed(std::move(ifNoneMatch)), token);
    const auto end = std::chrono::steady_clock::now() + 30s;
    bool ran = false;
    while (!outcome.isDecided()) {
        executor.runUntilIdle();
        if (!ran && whileRunning) {
            whileRunning();
            ran = true;
        }
        // Bounds a fetch that never ends. It is well above the default timeout of 15 seconds, so
        // that the transport's own limit has time to act first.
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the fetch did not end in time");
        std::this_thread::sleep_for(1ms);
    }
    // Finishes work that was queued on the executor around the decision, before the executor is
    // destroyed at the end of this function.
    executor.runUntilIdle();
    try {
        return outcome.wait();
    } catch (const AnnouncementTransportError& error) {
        return error;
    } catch (const HTTPTransferError& error) {
        return error;
    } catch (const CancellationError& error) {
        return error;
    }
}

// Gives the kind, the body size and the tag, as in: feed 2 etag "v1". Errors from the transfer
// engine get a prefix, so they can't be mistaken for the transport's own.
std::string describe(const Outcome& outcome) {
    if (const auto* result = std::get_if<AnnouncementFetchResult>(&outcome)) {
        return std::string(result->kind == AnnouncementFetchResult::Kind::feed ? "feed " : "notModified ") + std::to_string(result->data.size()) +
               " etag " + result->etag.value_or("<none>");
    }
    if (const auto* error = std::get_if<AnnouncementTransportError>(&outcome)) return error->description();
    if (const auto* error = std::get_if<HTTPTransferError>(&outcome)) return "engine: " + error->description();
    return "cancelled";
}

LoopbackResponse json(std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    LoopbackResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    for (auto& field : extra) response.headers.push_back(std::move(field));
    response.body = std::move(body);
    return response;
}

// Keeps the order and any repeats, so comparing the whole list also proves that no further header,
// such as Cookie, was sent.
std::vector<std::string> headerNames(const test::LoopbackRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    return names;
}

}  // namespace

TEST(AnnouncementTransport, SendsExactlyItsHeadersAndNoCookiesOrCredentials) {
    TLSFeedServer feed;
    feed.server.route("/feed-v1.json", json("{}", {{"Set-Cookie", "session=1; Path=/"}, {"ETag", "\"v1\""}}));
    AnnouncementTransport transport = feed.transport();
    EXPECT_EQ(describe(fetch(transport)), "feed 2 etag \"v1\"");
    // The tag passed in must appear as If-None-Match. The server answers with a full response all
    // the same, and the transport has to take it as a feed.
    EXPECT_EQ(describe(fetch(transport, "\"v1\"")), "feed 2 etag \"v1\"");
    auto requests = feed.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/feed-v1.json");
    EXPECT_EQ(headerNames(requests[0]), (std::vector<std::string>{"Host", "User-Agent", "Accept"}));
    EXPECT_EQ(requests[0].header("User-Agent"), "KORVEL-Announcements/1");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(headerNames(requests[1]), (std::vector<std::string>{"Host", "User-Agent", "Accept", "If-None-Match"}));
    EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");  // and no Cookie after the Set-Cookie

    LoopbackResponse challenge;
    challenge.status = 401;
    challenge.headers = {{"WWW-Authenticate", "Basic realm=\"feed\""}};
    feed.server.route("/feed-v1.json", challenge);
    EXPECT_EQ(describe(fetch(transport)), "HTTP 401");
    requests = feed.server.requests();
    // Three requests in all means that the 401 challenge was not answered with a second try.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
}

TEST(AnnouncementTransport, HoldsTheBodyToTheCap) {
    struct Case {
        std::size_t bytes;
        LoopbackResponse::Framing framing;
        std::optional<std::string> contentLength;
        const char* expected;
    };
    // Without an announced length the body is counted, and an excess is reported as the cap plus
    // one, 524289, even for 600000 bytes. With a Content-Length the announced number is reported.
    // The last row sends just 10 bytes but announces 524298, so the header alone is enough for the
    // refusal.
    const Case cases[] = {
        {524288, LoopbackResponse::Framing::chunked, std::nullopt, "feed 524288 etag <none>"},
        {524289, LoopbackResponse::Framing::chunked, std::nullopt, "response exceeds limit (524289 bytes)"},
        {600000, LoopbackResponse::Framing::chunked, std::nullopt, "response exceeds limit (524289 bytes)"},
        {600000, LoopbackResponse::Framing::contentLength, std::nullopt, "response exceeds limit (600000 bytes)"},
        {10, LoopbackResponse::Framing::contentLength, "524298", "response exceeds limit (524298 bytes)"},
    };
    TLSFeedServer feed;
    AnnouncementTransport transport = feed.transport();
    for (const Case& c : cases) {
        LoopbackResponse response = json(std::string(c.bytes, ' '));
        response.framing = c.framing;
        response.contentLength = c.contentLength;
        response.pieceBytes = 16384;
        feed.server.route("/feed-v1.json", response);
        EXPECT_EQ(describe(fetch(transport)), c.expected) << c.bytes;
    }
}

TEST(AnnouncementTransport, StatusTypeAndEntityTagRules) {
    // One byte over the 512 that a stored history accepts for its tag.
    const std::string longTag(513, 'x');
    struct Case {
        const char* name;
        LoopbackResponse response;
        std::optional<std::string> ifNoneMatch;
        std::string expected;
    };
    LoopbackResponse notModified;
    notModified.status = 304;
    // The JSON content type rules out the type as the reason for a refusal, and the Location gives
    // a redirect somewhere to go, which the check after the loop relies on.
    auto status = [](int code) {
        LoopbackResponse response;
        response.status = code;
        response.headers = {{"Location", "/elsewhere"}, {"Content-Type", "application/json"}};
        return response;
    };
    LoopbackResponse untyped;
    untyped.body = "{}";
    // A 304 counts as not modified only if the caller passed a tag; otherwise it is rejected like
    // the other 3xx codes. A new tag in the 304 replaces the caller's, and without one the
    // caller's is returned. Weak tags lose their W/ prefix, the media type is compared without
    // regard to case or parameters, and an empty body is still a feed at this level.
    const Case cases[] = {
        {"plain", json("{}", {}), std::nullopt, "feed 2 etag <none>"},
        {"type param", [] { auto r = json("{}"); r.headers = {{"Content-Type", "APPLICATION/JSON; charset=utf-8"}}; return r; }(), std::nullopt,
         "feed 2 etag <none>"},
        {"text/json", [] { auto r = json("{}"); r.headers = {{"Content-Type", "text/json"}}; return r; }(), std::nullopt,
         "unexpected content type text/json"},
        {"no type", untyped, std::nullopt, "unexpected content type "},
        {"weak tag", json("{}", {{"ETag", "W/\"v1\""}}), std::nullopt, "feed 2 etag \"v1\""},
        {"empty", json(""), std::nullopt, "feed 0 etag <none>"},
        {"304 kept", [&] { auto r = notModified; r.headers = {{"ETag", "\"v2\""}}; return r; }(), "\"v1\"", "notModified 0 etag \"v2\""},
        {"304 long", notModified, longTag, "notModified 0 etag " + longTag},
        {"304 without tag", notModified, std::nullopt, "redirect rejected"},
        {"301", status(301), std::nullopt, "redirect rejected"},
        {"302", status(302), std::nullopt, "redirect rejected"},
        {"307", status(307), std::nullopt, "redirect rejected"},
        {"308", status(308), std::nullopt, "redirect rejected"},
        {"500", status(500), std::nullopt, "HTTP 500"},
    };
    TLSFeedServer feed;
    AnnouncementTransport transport = feed.transport();
    for (const Case& c : cases) {
        feed.server.route("/feed-v1.json", c.response);
        EXPECT_EQ(describe(fetch(transport, c.ifNoneMatch)), c.expected) << c.name;
        // The overlong tag must not go out as a header, although the result still returns it. In
        // the other rows the header equals the tag passed in, or is absent if there was none.
        EXPECT_EQ(feed.server.requests().back().header("If-None-Match"), c.ifNoneMatch == longTag ? std::nullopt : c.ifNoneMatch) << c.name;
    }
    for (const auto& request : feed.server.requests()) EXPECT_EQ(request.path, "/feed-v1.json");  // no Location followed
}

TEST(AnnouncementTransport, TrustTimeLimitsAndCancellation) {
    TLSFeedServer feed;
    feed.server.route("/feed-v1.json", json("{}"));
    // The failed handshake has to surface as a network error of the transport. The same server
    // then answers the trusting transport, so the certificate is what made the difference.
    AnnouncementTransport untrusted = feed.transport(15s, false);
    const Outcome refused = fetch(untrusted);
    ASSERT_TRUE(std::holds_alternative<AnnouncementTransportError>(refused)) << describe(refused);
    EXPECT_EQ(std::get<AnnouncementTransportError>(refused).kind(), AnnouncementTransportError::Kind::network);
    AnnouncementTransport trusted = feed.transport();
    EXPECT_EQ(describe(fetch(trusted)), "feed 2 etag <none>");

    AnnouncementTransport quick = feed.transport(1s);
    // Silent after the head: the idle limit.
    LoopbackResponse silent = json("{}");
    // Holds the body back after its first byte of two, so the transfer can neither finish nor make
    // progress.
    silent.holdAt = 1;
    feed.server.route("/feed-v1.json", silent);
    const Outcome idle = fetch(quick);
    ASSERT_TRUE(std::holds_alternative<HTTPTransferError>(idle)) << describe(idle);
    EXPECT_TRUE(std::get<HTTPTransferError>(idle).isTimeout());
    // Never idle for a second, but longer than two in all: the total limit.
    LoopbackResponse trickle = json(std::string(8, ' '));
    // Eight bytes at 500 ms each take about four seconds. Each pause is below the idle limit of
    // one second, so only the limit on the whole transfer can end it.
    trickle.dribble = 500ms;
    feed.server.route("/feed-v1.json", trickle);
    const Outcome total = fetch(quick);
    ASSERT_TRUE(std::holds_alternative<HTTPTransferError>(total)) << describe(total);
    EXPECT_TRUE(std::get<HTTPTransferError>(total).isTimeout());

    // Cancelled mid-body: the cancellation at once, and the server sees the connection close.
    LoopbackResponse held = json(std::string(100, ' '));
    held.holdAt = 10;
    feed.server.route("/feed-v1.json", held);
    std::stop_source stop;
    // The count also includes connections closed by the timeouts above, so only an increase from
    // here on says something about the cancelled fetch.
    const std::size_t closesBefore = feed.server.peerCloses();
    const Outcome cancelled = fetch(trusted, std::nullopt, stop.get_token(), [&] {
        // Waits until the server has stopped at byte 10 of 100, so the stop arrives in the middle
        // of the body and not before the request. The executor doesn't run during this wait, so
        // the transfer has to get that far without it.
        ASSERT_TRUE(feed.server.waitUntilHeld("/feed-v1.json"));
        stop.request_stop();
    });
    EXPECT_TRUE(std::holds_alternative<CancellationError>(cancelled)) << describe(cancelled);
    // The fetch may return before the server has noticed the closed connection, so the count is
    // polled for up to ten seconds instead of read once.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (feed.server.peerCloses() == closesBefore && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_GT(feed.server.peerCloses(), closesBefore);
}

}  // namespace korvel
