/*
 * Runs the announcement coordinator through its real transport against a loopback HTTPS server and
 * checks which answers may replace the stored feed. A test routes one response for the feed path,
 * makes one manual check, then compares the outcome with the state file and the manifest in
 * memory. The feed's signature, its revision and its content decide together whether it is taken.
 * A refused answer must leave the earlier feed in place.
 */
#include <gtest/gtest.h>

#include "Announcements/AnnouncementCoordinatorFixture.h"
#include "KORVELAnnouncements/AnnouncementTransport.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::CoordinatorFixture;
using test::feedDocument;
using test::feedItem;
using test::LoopbackResponse;
using test::Outcome;

const std::string feedPath = "/feed-v1.json";

// The coordinator over the real transport, against a loopback HTTPS server it trusts.
struct ServedFixture : CoordinatorFixture {
    // These three depend on their order: the certificate is made from the folder's path and the
    // server starts with that certificate. Destruction runs the other way, so the server goes
    // before the folder.
    test::TemporaryFolder certificates;
    test::LoopbackHTTPServer::TLS tls = test::makeLoopbackCertificate(certificates.path());
    test::LoopbackHTTPServer server{tls};

    explicit ServedFixture(std::chrono::duration<double> timeout = 15s) {
        auto c = configuration();
        c.endpoint = AnnouncementFeedEndpoint{server.url("")};
        AnnouncementTransport::Options options;
        options.caFile = tls.certificateFile;
        c.transport = std::make_shared<AnnouncementTransport>(c.endpoint, timeout, 524288, options);
        make(std::move(c));
    }
    void serve(std::string body, std::string etag = "\"r5\"", std::string contentType = "application/json") {
        server.route(feedPath, LoopbackResponse{.status = 200, .headers = {{"Content-Type", contentType}, {"ETag", etag}}, .body = std::move(body)});
    }
    // A manual check, past the throttle of the one before.
    Outcome check() {
        // Moves the fixture's clock instead of waiting, so one test can make many checks in a row
        // without any being skipped.
        clock = clock.addingSeconds(31);
        return checkNow();
    }
    std::optional<AnnouncementManifest> manifest() {
        return onMain([&] { return coordinator->manifest(); });
    }
};

JSON threeItems() { return JSON::array({feedItem("a"), feedItem("b"), feedItem("c")}); }

TEST(KORVELAnnouncementCoordinatorTransport, AServedFeedIsStoredThenRevalidatedAndOnlyNewerOrEqualBytesAreTaken) {
    ServedFixture f;
    const std::string revision5 = f.signer.sign(feedDocument(5, threeItems()));
    f.serve(revision5);
    EXPECT_EQ(f.check(), Outcome::updated(5, 3));
    const AnnouncementPersistentState saved = announcementStateFromFileBytes(*f.fileBytes());
    EXPECT_EQ(saved.signedFeed, revision5);
    EXPECT_EQ(saved.highestRevision, 5);
    EXPECT_EQ(saved.history.lastETag, "\"r5\"");

    // A 304 carries no feed, so the outcome rests on what is stored. The request must have offered
    // the saved ETag, which the next lines read back from the server.
    f.server.route(feedPath, LoopbackResponse{.status = 304, .headers = {{"ETag", "\"r5\""}}});
    EXPECT_EQ(f.check(), Outcome::notModified());
    EXPECT_EQ(f.server.requests().back().header("If-None-Match"), "\"r5\"");

    // Correctly signed, but revision 4 is below the stored 5: a good signature alone does not let
    // an old feed back in.
    f.serve(f.signer.sign(feedDocument(4, threeItems())));
    EXPECT_EQ(f.check(), Outcome::failed("An older announcement feed was rejected. Previously verified news remains available."));
    // The same revision 5 with one item instead of three. A revision number stands for one
    // content, so this is refused too.
    f.serve(f.signer.sign(feedDocument(5, JSON::array({feedItem("a")}))));
    EXPECT_EQ(f.check(), Outcome::failed("The announcement revision changed unexpectedly. Previously verified news remains available."));
    EXPECT_EQ(f.manifest()->rawData, revision5);

    // Parsing and dumping changes the whitespace but no value, and the feed still verifies. Equal
    // content at an equal revision is taken: the new bytes are stored, and the outcome counts 0
    // new items.
    const std::string reindented = JSON::parse(revision5).dump(2);
    ASSERT_NE(reindented, revision5);
    f.serve(reindented, "\"r5b\"");
    EXPECT_EQ(f.check(), Outcome::updated(5, 0));
    EXPECT_EQ(f.manifest()->rawData, reindented);
    EXPECT_EQ(announcementStateFromFileBytes(*f.fileBytes()).signedFeed, reindented);
}

TEST(KORVELAnnouncementCoordinatorTransport, HostileAnswersFailAlikeAndLeaveTheStoredFeedAlone) {
    const test::AnnouncementTestSigner stranger("korvel-test-stranger");
    struct Case {
        const char* name;
        std::function<LoopbackResponse(const test::AnnouncementTestSigner&)> response;
    };
    const auto json = [](std::string body) {
        return LoopbackResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
    };
    const std::vector<Case> cases{
        {"600,000 bytes", [&](const auto&) { return json(std::string(600000, ' ')); }},
        {"a wrong signature",
         [&](const auto& signer) {
             // Both feeds come from the accepted signer, so the signature is well formed; it just
             // belongs to revision 7 while the document says 6.
             JSON signedFeed = JSON::parse(signer.sign(feedDocument(6, threeItems())));
             JSON other = JSON::parse(signer.sign(feedDocument(7, threeItems())));
             signedFeed["signature"] = other["signature"];
             return json(signedFeed.dump());
         }},
        {"an untrusted key", [&](const auto&) { return json(stranger.sign(feedDocument(6, threeItems()))); }},
        {"malformed JSON", [&](const auto&) { return json("{\"schemaVersion\": 1,"); }},
        {"text/html",
         [&](const auto& signer) {
             // The body is a valid feed, which leaves the content type as the one reason to refuse
             // it.
             LoopbackResponse response = json(signer.sign(feedDocument(6, threeItems())));
             response.headers = {{"Content-Type", "text/html"}};
             return response;
         }},
        {"a redirect", [&](const auto&) { return LoopbackResponse{.status = 302, .headers = {{"Location", "/elsewhere.json"}}}; }},
        {"a dribble",
         [&](const auto& signer) {
             // Again a valid feed, so the slow delivery must be what fails, against the one-second
             // timeout given to the fixture below.
             LoopbackResponse response = json(signer.sign(feedDocument(6, threeItems())));
             response.dribble = 500ms;
             return response;
         }},
    };
    ServedFixture f(1s);
    // Revision 5 is stored first. The signed feeds in the cases carry revision 6, so each would be
    // taken if its single flaw went unnoticed.
    f.serve(f.signer.sign(feedDocument(5, threeItems())));
    ASSERT_EQ(f.check(), Outcome::updated(5, 3));
    const std::string stored = *f.fileBytes();
    const std::optional<AnnouncementManifest> manifest = f.manifest();
    for (const Case& c : cases) {
        f.server.route(feedPath, c.response(f.signer));
        EXPECT_EQ(f.check(), Outcome::failed("Announcements could not be updated. Previously verified news remains available.")) << c.name;
        // The whole file is compared, so a failed check may not even note its attempt there,
        // although the clock has moved.
        EXPECT_EQ(*f.fileBytes(), stored) << c.name;
        EXPECT_EQ(f.manifest(), manifest) << c.name;
    }
}

}  // namespace
}  // namespace korvel
