/*
 * Checks how request snapshots are built, derived, compared and stored. A snapshot starts from a
 * direct-text factory; retried and fallingBack derive new ones from it, and both pass through
 * construction, which fills a missing friendly name from the persona. Plain assignment and
 * decoding skip that step, so stored records read back as they were written. JSON keeps absent and
 * empty lists apart and rejects malformed or missing required fields. Equality treats canonically
 * equivalent text as the same but respects list order.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"

using namespace korvel;

namespace {

// Fixed ids keep failures repeatable. The second one also serves as attachment, connection and
// turn id in the tests below.
const UUID requestID = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID retryID = *UUID::parse("22222222-2222-4222-8222-222222222222");

// Passing no name gives a persona that has nothing to fill the request's friendly name with.
KORVELPersonaSnapshot persona(std::optional<std::string> name) {
    KORVELPersonaSnapshot snapshot;
    snapshot.profileID = "korvel-personal-companion";
    snapshot.profileVersion = 1;
    snapshot.instructions = "Be kind.";
    snapshot.modelID = "CM-A";
    snapshot.modelRevision = "r1";
    snapshot.modelDisplayName = "A";
    snapshot.modelRepository = "repo/a";
    snapshot.userFriendlyName = std::move(name);
    return snapshot;
}

KORVELRequestSnapshot sample() {
    return KORVELRequestSnapshot::directTextNoMemory(requestID, Date{100}, "CM-A", "r1", "Hello", 4096, std::nullopt);
}

RuntimeMediaReference image() {
    RuntimeMediaReference reference;
    reference.attachmentID = retryID;
    reference.kind = KORVELMediaKind::image;
    reference.managedRelativePath = "22222222-2222-4222-8222-222222222222/cat.png";
    reference.mediaType = "image/png";
    reference.byteCount = 10;
    // Has the length and alphabet of a SHA-256 digest but is not computed from any image.
    reference.sha256 = std::string(64, 'a');
    reference.metadata.pixelWidth = 4;
    reference.metadata.pixelHeight = 3;
    return reference;
}

}  // namespace

TEST(KORVELRequestSnapshot, DirectTextMeasuresCharactersAndBytes) {
    struct Case {
        const char* prompt;
        std::int64_t characters;
        std::int64_t bytes;
    };
    // Characters are user-perceived ones, not code points. The decomposed letter is one character
    // of 1 + 2 = 3 bytes, and CR LF counts as a single character, so "a\r\nb" has 3 characters in
    // 4 bytes.
    const Case cases[] = {{"\u00e9", 1, 2}, {"e\u0301", 1, 3}, {"", 0, 0}, {"a\r\nb", 3, 4}};
    for (const auto& c : cases) {
        const auto s = KORVELRequestSnapshot::directTextNoMemory(requestID, Date{1}, "CM-A", "r1", c.prompt, 512, retryID);
        EXPECT_EQ(s.budget.directPromptCharacters, c.characters) << c.prompt;
        // No history or attachment is added under this strategy, so the transmitted sizes equal
        // those of the prompt.
        EXPECT_EQ(s.budget.transmittedCharacters, c.characters) << c.prompt;
        EXPECT_EQ(s.budget.directPromptUTF8Bytes, c.bytes) << c.prompt;
        EXPECT_EQ(s.budget.transmittedUTF8Bytes, c.bytes) << c.prompt;
    }

    const auto s = KORVELRequestSnapshot::directTextNoMemory(requestID, Date{1}, "CM-A", "r1", "Hi", 512, retryID);
    EXPECT_EQ(s.schemaVersion, 5);
    EXPECT_EQ(s.contextStrategy, KORVELContextStrategy::noMemory);
    EXPECT_EQ(s.directPrompt, "Hi");
    EXPECT_EQ(s.transmittedText, "Hi");
    EXPECT_EQ(s.retryOfRequestID, retryID);
    // The one limit passed in becomes both the requested and the effective maximum, and the
    // sampling settings stay absent.
    EXPECT_EQ(s.parameters, (KORVELGenerationParameters{512, 512, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(s.budget.runtimeOutputCapTokens, 512);
    EXPECT_EQ(s.budget.effectiveOutputTokens, 512);
    EXPECT_EQ(s.budget.measurementNote,
              "Exact tokenizer, validated context-window, and request-specific memory budgeting are not integrated in this increment.");
    // Values that were not measured are absent rather than zero, so a reader can tell unknown from
    // none. One failure here covers eight fields; the message does not say which was set.
    EXPECT_FALSE(s.budget.exactPromptTokens || s.budget.validatedModelContextTokens || s.budget.memoryAdmissibleOutputTokens ||
                 s.budget.provisionalContextCharacterLimit || s.budget.globalSafetyCeilingTokens ||
                 s.budget.remainingValidatedContextTokens || s.budget.outputBudgetReasonCodes || s.budget.memoryCalculation);
    EXPECT_EQ(s.omissions, (std::vector<std::string>{"Prior Session turns were not transmitted because the selected strategy was No memory.",
                                                     "No attachments were selected or transmitted."}));
    EXPECT_TRUE(s.includedTurnIDs.empty() && s.attachmentReferences.empty());
    EXPECT_FALSE(s.mediaReferences || s.provider || s.brightArc || s.persona || s.userFriendlyName);
}

TEST(KORVELRequestSnapshot, RetriedKeepsEverythingAndFallingBackResetsTheModelSpecificParts) {
    auto original = sample();
    // Older than the version 5 that new requests get. It lets the test tell a retry, which keeps
    // the version, from a fallback, which writes the new one.
    original.schemaVersion = 4;
    original.parameters = {0, 4096, 0.7, 0.9, 42};
    original.provider = KORVELProviderRequestIdentity{{retryID, "gpt", std::nullopt}, retryID, "Work", "https://x.test", "openAI"};
    original.brightArc = RuntimeBrightArcRequest{R"({"enableThinking":true})"};
    original.companionProviderInstructions = "Speak as TARIN.";
    // Assigned directly, so the snapshot's own friendly name stays absent until a derivation runs.
    original.persona = persona("Ana");
    original.mediaReferences = std::vector<RuntimeMediaReference>{image()};

    const UUID newID = UUID::random();
    // The last argument is the request being retried. Id, capture time and that link are replaced,
    // while model settings, provider and media carry over.
    const auto retried = original.retried(newID, Date{200}, requestID);
    EXPECT_EQ(retried.schemaVersion, 4);
    EXPECT_EQ(retried.requestID, newID);
    EXPECT_EQ(retried.capturedAt, Date{200});
    EXPECT_EQ(retried.retryOfRequestID, requestID);
    EXPECT_EQ(retried.parameters, original.parameters);
    EXPECT_EQ(retried.provider, original.provider);
    EXPECT_EQ(retried.brightArc, original.brightArc);
    EXPECT_EQ(retried.mediaReferences, original.mediaReferences);
    EXPECT_EQ(retried.userFriendlyName, "Ana");  // filled from the kept persona

    const auto fallback =
        original.fallingBack(newID, Date{300}, "CM-B", "r2", RuntimeErrorCode::modelLoadFailed, "Could not load.", std::nullopt);
    EXPECT_EQ(fallback.schemaVersion, 5);
    EXPECT_EQ(fallback.modelID, "CM-B");
    EXPECT_EQ(fallback.modelRevision, "r2");
    // Sampling settings move to the new model, but the effective limit of 4096 belonged to the old
    // one and drops to 0.
    EXPECT_EQ(fallback.parameters, (KORVELGenerationParameters{0, 0, 0.7, 0.9, 42}));
    EXPECT_EQ(fallback.budget, original.budget);
    // Provider, instructions and persona were tied to the old model. No new persona is passed, so
    // there is no friendly name to fill in either.
    EXPECT_FALSE(fallback.provider || fallback.brightArc || fallback.companionProviderInstructions || fallback.persona ||
                 fallback.userFriendlyName);
    // The fallback records which request, model and revision it replaces, and why. This link is
    // separate from the retry link, which is carried over unchanged.
    EXPECT_EQ(fallback.fallbackFromRequestID, requestID);
    EXPECT_EQ(fallback.fallbackFromModelID, "CM-A");
    EXPECT_EQ(fallback.fallbackFromModelRevision, "r1");
    EXPECT_EQ(fallback.fallbackReasonCode, RuntimeErrorCode::modelLoadFailed);
    EXPECT_EQ(fallback.fallbackReason, "Could not load.");
    EXPECT_EQ(fallback.retryOfRequestID, original.retryOfRequestID);
    EXPECT_EQ(fallback.mediaReferences, original.mediaReferences);

    const auto withPersona =
        original.fallingBack(newID, Date{300}, "CM-B", "r2", RuntimeErrorCode::modelLoadFailed, "x", persona("Bo"));
    // The name comes from the persona given for the new model, not from the original's "Ana".
    EXPECT_EQ(withPersona.userFriendlyName, "Bo");
}

TEST(KORVELRequestSnapshot, PersonaNameFillsOnlyThroughConstruction) {
    auto fields = sample();
    fields.persona = persona("Ana");
    EXPECT_EQ(KORVELRequestSnapshot::make(fields).userFriendlyName, "Ana");
    fields.userFriendlyName = "Own";
    // A name already present wins over the persona's, so construction fills gaps and does not
    // overwrite.
    EXPECT_EQ(KORVELRequestSnapshot::make(fields).userFriendlyName, "Own");

    // Assignment and decoding leave an absent name absent; a derivation then fills it.
    auto assigned = sample();
    assigned.persona = persona("Ana");
    EXPECT_FALSE(assigned.userFriendlyName);
    // If decoding filled the name, a stored record would change merely by being read and written
    // again.
    const auto decoded = decodeJSON<KORVELRequestSnapshot>(toJSON(assigned));
    EXPECT_FALSE(decoded.userFriendlyName);
    EXPECT_EQ(decoded.retried(UUID::random(), Date{5}, requestID).userFriendlyName, "Ana");
}

TEST(KORVELRequestSnapshot, AbsentAndEmptyListsStayDistinctThroughJSON) {
    auto snapshot = sample();
    const JSON withoutMedia = toJSON(snapshot);
    EXPECT_FALSE(withoutMedia.contains("mediaReferences"));
    // No key means that media was not recorded, and it must not turn into an empty list.
    EXPECT_FALSE(decodeJSON<KORVELRequestSnapshot>(withoutMedia).mediaReferences);

    snapshot.mediaReferences = std::vector<RuntimeMediaReference>{};
    const JSON emptyMedia = toJSON(snapshot);
    EXPECT_EQ(emptyMedia["mediaReferences"], JSON::array());
    const auto readEmpty = decodeJSON<KORVELRequestSnapshot>(emptyMedia);
    // Stops the test before the optional is dereferenced on the next line.
    ASSERT_TRUE(readEmpty.mediaReferences);
    EXPECT_TRUE(readEmpty.mediaReferences->empty());
    // An absent list and an empty one are different values for equality as well, not only in JSON.
    EXPECT_NE(readEmpty, decodeJSON<KORVELRequestSnapshot>(withoutMedia));
    EXPECT_EQ(toJSON(readEmpty), emptyMedia);

    // An explicit null reads the same as a missing key, and writing drops the key again, so null
    // does not survive a round trip.
    JSON nullBrightArc = withoutMedia;
    nullBrightArc["brightArc"] = nullptr;
    nullBrightArc["persona"] = nullptr;
    const auto readNull = decodeJSON<KORVELRequestSnapshot>(nullBrightArc);
    EXPECT_FALSE(readNull.brightArc || readNull.persona);
    EXPECT_EQ(toJSON(readNull), withoutMedia);

    // Required lists are written even when empty.
    EXPECT_EQ(withoutMedia["includedTurnIDs"], JSON::array());
    EXPECT_EQ(withoutMedia["attachmentReferences"], JSON::array());
}

TEST(KORVELRequestSnapshot, FullRecordRoundTrips) {
    auto snapshot = sample();
    snapshot.contextStrategy = KORVELContextStrategy::summaryPlusRecent;
    snapshot.includedTurnIDs = {retryID, requestID};
    KORVELAttachmentReference reference;
    reference.id = retryID;
    reference.displayName = "a.txt";
    reference.format = KORVELAttachmentFormat::plainText;
    // Present but empty: the same distinction has to hold inside a nested attachment reference, or
    // the equality below fails.
    reference.pagesWithoutSearchableText = std::vector<std::int64_t>{};
    reference.transmissionState = "TRANSMITTED";
    snapshot.attachmentReferences = {reference};
    snapshot.mediaReferences = std::vector<RuntimeMediaReference>{image()};
    snapshot.budget.exactPromptTokens = 12;
    snapshot.budget.globalSafetyCeilingTokens = 262144;
    snapshot.budget.outputBudgetReasonCodes = std::vector<KORVELOutputBudgetReasonCode>{
        KORVELOutputBudgetReasonCode::automaticMaximum, KORVELOutputBudgetReasonCode::memoryCapApplied};
    LocalRequestMemoryCalculation calculation;
    calculation.policyVersion = 2;
    calculation.evidenceID = "e";
    calculation.calculationMethod = "m";
    snapshot.budget.memoryCalculation = calculation;
    // The largest unsigned 64-bit value. A signed integer cannot hold it and a double would round
    // it, so the seed must stay unsigned through JSON.
    snapshot.parameters.seed = 18446744073709551615ull;
    snapshot.includedSummaryID = requestID;
    snapshot.contextAssemblyVersion = 4;
    snapshot.fallbackReasonCode = RuntimeErrorCode::insufficientMemory;
    snapshot.provider = KORVELProviderRequestIdentity{{retryID, "gpt", retryID}, retryID, "Work", "https://x.test", "openAI"};
    snapshot.brightArc = RuntimeBrightArcRequest{"{}"};
    // The persona has no name while the snapshot has its own, so "Ana" can come back only from the
    // stored field.
    snapshot.persona = persona(std::nullopt);
    snapshot.companionProviderInstructions = "c";
    snapshot.userFriendlyName = "Ana";

    const JSON json = toJSON(snapshot);
    EXPECT_EQ(json["contextStrategy"], "summaryPlusRecent");
    // Two plain strings in braces form a JSON array here, not a key with its value.
    EXPECT_EQ(json["budget"]["outputBudgetReasonCodes"], JSON({"automaticMaximum", "memoryCapApplied"}));
    EXPECT_EQ(json["parameters"]["seed"].get<std::uint64_t>(), 18446744073709551615ull);
    const auto read = decodeJSON<KORVELRequestSnapshot>(json);
    EXPECT_EQ(read, snapshot);
    // Comparing canonical text as well catches differences that equality would forgive, such as
    // another Unicode spelling.
    EXPECT_EQ(canonicalJSONText(toJSON(read)), canonicalJSONText(json));

    struct Breakage {
        const char* path;
        JSON value;
    };
    // Each entry damages one value: an unknown or wrongly cased enum name, a malformed id, null in
    // a required field, or text where a list belongs. The pointers with an index need the lists
    // filled in above.
    const Breakage breakages[] = {
        {"/contextStrategy", "NoMemory"},          {"/fallbackReasonCode", "oops"},
        {"/budget/outputBudgetReasonCodes/0", "x"}, {"/requestID", "not-a-uuid"},
        {"/parameters/effectiveMaxOutputTokens", nullptr}, {"/omissions", "text"},
        {"/budget/measurementNote", nullptr},      {"/attachmentReferences/0/format", "pdff"},
    };
    for (const auto& b : breakages) {
        // A fresh copy for each case, so an earlier break cannot cause a later failure.
        JSON broken = json;
        broken[JSON::json_pointer(b.path)] = b.value;
        EXPECT_THROW(decodeJSON<KORVELRequestSnapshot>(broken), DecodingError) << b.path;
    }
    for (const char* key : {"schemaVersion", "modelRevision", "includedTurnIDs", "parameters", "budget", "omissions"}) {
        JSON missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<KORVELRequestSnapshot>(missing), DecodingError) << key;
    }
    JSON oddVersion = json;
    // Decoding does not check the version against known ones; 99 is kept as read, and a caller
    // that cares has to check it.
    oddVersion["schemaVersion"] = 99;
    EXPECT_EQ(decodeJSON<KORVELRequestSnapshot>(oddVersion).schemaVersion, 99);
}

TEST(KORVELRequestSnapshot, EqualityFollowsCanonicalTextAndListOrder) {
    const auto nfc = KORVELRequestSnapshot::directTextNoMemory(requestID, Date{1}, "CM-A", "r1", "caf\u00e9", 8, std::nullopt);
    // The copy keeps the budget measured for the composed prompt, 4 characters and 5 bytes.
    // Building a snapshot from the decomposed spelling would record 6 bytes, so the budgets would
    // differ.
    auto nfd = nfc;
    nfd.directPrompt = "cafe\u0301";
    nfd.transmittedText = "cafe\u0301";
    EXPECT_EQ(nfc, nfd);
    EXPECT_EQ(std::hash<KORVELRequestSnapshot>{}(nfc), std::hash<KORVELRequestSnapshot>{}(nfd));
    // Writing does not normalise text, so equal snapshots can still produce different JSON.
    EXPECT_NE(toJSON(nfc), toJSON(nfd));

    auto reordered = nfc;
    std::swap(reordered.omissions[0], reordered.omissions[1]);
    EXPECT_NE(reordered, nfc);

    std::unordered_set<KORVELRequestSnapshot> set{nfc, nfd, reordered};
    // The two spellings collapse into one entry, and the one with swapped omissions remains as the
    // second.
    EXPECT_EQ(set.size(), 2u);
}

TEST(KORVELContextStrategy, AllCasesInComposerOrder) {
    // A wrong size ends the test here, before front and back are read.
    ASSERT_EQ(allContextStrategies.size(), 4u);
    EXPECT_EQ(allContextStrategies.front(), KORVELContextStrategy::noMemory);
    EXPECT_EQ(rawValue(allContextStrategies.back()), "summaryPlusRecent");
    EXPECT_EQ(enumFromRaw<KORVELContextStrategy>("recentTurns"), KORVELContextStrategy::recentTurns);
    // Raw names must match in full; a prefix of "recentTurns" is not enough.
    EXPECT_FALSE(enumFromRaw<KORVELContextStrategy>("recent"));
}
