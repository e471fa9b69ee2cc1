/*
 * Checks how the turns of a session are condensed into one audit record per Local model identity,
 * and how catalogue metadata is attached to it. The helpers build user and assistant pairs that
 * share a request identifier, which is what lets two turns count as one request. Sessions are
 * filled in a deliberate order, since records are expected in order of first appearance. The last
 * test also calls LocalModelAuditMetadata::resolve directly for the lookup rules.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/SessionModelAuditRecord.h"
#include "LocalModels/LocalModelAuditMetadata.h"

namespace korvel {
namespace {

// Writes the same request and model identity into the turn and its snapshot, so the two agree. The
// snapshot's provider stays unset, which makes the turn Local unless a caller adds one.
KORVELTurn requestTurn(KORVELTurnRole role, const UUID& requestID, const std::string& modelID, const std::string& revision) {
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = requestID;
    turn.role = role;
    turn.modelID = modelID;
    turn.modelRevision = revision;
    KORVELRequestSnapshot snapshot;
    snapshot.requestID = requestID;
    snapshot.modelID = modelID;
    snapshot.modelRevision = revision;
    turn.requestSnapshot = snapshot;
    return turn;
}

// Both turns of one Local request, each carrying its snapshot.
void addExchange(KORVELSession& session, const std::string& modelID, const std::string& revision) {
    // One identifier for both turns: drawing a new one per turn would make the exchange count as
    // two requests.
    const UUID requestID = UUID::random();
    session.turns.push_back(requestTurn(KORVELTurnRole::user, requestID, modelID, revision));
    session.turns.push_back(requestTurn(KORVELTurnRole::assistant, requestID, modelID, revision));
}

// Same shape as a Local exchange, but with a provider identity in each snapshot, which keeps these
// turns out of the records.
void addClientExchange(KORVELSession& session) {
    const UUID requestID = UUID::random();
    for (KORVELTurnRole role : {KORVELTurnRole::user, KORVELTurnRole::assistant}) {
        KORVELTurn turn = requestTurn(role, requestID, "m1", "");
        KORVELProviderRequestIdentity identity;
        identity.target = KORVELProviderTarget{UUID::random(), "m1", std::nullopt};
        identity.connectionName = "Lab";
        identity.baseURL = "http://127.0.0.1:9/v1";
        // Dereferencing the optional is valid because requestTurn fills requestSnapshot on every
        // call.
        turn.requestSnapshot->provider = identity;
        session.turns.push_back(turn);
    }
}

// The publisher text is built from the name, so entries sharing an identifier and revision can
// still be told apart in the resolved metadata.
CuratedModel model(const std::string& id, std::optional<std::string> revision, const std::string& name) {
    CuratedModel value{id, "org/" + id, name, std::move(revision)};
    value.publisher = "Publisher of " + name;
    value.licence = "apache-2.0";
    value.commercialUse = "Allowed";
    return value;
}

}  // namespace

// CM-B at rb is requested twice, before and after other exchanges, and gives one record with count
// 2 in first place. CM-B at rb2 is a separate identity and comes last, after CM-A.
TEST(SessionModelAuditRecord, OneRecordPerLocalIdentityCountingDistinctRequestsInFirstAppearanceOrder) {
    KORVELSession session;
    session.id = UUID::random();
    addExchange(session, "CM-B", "rb");
    addClientExchange(session);
    addExchange(session, "CM-B", "rb");
    addExchange(session, "CM-A", "ra");
    addExchange(session, "CM-B", "rb2");
    // A turn without a snapshot adds nothing.
    KORVELTurn plain;
    plain.modelID = "CM-C";
    session.turns.push_back(plain);

    const auto records = SessionModelAuditRecord::records(session, nullptr);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (SessionModelAuditRecord{"CM-B", "rb", 2, std::nullopt}));
    EXPECT_EQ(records[1], (SessionModelAuditRecord{"CM-A", "ra", 1, std::nullopt}));
    EXPECT_EQ(records[2], (SessionModelAuditRecord{"CM-B", "rb2", 1, std::nullopt}));
    EXPECT_EQ(records[0].id(), "CM-B@rb");

    KORVELSession clientOnly;
    addClientExchange(clientOnly);
    EXPECT_TRUE(SessionModelAuditRecord::records(clientOnly, nullptr).empty());
}

// Both identities join to "CM-A@x@y". Grouping by the joined text would merge them into one record
// with count 2, so identifier and revision have to be compared separately.
TEST(SessionModelAuditRecord, IdentitiesThatJoinToTheSameTextStayApart) {
    KORVELSession session;
    addExchange(session, "CM-A@x", "y");
    addExchange(session, "CM-A", "x@y");
    const auto records = SessionModelAuditRecord::records(session, nullptr);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].requestCount, 1);
    EXPECT_EQ(records[1].requestCount, 1);
    EXPECT_EQ(records[1].modelID, "CM-A");
}

TEST(SessionModelAuditRecord, MetadataOnlyForTheExactIdentifierAndPinnedRevision) {
    CuratedModelCatalogue catalogue;
    catalogue.schemaVersion = 1;
    // Order matters in this list. An unpinned entry and one with another revision stand before the
    // right one, and a second exact match follows it, so the expected "Pinned A" shows that the
    // first exact match wins.
    catalogue.models.push_back(model("CM-A", std::nullopt, "Unpinned A"));
    catalogue.models.push_back(model("CM-A", std::string("other"), "Other A"));
    CuratedModel pinned = model("CM-A", std::string("ra"), "Pinned A");
    pinned.termsLinks = std::vector<CuratedModelTermsLink>{{"Licence", "https://example.invalid/licence"}};
    catalogue.models.push_back(pinned);
    catalogue.models.push_back(model("CM-A", std::string("ra"), "Second pinned A"));
    catalogue.models.push_back(model("CM-B", std::string("rb"), "B"));
    catalogue.models.push_back(model("CM-U", std::nullopt, "Unpinned U"));

    KORVELSession session;
    addExchange(session, "CM-A", "ra");
    addExchange(session, "CM-B", "wrong");
    addExchange(session, "CM-C", "rc");
    // The catalogue entry for CM-U has no pinned revision, so it matches no recorded revision and
    // its record is kept without metadata.
    addExchange(session, "CM-U", "ru");
    const auto records = SessionModelAuditRecord::records(session, &catalogue);
    ASSERT_EQ(records.size(), 4u);
    const LocalModelAuditMetadata expected{"CM-A",       "Pinned A", "Publisher of Pinned A", "org/CM-A",
                                           "ra",         "apache-2.0", "Allowed",
                                           {{"Licence", "https://example.invalid/licence"}}};
    EXPECT_EQ(records[0].metadata, expected);
    EXPECT_EQ(records[1].metadata, std::nullopt);
    EXPECT_EQ(records[2].metadata, std::nullopt);
    EXPECT_EQ(records[3].metadata, std::nullopt);

    // Without terms links the list is empty; without a catalogue there is nothing.
    const auto b = LocalModelAuditMetadata::resolve("CM-B", "rb", &catalogue);
    // The assertion stops the test before the optional is dereferenced below.
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->termsLinks.empty());
    EXPECT_EQ(b->revision, "rb");
    EXPECT_EQ(LocalModelAuditMetadata::resolve("CM-B", "rb", nullptr), std::nullopt);
    // An identifier is compared exactly.
    EXPECT_EQ(LocalModelAuditMetadata::resolve("cm-b", "rb", &catalogue), std::nullopt);
}

}  // namespace korvel
