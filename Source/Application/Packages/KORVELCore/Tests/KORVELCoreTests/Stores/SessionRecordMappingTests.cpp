/*
 * Checks the conversion between a KORVELSession and its stored SessionRecord row, in both
 * directions, and the revision computed from a session. Values go from encodePayloads through
 * apply into a repository, and storedRow fetches them again, so the reader is tested on what the
 * store returns and not on what the test built. The tests draw a line between two kinds of damage:
 * a bad payload column or companion character fails with the column's name, while other unreadable
 * scalars fall back to defaults. A session that cannot be encoded fails in the same way, naming
 * its column.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"
#include "KORVELPlatform/SHA256.h"
#include "Stores/SessionSamples.h"

using namespace korvel;
using Values = std::vector<std::pair<std::string, StoredValue>>;

namespace {

const std::string sessionEntity = "SessionRecord";

// Stores `values` as one raw SessionRecord row and reads it back as the store holds it.
StoredRecord storedRow(const Values& values) {
    CoreDataSessionRepository repository(std::nullopt, true);
    repository.performWrite([&](SessionStoreTransaction& transaction) { transaction.insert(sessionEntity, values); });
    auto records = repository.fetchRecords({sessionEntity, {}, {}, true, {}, {}});
    // ASSERT macros cannot be used here because they return without a value, so a wrong count is
    // recorded and the test goes on. front() still needs at least one record.
    EXPECT_EQ(records.size(), 1u);
    return records.front();
}

// Gives the row a readable id and dates, so the entries in `extra` are the ones under test.
Values rowWith(const UUID& id, Values extra) {
    Values values = {{"id", storedValue(id)}, {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{2})}};
    for (auto& entry : extra) values.push_back(std::move(entry));
    return values;
}

// Hands the error back as a value. If the read succeeds, the failure is recorded and the returned
// error is one that the cases below do not expect; exceptions of other types pass through.
CoreDataSessionRepositoryError readError(const StoredRecord& record) {
    try {
        SessionRecordMapping::session(record);
    } catch (const CoreDataSessionRepositoryError& error) {
        return error;
    }
    ADD_FAILURE() << "the record read without error";
    return CoreDataSessionRepositoryError::unsupportedStoreModel();
}

}  // namespace

TEST(SessionRecordMapping, WrittenSessionReadsBackEqualWithTheSameRevision) {
    // One session with a summary and provider target and one without, so both forms of those
    // nullable columns are written.
    for (const KORVELSession& written : {test::richSession("Rich", Date{200.5}), test::plainSession("Plain", Date{201})}) {
        const auto payloads = SessionRecordMapping::encodePayloads(written);
        const StoredRecord record = storedRow(SessionRecordMapping::apply(written, payloads));
        const KORVELSession read = SessionRecordMapping::session(record);
        EXPECT_EQ(read, written) << written.title;
        // A round trip that altered the value would change its revision and make an untouched
        // session look edited.
        EXPECT_EQ(SessionRecordMapping::revision(read), SessionRecordMapping::revision(written));
        // Payload columns hold bytes; an empty list is "[]", an absent record is NULL.
        for (const char* column : {"turnsData", "attachmentRejectionsData", "attachmentsData"}) {
            EXPECT_TRUE(record.bytes(column).has_value()) << column;
        }
        EXPECT_EQ(record.isMissing("contextSummaryData"), !written.contextSummary);
        EXPECT_EQ(record.isMissing("providerTargetData"), !written.providerTarget);
        EXPECT_EQ(record.string("companionCharacter"), written.companionCharacter ? std::optional<std::string>("korvel") : std::nullopt);
    }
    const auto plain = SessionRecordMapping::encodePayloads(test::plainSession("Plain", Date{1}));
    EXPECT_EQ(plain.turns, "[]");
    EXPECT_EQ(plain.attachments, "[]");
    EXPECT_EQ(plain.attachmentRejections, "[]");
    EXPECT_FALSE(plain.contextSummary || plain.providerTarget);
}

TEST(SessionRecordMapping, PayloadDatesAreSecondsAndUUIDsText) {
    const KORVELSession session = test::richSession("Rich", Date{200.5});
    // Even while a caller on this thread writes ISO-8601 dates.
    const ScopedDateCodingForm iso(DateCodingForm::iso8601);
    const auto payloads = SessionRecordMapping::encodePayloads(session);
    const JSON summary = readJSON(*payloads.contextSummary);
    // Dates are plain numbers with their fraction kept. 101.5 and 103.125 have exact binary forms,
    // so comparing them for equality is reliable.
    EXPECT_EQ(summary["createdAt"], 101.5);
    EXPECT_EQ(summary["id"], session.contextSummary->id.uuidString());
    EXPECT_EQ(readJSON(payloads.turns)[1]["createdAt"], 103.125);
}

TEST(SessionRecordMapping, DamagedColumnsFailNamingTheFirstOne) {
    const UUID id = UUID::random();
    struct Case {
        const char* name;
        Values values;
        // Empty when the id column itself is unreadable; the error then names the column alone.
        std::optional<UUID> sessionID;
        const char* field;
    };
    // Several rows fix how strict the reader is: "[]" as text is refused because the column needs
    // bytes, and "Oska" is refused although the next test accepts "oska". In the two rows with
    // double damage the values are listed in the opposite order to the one reported, so it is the
    // order of checking that decides: turns before attachments, and attachments before the
    // character.
    const Case cases[] = {
        {"object for turns", rowWith(id, {{"turnsData", storedBytes("{}")}}), id, "turnsData"},
        {"text for attachments", rowWith(id, {{"attachmentsData", std::string("[]")}}), id, "attachmentsData"},
        {"summary not JSON", rowWith(id, {{"contextSummaryData", storedBytes("{")}}), id, "contextSummaryData"},
        {"rejections null", rowWith(id, {{"attachmentRejectionsData", storedBytes("null")}}), id, "attachmentRejectionsData"},
        {"provider target array", rowWith(id, {{"providerTargetData", storedBytes("[]")}}), id, "providerTargetData"},
        {"character with capital", rowWith(id, {{"companionCharacter", std::string("Oska")}}), id, "companionCharacter"},
        {"two damaged, turns first",
         rowWith(id, {{"attachmentsData", storedBytes("x")}, {"turnsData", storedBytes("{}")}}), id, "turnsData"},
        {"payload before character",
         rowWith(id, {{"companionCharacter", std::string("nobody")}, {"attachmentsData", storedBytes("x")}}), id, "attachmentsData"},
        {"unreadable id",
         {{"id", std::string("not a uuid")}, {"createdAt", storedValue(Date{1})}, {"updatedAt", storedValue(Date{2})},
          {"turnsData", storedBytes("{}")}},
         std::nullopt, "turnsData"},
    };
    for (const auto& c : cases) {
        const auto error = readError(storedRow(c.values));
        EXPECT_EQ(error, CoreDataSessionRepositoryError::corruptSessionPayload(c.sessionID, c.field)) << c.name;
        EXPECT_EQ(error.description(),
                  "A stored Session could not be read because its content is invalid or unsupported. Its saved data has been preserved.");
    }
}

TEST(SessionRecordMapping, MissingOrMistypedScalarsTakeDefaults) {
    // The row mixes damaged scalars with two good ones, isArchived and companionCharacter, to show
    // that defaults apply column by column. projectID holds well-formed UUID text and still reads
    // as absent, since the stored type counts as well as the content.
    const StoredRecord record = storedRow({
        {"id", storedBytes("short")},
        {"title", storedBytes("bytes, not text")},
        {"createdAt", std::string("yesterday")},
        {"updatedAt", storedBytes("x")},
        {"isPinned", std::string("yes")},
        {"isArchived", storedBoolean(true)},
        {"projectID", std::string("ABCDEFAB-0000-4000-8000-000000000001")},
        {"selectedModelID", storedBytes("x")},
        {"companionCharacter", std::string("oska")},
    });
    const KORVELSession first = SessionRecordMapping::session(record);
    EXPECT_EQ(first.title, "Recovered Session");
    EXPECT_EQ(first.createdAt.timeIntervalSinceReferenceDate, -63114076800.0);
    EXPECT_EQ(first.updatedAt.timeIntervalSinceReferenceDate, -63114076800.0);
    EXPECT_FALSE(first.isPinned);
    EXPECT_TRUE(first.isArchived);
    EXPECT_FALSE(first.projectID || first.selectedModelID || first.providerTarget || first.contextSummary);
    EXPECT_EQ(first.companionCharacter, KORVELCompanionCharacter::oska);
    // No payload column was written, and that reads as empty lists. A column that is present but
    // damaged fails instead, as in the test above.
    EXPECT_TRUE(first.turns.empty() && first.attachments.empty() && first.attachmentRejections.empty());
    // An unreadable id is replaced on every read.
    EXPECT_NE(SessionRecordMapping::session(record).id, first.id);
}

TEST(SessionRecordMapping, UnencodableContentNamesItsColumn) {
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is not valid UTF-8.
    const std::string notUTF8 = "caf\xC3";
    struct Case {
        const char* field;
        // Spoils one field of a fresh richSession, which therefore must have at least two turns, a
        // rejection, an attachment, a summary and a provider target.
        std::function<void(KORVELSession&)> damage;
    };
    // The last case puts infinity in a date, which JSON numbers cannot express.
    const Case cases[] = {
        {"turnsData", [&](KORVELSession& s) { s.turns[1].text = notUTF8; }},
        {"contextSummaryData", [&](KORVELSession& s) { s.contextSummary->text = notUTF8; }},
        {"attachmentRejectionsData", [&](KORVELSession& s) { s.attachmentRejections[0].message = notUTF8; }},
        {"attachmentsData", [&](KORVELSession& s) { s.attachments[0].displayName = notUTF8; }},
        {"providerTargetData", [&](KORVELSession& s) { s.providerTarget->modelID = notUTF8; }},
        {"turnsData", [&](KORVELSession& s) { s.turns[0].createdAt = Date{std::numeric_limits<double>::infinity()}; }},
    };
    for (const auto& c : cases) {
        KORVELSession session = test::richSession("Rich", Date{1});
        c.damage(session);
        try {
            SessionRecordMapping::encodePayloads(session);
            ADD_FAILURE() << c.field << " encoded";
        } catch (const CoreDataSessionRepositoryError& error) {
            EXPECT_EQ(error, CoreDataSessionRepositoryError::sessionPayloadEncodingFailed(session.id, c.field));
            EXPECT_EQ(error.description(), "The Session could not be saved because some content could not be encoded. No saved data was changed.");
        }
    }
}

TEST(SessionRecordMapping, RevisionIsTheDigestOfTheSortedJSONAndFollowsEveryField) {
    const KORVELSession session = test::richSession("Rich", Date{1});
    const std::string revision = SessionRecordMapping::revision(session);
    // Pins the definition: SHA-256 over the canonical JSON text, written as hex. A digest has 32
    // bytes, hence the 64 characters checked next.
    EXPECT_EQ(revision, SHA256::hex(canonicalJSONText(toJSON(session))));
    EXPECT_EQ(revision.size(), 64u);
    EXPECT_TRUE(SHA256::isValidHex(revision));
    // Revisions are compared as text, so the letter case has to be fixed too.
    EXPECT_EQ(revision.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(SessionRecordMapping::revision(session), revision);

    // An entry must really alter the rich session, otherwise its revision stays the same and the
    // check fails.
    const std::function<void(KORVELSession&)> changes[] = {
        [](KORVELSession& s) { s.turns[0].text += "!"; },
        [](KORVELSession& s) { s.title = "Other"; },
        [](KORVELSession& s) { s.isArchived = true; },
        [](KORVELSession& s) { s.attachments[0].extractedText = "other"; },
        [](KORVELSession& s) { s.contextSummary.reset(); },
    };
    for (const auto& change : changes) {
        KORVELSession changed = session;
        change(changed);
        EXPECT_NE(SessionRecordMapping::revision(changed), revision);
    }
}
