/*
 * Checks the attachment reference record in two ways: read from JSON, and made from an accepted
 * attachment. Optional fields stay absent through a round trip and are not filled with defaults,
 * whereas a missing state or an unknown format makes decoding throw.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Attachments/KORVELAttachmentReference.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;

TEST(KORVELAttachmentReference, MinimalRecordRoundTrips) {
    // The id is in lower case and "extra" is not a known field; both are accepted on reading.
    const JSON json = readJSON(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","displayName":"a.txt","transmissionState":"QUEUED","reason":"later","extra":1})");
    const auto reference = decodeJSON<KORVELAttachmentReference>(json);
    EXPECT_FALSE(reference.format || reference.byteCount || reference.mediaMetadata || reference.contentSHA256);
    const JSON written = toJSON(reference);
    // Only id, name, state and reason are written back, so the unknown field is dropped.
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(written["transmissionState"], "QUEUED");
    EXPECT_EQ(written["reason"], "later");
    JSON missing = json;
    missing.erase("transmissionState");
    EXPECT_THROW(decodeJSON<KORVELAttachmentReference>(missing), DecodingError);
    JSON badFormat = json;
    // An absent format is fine, but a present one must be a known value.
    badFormat["format"] = "pdf";
    EXPECT_THROW(decodeJSON<KORVELAttachmentReference>(badFormat), DecodingError);
}

TEST(KORVELAttachmentReference, MadeFromATextualAttachment) {
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = "notes.md";
    attachment.format = KORVELAttachmentFormat::markdown;
    attachment.declaredMIMEType = "text/markdown";
    attachment.byteCount = 5;
    attachment.extractedCharacterCount = 5;
    attachment.contentSHA256 = SHA256::hex("notes");
    attachment.extractedText = "notes";
    const auto reference = KORVELAttachmentReference::transmittedReference(attachment);
    EXPECT_EQ(reference.transmissionState, "TRANSMITTED");
    EXPECT_FALSE(reference.reason);
    EXPECT_FALSE(reference.pageCount || reference.searchablePageCount || reference.pagesWithoutSearchableText ||
                 reference.mediaMetadata);
    EXPECT_EQ(reference.format, KORVELAttachmentFormat::markdown);
    EXPECT_EQ(reference.contentSHA256, attachment.contentSHA256);
    EXPECT_EQ(decodeJSON<KORVELAttachmentReference>(toJSON(reference)), reference);

    // An empty page list is not the same as no list: the two compare unequal, and the empty one is
    // written as [] while the absent one leaves out its key.
    auto emptyList = reference;
    emptyList.pagesWithoutSearchableText = std::vector<std::int64_t>{};
    EXPECT_NE(emptyList, reference);
    EXPECT_EQ(toJSON(emptyList)["pagesWithoutSearchableText"], JSON::array());
    EXPECT_FALSE(toJSON(reference).contains("pagesWithoutSearchableText"));
}
