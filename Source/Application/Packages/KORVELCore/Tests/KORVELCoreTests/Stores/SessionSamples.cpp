/*
 * Builds in-memory sample values for tests; nothing here touches a database. richSession starts
 * from plainSession and fills in the rest, using turn for its two messages. Identifiers are random
 * on each call while the fixed dates and texts stay the same, so a test has to compare against the
 * object it was given and not against a second sample.
 */
#include "Stores/SessionSamples.h"

#include "KORVELPlatform/SHA256.h"

namespace korvel::test {

namespace {

KORVELTurn turn(KORVELTurnRole role, std::string text, Date at) {
    KORVELTurn t;
    t.id = UUID::random();
    t.requestID = UUID::random();
    t.role = role;
    t.state = KORVELTurnState::completed;
    t.text = std::move(text);
    t.modelID = "CM-A";
    t.modelRevision = "r1";
    t.createdAt = at;
    return t;
}

}  // namespace

KORVELSession plainSession(std::string title, Date updatedAt) {
    KORVELSession session;
    session.id = UUID::random();
    session.title = std::move(title);
    session.createdAt = Date{100.25};
    session.updatedAt = updatedAt;
    return session;
}

KORVELSession richSession(std::string title, Date updatedAt) {
    KORVELSession session = plainSession(std::move(title), updatedAt);
    session.isPinned = true;
    session.projectID = UUID::random();
    session.folderID = UUID::random();
    session.selectedModelID = "CM-A";
    session.selectedModelRevision = "r1";
    session.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", UUID::random()};
    session.companionCharacter = KORVELCompanionCharacter::korvel;
    // The keys stand in the order b, a, so code that parses this text and writes it back with
    // sorted keys yields a different string.
    session.brightArcConfigurationJSON = R"({"b": 1, "a": 2})";
    session.contextSummary =
        KORVELSessionSummary{UUID::random(), "Earlier: plans.", {UUID::random()}, Date{101.5}, KORVELSummaryProvenance::userAuthored};
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = "notes.txt";
    attachment.byteCount = 5;
    attachment.extractedCharacterCount = 5;
    // The digest, both counts and extractedText describe the same five ASCII letters; change them
    // together.
    attachment.contentSHA256 = SHA256::hex("notes");
    attachment.extractedText = "notes";
    session.attachments = {attachment};
    session.attachmentRejections = {KORVELRejectedAttachment{UUID::random(), "tool.exe", KORVELAttachmentReason::unsupportedType, "No."}};
    auto question = turn(KORVELTurnRole::user, "Wie geht’s? ✓", Date{102});
    // The snapshot repeats the turn's own requestID, date, model and text, so turn and snapshot
    // agree.
    question.requestSnapshot =
        KORVELRequestSnapshot::directTextNoMemory(question.requestID, Date{102}, "CM-A", "r1", "Wie geht’s? ✓", 256, std::nullopt);
    auto answer = turn(KORVELTurnRole::assistant, "Gut.", Date{103.125});
    answer.recordStreamedChunk("Gut.", Date{103.5});
    // The list takes copies, so both turns must be complete before this line.
    session.turns = {question, answer};
    return session;
}

KORVELProject project(std::string name, Date updatedAt) {
    return KORVELProject{UUID::random(), std::move(name), Date{50}, updatedAt};
}

KORVELNotebookFolder folder(const UUID& notebookID, std::string name, std::int64_t sortOrder, std::optional<UUID> parentFolderID) {
    // notebookID comes before parentFolderID in this initializer, though parentFolderID is the
    // last parameter.
    return KORVELNotebookFolder{UUID::random(), notebookID, parentFolderID, std::move(name), sortOrder, Date{60}, Date{61}};
}

}  // namespace korvel::test
