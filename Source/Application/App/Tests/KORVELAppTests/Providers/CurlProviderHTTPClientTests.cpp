/*
 * These tests run the provider HTTP client against a loopback server and compare what reached the
 * server and what came back. Building a request is the first stage, and it can already throw for a
 * bad credential, body or address; handing the request to a fetch is the second, where status,
 * size, deadline, cancellation and privacy decide the outcome. Held routes keep a transfer open
 * while a test acts on it. Tests wait until the server has recorded a held request before they
 * advance the clock, cancel or destroy the client, because otherwise the action could precede the
 * transfer it is meant to end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderURLError.h"
#include "Support/Driving.h"
#include "Support/ProviderClientFixture.h"

namespace korvel {
namespace {

using test::errorOf;
using test::failureOf;
using Authentication = ProviderConnection::Authentication;
using URLCode = ProviderURLError::Code;
using namespace std::chrono_literals;

using CurlProviderHTTPClientTests = test::ProviderClientFixture;


TEST_F(CurlProviderHTTPClientTests, RequestsCarryTheirMethodBodyAndOnlyTheirAuthenticationsHeader) {
    server.route("/v1/chat/completions", {.body = "{}"});
    server.route("/v1/models", {.body = "{\"data\":[]}"});
    const JSON body = {{"model", "m"}, {"messages", JSON::array({{{"role", "user"}, {"content", "hi"}}})}};
    // Keys are expected in sorted order with no spaces: "messages" comes before "model" and
    // "content" before "role", although the object above was written the other way round.
    const std::string compact = R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})";

    EXPECT_EQ(fetched(client->request(connection(), "k", "chat/completions", body, 1 << 20)), "{}");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(compact.size()));
    // A stated length and no chunked encoding mean that the whole body is known before it is sent.
    EXPECT_EQ(requests[0].header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    EXPECT_EQ(requests[0].body, compact);

    (void)fetched(client->request(connection(Authentication::header), "k", "chat/completions", body, 1 << 20));
    (void)fetched(client->request(connection(Authentication::none), "k", "chat/completions", body, 1 << 20));
    // With no body the request becomes a GET, and with no authentication a missing credential is
    // accepted. The body limit of 0 does no harm here, since nothing is sent.
    EXPECT_EQ(fetched(client->request(connection(Authentication::none), std::nullopt, "models", std::nullopt, 0)), "{\"data\":[]}");
    requests = server.requests();
    // The server's list keeps growing over the test, so index 0 is still the bearer request and
    // indices 1 to 3 are the header, unauthenticated and GET requests.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].header("X-Key"), "k");
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
    // The credential "k" was supplied for this request too, yet it must not leave the machine in
    // either header when the connection asks for no authentication.
    EXPECT_EQ(requests[2].header("X-Key"), std::nullopt);
    EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].path, "/v1/models");
    EXPECT_EQ(requests[3].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[3].header("Accept"), "application/json");
    EXPECT_TRUE(requests[3].body.empty());

    // A large body goes at once, with its length, and no wait for "100 Continue".
    const JSON large = {{"text", std::string(200000, 'a')}};
    // Real time is measured here. libcurl by default waits one second for "100 Continue", so a
    // limit of 900 ms would expose that wait.
    const auto before = std::chrono::steady_clock::now();
    (void)fetched(client->request(connection(), secret, "chat/completions", large, 1 << 20));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
    EXPECT_EQ(server.requests().back().header("Expect"), std::nullopt);
    // The expected size is that of the canonical text: 200000 letters plus 11 bytes for the key,
    // quotes, colon and braces, 200011 in all.
    EXPECT_EQ(server.requests().back().body.size(), canonicalJSONText(large).size());
}

TEST_F(CurlProviderHTTPClientTests, ACredentialThatCouldBreakItsHeaderIsRefusedBeforeAnyConnection) {
    // Unicode line breaks are listed as UTF-8 bytes beside the ASCII ones. The literals are split
    // before "b" because b is a hex digit and would otherwise join the escape, and the NUL case
    // passes its length because construction from a plain literal would stop at the zero byte.
    const std::vector<std::pair<const char*, std::optional<std::string>>> refused{
        {"CR", "a\rb"},          {"LF", "a\nb"},          {"VT", "a\vb"},      {"FF", "a\fb"},
        {"NEL", "a\xC2\x85" "b"}, {"LS", "a\xE2\x80\xA8" "b"}, {"PS", "a\xE2\x80\xA9" "b"}, {"NUL", std::string("a\0b", 3)},
        {"empty", ""},           {"none", std::nullopt},
    };
    for (const auto& [name, refusedCredential] : refused) {
        SCOPED_TRACE(name);
        // A plain local is what the lambda below captures, instead of the structured binding
        // itself.
        const std::optional<std::string> credential = refusedCredential;
        for (const Authentication authentication : {Authentication::bearer, Authentication::header}) {
            // No fetch is started: the refusal has to come from building the request. Both methods
            // that send a credential are tried, since each puts it into a different header.
            const auto failure = failureOf([&] { (void)client->request(connection(authentication), credential, "models", std::nullopt, 0); });
            EXPECT_EQ(errorOf<ProviderClientError>(failure), ProviderClientError::invalid("A valid credential is required."));
        }
    }
    // This must stay ahead of the successful fetch below, which does open a connection.
    EXPECT_EQ(server.connectionCount(), 0u);

    // Tab is the control character that passes here, and it arrives unchanged. The backup's own
    // secret check is stricter and refuses a tab.
    server.route("/v1/models", {.body = "{}"});
    (void)fetched(client->request(connection(), "a\tb", "models", std::nullopt, 0));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer a\tb");
}

TEST_F(CurlProviderHTTPClientTests, BodiesAreBoundedAndMustBeWritableAsJSON) {
    server.route("/v1/chat/completions", {.body = "{}"});
    const JSON body = {{"text", "abc"}};
    // The body {"text":"abc"} is 14 bytes, so a limit of 13 is refused and a limit of 14 is
    // accepted further down. The bound is inclusive and counts the encoded bytes.
    const auto size = static_cast<std::int64_t>(canonicalJSONText(body).size());
    EXPECT_EQ(errorOf<ProviderClientError>(failureOf([&] { (void)client->request(connection(), "k", "chat/completions", body, size - 1); })),
              ProviderClientError::limit());
    // JSON has no form for infinity. The limit of 1000 is far above this body's size, so the
    // failure can't be mistaken for the size refusal.
    const JSON nonFinite = {{"temperature", std::numeric_limits<double>::infinity()}};
    EXPECT_TRUE(errorOf<EncodingError>(failureOf([&] { (void)client->request(connection(), "k", "chat/completions", nonFinite, 1000); })));
    EXPECT_EQ(server.connectionCount(), 0u);
    (void)fetched(client->request(connection(), "k", "chat/completions", body, size));
    EXPECT_EQ(server.requests().back().body.size(), static_cast<std::size_t>(size));

    // A scheme other than HTTP is refused while the request is built. The test asks just for some
    // failure and leaves its type open.
    ProviderConnection unusable = connection();
    unusable.baseURL = "ftp://127.0.0.1/v1";
    EXPECT_TRUE(failureOf([&] { (void)client->request(unusable, "k", "models", std::nullopt, 0); }));
    // A space makes the endpoint path unusable, and the caller sees that as an invalid response
    // error, not as a URL error.
    EXPECT_EQ(errorOf<ProviderClientError>(failureOf([&] { (void)client->request(connection(), "k", "mod els", std::nullopt, 0); })),
              ProviderClientError::invalidResponse());
}

// The connection asks for 120 seconds, but the fetch must end at eight. The executor's clock is
// advanced by hand, so the test doesn't wait that long.
TEST_F(CurlProviderHTTPClientTests, TheDeadlineIsAtMostEightSecondsOfTheContinuousClock) {
    server.route("/v1/models", {.body = "{}", .holdHead = true});
    ProviderConnection slow = connection();
    slow.timeoutSeconds = 120;
    auto outcome = fetch(client->request(slow, "k", "models", std::nullopt, 0));
    // The request must be at the server before the clock moves, so that the timeout hits a
    // transfer that is truly waiting for its head.
    test::driveUntil(executor, [&] { return server.requests().size() == 1; });
    executor.advance(7900ms);
    EXPECT_FALSE(outcome.isDecided());
    // 7900 ms plus 100 ms is exactly 8000 ms, which shows that the limit itself already counts as
    // expired.
    executor.advance(100ms);
    ASSERT_TRUE(outcome.isDecided());
    EXPECT_EQ(errorOf<ProviderURLError>(failureOf([&] { (void)outcome.wait(); })), ProviderURLError(URLCode::timedOut));
    // Reporting the timeout is not enough: the client also has to close its side of the
    // connection.
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });
    server.release("/v1/models");
}

// The limit is inclusive here as well: a body of 1000 bytes passes with 1000 and fails with 999.
TEST_F(CurlProviderHTTPClientTests, BodiesAreReadUpToTheLimitAndFailedStatusesAreNotReadAtAll) {
    server.route("/v1/exact", {.body = std::string(1000, 'b')});
    EXPECT_EQ(fetched(client->request(connection(), "k", "exact", std::nullopt, 0), 1000), std::string(1000, 'b'));
    EXPECT_EQ(errorOf<ProviderURLError>(fetchFailure(client->request(connection(), "k", "exact", std::nullopt, 0), 999)),
              ProviderURLError(URLCode::dataLengthExceedsMaximum));

    // The server holds the 1 MiB body back: the answer is decided on the head alone.
    server.route("/v1/denied", {.status = 401, .body = std::string(1 << 20, 'x'), .holdAt = 0});
    const auto denied = errorOf<ProviderClientError>(fetchFailure(client->request(connection(), "k", "denied", std::nullopt, 0)));
    ASSERT_TRUE(denied);
    EXPECT_EQ(*denied, ProviderClientError::http(401));
    EXPECT_EQ(denied->description(), "Authentication was rejected. Check the credential and authentication method.");
    // The close shows that the client dropped the transfer instead of waiting for the body of the
    // refused answer.
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });

    server.route("/v1/broken", {.status = 500, .body = "oops"});
    const auto broken = errorOf<ProviderClientError>(fetchFailure(client->request(connection(), "k", "broken", std::nullopt, 0)));
    ASSERT_TRUE(broken);
    // A 401 has its own advice about the credential, while a 500 falls to a general text that
    // carries the status number. Neither text includes the server's body "oops".
    EXPECT_EQ(broken->description(), "The provider returned HTTP 500. No automatic generation retry was sent.");
}

TEST_F(CurlProviderHTTPClientTests, AHeadOverItsBoundIsABadServerResponseHoweverItIsLong) {
    // Each line is short on its own, but 72 values of 1000 bytes bring the head to over 72000
    // bytes. This case therefore tests the total and not the length of one line.
    test::LoopbackResponse manyFields{.body = "x"};
    for (int i = 0; i < 72; ++i) manyFields.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
    // One field longer than libcurl's own line limit, which it refuses before the head reader.
    const test::LoopbackResponse oneLongField{.headers = {{"X-Long", std::string(200000, 'f')}}, .body = "x"};
    for (const auto& head : {manyFields, oneLongField}) {
        server.route("/v1/head", head);
        // The two heads are stopped at different layers, yet callers must see one and the same
        // error code.
        EXPECT_EQ(errorOf<ProviderURLError>(fetchFailure(client->request(connection(), "k", "head", std::nullopt, 0))),
                  ProviderURLError(URLCode::badServerResponse));
    }
}

// No transfer is involved: the function is static and works on a parsed JSON value. Text parts are
// joined in order with nothing between them, and an empty array gives empty text instead of an
// error.
TEST_F(CurlProviderHTTPClientTests, MessageContentBecomesTextOnlyFromStringsAndTextParts) {
    EXPECT_EQ(CurlProviderHTTPClient::text("a"), "a");
    EXPECT_EQ(CurlProviderHTTPClient::text(JSON::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")), "ab");
    EXPECT_EQ(CurlProviderHTTPClient::text(JSON::array()), "");
    // One unusable part refuses the whole array, so the valid "a" ahead of the image is not
    // returned alone. A text part without its text and a bare string inside an array are refused
    // too.
    for (const char* unusable : {"null", "3", "{}", R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}}])",
                                 R"([{"type":"text"}])", R"(["a"])"}) {
        SCOPED_TRACE(unusable);
        EXPECT_EQ(errorOf<ProviderClientError>(failureOf([&] { (void)CurlProviderHTTPClient::text(JSON::parse(unusable)); })),
                  ProviderClientError::invalidResponse());
    }
}

TEST_F(CurlProviderHTTPClientTests, CancellingAnUnknownRequestChangesNothingAndTheTaskCancelsItsFetch) {
    server.route("/v1/models", {.body = "{}", .holdHead = true});
    auto outcome = fetch(client->request(connection(), "k", "models", std::nullopt, 0));
    test::driveUntil(executor, [&] { return server.requests().size() == 1; });
    // A random identifier matches no open request, so the held fetch must stay undecided and later
    // finish with its normal body.
    client->cancel(UUID::random());
    EXPECT_TRUE(test::staysUndecided(executor, outcome));
    server.release("/v1/models");
    EXPECT_EQ(test::driveUntilDecided(executor, outcome), "{}");

    server.route("/v1/held", {.body = "{}", .holdHead = true});
    std::stop_source stop;
    // This fetch is started directly so that it can be given a stop token.
    auto cancelled = start(executor, client->data(client->request(connection(), "k", "held", std::nullopt, 0), 100, gate->currentPermit()),
                           stop.get_token());
    // The count is 2 because the finished fetch above is still in the server's list.
    test::driveUntil(executor, [&] { return server.requests().size() == 2; });
    stop.request_stop();
    // Stopping the task surfaces as CancellationError, unlike destroying the client, which gives a
    // URL error with the cancelled code.
    EXPECT_THROW(test::driveUntilDecided(executor, cancelled), CancellationError);
    test::driveUntil(executor, [&] { return server.peerCloses() == 1; });
    // A leftover timer would show up as a next deadline on the executor, so cancelling must remove
    // the fetch's timer along with its transfer.
    EXPECT_FALSE(executor.nextDeadline()) << "the deadline outlived its fetch";
}

TEST_F(CurlProviderHTTPClientTests, DestroyingTheClientEndsItsOpenTransfersAsCancelled) {
    server.route("/v1/models", {.body = "{}", .holdHead = true});
    auto outcome = fetch(client->request(connection(), secret, "models", std::nullopt, 0));
    test::driveUntil(executor, [&] { return server.requests().size() == 1; });
    const auto before = std::chrono::steady_clock::now();
    // The client goes away while its fetch is still open. The outcome must nevertheless be
    // decided, or whoever awaits it would hang.
    client.reset();
    EXPECT_EQ(errorOf<ProviderURLError>(failureOf([&] { (void)test::driveUntilDecided(executor, outcome, 5s); })),
              ProviderURLError(URLCode::cancelled));
    // Two seconds is well under the eight-second deadline, so the end must come from the
    // destruction and not from a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    server.release("/v1/models");
}

TEST_F(CurlProviderHTTPClientTests, AtMostFourConnectionsToOneHostAreOpenAtATime) {
    server.route("/v1/models", {.body = "{}", .holdHead = true});
    std::vector<OneShot<std::string>> fetches;
    for (int i = 0; i < 5; ++i) fetches.push_back(fetch(client->request(connection(), "k", "models", std::nullopt, 0)));
    test::driveUntil(executor, [&] { return server.requests().size() == 4; });
    // All five fetches are undecided while the route is held, so this wait mainly gives a fifth
    // request time to appear. The count on the next line is what proves the limit.
    EXPECT_TRUE(test::staysUndecided(executor, fetches.back(), 300ms));
    EXPECT_EQ(server.requests().size(), 4u);
    // This one release must also cover the fifth request, which reaches the route only after an
    // earlier transfer has made room.
    server.release("/v1/models");
    for (const auto& fetched : fetches) EXPECT_EQ(test::driveUntilDecided(executor, fetched, 15s), "{}");
    // The fifth fetch was queued, not dropped or answered from another's result, so the server
    // sees it in the end.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(CurlProviderHTTPClientTests, PrivateModeRefusesTheFetchWithoutAConnection) {
    server.route("/v1/models", {.body = "{}"});
    // The permit is taken before private mode goes on. The order matters: it shows that a permit
    // obtained earlier no longer lets a fetch through.
    const ProviderPrivacyPermit permit = gate->currentPermit();
    gate->setEnabled(true);
    EXPECT_TRUE(errorOf<PrivateModeError>(failureOf([&] {
        (void)test::driveUntilDecided(executor, start(executor, client->data(client->request(connection(), "k", "models", std::nullopt, 0), 100, permit)));
    })));
    EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace
}  // namespace korvel
