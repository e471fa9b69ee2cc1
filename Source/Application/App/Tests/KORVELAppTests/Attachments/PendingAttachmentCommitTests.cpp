/*
 * Fixes the JSON form of the journal record that is written while an attachment is being stored.
 * One sample record goes through encoding and decoding; the tests compare the exact text, then
 * remove, add or replace keys in the parsed object and decode it again. Decoding is strict about
 * the seven known keys and their types but ignores unknown ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Attachments/PendingAttachmentCommit.h"

namespace korvel {
namespace {

PendingAttachmentCommit sampleRecord() {
    PendingAttachmentCommit record;
    record.attachmentID = *UUID::parse("5C2A4B9E-1F3D-4E6A-9B7C-0D1E2F3A4B5C");
    record.displayName = "reports/q1 \u00FCber.csv";
    record.relativeFileName = "q1 \u00FCber.csv";
    // This is 2^53 + 1. A detour through a double would round it to 9007199254740992 and break the
    // round trip.
    record.byteCount = 9007199254740993;  // not exact as a double
    record.contentSHA256 = std::string(64, 'a');
    // The fraction .125 is 1/8 and exact in binary, so the expected text can be written out
    // without rounding.
    record.createdAt = Date{787654321.125};
    return record;
}

JSON sampleObject() { return readJSON(encodedPendingAttachmentCommit(sampleRecord())); }

TEST(PendingAttachmentCommit, StagingTakesTheCopysFileNameFromTheDisplayName) {
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = "notes/today.txt";
    attachment.byteCount = 12;
    attachment.contentSHA256 = std::string(64, 'f');
    // The record has no place for the extracted text, and the exact text in the next test shows
    // that no such key is written.
    attachment.extractedText = "never recorded";
    const auto record = PendingAttachmentCommit::staging(attachment, Date{5});
    EXPECT_EQ(record.schemaVersion, 1);
    EXPECT_EQ(record.attachmentID, attachment.id);
    EXPECT_EQ(record.displayName, "notes/today.txt");
    EXPECT_EQ(record.relativeFileName, "today.txt");
    EXPECT_EQ(record.byteCount, 12);
    EXPECT_EQ(record.contentSHA256, attachment.contentSHA256);
    EXPECT_EQ(record.createdAt, Date{5});
}

TEST(PendingAttachmentCommit, TextIsOneCompactObjectOfSevenKeysThatRoundTrips) {
    const std::string text = encodedPendingAttachmentCommit(sampleRecord());
    // Comparing the whole string also fixes key order and spacing, which a comparison of parsed
    // objects would let through.
    EXPECT_EQ(text,
              "{\"schemaVersion\":1,\"attachmentID\":\"5C2A4B9E-1F3D-4E6A-9B7C-0D1E2F3A4B5C\","
              "\"displayName\":\"reports/q1 \u00FCber.csv\",\"relativeFileName\":\"q1 \u00FCber.csv\","
              "\"byteCount\":9007199254740993,\"contentSHA256\":\"" +
                  std::string(64, 'a') + "\",\"createdAt\":787654321.125}");
    EXPECT_EQ(decodedPendingAttachmentCommit(text), sampleRecord());

    // The time stays a number even where the thread writes dates as text.
    const ScopedDateCodingForm iso(DateCodingForm::iso8601);
    EXPECT_TRUE(readJSON(encodedPendingAttachmentCommit(sampleRecord()))["createdAt"].is_number_float());
}

TEST(PendingAttachmentCommit, DecodingNeedsEverySevenKeysAndIgnoresOthers) {
    for (const char* key : {"schemaVersion", "attachmentID", "displayName", "relativeFileName", "byteCount", "contentSHA256",
                            "createdAt"}) {
        JSON object = sampleObject();
        object.erase(key);
        EXPECT_THROW(decodedPendingAttachmentCommit(object.dump()), DecodingError) << key;
    }
    JSON extra = sampleObject();
    extra["extractedText"] = "ignored";
    extra["mediaMetadata"] = JSON::object();
    EXPECT_EQ(decodedPendingAttachmentCommit(extra.dump()), sampleRecord());
}

TEST(PendingAttachmentCommit, DecodingRefusesValuesOfTheWrongForm) {
    struct Case {
        const char* key;
        JSON value;
    };
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, and must be
    // refused, not wrapped to a negative size. Likewise 1.5 is not truncated and true is not taken
    // for 1.
    const std::vector<Case> cases = {
        {"byteCount", 1.5},
        {"byteCount", 9223372036854775808ULL},
        {"byteCount", "12"},
        {"byteCount", nullptr},
        {"createdAt", "2025-03-01T09:30:00Z"},
        {"attachmentID", "not a UUID"},
        {"schemaVersion", true},
    };
    for (const auto& [key, value] : cases) {
        JSON object = sampleObject();
        object[key] = value;
        EXPECT_THROW(decodedPendingAttachmentCommit(object.dump()), DecodingError) << key << " " << value.dump();
    }
    // Neither a different top-level type nor broken JSON may yield a record; which exception
    // reports it is left open.
    EXPECT_ANY_THROW(decodedPendingAttachmentCommit("[]"));
    EXPECT_ANY_THROW(decodedPendingAttachmentCommit("{\"schemaVersion\":1"));
}

}  // namespace
}  // namespace korvel
