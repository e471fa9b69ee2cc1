/*
 * Checks the rules for media attachments: metadata by kind, references to stored files, page plans
 * for PDFs, the contact sheet grid and the native PDF policy. The validation tests run tables of
 * cases and compare the bool from validate(), while reading JSON is tested apart, because decoding
 * accepts values that validate() refuses. References start from one valid image that a case then
 * changes, and page plans come from one small helper, so a failing row points at a single rule.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;

namespace {

const UUID attachment = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Valid as built, so a case that changes one field tests that field's rule alone.
RuntimeMediaReference imageReference() {
    RuntimeMediaReference reference;
    reference.attachmentID = attachment;
    reference.kind = KORVELMediaKind::image;
    // The path has exactly two pieces: the attachment ID as uuidString() spells it, then a file
    // name.
    reference.managedRelativePath = attachment.uuidString() + "/x.png";
    reference.mediaType = "image/png";
    reference.byteCount = 10;
    // The digest covers one byte while byteCount says 10, and the reference still validates, so
    // validate() checks the form of these fields and not whether they agree.
    reference.sha256 = SHA256::hex("x");
    reference.metadata.pixelWidth = 640;
    reference.metadata.pixelHeight = 480;
    return reference;
}

// Argument order matters, since both lists have the same type: pages read as text come first,
// pages sent as images second.
KORVELPDFProcessingPlan plan(KORVELPDFProcessingMode mode, std::int64_t pages, std::vector<std::int64_t> text,
                             std::vector<std::int64_t> images) {
    return {mode, pages, std::move(text), std::move(images)};
}

}  // namespace

// The same metadata can be right for one kind and wrong for another, so validate() takes the kind
// as an argument.
TEST(KORVELMediaMetadata, FieldsPerKind) {
    using K = KORVELMediaKind;
    const double inf = INFINITY;
    struct Case { KORVELMediaMetadata metadata; K kind; bool valid; };
    // Empty braces mean an absent value, which differs from 0: a duration of 0 is valid for audio
    // but already too much for an image. The first three slots are width, height and milliseconds;
    // the fourth and fifth go with audio and the sixth with video. Infinity needs its own row
    // because it would pass a plain "greater than zero" test.
    const Case cases[] = {
        {{640, 480, {}, {}, {}, {}}, K::image, true},
        {{640, 480, 0, {}, {}, {}}, K::image, false},
        {{0, 480, {}, {}, {}, {}}, K::image, false},
        {{{}, {}, 0, 44100.0, 2, {}}, K::audio, true},
        {{{}, {}, 0, 0.0, 2, {}}, K::audio, false},
        {{{}, {}, 0, inf, 2, {}}, K::audio, false},
        {{{}, {}, 0, NAN, 2, {}}, K::audio, false},
        {{{}, {}, -1, 44100.0, 2, {}}, K::audio, false},
        {{1920, 1080, 5000, {}, {}, 29.97}, K::video, true},
        {{1920, 1080, 5000, 48000.0, {}, 29.97}, K::video, false},
        {{1920, 1080, {}, {}, {}, 29.97}, K::video, false},
        {{}, K::pdf, true},
        {{{}, {}, {}, {}, 1, {}}, K::pdf, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].metadata.validate(cases[i].kind), cases[i].valid) << "case " << i;
    }
    const KORVELMediaMetadata audio{{}, {}, 0, 44100.0, 2, {}};
    // Absent fields are left out of the JSON instead of being written as null, so only the 0, the
    // 44100.0 and the 2 remain.
    EXPECT_EQ(toJSON(audio).size(), 3u);
    EXPECT_EQ(decodeJSON<KORVELMediaMetadata>(toJSON(audio)), audio);
}

TEST(RuntimeMediaReference, ValidationRules) {
    struct Case { const char* name; std::function<void(RuntimeMediaReference&)> change; bool valid; };
    // Two rows sit right at a limit: 1ull shifted by 63 is one more than the largest int64, and
    // the upper-case digest keeps its length so that only letter case can fail it.
    const Case cases[] = {
        {"as made", [](auto&) {}, true},
        {"lower-case id", [](auto& r) { r.managedRelativePath = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f/x.png"; }, false},
        {"third piece", [](auto& r) { r.managedRelativePath += "/y"; }, false},
        {"dot-dot name", [](auto& r) { r.managedRelativePath = attachment.uuidString() + "/.."; }, false},
        {"dot name", [](auto& r) { r.managedRelativePath = attachment.uuidString() + "/."; }, false},
        {"empty name", [](auto& r) { r.managedRelativePath = attachment.uuidString() + "/"; }, false},
        {"leading slash", [](auto& r) { r.managedRelativePath = "/" + r.managedRelativePath; }, false},
        {"backslash", [](auto& r) { r.managedRelativePath = attachment.uuidString() + "/a\\b.png"; }, false},
        {"blank media type", [](auto& r) { r.mediaType = " \n"; }, false},
        {"zero bytes", [](auto& r) { r.byteCount = 0; }, false},
        {"bytes above int64", [](auto& r) { r.byteCount = 1ull << 63; }, false},
        {"upper-case digest", [](auto& r) { r.sha256[0] = 'A'; r.sha256[1] = 'B'; }, false},
        {"short digest", [](auto& r) { r.sha256.pop_back(); }, false},
        {"duration on image", [](auto& r) { r.metadata.durationMilliseconds = 0; }, false},
        {"plan on image", [](auto& r) { r.pdfProcessingPlan = plan(KORVELPDFProcessingMode::visual, 1, {}, {1}); }, false},
        {"pdf upper type", [](auto& r) { r.kind = KORVELMediaKind::pdf; r.metadata = {}; r.mediaType = "APPLICATION/PDF"; }, true},
        {"pdf octet type", [](auto& r) { r.kind = KORVELMediaKind::pdf; r.metadata = {}; r.mediaType = "application/octet-stream"; }, false},
        {"pdf with plan",
         [](auto& r) {
             r.kind = KORVELMediaKind::pdf;
             // Drops the image's width and height, so that the outcome depends on the plan and not
             // on metadata left over from another kind.
             r.metadata = {};
             r.mediaType = "application/pdf";
             // Text pages 1 and 3 plus image page 2 account for all three pages once.
             r.pdfProcessingPlan = plan(KORVELPDFProcessingMode::automatic, 3, {1, 3}, {2});
         },
         true},
        {"pdf with broken plan",
         [](auto& r) {
             r.kind = KORVELMediaKind::pdf;
             r.metadata = {};
             r.mediaType = "application/pdf";
             // Page 2 stands in both lists, which automatic mode refuses, and the broken plan
             // makes the whole reference invalid.
             r.pdfProcessingPlan = plan(KORVELPDFProcessingMode::automatic, 3, {1, 2}, {2, 3});
         },
         false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no change carries over into the next.
        RuntimeMediaReference reference = imageReference();
        c.change(reference);
        EXPECT_EQ(reference.validate(), c.valid) << c.name;
        // Runs for the invalid cases too: a reference that fails validate() must still survive
        // writing and reading unchanged, including a byte count above int64.
        EXPECT_EQ(decodeJSON<RuntimeMediaReference>(toJSON(reference)), reference) << c.name;
    }
}

// Decoding fails on a missing key, an unknown kind or a number that does not fit, and leaves the
// value rules to validate(). Callers that read a reference therefore still have to validate it.
TEST(RuntimeMediaReference, ReadingChecksTypesOnly) {
    JSON json = toJSON(imageReference());
    EXPECT_FALSE(json.contains("pdfProcessingPlan"));
    json["byteCount"] = 0;
    EXPECT_NO_THROW(decodeJSON<RuntimeMediaReference>(json));
    // Kind names are matched by exact case. The byte count is still 0 here, but the line above
    // showed that this decodes, so the throw comes from the kind.
    json["kind"] = "Image";
    EXPECT_THROW(decodeJSON<RuntimeMediaReference>(json), DecodingError);
    // Starts from good JSON again, otherwise the bad kind would cause the throw and hide the
    // missing metadata.
    json = toJSON(imageReference());
    json.erase("metadata");
    EXPECT_THROW(decodeJSON<RuntimeMediaReference>(json), DecodingError);
    json = toJSON(imageReference());
    json["byteCount"] = -1;
    EXPECT_THROW(decodeJSON<RuntimeMediaReference>(json), DecodingError);
}

TEST(KORVELPDFProcessingPlan, ValidationByMode) {
    using M = KORVELPDFProcessingMode;
    struct Case { KORVELPDFProcessingPlan plan; bool valid; };
    // Page numbers start at 1 and each list must rise without repeats, so 3, 1 fails even though
    // it covers the right pages. Automatic needs each page in exactly one list, text needs at
    // least one text page and no image pages, and visual needs an image of each page with text
    // pages as an optional extra.
    const Case cases[] = {
        {plan(M::automatic, 3, {1, 3}, {2}), true},
        {plan(M::automatic, 3, {1, 2}, {2, 3}), false},
        {plan(M::automatic, 3, {3, 1}, {2}), false},
        {plan(M::automatic, 3, {1}, {2}), false},
        {plan(M::automatic, 3, {}, {1, 2, 3}), true},
        {plan(M::text, 3, {}, {}), false},
        {plan(M::text, 3, {1, 2}, {}), true},
        {plan(M::text, 3, {1}, {2}), false},
        {plan(M::visual, 3, {}, {1, 2, 3}), true},
        {plan(M::visual, 3, {2}, {1, 2, 3}), true},
        {plan(M::visual, 3, {}, {1, 2}), false},
        {plan(M::visual, 3, {4}, {1, 2, 3}), false},
        {plan(M::visual, 0, {}, {}), false},
        {plan(M::text, 2, {0, 1}, {}), false},
        {plan(M::text, 2, {1, 1}, {}), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].plan.validate(), cases[i].valid) << "case " << i;
}

TEST(KORVELPDFProcessingPlan, CoverageDescriptions) {
    using M = KORVELPDFProcessingMode;
    // Pages 3 and 5 are missing from the text list, which gives the count of 2 in the last
    // sentence.
    EXPECT_EQ(plan(M::text, 5, {1, 2, 4}, {}).coverageDescription(),
              "Text \u00B7 Text: 3/5 pages \u00B7 Images: 0/5 pages. All page images, figures and layout are excluded. "
              "2 page(s) have no searchable text and contribute no page content.");
    EXPECT_EQ(plan(M::automatic, 10, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}).coverageDescription(),
              "Auto \u00B7 Text: 8/10 pages \u00B7 Images: 2/10 pages. Figures and layout on text pages are excluded; "
              "choose Visual to include them.");
    // Without text pages nothing is left out, so the hint about choosing Visual disappears.
    EXPECT_EQ(plan(M::automatic, 2, {}, {1, 2}).coverageDescription(), "Auto \u00B7 Text: 0/2 pages \u00B7 Images: 2/2 pages.");
    EXPECT_EQ(plan(M::visual, 1, {1}, {1}).coverageDescription(),
              "Visual \u00B7 Text: 1/1 pages \u00B7 Images: 1/1 pages. All page images and available searchable text are included.");
    // The stored name is shorter than the enumerator, so renaming the enumerator must not change
    // the JSON.
    EXPECT_EQ(toJSON(plan(M::automatic, 1, {1}, {}))["mode"], "auto");
    EXPECT_FALSE(KORVELPDFProcessingPlan::hasSearchableText(std::nullopt));
    EXPECT_FALSE(KORVELPDFProcessingPlan::hasSearchableText(" \n\t"));
    EXPECT_TRUE(KORVELPDFProcessingPlan::hasSearchableText(" a "));
}

TEST(KORVELVisualContactSheetLayout, GridAndFittedFrames) {
    // Five items need a 3-column grid, as 2 by 2 holds only four; 900 / 3 gives cells of 300, and
    // two rows are enough.
    const auto five = KORVELVisualContactSheetLayout::make(5, 900);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->columnCount, 3);
    EXPECT_EQ(five->rowCount(), 2);
    EXPECT_EQ(five->cellSize(), 300);
    EXPECT_EQ(five->cellFrame(4), (KORVELRect{300, 300, 300, 300}));
    // Y grows upwards: the first row ends at the top edge, so its origin is 900 - 300 = 600, and
    // the unused strip lies at the bottom.
    EXPECT_EQ(five->cellFrame(0), (KORVELRect{0, 600, 300, 300}));
    // The scale is 300 / 1920 = 0.15625, so the height becomes 168.75; half of the remaining
    // 131.25 is added to the cell's y of 300 to centre it.
    EXPECT_EQ(five->fittedFrame({0, 0, 1920, 1080}, 4), (KORVELRect{300, 365.625, 300, 168.75}));
    // The grid has a sixth slot, but only indexes 0 to 4 belong to an item.
    EXPECT_FALSE(five->cellFrame(5));
    EXPECT_FALSE(five->cellFrame(-1));
    EXPECT_FALSE(five->fittedFrame({0, 0, 0, 10}, 0));
    EXPECT_EQ(KORVELVisualContactSheetLayout::make(1, 100)->cellFrame(0), (KORVELRect{0, 0, 100, 100}));
    EXPECT_EQ(KORVELVisualContactSheetLayout::make(4, 100)->columnCount, 2);
    EXPECT_FALSE(KORVELVisualContactSheetLayout::make(0, 100));
    EXPECT_FALSE(KORVELVisualContactSheetLayout::make(3, 0));
    EXPECT_FALSE(KORVELVisualContactSheetLayout::make(3, INFINITY));
}

TEST(KORVELNativePDFPolicy, ExactPinnedModel) {
    // Taking the revision from the pinned model ties the two together: changing the pin without
    // the policy fails here.
    EXPECT_TRUE(KORVELNativePDFPolicy::supports("CM-QWEN38-BRIGHT-ARC-4B", BrightArcPinnedModel::production().revision));
    EXPECT_FALSE(KORVELNativePDFPolicy::supports("cm-qwen38-bright-arc-4b", BrightArcPinnedModel::production().revision));
    // A branch name can move to other content, so only the exact revision counts.
    EXPECT_FALSE(KORVELNativePDFPolicy::supports("CM-QWEN38-BRIGHT-ARC-4B", "main"));
    EXPECT_EQ(KORVELNativePDFPolicy::revision.size(), 40u);
}
