/*
 * Checks how sessions and the records around them are stored, compared and repaired. A minimal
 * JSON session shows which fields may be missing, and a filled one serves as the base for damaged
 * copies and stable-byte checks. Recovery turns assistant replies left streaming into failed ones
 * while keeping their partial text. Equality accepts canonically equivalent text, but the written
 * bytes and their digests keep the original spelling. Projects, folders and summaries follow the
 * same text rule where it is tested.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;

namespace {

// Holds just the six required keys, so whatever else appears after a round trip was added by the
// code.
const char* const minimalSession = R"({"id":"AAAAAAAA-0000-4000-8000-000000000001","title":"Plans","createdAt":10,
    "updatedAt":20,"isPinned":false,"isArchived":true})";

KORVELTurn turn(KORVELTurnRole role, KORVELTurnState state, std::string text) {
    KORVELTurn t;
    // Random ids make turns distinct even when their text and state agree.
    t.id = UUID::random();
    t.requestID = UUID::random();
    t.role = role;
    t.state = state;
    t.text = std::move(text);
    t.modelID = "CM-A";
    t.modelRevision = "r1";
    t.createdAt = Date{15};
    return t;
}

// Fills the optional parts so that tests can damage nested values. The ids are random, so two
// calls give unequal sessions; a test that compares should call this once and copy the result.
KORVELSession richSession() {
    auto session = decodeJSONText<KORVELSession>(minimalSession);
    session.projectID = UUID::random();
    session.folderID = UUID::random();
    session.selectedModelID = "CM-A";
    session.selectedModelRevision = "r1";
    session.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
    session.companionCharacter = KORVELCompanionCharacter::oska;
    session.brightArcConfigurationJSON = R"({"b": 1, "a": 2})";
    session.contextSummary = KORVELSessionSummary{UUID::random(), "Earlier: plans.", {UUID::random()}, Date{12},
                                                  KORVELSummaryProvenance::userAuthored};
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = "a.txt";
    attachment.byteCount = 1;
    attachment.extractedCharacterCount = 1;
    // Matches the one-byte extracted text below, so the digest, the sizes and the content agree.
    attachment.contentSHA256 = SHA256::hex("a");
    attachment.extractedText = "a";
    session.attachments = {attachment};
    session.attachmentRejections = {KORVELRejectedAttachment{UUID::random(), "b.exe", KORVELAttachmentReason::unsupportedType, "No."}};
    auto user = turn(KORVELTurnRole::user, KORVELTurnState::completed, "Hi");
    // Uses the turn's own request id, so the snapshot and its turn refer to the same request.
    user.requestSnapshot = KORVELRequestSnapshot::directTextNoMemory(user.requestID, Date{15}, "CM-A", "r1", "Hi", 256, std::nullopt);
    auto answer = turn(KORVELTurnRole::assistant, KORVELTurnState::completed, "Hello");
    answer.recordStreamedChunk("Hello", Date{16.5});
    // The list copies both turns, so the snapshot and the streamed chunk have to be in place
    // before this line.
    session.turns = {user, answer};
    return session;
}

}  // namespace

TEST(KORVELSession, MissingListsReadEmptyAndAreWrittenBack) {
    const auto session = decodeJSONText<KORVELSession>(minimalSession);
    EXPECT_TRUE(session.attachments.empty() && session.attachmentRejections.empty() && session.turns.empty());
    EXPECT_TRUE(session.isArchived);
    const JSON json = toJSON(session);
    EXPECT_EQ(json["attachments"], JSON::array());
    EXPECT_EQ(json["attachmentRejections"], JSON::array());
    EXPECT_EQ(json["turns"], JSON::array());
    // Six required keys plus the three lists that are written even when empty. Absent optional
    // fields add no key.
    EXPECT_EQ(json.size(), 9u);

    JSON nulls = readJSON(minimalSession);
    // Null in a list or an optional field reads as missing, and an unknown key is ignored. Neither
    // reaches the output, which matches that of the minimal session.
    nulls["turns"] = nullptr;
    nulls["projectID"] = nullptr;
    nulls["companionCharacter"] = nullptr;
    nulls["somethingNew"] = {1, 2};
    const auto readNulls = decodeJSON<KORVELSession>(nulls);
    EXPECT_FALSE(readNulls.projectID || readNulls.companionCharacter);
    EXPECT_EQ(toJSON(readNulls), json);
}

TEST(KORVELSession, ReadingFailures) {
    const JSON base = toJSON(richSession());
    struct Case {
        const char* name;
        const char* pointer;
        JSON value;
    };
    // The pointers rely on the filled session: turn 0 is the user's and has a request snapshot,
    // turn 1 is the answer. Names must match the raw spelling exactly, so neither capitals nor a
    // display name is accepted for a character.
    const Case cases[] = {
        {"character in capitals", "/companionCharacter", "OSKA"},
        {"character as display name", "/companionCharacter", "NYLA"},
        {"pin as text", "/isPinned", "false"},
        {"null title", "/title", nullptr},
        {"bad project id", "/projectID", "nope"},
        {"turns as object", "/turns", JSON::object()},
        {"bad turn state", "/turns/1/state", "done"},
        {"bad nested snapshot", "/turns/0/requestSnapshot/contextStrategy", "all"},
        {"bad attachment format", "/attachments/0/format", "exe"},
        {"bad summary provenance", "/contextSummary/provenance", "model"},
        {"provider without connection", "/providerTarget/connectionID", nullptr},
    };
    for (const auto& c : cases) {
        JSON broken = base;
        broken[JSON::json_pointer(c.pointer)] = c.value;
        EXPECT_THROW(decodeJSON<KORVELSession>(broken), DecodingError) << c.name;
    }
    // These six have no default, unlike the lists, which read as empty when missing.
    for (const char* key : {"id", "title", "createdAt", "updatedAt", "isPinned", "isArchived"}) {
        JSON missing = base;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<KORVELSession>(missing), DecodingError) << key;
    }

    JSON oska = base;
    oska["companionCharacter"] = "oska";
    EXPECT_EQ(decodeJSON<KORVELSession>(oska).companionCharacter, KORVELCompanionCharacter::oska);
    // The error tells where it happened.
    JSON deep = base;
    deep["turns"][1]["state"] = "done";
    // Caught by hand instead of with EXPECT_THROW because the text of the error is checked too.
    try {
        decodeJSON<KORVELSession>(deep);
        FAIL();
    } catch (const DecodingError& error) {
        // The path names the list index and the field, which makes one bad turn findable in a long
        // session.
        EXPECT_NE(error.debugDescription().find("turns[1].state"), std::string::npos) << error.debugDescription();
    }
}

TEST(KORVELSession, CompanionCharacterVocabulary) {
    EXPECT_EQ(displayName(KORVELCompanionCharacter::tarin), "TARIN");
    // The display name is separate from the raw value "oska" that JSON stores, so one cannot be
    // derived from the other.
    EXPECT_EQ(displayName(KORVELCompanionCharacter::oska), "NYLA");
    EXPECT_EQ(displayName(KORVELCompanionCharacter::korvel), "KORVEL");
    EXPECT_EQ(enumFromRaw<KORVELCompanionCharacter>("korvel"), KORVELCompanionCharacter::korvel);
    EXPECT_FALSE(enumFromRaw<KORVELCompanionCharacter>("Korvel"));
}

TEST(KORVELSession, RecoveryFailsOnlyStreamingAssistantTurns) {
    auto session = decodeJSONText<KORVELSession>(minimalSession);
    // A user turn in the streaming state is left alone: recovery looks at role and state together.
    auto streamingUser = turn(KORVELTurnRole::user, KORVELTurnState::streaming, "typed");
    auto streaming = turn(KORVELTurnRole::assistant, KORVELTurnState::streaming, "partial");
    streaming.rawModelOutput = "<think>x</think>partial";
    auto finished = turn(KORVELTurnRole::assistant, KORVELTurnState::completed, "done");
    session.turns = {streamingUser, streaming, finished};

    // The return value counts repaired turns, here one of three, and a repair also moves the
    // session's update time.
    EXPECT_EQ(session.recoverInterruptedAssistantTurns(Date{99}), 1);
    EXPECT_EQ(session.updatedAt, Date{99});
    EXPECT_EQ(session.turns[0], streamingUser);
    EXPECT_EQ(session.turns[2], finished);
    const auto& repaired = session.turns[1];
    EXPECT_EQ(repaired.state, KORVELTurnState::failed);
    EXPECT_EQ(repaired.completedAt, Date{99});
    EXPECT_EQ(repaired.errorCode, RuntimeErrorCode::serviceUnavailable);
    EXPECT_EQ(repaired.errorMessage, "This response was interrupted before KORVEL shut down. The partial response was preserved.");
    // Recovery changes the outcome, not the content: the shown text and the raw output with its
    // thinking part both stay.
    EXPECT_EQ(repaired.text, "partial");
    EXPECT_EQ(repaired.rawModelOutput, "<think>x</think>partial");
    // The turn had no metrics before, so recovery has to create them in order to record when it
    // ended.
    ASSERT_TRUE(repaired.generationMetrics);
    EXPECT_EQ(repaired.generationMetrics->terminalAt, Date{99});
    EXPECT_EQ(repaired.generationMetrics->note, KORVELGenerationMetrics::measurementNote);

    const auto before = session;
    // A second pass finds nothing still streaming. It must leave the update time at 99, or each
    // start would make the session look recently changed.
    EXPECT_EQ(session.recoverInterruptedAssistantTurns(Date{500}), 0);
    EXPECT_EQ(session, before);
    EXPECT_EQ(session.updatedAt, Date{99});
}

TEST(KORVELSession, SortedBytesAreStableAndEqualityIsCanonical) {
    const auto session = richSession();
    const std::string first = canonicalJSONText(toJSON(session));
    const std::string second = canonicalJSONText(toJSON(session));
    EXPECT_EQ(first, second);
    EXPECT_EQ(SHA256::hex(first), SHA256::hex(second));
    // The search text also fixes the compact form: a bare number, with no quotes and no space
    // after the colon.
    EXPECT_NE(first.find(R"("createdAt":10,)"), std::string::npos);  // numeric dates
    EXPECT_EQ(decodeJSONText<KORVELSession>(first), session);
    // Reading and writing again gives the same bytes, so a digest of a stored session stays valid
    // until its content changes.
    EXPECT_EQ(canonicalJSONText(toJSON(decodeJSONText<KORVELSession>(first))), first);

    auto nfc = session;
    nfc.title = "Caf\u00e9";
    auto nfd = session;
    nfd.title = "Cafe\u0301";
    EXPECT_EQ(nfc, nfd);
    EXPECT_EQ(std::hash<KORVELSession>{}(nfc), std::hash<KORVELSession>{}(nfd));
    const std::string nfcBytes = canonicalJSONText(toJSON(nfc));
    const std::string nfdBytes = canonicalJSONText(toJSON(nfd));
    EXPECT_NE(nfcBytes, nfdBytes);
    // Equal sessions can have different digests, because bytes keep the spelling. A digest
    // mismatch alone does not prove that two sessions are unequal.
    EXPECT_NE(SHA256::hex(nfcBytes), SHA256::hex(nfdBytes));

    auto otherTurn = session;
    otherTurn.turns[1].text = "Hullo";
    EXPECT_NE(otherTurn, session);
    std::unordered_set<KORVELSession> set{nfc, nfd, otherTurn};
    // Both title spellings share one entry, and the session with the changed answer is the other.
    EXPECT_EQ(set.size(), 2u);
}

TEST(KORVELNotebook, ProjectsAndFolders) {
    const auto project = decodeJSONText<KORVELProject>(R"({"id":"AAAAAAAA-0000-4000-8000-000000000002","name":"Work",
        "createdAt":1,"updatedAt":2,"extra":true})");
    // Four known keys are written back; "extra" is dropped on reading.
    EXPECT_EQ(toJSON(project).size(), 4u);
    EXPECT_THROW(decodeJSONText<KORVELProject>(R"({"id":"AAAAAAAA-0000-4000-8000-000000000002","createdAt":1,"updatedAt":2})"),
                 DecodingError);

    const char* const folderText = R"({"id":"AAAAAAAA-0000-4000-8000-000000000003",
        "notebookID":"AAAAAAAA-0000-4000-8000-000000000002","name":"Q1","sortOrder":-2,"createdAt":1,"updatedAt":2})";
    const auto folder = decodeJSONText<KORVELNotebookFolder>(folderText);
    EXPECT_FALSE(folder.parentFolderID);
    // Sort order is signed, so negative positions are valid and kept.
    EXPECT_EQ(folder.sortOrder, -2);
    // A folder without a parent omits the key instead of writing null.
    EXPECT_FALSE(toJSON(folder).contains("parentFolderID"));
    auto nested = folder;
    nested.parentFolderID = UUID::random();
    EXPECT_EQ(decodeJSON<KORVELNotebookFolder>(toJSON(nested)), nested);
    EXPECT_NE(nested, folder);

    JSON withoutOrder = readJSON(folderText);
    // Unlike the parent, the order has no default, so a folder without it is refused.
    withoutOrder.erase("sortOrder");
    EXPECT_THROW(decodeJSON<KORVELNotebookFolder>(withoutOrder), DecodingError);

    auto composed = folder;
    composed.name = "\u00c5r";
    auto decomposed = folder;
    // The escape takes exactly four hex digits, so the r after 030a is an ordinary letter and the
    // name reads the same as the composed one.
    decomposed.name = "A\u030ar";
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<KORVELNotebookFolder>{}(composed), std::hash<KORVELNotebookFolder>{}(decomposed));
    EXPECT_NE(composed, folder);
}

TEST(KORVELSessionSummary, EqualityLeavesOutNothingButProvenance) {
    const KORVELSessionSummary summary{UUID::random(), "r\u00e9sum\u00e9", {UUID::random(), UUID::random()}, Date{3},
                                       KORVELSummaryProvenance::userAuthored};
    auto decomposed = summary;
    decomposed.text = "re\u0301sume\u0301";
    EXPECT_EQ(decomposed, summary);
    auto reordered = summary;
    // The order of source turns is part of the summary's value, even when the same ids are
    // present.
    std::swap(reordered.sourceTurnIDs[0], reordered.sourceTurnIDs[1]);
    EXPECT_NE(reordered, summary);

    const JSON json = toJSON(summary);
    EXPECT_EQ(json["provenance"], "userAuthored");
    EXPECT_EQ(decodeJSON<KORVELSessionSummary>(json), summary);
    // A summary has no optional keys among these five; leaving out any one of them fails the read.
    for (const char* key : {"id", "text", "sourceTurnIDs", "createdAt", "provenance"}) {
        JSON missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<KORVELSessionSummary>(missing), DecodingError) << key;
    }
}
