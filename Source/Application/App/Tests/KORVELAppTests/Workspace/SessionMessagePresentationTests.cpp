/*
 * Checks what SessionMessagePresentation::resolve derives from a turn, an optional catalogue and
 * an optional companion character, and how copyWithMetadata turns that result into text. The two
 * helpers share one model identity, so a default turn matches the catalogue entry until a test
 * changes the revision or adds a provider. The cases go from role label through time, state and
 * duration to model naming, and end with the exact copied text. Expected strings are compared
 * whole, so a change in wording, line order or separator fails here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/SessionMessagePresentation.h"

namespace korvel {
namespace {

// Builds a turn whose model identity equals the one in catalogue() and whose creation time is
// 1000. No completion time is set, so a test that expects a duration has to add completedAt
// itself.
KORVELTurn turn(KORVELTurnRole role, KORVELTurnState state = KORVELTurnState::completed) {
    KORVELTurn result;
    result.id = UUID::random();
    result.requestID = UUID::random();
    result.role = role;
    result.state = state;
    result.modelID = "CM-A";
    result.modelRevision = "rev-a";
    result.createdAt = Date{1000};
    return result;
}

// Holds one model pinned to rev-a, the revision that turn() writes. Changing either side alone
// breaks the exact match behind the "Model A" expectations.
CuratedModelCatalogue catalogue() {
    CuratedModelCatalogue value;
    value.schemaVersion = 1;
    value.models.push_back(CuratedModel{"CM-A", "org/a", "Model A", std::string("rev-a")});
    return value;
}

}  // namespace

// The user label stays "You" with or without a character. An assistant turn takes its label from
// the character and falls back to "KORVEL" when none is given.
TEST(SessionMessagePresentation, RoleLabelsByRoleAndCompanionCharacter) {
    struct Case {
        KORVELTurnRole role;
        std::optional<KORVELCompanionCharacter> character;
        std::string label;
    };
    const std::vector<Case> cases{
        {KORVELTurnRole::user, KORVELCompanionCharacter::tarin, "You"},
        {KORVELTurnRole::user, std::nullopt, "You"},
        {KORVELTurnRole::assistant, KORVELCompanionCharacter::tarin, "TARIN"},
        {KORVELTurnRole::assistant, KORVELCompanionCharacter::oska, "NYLA"},
        {KORVELTurnRole::assistant, KORVELCompanionCharacter::korvel, "KORVEL"},
        {KORVELTurnRole::assistant, std::nullopt, "KORVEL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SessionMessagePresentation::resolve(turn(c.role), nullptr, c.character).roleLabel, c.label);
    }
}

// The time shown is the completion time if there is one, otherwise the creation time 1000. A
// duration exists only for assistant rows with a completion time: 1012.5 - 1000 gives 12.5, while
// the user row completed at 1010 still shows 1000 and no duration.
TEST(SessionMessagePresentation, TimestampVerbStateAndDurationByRoleAndState) {
    struct Case {
        KORVELTurnRole role;
        KORVELTurnState state;
        std::optional<double> completedAt;
        double timestamp;
        std::string verb;
        std::optional<std::string> stateLabel;
        std::optional<double> duration;
    };
    using S = KORVELTurnState;
    // Verb and state label are chosen separately. A cancelled turn finished at 1003 reads
    // "Stopped" for both, but without a completion time the verb drops back to "Started" while the
    // label stays "Stopped". Streaming keeps "Started" even when a completion time is present.
    const std::vector<Case> cases{
        {KORVELTurnRole::user, S::completed, 1010, 1000, "Sent", std::nullopt, std::nullopt},
        {KORVELTurnRole::assistant, S::completed, 1012.5, 1012.5, "Completed", "Completed", 12.5},
        {KORVELTurnRole::assistant, S::cancelled, 1003, 1003, "Stopped", "Stopped", 3},
        {KORVELTurnRole::assistant, S::failed, 1001, 1001, "Failed", "Failed", 1},
        {KORVELTurnRole::assistant, S::streaming, 1002, 1002, "Started", "Generating", 2},
        {KORVELTurnRole::assistant, S::streaming, std::nullopt, 1000, "Started", "Generating", std::nullopt},
        {KORVELTurnRole::assistant, S::cancelled, std::nullopt, 1000, "Started", "Stopped", std::nullopt},
        {KORVELTurnRole::assistant, S::completed, std::nullopt, 1000, "Started", "Completed", std::nullopt},
        // A completion recorded before the creation counts no negative time.
        {KORVELTurnRole::assistant, S::completed, 990, 990, "Completed", "Completed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb + " " + std::string(rawValue(c.state)) + (c.completedAt ? " completed" : " open"));
        KORVELTurn value = turn(c.role, c.state);
        if (c.completedAt) value.completedAt = Date{*c.completedAt};
        const auto presentation = SessionMessagePresentation::resolve(value, nullptr, std::nullopt);
        EXPECT_EQ(presentation.timestampDate, Date{c.timestamp});
        EXPECT_EQ(presentation.timestampVerb, c.verb);
        EXPECT_EQ(presentation.stateLabel, c.stateLabel);
        // Exact comparison of doubles works because the times and differences used here, such as
        // 12.5, have exact binary forms.
        EXPECT_EQ(presentation.durationSeconds, c.duration);
    }
}

// A catalogue name needs both identifier and revision to match. A turn with a provider identity
// takes its name from the connection instead.
TEST(SessionMessagePresentation, ModelNameFromTheCatalogueOnlyForTheExactRevisionAndFromTheClientIdentity) {
    const CuratedModelCatalogue models = catalogue();
    KORVELTurn local = turn(KORVELTurnRole::assistant);
    auto presentation = SessionMessagePresentation::resolve(local, &models, std::nullopt);
    EXPECT_EQ(presentation.modelDisplayName, "Model A");
    EXPECT_EQ(presentation.modelID, "CM-A");
    EXPECT_EQ(presentation.modelRevision, "rev-a");

    // Same identifier, other revision: the name falls back to the raw "CM-A", and the turn's own
    // revision is still reported.
    local.modelRevision = "rev-b";
    presentation = SessionMessagePresentation::resolve(local, &models, std::nullopt);
    EXPECT_EQ(presentation.modelDisplayName, "CM-A");
    EXPECT_EQ(presentation.modelRevision, "rev-b");
    EXPECT_EQ(SessionMessagePresentation::resolve(turn(KORVELTurnRole::assistant), nullptr, std::nullopt).modelDisplayName, "CM-A");

    // A Local snapshot keeps the catalogue name.
    KORVELTurn withSnapshot = turn(KORVELTurnRole::user);
    // The provider of this snapshot stays unset, which is what separates it from the client turn
    // below; having a snapshot does not by itself switch the naming.
    withSnapshot.requestSnapshot = KORVELRequestSnapshot{};
    EXPECT_EQ(SessionMessagePresentation::resolve(withSnapshot, &models, std::nullopt).modelDisplayName, "Model A");

    KORVELTurn client = turn(KORVELTurnRole::assistant);
    client.modelID = "m1";
    // The turn carries no revision of its own, so the base URL expected below as modelRevision can
    // come only from the snapshot's provider identity.
    client.modelRevision = "";
    KORVELRequestSnapshot snapshot;
    KORVELProviderRequestIdentity identity;
    identity.target = KORVELProviderTarget{UUID::random(), "m1", std::nullopt};
    identity.connectionName = "Lab";
    identity.baseURL = "http://127.0.0.1:8080/v1";
    snapshot.provider = identity;
    client.requestSnapshot = snapshot;
    presentation = SessionMessagePresentation::resolve(client, &models, std::nullopt);
    EXPECT_EQ(presentation.modelDisplayName, "Lab \u00B7 m1");
    EXPECT_EQ(presentation.modelRevision, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(presentation.modelID, "m1");
    EXPECT_FALSE(presentation.isAppModelDisclosure);
}

// Time and duration reach copyWithMetadata as finished texts from the caller, so these
// expectations do not depend on locale or time zone. An empty line separates the header from the
// message, whose own line breaks are kept.
TEST(SessionMessagePresentation, CopyWithMetadataJoinsTheHeaderLinesAndTheMessage) {
    KORVELTurn disclosure = turn(KORVELTurnRole::assistant);
    disclosure.completedAt = Date{1004};
    disclosure.origin = KORVELTurnOrigin::appModelDisclosure;
    const auto app = SessionMessagePresentation::resolve(disclosure, nullptr, KORVELCompanionCharacter::oska);
    EXPECT_TRUE(app.isAppModelDisclosure);
    EXPECT_EQ(app.copyWithMetadata("Line one\nLine two", "Jan 1, 2001 at 12:16 AM", std::string("4s")),
              "NYLA\n"
              "Model: CM-A\n"
              "Completed: Jan 1, 2001 at 12:16 AM\n"
              "State: Completed\n"
              "Source: KORVEL app information; no model request was sent\n"
              "Duration: 4s\n"
              "\n"
              "Line one\nLine two");

    const auto user = SessionMessagePresentation::resolve(turn(KORVELTurnRole::user), nullptr, std::nullopt);
    // The State, Source and Duration lines drop out here: a user turn has no state label, this one
    // is no disclosure, and no duration text is passed.
    EXPECT_EQ(user.copyWithMetadata("Hi", "today", std::nullopt), "You\nModel: CM-A\nSent: today\n\nHi");
    // An empty message leaves the separating empty line last.
    EXPECT_EQ(user.copyWithMetadata("", "today", std::nullopt), "You\nModel: CM-A\nSent: today\n\n");
}

}  // namespace korvel
