/*
 * Checks how a request snapshot is assembled from a session, a prompt, attachments and a strategy.
 * Helpers build small turns and attachments, buildSnapshot turns them into one text plus a record
 * of it, and the tests compare the text, the included identifiers and the omission notes. The
 * character limit drops prior turns, while the prompt and its attachments are sent whole. Files of
 * included turns come along by reference, so the choice of turns also decides which stored files
 * are sent. Searchable PDFs travel as text or as media references, depending on the model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELCore/Context/KORVELContextBuilder.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;
using Strategy = KORVELContextStrategy;
using Format = KORVELAttachmentFormat;
using Mode = KORVELPDFProcessingMode;
using Notes = std::vector<std::string>;

namespace {

// Ends the omission notes of a request without attachments; a request that carries one must not
// have it.
constexpr std::string_view noAttachments = "No attachments were selected or transmitted.";

// The default argument is evaluated on each call, so a turn gets a request identifier of its own
// unless one is passed. Turns of one exchange must be given the same identifier on purpose, as the
// disclosure test does.
KORVELTurn turn(KORVELTurnRole role, std::string text, KORVELTurnState state = KORVELTurnState::completed,
                UUID requestID = UUID::random()) {
    KORVELTurn result;
    result.id = UUID::random();
    result.requestID = requestID;
    result.role = role;
    result.text = std::move(text);
    result.state = state;
    return result;
}

KORVELTurn user(std::string text, KORVELTurnState state = KORVELTurnState::completed) {
    return turn(KORVELTurnRole::user, std::move(text), state);
}
KORVELTurn assistant(std::string text) { return turn(KORVELTurnRole::assistant, std::move(text)); }

KORVELAcceptedAttachment textAttachment(std::string name, std::string content, Format format = Format::plainText) {
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = std::move(name);
    attachment.format = format;
    attachment.byteCount = static_cast<std::int64_t>(content.size());
    // Copying the byte count is right for ASCII content only, where one character is one byte.
    attachment.extractedCharacterCount = attachment.byteCount;
    attachment.contentSHA256 = SHA256::hex(content);
    // Moved last, because the size and the hash above still have to read the content.
    attachment.extractedText = std::move(content);
    return attachment;
}

// Ten pages, pages 9 and 10 without searchable text.
KORVELAcceptedAttachment pdfAttachment(const std::string& name, Format format = Format::searchablePDF) {
    // The hash comes from text that contains the name, so PDFs with different names count as
    // different files. The byte count set next replaces the length of that text, while the hash
    // stays as it is.
    auto attachment = textAttachment(name, "PDF text of " + name, format);
    attachment.byteCount = 4096;
    attachment.pageCount = 10;
    attachment.searchablePageCount = 8;
    attachment.pagesWithoutSearchableText = std::vector<std::int64_t>{9, 10};
    return attachment;
}

// Leaves policy, attachments, persona and processing mode at their defaults. The model is not the
// native PDF one, so a searchable PDF is sent as text unless a test changes modelID and
// modelRevision. Each call makes a new request identifier, so snapshots from two calls are not
// equal as a whole.
KORVELContextBuildArguments arguments(const KORVELSession& session, std::string prompt, Strategy strategy) {
    return KORVELContextBuildArguments{
        .requestID = UUID::random(),
        .capturedAt = Date{1000},
        .modelID = "CM-PLAIN-TEXT",
        .modelRevision = "rev-1",
        .session = session,
        .directPrompt = std::move(prompt),
        .strategy = strategy,
        .maxOutputTokens = 512,
    };
}

KORVELRequestSnapshot build(const KORVELContextBuildArguments& args) { return KORVELContextBuilder::buildSnapshot(args); }

// Returns the message of a build error or, when the build succeeds, a marker that matches none of
// the expected messages. Other exception types escape and fail the test.
std::string buildErrorText(const KORVELContextBuildArguments& args) {
    try {
        KORVELContextBuilder::buildSnapshot(args);
    } catch (const KORVELContextBuildError& error) {
        return error.description();
    }
    return "(no error)";
}

std::int64_t graphemes(std::string_view text) { return static_cast<std::int64_t>(text.size()); }  // ASCII fixtures only

}  // namespace

TEST(KORVELContextBuilder, PolicyValuesBelowOneFailBeforeAnythingElse) {
    KORVELSession session;
    // Zero is already too small for either limit, and one bad value is enough even when the other
    // is the default.
    for (const auto& policy : {KORVELContextBuildPolicy{0, 6}, KORVELContextBuildPolicy{12000, 0}, KORVELContextBuildPolicy{-5, -5}}) {
        auto args = arguments(session, "Hi", Strategy::fullContext);
        args.policy = policy;
        args.attachments = {pdfAttachment("scan.pdf", Format::scannedPDF)};  // would fail later otherwise
        EXPECT_EQ(buildErrorText(args), "The Local context policy is invalid.");
    }
}

TEST(KORVELContextBuilder, EmptySessionFramingAndSnapshotFields) {
    KORVELSession session;
    auto args = arguments(session, "Hi", Strategy::fullContext);
    args.retryOfRequestID = UUID::random();
    args.companionProviderInstructions = "Be brief.";
    const auto full = build(args);
    // The context is empty but its heading stays. Three line feeds follow it: one ends the heading
    // line and two separate the sections.
    EXPECT_EQ(full.transmittedText, "[Session context]\n\n\n[Current request]\nHi");
    EXPECT_EQ(full.omissions, Notes{std::string(noAttachments)});
    EXPECT_EQ(full.schemaVersion, 5);
    EXPECT_EQ(full.contextAssemblyVersion, 4);
    EXPECT_EQ(full.requestID, args.requestID);
    EXPECT_EQ(full.capturedAt, Date{1000});
    EXPECT_EQ(full.contextStrategy, Strategy::fullContext);
    EXPECT_EQ(full.directPrompt, "Hi");
    EXPECT_EQ(full.retryOfRequestID, args.retryOfRequestID);
    EXPECT_EQ(full.companionProviderInstructions, "Be brief.");
    ASSERT_TRUE(full.mediaReferences);
    EXPECT_TRUE(full.mediaReferences->empty());
    // The 512 given in arguments() fills both token fields, and the other parameters stay unset
    // because nothing supplies them.
    EXPECT_EQ(full.parameters, (KORVELGenerationParameters{512, 512, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(full.budget.directPromptCharacters, 2);
    EXPECT_EQ(full.budget.directPromptUTF8Bytes, 2);
    EXPECT_EQ(full.budget.runtimeOutputCapTokens, 512);
    EXPECT_EQ(full.budget.effectiveOutputTokens, 512);
    EXPECT_EQ(full.budget.provisionalContextCharacterLimit, 12000);
    // Two headings of 17 characters, three line feeds between them, one after the second and two
    // characters for the prompt make 40.
    EXPECT_EQ(full.budget.transmittedCharacters, graphemes(full.transmittedText));
    EXPECT_EQ(full.budget.measurementNote, KORVELContextBuilder::measurementNote);
    EXPECT_FALSE(full.budget.exactPromptTokens || full.budget.globalSafetyCeilingTokens || full.budget.outputBudgetReasonCodes);
    EXPECT_FALSE(full.includedSummaryID || full.fallbackFromRequestID || full.provider || full.brightArc || full.userFriendlyName);

    // No memory drops the framing as well as the turns, so the prompt is the whole text.
    EXPECT_EQ(build(arguments(session, "Hi", Strategy::noMemory)).transmittedText, "Hi");
}

TEST(KORVELContextBuilder, BudgetCountsUserPerceivedCharactersAndBytes) {
    KORVELSession session;
    // "e" + combining acute and a family emoji: 2 characters, 3 + 25 bytes.
    const std::string prompt = "e\u0301\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    const auto snapshot = build(arguments(session, prompt, Strategy::noMemory));
    EXPECT_EQ(snapshot.budget.directPromptCharacters, 2);
    // The byte count is the UTF-8 size, 28 here, against 2 characters, so neither number can stand
    // in for the other.
    EXPECT_EQ(snapshot.budget.directPromptUTF8Bytes, static_cast<std::int64_t>(prompt.size()));
    EXPECT_EQ(snapshot.budget.transmittedCharacters, 2);
}

TEST(KORVELContextBuilder, LabelsTurnsWithTheCompanionDisplayName) {
    KORVELSession session;
    session.turns = {user("Hi"), assistant("Hello")};
    struct Case {
        std::optional<KORVELCompanionCharacter> sessionCharacter, argument;
        std::string_view label;
    };
    // The argument wins over the character stored in the session, and with neither the label is
    // KORVEL. The label is a display name and can differ from the enumerator: oska appears as
    // NYLA.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "KORVEL"},
        {KORVELCompanionCharacter::tarin, std::nullopt, "TARIN"},
        {KORVELCompanionCharacter::tarin, KORVELCompanionCharacter::oska, "NYLA"},
        {std::nullopt, KORVELCompanionCharacter::korvel, "KORVEL"},
    };
    for (const auto& c : cases) {
        session.companionCharacter = c.sessionCharacter;
        auto args = arguments(session, "Go on.", Strategy::fullContext);
        args.companionCharacter = c.argument;
        const auto snapshot = build(args);
        EXPECT_EQ(snapshot.transmittedText,
                  "[Session context]\nUser: Hi\n" + std::string(c.label) + ": Hello\n\n[Current request]\nGo on.");
        EXPECT_EQ(snapshot.includedTurnIDs, (std::vector<UUID>{session.turns[0].id, session.turns[1].id}));
    }
}

TEST(KORVELContextBuilder, NoMemoryNotesAndTakesNoStoredAttachments) {
    KORVELSession session;
    const auto stored = textAttachment("notes.txt", "stored");
    session.attachments = {stored};
    auto first = user("one");
    // A snapshot that refers to a stored file would bring the file along if its turn were
    // included. No turn is included here, so the reference must have no effect.
    first.requestSnapshot = KORVELRequestSnapshot::make({});
    first.requestSnapshot->attachmentReferences = {KORVELAttachmentReference::transmittedReference(stored)};
    session.turns = {first, assistant("two"), user("three"), user("lost", KORVELTurnState::failed)};
    const auto snapshot = build(arguments(session, "Hi", Strategy::noMemory));
    EXPECT_EQ(snapshot.transmittedText, "Hi");
    EXPECT_TRUE(snapshot.includedTurnIDs.empty());
    EXPECT_TRUE(snapshot.attachmentReferences.empty());
    // The failed turn is counted twice: once as non-completed and again among all 4 prior turns.
    // The order of the notes is part of the expectation, with the attachment note last.
    EXPECT_EQ(snapshot.omissions, (Notes{"1 non-completed prior turn(s) were omitted from context.",
                                         "All 4 prior Session turn(s) were omitted because the selected strategy was No memory.",
                                         std::string(noAttachments)}));
}

TEST(KORVELContextBuilder, DisclosureExchangesLeaveTheContext) {
    KORVELSession session;
    const UUID disclosure = UUID::random();
    // Only the answer gets the disclosure origin. The question is dropped because it shares the
    // answer's request identifier, so both turns have to be built with the same one.
    auto answer = turn(KORVELTurnRole::assistant, "I am KORVEL.", KORVELTurnState::completed, disclosure);
    answer.origin = KORVELTurnOrigin::appModelDisclosure;
    session.turns = {turn(KORVELTurnRole::user, "Which model are you?", KORVELTurnState::completed, disclosure), answer};
    const auto alone = build(arguments(session, "Hi", Strategy::fullContext));
    EXPECT_EQ(alone.transmittedText, "[Session context]\n\n\n[Current request]\nHi");
    // The question and the answer go under a single note without a count, and no limit note
    // appears for them.
    EXPECT_EQ(alone.omissions,
              (Notes{"App-authored model disclosure turns were omitted from model context.", std::string(noAttachments)}));

    // This turn has a request identifier of its own and stays in, so the filter removes single
    // exchanges and does not cut the history at a disclosure.
    session.turns.push_back(user("Tell me a joke"));
    const auto mixed = build(arguments(session, "Hi", Strategy::fullContext));
    EXPECT_EQ(mixed.transmittedText, "[Session context]\nUser: Tell me a joke\n\n[Current request]\nHi");
    EXPECT_EQ(mixed.includedTurnIDs, std::vector<UUID>{session.turns[2].id});
}

TEST(KORVELContextBuilder, RecentTurnsNotesBothLimits) {
    KORVELSession session;
    for (int i = 0; i < 10; ++i) session.turns.push_back(user("turn " + std::to_string(i)));  // "User: turn N" is 12
    // The fixed cost of a request with no turns: 38 characters of framing plus one for the prompt,
    // 39 in all.
    const std::int64_t base = graphemes("[Session context]\n\n\n[Current request]\nQ");

    auto args = arguments(session, "Q", Strategy::recentTurns);
    const auto roomy = build(args);
    // The default limit is 6 turns, so of ten turns numbers 4 to 9 remain and the 4 oldest are
    // noted.
    EXPECT_EQ(roomy.includedTurnIDs.size(), 6u);
    EXPECT_EQ(roomy.includedTurnIDs.front(), session.turns[4].id);
    EXPECT_EQ(roomy.omissions, (Notes{"4 older compatible turn(s) were omitted by the Recent turns policy.", std::string(noAttachments)}));

    // Room for two turn lines of 12 characters plus a line feed each: 39 + 26 = 65. The turn
    // policy first cuts ten turns to six, then the character limit cuts six to two, and each step
    // reports its own 4. Merging the two notes would hide which limit did what.
    args.policy.maximumTransmittedCharacters = base + 2 * 13;
    const auto tight = build(args);
    EXPECT_EQ(tight.includedTurnIDs, (std::vector<UUID>{session.turns[8].id, session.turns[9].id}));
    EXPECT_EQ(tight.transmittedText, "[Session context]\nUser: turn 8\nUser: turn 9\n\n[Current request]\nQ");
    EXPECT_EQ(tight.omissions, (Notes{"4 older compatible turn(s) were omitted by the Recent turns policy.",
                                      "4 recent compatible turn(s) were omitted by the provisional prior-context selection limit.",
                                      std::string(noAttachments)}));
}

TEST(KORVELContextBuilder, SelectionWalkStopsAtTheFirstMisfitAndAcceptsAnExactTotal) {
    KORVELSession session;
    session.turns = {user("old"), user(std::string(200, 'x')), user("new")};  // "User: new" is 9 characters
    const std::string header = "[Session context]\n\n\n[Current request]\n";
    // Prompt sized so base + 9 + 1 is exactly the default ceiling.
    const std::string prompt(static_cast<std::size_t>(12000 - graphemes(header) - 10), 'p');
    // The walk runs from the newest turn back. The turn of 200 characters does not fit and ends
    // it, so it and the one before it make the 2 in the note.
    const auto exact = build(arguments(session, prompt, Strategy::fullContext));
    EXPECT_EQ(exact.includedTurnIDs, std::vector<UUID>{session.turns[2].id});  // "old" would fit, but is never tried
    // The walk counts a line feed after every turn line; the text has one fewer.
    EXPECT_EQ(exact.budget.transmittedCharacters, 12000 - 1);
    EXPECT_EQ(exact.omissions.front(), "2 oldest compatible turn(s) were omitted by the provisional prior-context selection limit.");

    // One more character in the prompt brings the total to 12001, so not even the newest turn fits
    // and all 3 are noted.
    const auto over = build(arguments(session, prompt + "p", Strategy::fullContext));
    EXPECT_TRUE(over.includedTurnIDs.empty());
    EXPECT_EQ(over.omissions.front(), "3 oldest compatible turn(s) were omitted by the provisional prior-context selection limit.");
}

// The limit of 12000 characters governs the choice of prior turns and does not cut the request or
// raise an error: the 13000 characters of the attachment go out whole, and the turns are given up.
TEST(KORVELContextBuilder, RequestOverTheCeilingIsSentWholeWithNoTurns) {
    KORVELSession session;
    session.turns = {user("a"), assistant("b")};
    const auto big = textAttachment("big.txt", std::string(13000, 'z'));
    auto args = arguments(session, "Read this", Strategy::fullContext);
    args.attachments = {big};
    const auto snapshot = build(args);
    EXPECT_TRUE(snapshot.includedTurnIDs.empty());
    EXPECT_EQ(snapshot.transmittedText, "[Session context]\n\n\n[Current request]\nRead this\n\n[Attachments]\n--- Attachment: big.txt ---\n"
                                        "Format: plainText\nSHA-256: " + big.contentSHA256 + "\n" + big.extractedText +
                                            "\n--- End attachment ---");
    EXPECT_GT(*snapshot.budget.transmittedCharacters, 13000);
    // One note is the full list: with a file attached, the note about missing attachments must be
    // gone.
    EXPECT_EQ(snapshot.omissions, Notes{"2 oldest compatible turn(s) were omitted by the provisional prior-context selection limit."});
}

TEST(KORVELContextBuilder, SummaryPlusRecentReplacesCoveredTurns) {
    KORVELSession session;
    session.turns = {user("covered 1"), assistant("covered 2"), user("kept 1"), assistant("kept 2")};
    KORVELSessionSummary summary;
    summary.id = UUID::random();
    summary.text = "We planned a trip.";
    // Coverage is decided by turn identifier, so the first two turns are replaced by the summary
    // text.
    summary.sourceTurnIDs = {session.turns[0].id, session.turns[1].id};
    session.contextSummary = summary;

    auto args = arguments(session, "Q", Strategy::summaryPlusRecent);
    // Two turns are left uncovered, and with a limit of 1 only the newer one stays; the other is
    // the 1 in the note.
    args.policy.recentTurnLimit = 1;
    const auto snapshot = build(args);
    EXPECT_EQ(snapshot.transmittedText, "[Session summary]\nWe planned a trip.\n\n[Recent context]\nKORVEL: kept 2\n\n[Current request]\nQ");
    EXPECT_EQ(snapshot.includedSummaryID, summary.id);
    EXPECT_EQ(snapshot.includedTurnIDs, std::vector<UUID>{session.turns[3].id});
    // Covered turns are in no count.
    EXPECT_EQ(snapshot.omissions, (Notes{"1 compatible turn(s) were omitted by the Summary plus recent policy.", std::string(noAttachments)}));

    // With all four turns covered, the recent context heading stays and its body is empty. The new
    // arguments restore the default limit of 6, but no turn is left to pick.
    session.contextSummary->sourceTurnIDs.push_back(session.turns[2].id);
    session.contextSummary->sourceTurnIDs.push_back(session.turns[3].id);
    EXPECT_EQ(build(arguments(session, "Q", Strategy::summaryPlusRecent)).transmittedText,
              "[Session summary]\nWe planned a trip.\n\n[Recent context]\n\n\n[Current request]\nQ");
}

TEST(KORVELContextBuilder, BlankSummaryActsAsNoSummary) {
    KORVELSession session;
    session.turns = {user("hello")};
    // The summary claims to cover the only turn. If a blank summary still counted, that turn would
    // vanish with nothing in its place; instead it is sent under the session context heading.
    session.contextSummary = KORVELSessionSummary{UUID::random(), " \n\t\r\n ", {session.turns[0].id}, Date{0}, {}};
    auto args = arguments(session, "Q", Strategy::summaryPlusRecent);
    const auto withTurn = build(args);
    EXPECT_FALSE(withTurn.includedSummaryID);
    EXPECT_EQ(withTurn.transmittedText, "[Session context]\nUser: hello\n\n[Current request]\nQ");

    // A limit of 1 is valid but leaves no room for the turn. With neither summary nor turn this
    // strategy sends the bare prompt, while the full context strategy keeps its headings even when
    // they are empty.
    args.policy.maximumTransmittedCharacters = 1;
    const auto bare = build(args);
    EXPECT_EQ(bare.transmittedText, "Q");
    EXPECT_EQ(bare.omissions.front(), "1 compatible turn(s) were omitted by the provisional prior-context selection limit.");
}

TEST(KORVELContextBuilder, SameFileUnderTwoIdentifiersIsRenderedOnce) {
    KORVELSession session;
    const auto first = textAttachment("a.txt", "same bytes");
    // The copy keeps content and hash but gets a new identifier and name, so the duplicate has to
    // be found by content.
    auto copy = first;
    copy.id = UUID::random();
    copy.displayName = "copy of a.txt";
    const auto other = textAttachment("b.md", "# other", Format::markdown);
    auto args = arguments(session, "Compare", Strategy::noMemory);
    // Four entries become two: the copy has the same hash as the first, and the last entry repeats
    // the first outright. The earliest entry gives the name, and the order of first appearance is
    // kept.
    args.attachments = {first, copy, other, first};
    const auto snapshot = build(args);
    EXPECT_EQ(snapshot.transmittedText, "Compare\n\n[Attachments]\n--- Attachment: a.txt ---\nFormat: plainText\nSHA-256: " +
                                            first.contentSHA256 + "\nsame bytes\n--- End attachment ---\n\n--- Attachment: b.md ---\n"
                                            "Format: markdown\nSHA-256: " + other.contentSHA256 + "\n# other\n--- End attachment ---");
    ASSERT_EQ(snapshot.attachmentReferences.size(), 2u);
    EXPECT_EQ(snapshot.attachmentReferences[0], KORVELAttachmentReference::transmittedReference(first));
    EXPECT_EQ(snapshot.attachmentReferences[1].id, other.id);
    EXPECT_EQ(snapshot.attachmentReferences[1].transmissionState, "TRANSMITTED");
    // Merged duplicates leave no note, since their content is sent.
    EXPECT_TRUE(snapshot.omissions.empty());
}

TEST(KORVELContextBuilder, AttachmentsOfIncludedTurnsComeAlongUnlessExcludedOrGone) {
    KORVELSession session;
    const auto again = textAttachment("again.txt", "again");
    const auto excluded = textAttachment("current-name.txt", "excluded");
    const auto gone = textAttachment("gone.txt", "gone");
    const auto carried = textAttachment("carried.txt", "carried");
    // The file gone.txt is left out on purpose: the earlier turn refers to it, but the session has
    // no record to take its text from.
    session.attachments = {again, excluded, carried};

    auto earlier = user("see files");
    earlier.requestSnapshot = KORVELRequestSnapshot::make({});
    auto excludedReference = KORVELAttachmentReference::transmittedReference(excluded);
    // The reference holds the name used when the file was sent, which now differs from the stored
    // record. The note must show the name from the reference.
    excludedReference.displayName = "name-when-sent.txt";
    earlier.requestSnapshot->attachmentReferences = {KORVELAttachmentReference::transmittedReference(again), excludedReference,
                                                     KORVELAttachmentReference::transmittedReference(gone),
                                                     KORVELAttachmentReference::transmittedReference(carried)};
    session.turns = {earlier};

    auto args = arguments(session, "Go", Strategy::fullContext);
    args.attachments = {again};
    // One file is both selected and excluded. The selection sends it, while the exclusion still
    // stops the automatic copy and leaves a note, so it appears among the references and in the
    // omissions.
    args.excludedAutomaticAttachmentIDs = {excluded.id, again.id};  // never removes a selected attachment
    const auto snapshot = build(args);
    // Selected files come first, then those carried over from included turns. Only carried.txt
    // passes both tests for carrying over: it is not excluded and its record still exists.
    ASSERT_EQ(snapshot.attachmentReferences.size(), 2u);
    EXPECT_EQ(snapshot.attachmentReferences[0].id, again.id);
    EXPECT_EQ(snapshot.attachmentReferences[1].id, carried.id);
    EXPECT_EQ(snapshot.omissions,
              (Notes{"Stored attachment again.txt was excluded from this request by the user.",
                     "Stored attachment name-when-sent.txt was excluded from this request by the user.",
                     "Stored attachment gone.txt could not be included because its Session record is unavailable."}));
    EXPECT_NE(snapshot.transmittedText.find("--- Attachment: carried.txt ---"), std::string::npos);
}

TEST(KORVELContextBuilder, ScannedPDFNeedsTheNativeModel) {
    KORVELSession session;
    auto args = arguments(session, "Read", Strategy::noMemory);
    // The readable text file does not help: one scanned PDF stops the whole request.
    args.attachments = {textAttachment("notes.txt", "n"), pdfAttachment("scan.pdf", Format::scannedPDF)};
    EXPECT_EQ(buildErrorText(args),
              "The selected model cannot read scanned PDF pages. Select Qwen3.8 Bright-Arc or remove the scanned PDF from this request.");

    // An earlier turn's scanned PDF fails the request the same way.
    const auto scan = pdfAttachment("old-scan.pdf", Format::scannedPDF);
    session.attachments = {scan};
    // The scan is stored in the session and named by a completed turn, so the full context
    // strategy picks it up although nothing is selected for this request.
    auto earlier = user("scan");
    earlier.requestSnapshot = KORVELRequestSnapshot::make({});
    earlier.requestSnapshot->attachmentReferences = {KORVELAttachmentReference::transmittedReference(scan)};
    session.turns = {earlier};
    EXPECT_NE(buildErrorText(arguments(session, "Again", Strategy::fullContext)).find("cannot read scanned PDF"), std::string::npos);
}

TEST(KORVELContextBuilder, SearchablePDFIsTextForOtherModelsAndMediaForTheNativeOne) {
    KORVELSession session;
    const auto report = pdfAttachment("report.pdf");
    auto args = arguments(session, "Summarise", Strategy::noMemory);
    args.attachments = {report};
    // The text route sends the extracted text and adds no coverage note, though pages 9 and 10
    // have no searchable text.
    const auto asText = build(args);
    EXPECT_NE(asText.transmittedText.find("Format: searchablePDF\n"), std::string::npos);
    EXPECT_TRUE(asText.mediaReferences->empty());
    EXPECT_TRUE(asText.omissions.empty());

    // With the native model and revision, the same attachment goes as a media reference only, and
    // no attachment block is added to the text.
    args.modelID = KORVELNativePDFPolicy::modelID;
    args.modelRevision = KORVELNativePDFPolicy::revision;
    const auto native = build(args);
    EXPECT_EQ(native.transmittedText, "Summarise");
    ASSERT_EQ(native.mediaReferences->size(), 1u);
    EXPECT_EQ(native.mediaReferences->front(), *report.nativePDFReference(Mode::automatic));
    // The note is the attachment's own coverage description behind its name. Automatic mode takes
    // text from the 8 searchable pages and images of the other 2, pages 9 and 10.
    EXPECT_EQ(native.omissions, Notes{"report.pdf: " + report.pdfCoverageDescription(Mode::automatic)});
    EXPECT_EQ(native.omissions.front(),
              "report.pdf: Auto \u00B7 Text: 8/10 pages \u00B7 Images: 2/10 pages. Figures and layout on text pages are excluded; "
              "choose Visual to include them.");
}

TEST(KORVELContextBuilder, NativePDFFailures) {
    KORVELSession session;
    auto args = arguments(session, "Read", Strategy::noMemory);
    args.modelID = KORVELNativePDFPolicy::modelID;
    args.modelRevision = KORVELNativePDFPolicy::revision;

    auto noPages = pdfAttachment("broken.pdf");
    // Without a page count no native reference can be made, and the build reports that as an error
    // instead of dropping the file.
    noPages.pageCount.reset();
    args.attachments = {noPages};
    EXPECT_EQ(buildErrorText(args),
              "The PDF attachment cannot produce a valid managed reference. Reimport the original PDF before sending.");

    auto uncovered = pdfAttachment("old.pdf");
    // The page count is kept here and only the list of pages without text is missing. Text mode
    // needs that list to know that its coverage is complete.
    uncovered.pagesWithoutSearchableText.reset();
    args.attachments = {uncovered};
    args.pdfProcessingMode = Mode::text;
    EXPECT_EQ(buildErrorText(args),
              "Text mode requires searchable PDF text and complete imported page coverage. Choose Auto or Visual, or reimport the PDF.");
    // Visual mode does not rest on extracted text, so the attachment that Text mode has just
    // refused builds into one media reference.
    args.pdfProcessingMode = Mode::visual;
    EXPECT_EQ(build(args).mediaReferences->size(), 1u);
}

TEST(KORVELContextBuilder, MediaTravelsAsReferencesOnly) {
    KORVELSession session;
    auto image = textAttachment("photo.png", "png bytes", Format::image);
    image.declaredMIMEType = "image/png";
    // The helper has already measured and hashed the content, so clearing the text leaves the byte
    // count and the hash in place.
    image.extractedText.clear();
    image.mediaMetadata.emplace();
    image.mediaMetadata->pixelWidth = 4;
    image.mediaMetadata->pixelHeight = 3;
    auto args = arguments(session, "Describe", Strategy::noMemory);
    args.attachments = {image};
    const auto snapshot = build(args);
    // No attachment block appears in the text, yet the snapshot lists the image in two places: as
    // a media reference and as an attachment reference.
    EXPECT_EQ(snapshot.transmittedText, "Describe");
    ASSERT_EQ(snapshot.mediaReferences->size(), 1u);
    EXPECT_EQ(snapshot.mediaReferences->front(), *image.runtimeMediaReference());
    EXPECT_EQ(snapshot.attachmentReferences.size(), 1u);
}

TEST(KORVELContextBuilder, PolicyJSONNeedsBothKeys) {
    // Decoding checks that the keys are there but not their range, so a limit of 0 decodes. It is
    // buildSnapshot that refuses such a policy, with its own error.
    EXPECT_EQ(decodeJSONText<KORVELContextBuildPolicy>(R"({"maximumTransmittedCharacters":0,"recentTurnLimit":6})"),
              (KORVELContextBuildPolicy{0, 6}));
    EXPECT_THROW(decodeJSONText<KORVELContextBuildPolicy>(R"({"recentTurnLimit":6})"), DecodingError);
    // The written form of the provisional policy is fixed at 12000 characters and 6 turns, the
    // defaults that the limit tests above count on.
    EXPECT_EQ(toJSON(KORVELContextBuildPolicy::provisionalV1()), JSON::parse(R"({"maximumTransmittedCharacters":12000,"recentTurnLimit":6})"));
}

TEST(KORVELContextBuilder, PersonaAndNamesAreRecordedButNeverSent) {
    KORVELSession session;
    KORVELPersonaSnapshot persona;
    persona.profileID = "korvel-personal-companion";
    persona.instructions = "PERSONA-INSTRUCTIONS";
    persona.userFriendlyName = "Sam";
    auto args = arguments(session, "Hi", Strategy::noMemory);
    args.persona = persona;
    // The two instruction texts are distinct markers, so the exact comparison with the prompt
    // shows that neither is added to it.
    args.companionProviderInstructions = "PROVIDER-INSTRUCTIONS";
    const auto fromPersona = build(args);
    EXPECT_EQ(fromPersona.transmittedText, "Hi");
    // The persona is stored whole in the snapshot, so it can be read back later although the text
    // holds none of it.
    EXPECT_EQ(fromPersona.persona, persona);
    EXPECT_EQ(fromPersona.userFriendlyName, "Sam");

    // A name in the arguments takes precedence over the one in the persona, so Alex replaces Sam;
    // without it the persona's name is used.
    args.userFriendlyName = "Alex";
    EXPECT_EQ(build(args).userFriendlyName, "Alex");
}
