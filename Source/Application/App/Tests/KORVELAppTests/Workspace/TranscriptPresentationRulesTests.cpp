/*
 * Checks three small rules for the transcript: which input modalities a session accepts, when a
 * new user turn or a pending submission counts, and which value signals that the end of the
 * transcript changed. Each rule is called as a static function on plain values. The helpers supply
 * random identifiers, so turns and connections match only where a test reuses an identifier.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Application/Workspace/CompanionReplyPresentation.h"
#include "Application/Workspace/SessionAttachmentAdmissionPolicy.h"
#include "Application/Workspace/SessionTranscriptFollowRevision.h"

namespace korvel {
namespace {

using M = KORVELModelInputModality;

// Leaves text, state and model fields at their defaults; tests that depend on them set them
// afterwards.
KORVELTurn turn(KORVELTurnRole role) {
    KORVELTurn value;
    value.id = UUID::random();
    value.requestID = UUID::random();
    value.role = role;
    return value;
}

// One connection with one model that has image input enabled. Tests copy it to vary the mode while
// keeping the same identifier.
ProviderConnection imageConnection(const std::string& modelID) {
    ProviderConnection connection;
    connection.id = UUID::random();
    connection.models.push_back(ProviderModelChoice{modelID, true, ProviderImageInputMode::enabled});
    return connection;
}

}  // namespace

// A Local session uses its declared set, or text and document if none is declared. With a target
// the base is text and document, and image is added only if the connection's identifier matches,
// it lists the model and image input is enabled.
TEST(SessionAttachmentAdmissionPolicy, LocalSetsAsDeclaredClientsByConnectionAndImageInput) {
    const ProviderConnection connection = imageConnection("m1");
    const KORVELProviderTarget target{connection.id, "m1", std::nullopt};
    // The copy keeps the connection identifier, so the target still matches it and the image mode
    // alone explains the different result.
    ProviderConnection disabled = connection;
    disabled.models[0].imageInputMode = ProviderImageInputMode::disabled;
    ProviderConnection withAll = connection;
    const std::set<M> everything{M::text, M::document, M::image, M::audio, M::video};

    // An empty target marks a Local row. The connection is a plain pointer to one of the locals
    // above, which outlive the table; null means no connection was found.
    struct Case {
        std::string name;
        std::optional<std::set<M>> local;
        std::optional<KORVELProviderTarget> target;
        const ProviderConnection* connection;
        std::set<M> expected;
    };
    const std::vector<Case> cases{
        {"local declared", std::set<M>{M::text, M::image}, std::nullopt, nullptr, {M::text, M::image}},
        {"local declared, a connection ignored", std::set<M>{M::audio}, std::nullopt, &connection, {M::audio}},
        {"local without set", std::nullopt, std::nullopt, nullptr, {M::text, M::document}},
        {"client without connection", std::nullopt, target, nullptr, {M::text, M::document}},
        {"client, another connection", std::nullopt, KORVELProviderTarget{UUID::random(), "m1", std::nullopt}, &connection,
         {M::text, M::document}},
        {"client, image input on", std::nullopt, target, &connection, {M::text, M::document, M::image}},
        {"client, image input off", std::nullopt, target, &disabled, {M::text, M::document}},
        {"client, a model the connection lacks", std::nullopt, KORVELProviderTarget{connection.id, "m2", std::nullopt}, &connection,
         {M::text, M::document}},
        {"client never takes audio or video", everything, target, &withAll, {M::text, M::document, M::image}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionAttachmentAdmissionPolicy::modalities(c.local, c.target, c.connection), c.expected);
    }
}

// A user turn counts as new when it differs from the remembered identifier, so an empty session or
// one with only assistant turns gives false whatever is remembered.
TEST(CompanionReplyPresentation, NewUserTurnAndPendingSubmissionRules) {
    KORVELSession session;
    EXPECT_FALSE(CompanionReplyPresentation::hasNewUserTurn(session, std::nullopt));
    session.turns.push_back(turn(KORVELTurnRole::assistant));
    EXPECT_FALSE(CompanionReplyPresentation::hasNewUserTurn(session, std::nullopt));
    EXPECT_FALSE(CompanionReplyPresentation::hasNewUserTurn(session, UUID::random()));
    EXPECT_FALSE(CompanionReplyPresentation::hasNewUserTurn(session, session.turns[0].id));

    const KORVELTurn first = turn(KORVELTurnRole::user);
    const KORVELTurn second = turn(KORVELTurnRole::user);
    // Two exchanges in order: remembering the first user turn leaves the second as new, while
    // remembering the second leaves nothing new, although an assistant turn follows it.
    session.turns = {first, turn(KORVELTurnRole::assistant), second, turn(KORVELTurnRole::assistant)};
    EXPECT_TRUE(CompanionReplyPresentation::hasNewUserTurn(session, std::nullopt));
    EXPECT_TRUE(CompanionReplyPresentation::hasNewUserTurn(session, first.id));
    EXPECT_FALSE(CompanionReplyPresentation::hasNewUserTurn(session, second.id));

    const UUID x = UUID::random();
    const UUID y = UUID::random();
    // The first argument is the submission and the second the one to compare with. It shows only
    // when it is set and differs: x against x is hidden, x against y or against nothing is shown.
    EXPECT_FALSE(CompanionReplyPresentation::showsPendingSubmission(x, x));
    EXPECT_TRUE(CompanionReplyPresentation::showsPendingSubmission(x, std::nullopt));
    EXPECT_TRUE(CompanionReplyPresentation::showsPendingSubmission(x, y));
    EXPECT_FALSE(CompanionReplyPresentation::showsPendingSubmission(std::nullopt, y));
    EXPECT_FALSE(CompanionReplyPresentation::showsPendingSubmission(std::nullopt, std::nullopt));
}

// Text and error are measured in UTF-8 bytes, not characters: "Grüße" has 5 letters but counts 7,
// because ü and ß take two bytes each.
TEST(SessionTranscriptFollowRevision, SummarisesTheLastTurnAndChangesWithEachField) {
    KORVELSession session;
    session.id = UUID::random();
    const auto empty = SessionTranscriptFollowRevision::of(session);
    // An empty session still carries its own identifier, so two empty sessions give different
    // revisions.
    EXPECT_EQ(empty, (SessionTranscriptFollowRevision{session.id, 0, std::nullopt, std::nullopt, 0, 0}));

    KORVELTurn reply = turn(KORVELTurnRole::assistant);
    reply.state = KORVELTurnState::failed;
    reply.text = "Grüße";  // 7 UTF-8 bytes
    reply.errorMessage = "Ошибка";  // 12 UTF-8 bytes
    session.turns = {turn(KORVELTurnRole::user), reply};
    const auto revision = SessionTranscriptFollowRevision::of(session);
    EXPECT_EQ(revision, (SessionTranscriptFollowRevision{session.id, 2, reply.id, KORVELTurnState::failed, 7, 12}));

    // Six copies, one per field, each altered in a single field to a value other than the
    // original's. A field left out of the comparison would make its copy equal to the original.
    std::vector<SessionTranscriptFollowRevision> changed(6, revision);
    changed[0].sessionID = UUID::random();
    changed[1].turnCount = 3;
    changed[2].latestTurnID = UUID::random();
    changed[3].latestTurnState = KORVELTurnState::completed;
    changed[4].latestOutputUTF8Count = 8;
    changed[5].latestErrorUTF8Count = 0;
    std::unordered_set<SessionTranscriptFollowRevision> seen{revision};
    for (const auto& other : changed) {
        EXPECT_NE(other, revision);
        seen.insert(other);
    }
    // The original plus six distinct copies gives 7; a smaller size would mean that two revisions
    // compared equal.
    EXPECT_EQ(seen.size(), 7u);
    // The revision is computed again from the unchanged session, because equal values must have
    // equal hashes for unordered containers to find them.
    EXPECT_EQ(std::hash<SessionTranscriptFollowRevision>{}(SessionTranscriptFollowRevision::of(session)),
              std::hash<SessionTranscriptFollowRevision>{}(revision));
}

}  // namespace korvel
