/*
 * Runs the client's two discovery calls against a loopback HTTP server: the plain listing of model
 * IDs, and the capability discovery that adds a metadata document and the details of single
 * models. A test first sets the routes, then starts the call on the fixture's executor and drives
 * that executor until the call has an outcome. Besides the result or the thrown error, the
 * server's record of requests is compared, since which requests go out, in which order and how
 * many, is part of the behaviour under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderClientError.h"
#include "Support/ProviderClientFixture.h"

namespace korvel {
namespace {

using test::errorOf;
using test::failureOf;
using Authentication = ProviderConnection::Authentication;
using State = ProviderCapabilities::State;
using Feature = ProviderCapabilities::Feature;
using namespace std::chrono_literals;

// {"data":[{"id":…},…]} for the given IDs.
std::string listOf(const std::vector<std::string>& ids) {
    JSON data = JSON::array();
    for (const std::string& id : ids) data.push_back({{"id", id}});
    return JSON{{"data", data}}.dump();
}

class CurlProviderHTTPClientDiscoveryTests : public test::ProviderClientFixture {
protected:
    // Sets the route anew on each call, so a status set for the same path before is replaced. The
    // task is driven on the test's own thread, and an error it ends with is thrown from here.
    std::vector<std::string> listed(const std::string& body, Authentication authentication = Authentication::bearer,
                                    std::optional<std::string> credential = "k") {
        server.route("/v1/models", {.body = body});
        return test::driveUntilDecided(executor, start(executor, client->discover(connection(authentication), credential, std::nullopt)), 15s);
    }
    std::exception_ptr listingFailure(const std::string& body) {
        return failureOf([&] { (void)listed(body); });
    }
    ProviderDiscoveryResult discovered(ProviderConnection on, std::vector<std::string> preferred = {}, bool includeDetails = true,
                                       std::optional<ProviderPrivacyPermit> permit = std::nullopt) {
        return test::driveUntilDecided(
            executor, start(executor, client->discoverCapabilities(std::move(on), "k", std::move(preferred), includeDetails, permit)), 15s);
    }
    // Holds the requests since the server started, so a test that runs discovery twice has to cut
    // off the first part. Discovery must send nothing but GET, which is checked here in passing.
    std::vector<std::string> paths() const {
        std::vector<std::string> seen;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.method, "GET");
            seen.push_back(request.path);
        }
        return seen;
    }
    // Builds the expected sentence from its counts; the part about remaining models appears only
    // above zero. Two tests spell the whole text out, so this helper is not the sole measure of
    // the wording.
    static std::string summary(int declared, int total, int checked, int unavailable, int failed, int remaining) {
        std::string text = "Capability metadata: " + std::to_string(declared) + " of " + std::to_string(total) + " models have declarations. " +
                           std::to_string(checked) + " detail endpoints checked; " + std::to_string(unavailable) + " unavailable, " +
                           std::to_string(failed) + " failed or unreadable";
        if (remaining > 0) text += "; " + std::to_string(remaining) + " remaining unknown models were not individually queried (four-detail limit)";
        return text + ". Missing information remains unknown. No inference request was sent.";
    }
};

TEST_F(CurlProviderHTTPClientDiscoveryTests, ListingSortsAndCollapsesIDsAndRefusesMalformedLists) {
    EXPECT_EQ(listed(R"({"data":[]})"), std::vector<std::string>{});
    EXPECT_EQ(listed(listOf({"b", "a", "b"})), (std::vector<std::string>{"a", "b"}));
    // "é" decomposed, then composed: one entry, the first as written, sorted by its composed form.
    EXPECT_EQ(listed(listOf({"e\xCC\x81", "\xC3\xA9", "f"})), (std::vector<std::string>{"f", "e\xCC\x81"}));
    // A control character is taken by the plain listing, though capability discovery refuses the
    // same ID. The literal is split because the b would otherwise be read as part of the
    // hexadecimal escape.
    EXPECT_EQ(listed(listOf({"a\x01" "b"})), std::vector<std::string>{"a\x01" "b"});

    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back("m" + std::to_string(i));
    EXPECT_EQ(listed(listOf(many)).size(), 2000u);
    EXPECT_EQ(listed(listOf({std::string(512, 'x')})).size(), 1u);
    // 2,000 entries and 512 bytes are the largest accepted; this makes 2,001, and 513 bytes are
    // tried below. The first body also shows that one bad entry fails the whole list, even next to
    // a good one.
    many.push_back("m2000");
    for (const std::string& body : {std::string(R"({"data":[{"id":"a"},{"name":"b"}]})"), std::string(R"({"data":[{"id":3}]})"),
                                    std::string(R"([{"id":"a"}])"), std::string(R"({"models":[{"id":"a"}]})"), std::string(R"({"data":["a"]})"),
                                    listOf(many), listOf({""}), listOf({std::string(513, 'x')})}) {
        SCOPED_TRACE(body.substr(0, 60));
        EXPECT_EQ(errorOf<ProviderClientError>(listingFailure(body)), ProviderClientError::invalidResponse());
    }
    EXPECT_TRUE(errorOf<JSONReaderError>(listingFailure("not json")));
    // The client is called directly here, because listed() would replace this status with an
    // ordinary body.
    server.route("/v1/models", {.status = 404});
    EXPECT_EQ(errorOf<ProviderClientError>(failureOf([&] {
                  (void)test::driveUntilDecided(executor, start(executor, client->discover(connection(), "k", std::nullopt)));
              })),
              ProviderClientError::http(404));

    EXPECT_EQ(listed(listOf({"a"}), Authentication::none, std::nullopt), std::vector<std::string>{"a"});
    EXPECT_EQ(server.requests().back().header("Authorization"), std::nullopt);
    const std::size_t requests = server.requests().size();
    EXPECT_EQ(errorOf<ProviderClientError>(failureOf([&] { (void)listed(listOf({"a"}), Authentication::bearer, ""); })),
              ProviderClientError::invalid("A valid credential is required."));
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(CurlProviderHTTPClientDiscoveryTests, WithoutDetailsOnlyTheListIsRead) {
    server.route("/v1/models", {.body = listOf({"c", "a", "b"})});
    const auto result = discovered(connection(), {"a"}, false);
    EXPECT_EQ(paths(), std::vector<std::string>{"/v1/models"});
    EXPECT_EQ(result.summary,
              "Capability metadata: 0 of 3 models have declarations. 0 detail endpoints checked; 0 unavailable, 0 failed or unreadable; 3 "
              "remaining unknown models were not individually queried (four-detail limit). Missing information remains unknown. No "
              "inference request was sent.");
    EXPECT_EQ(result.modelIDs, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CurlProviderHTTPClientDiscoveryTests, FourDetailsAreAskedForInOrderAndCountedByOutcome) {
    server.route("/v1/models", {.body = listOf({"m6", "m5", "m4", "m3", "m2", "m1"})});
    // Of the four details, m1 declares something, m2 has no route and counts as unavailable, and
    // m3 and m4 are read but declare nothing. That gives 1 of 6 with declarations, and 6 - 4 = 2
    // remaining. The order is that of the sorted IDs, not of the list as sent.
    server.route("/v1/models/m1", {.body = R"({"id":"m1","context_length":8192})"});
    server.route("/v1/models/m3", {.body = R"({"id":"m3"})"});
    server.route("/v1/models/m4", {.body = R"({"id":"m4"})"});
    const auto result = discovered(connection());
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/models", "/v1/models/m1", "/v1/models/m2", "/v1/models/m3", "/v1/models/m4"}));
    EXPECT_EQ(result.summary,
              "Capability metadata: 1 of 6 models have declarations. 4 detail endpoints checked; 1 unavailable, 0 failed or unreadable; 2 "
              "remaining unknown models were not individually queried (four-detail limit). Missing information remains unknown. No "
              "inference request was sent.");
    const ProviderCapabilities& m1 = result.capabilities.at("m1");
    EXPECT_EQ(m1.contextTokens, 8192);
    EXPECT_EQ(m1.limitsSource, "GET models/{id}");

    // Preferred first: an ID nobody knows is ignored, a known one is asked once.
    server.route("/v1/models", {.body = listOf({"m6", "m5", "m4", "m3", "m2", "m1"})});
    const std::size_t before = server.requests().size();
    (void)discovered(connection(), {"zz", "m5", "m5"});
    const auto all = paths();
    // The five requests of the first run are skipped. m5 takes the first of the four places, and
    // m1 to m3 fill the rest in sorted order.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{"/v1/models", "/v1/models/m5", "/v1/models/m1", "/v1/models/m2", "/v1/models/m3"}));
}

TEST_F(CurlProviderHTTPClientDiscoveryTests, DeclaredModalitiesNeedNoDetailsAndTheMetadataDocumentIsStillRead) {
    // Both models declare their input, so nothing is left to ask in details. A list without
    // "image" means unsupported and not unknown.
    server.route("/v1/models", {.body = R"({"data":[{"id":"a","input_modalities":["text"]},{"id":"b","input_modalities":["text","image"]}]})"});
    // Here "model" names the entry's model, while the single object further down uses "id". The
    // entry for a model that is neither listed nor stored is dropped.
    server.route("/v1/caps", {.body = R"({"models":[{"model":"a","context_length":4096},{"id":"outside","context_length":9}]})"});
    ProviderConnection on = connection();
    on.capabilityMetadataPath = "caps";
    const auto result = discovered(on);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/models", "/v1/caps"}));
    EXPECT_EQ(result.capabilities.at("a").state(Feature::images), State::unsupported);
    EXPECT_EQ(result.capabilities.at("b").state(Feature::images), State::supported);
    EXPECT_EQ(result.capabilities.at("a").contextTokens, 4096);
    EXPECT_EQ(result.capabilities.at("a").limitsSource, "GET caps");
    EXPECT_FALSE(result.capabilities.contains("outside"));
    EXPECT_EQ(result.summary, summary(2, 2, 0, 0, 0, 0));

    // A single object naming its model is the one entry; 405 and 501 count as unavailable.
    server.route("/v1/caps", {.body = R"({"id":"a","context_length":2048})"});
    EXPECT_EQ(discovered(on).capabilities.at("a").contextTokens, 2048);
    // The metadata document is optional: when it cannot be had, the declarations from the list
    // still stand, 2 of 2, and the unavailable count goes up by one.
    for (const int status : {405, 501}) {
        server.route("/v1/caps", {.status = status});
        EXPECT_EQ(discovered(on).summary, summary(2, 2, 0, 1, 0, 0)) << status;
    }
}

TEST_F(CurlProviderHTTPClientDiscoveryTests, TheStricterListRulesAndTheUnionBound) {
    // Repeated IDs and control characters pass in the plain listing but are refused here, as is
    // the zero-width space U+200B in the third body.
    for (const std::string& body : {listOf({"a", "b", "a"}), listOf({"a\x01" "b"}), listOf({"a\xE2\x80\x8B" "b"})}) {
        server.route("/v1/models", {.body = body});
        EXPECT_EQ(errorOf<ProviderClientError>(failureOf([&] { (void)discovered(connection()); })), ProviderClientError::invalidResponse());
    }
    ProviderConnection stored = connection();
    std::vector<std::string> fresh;
    // Stored and listed models count together. The prefixes keep the IDs apart, so 1,990 + 11 =
    // 2,001 goes over the bound, and dropping one gives exactly 2,000.
    for (int i = 0; i < 1990; ++i) stored.models.push_back({.id = "s" + std::to_string(i)});
    for (int i = 0; i < 11; ++i) fresh.push_back("n" + std::to_string(i));
    server.route("/v1/models", {.body = listOf(fresh)});
    EXPECT_EQ(errorOf<ProviderClientError>(failureOf([&] { (void)discovered(stored); })), ProviderClientError::limit());
    fresh.pop_back();
    server.route("/v1/models", {.body = listOf(fresh)});
    EXPECT_EQ(discovered(stored, {}, false).capabilities.size(), 2000u);
}

TEST_F(CurlProviderHTTPClientDiscoveryTests, DetailDocumentsMustNameTheirModelAndIDsAreOnePathComponent) {
    server.route("/v1/models", {.body = listOf({"a/b c", "other", "anonymous", "a/../y"})});
    // The slash and the space are escaped, so the ID stays one path component. "a/../y" is not
    // asked for at all: it takes none of the four places and is not counted as remaining.
    server.route("/v1/models/a%2Fb%20c", {.body = R"({"id":"a/b c","context_length":100})"});
    // Answers with the ID of another model, so its 200 must reach neither "other" nor "a/b c",
    // which keeps 100. The document without an ID is turned down too, which makes 2 failed;
    // "stored" has no route and is the 1 unavailable.
    server.route("/v1/models/other", {.body = R"({"id":"a/b c","context_length":200})"});
    server.route("/v1/models/anonymous", {.body = R"({"context_length":300})"});
    ProviderConnection on = connection();
    // Known from the connection but not listed by the server, so it gets a detail request and a
    // record but does not appear in modelIDs.
    on.models.push_back({.id = "stored"});
    const auto result = discovered(on);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/models", "/v1/models/a%2Fb%20c", "/v1/models/anonymous", "/v1/models/other",
                                                 "/v1/models/stored"}));
    EXPECT_EQ(result.capabilities.at("a/b c").contextTokens, 100);
    EXPECT_EQ(result.capabilities.at("other").contextTokens, std::nullopt);
    EXPECT_EQ(result.capabilities.at("anonymous").contextTokens, std::nullopt);
    EXPECT_EQ(result.summary, summary(1, 5, 4, 1, 2, 0));
    // The listed IDs only; every record bound to the connection and stamped once.
    EXPECT_EQ(result.modelIDs, (std::vector<std::string>{"a/../y", "a/b c", "anonymous", "other"}));
    ASSERT_EQ(result.capabilities.size(), 5u);
    for (const auto& [id, record] : result.capabilities) {
        EXPECT_EQ(record.binding, ProviderCapabilities::bindingFor(on)) << id;
        EXPECT_EQ(record.checkedAt, result.capabilities.at("stored").checkedAt) << id;
        EXPECT_EQ(record.modelID, id);
    }
}

TEST_F(CurlProviderHTTPClientDiscoveryTests, PrivateModeAndCancellationEndTheCallWithoutAResult) {
    server.route("/v1/models", {.body = listOf({"a", "b"})});
    // Holding back the head keeps the call waiting at its second request, the detail of a, so the
    // switch to Private Mode and the later stop both meet it in the middle.
    server.route("/v1/models/a", {.body = R"({"id":"a"})", .holdHead = true});
    auto running = start(executor, client->discoverCapabilities(connection(), "k", {}, true, std::nullopt));
    test::driveUntil(executor, [&] { return server.requests().size() == 2; });
    gate->setEnabled(true);
    const auto stopped = failureOf([&] { (void)test::driveUntilDecided(executor, running); });
    // Either error may come first, from the gate or from the cancelled call. The count of 2 shows
    // that b was not asked for afterwards.
    EXPECT_TRUE(errorOf<PrivateModeError>(stopped) || errorOf<CancellationError>(stopped));
    EXPECT_EQ(server.requests().size(), 2u);

    EXPECT_EQ(errorOf<PrivateModeError>(failureOf([&] { (void)discovered(connection()); }))->kind(), PrivateModeError::Case::localModelsOnly);
    EXPECT_EQ(server.requests().size(), 2u);
    gate->setEnabled(false);

    std::stop_source stop;
    auto cancelled = start(executor, client->discoverCapabilities(connection(), "k", {}, true, std::nullopt), stop.get_token());
    test::driveUntil(executor, [&] { return server.requests().size() == 4; });
    stop.request_stop();
    EXPECT_THROW(test::driveUntilDecided(executor, cancelled), CancellationError);
    server.release("/v1/models/a");
}

}  // namespace
}  // namespace korvel
