/*
 * Checks the record kept for an accepted attachment: how it is written to JSON and which media or
 * PDF references can be made from it. Plain text, image and PDF records are built field by field,
 * and the PDF ones share a three-page fixture whose page data each test bends. A processing plan
 * needs page data that agrees with itself, and the native reference and the coverage text both
 * follow from whether that plan exists. Text mode gives no reference without a plan, while the
 * automatic and visual modes fall back to one that carries none.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;
using Mode = KORVELPDFProcessingMode;

namespace {

// Always builds a three-page record. The two arguments must agree for a plan to exist: the listed
// pages plus the searchable count have to make 3, so {2} with 2 is complete and {2} with 3 is not.
KORVELAcceptedAttachment pdf(std::optional<std::vector<std::int64_t>> without, std::int64_t searchable) {
    KORVELAcceptedAttachment attachment;
    attachment.id = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    attachment.displayName = "folder/report.pdf";
    attachment.format = KORVELAttachmentFormat::searchablePDF;
    // Deliberately not a PDF type, so the later check for application/pdf shows that the native
    // reference does not copy the declared type.
    attachment.declaredMIMEType = "application/octet-stream";
    attachment.byteCount = 2048;
    attachment.contentSHA256 = SHA256::hex("pdf");
    attachment.pageCount = 3;
    attachment.searchablePageCount = searchable;
    attachment.pagesWithoutSearchableText = std::move(without);
    return attachment;
}

}  // namespace

TEST(KORVELAcceptedAttachment, JSONOmitsAbsentFields) {
    KORVELAcceptedAttachment text;
    text.id = UUID::random();
    text.displayName = "notes.md";
    text.format = KORVELAttachmentFormat::markdown;
    text.declaredMIMEType = "text/markdown";
    text.byteCount = 2;
    text.extractedCharacterCount = 2;
    text.contentSHA256 = SHA256::hex("hi");
    text.extractedText = "hi";
    // The eight fields set above are the only ones written; page counts and media metadata stay
    // out instead of appearing as null.
    EXPECT_EQ(toJSON(text).size(), 8u);
    EXPECT_EQ(decodeJSON<KORVELAcceptedAttachment>(toJSON(text)), text);
    text.declaredMIMEType.reset();
    EXPECT_EQ(toJSON(text).size(), 7u);
    EXPECT_FALSE(text.runtimeMediaReference());
    EXPECT_FALSE(text.nativePDFReference());
    EXPECT_FALSE(text.pdfProcessingPlan(Mode::automatic));

    JSON rejected = toJSON(KORVELRejectedAttachment{UUID::random(), "a.bin", KORVELAttachmentReason::binaryContent, "m"});
    EXPECT_EQ(rejected["reason"], "BINARY_CONTENT");
    // The message is required when reading, unlike the optional fields above.
    rejected.erase("message");
    EXPECT_THROW(decodeJSON<KORVELRejectedAttachment>(rejected), DecodingError);
}

TEST(KORVELAcceptedAttachment, MediaReferences) {
    KORVELAcceptedAttachment image;
    image.id = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    image.displayName = "/home/me/Pictures/cat.png";
    image.format = KORVELAttachmentFormat::image;
    image.byteCount = 100;
    image.contentSHA256 = SHA256::hex("cat");
    // Name, size and digest are not enough for an image; the reference appears once media metadata
    // is set.
    EXPECT_FALSE(image.runtimeMediaReference());
    image.mediaMetadata = KORVELMediaMetadata{640, 480, {}, {}, {}, {}};
    const auto reference = image.runtimeMediaReference();
    ASSERT_TRUE(reference);
    // Only the last component of the display name is kept, placed under a folder named by the id,
    // so the original folders do not leak into the managed path.
    EXPECT_EQ(reference->managedRelativePath, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F/cat.png");
    // No declared type was set on this image, so the generic type is used.
    EXPECT_EQ(reference->mediaType, "application/octet-stream");
    EXPECT_TRUE(reference->validate());
    image.byteCount = 0;
    EXPECT_FALSE(image.runtimeMediaReference());
}

TEST(KORVELAcceptedAttachment, PDFPlansAndCoverage) {
    const auto complete = pdf(std::vector<std::int64_t>{2}, 2);
    struct Case { Mode mode; std::vector<std::int64_t> images; };
    // Page 2 has no text, so the text pages are 1 and 3 in every mode. The mode decides only the
    // images: automatic adds the missing page 2, text adds none, visual adds all three.
    for (const auto& c : {Case{Mode::automatic, {2}}, Case{Mode::text, {}}, Case{Mode::visual, {1, 2, 3}}}) {
        const auto plan = complete.pdfProcessingPlan(c.mode);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->textPageNumbers, (std::vector<std::int64_t>{1, 3}));
        EXPECT_EQ(plan->imagePageNumbers, c.images);
        const auto reference = complete.nativePDFReference(c.mode);
        ASSERT_TRUE(reference);
        EXPECT_EQ(reference->mediaType, "application/pdf");
        EXPECT_EQ(reference->pdfProcessingPlan, plan);
        EXPECT_EQ(complete.pdfCoverageDescription(c.mode), plan->coverageDescription());
    }
    // Without a mode the reference still exists but carries no plan, even though the page data is
    // complete.
    ASSERT_TRUE(complete.nativePDFReference());
    EXPECT_FALSE(complete.nativePDFReference()->pdfProcessingPlan);

    // Each entry breaks one rule for three pages. In order: a repeated page, a descending list,
    // page 0, page 4 beyond the end, a sum of 1 + 3 = 4, and no list at all. The first two still
    // add up to 3, so the sum alone would not catch them.
    const KORVELAcceptedAttachment incomplete[] = {
        pdf(std::vector<std::int64_t>{2, 2}, 1), pdf(std::vector<std::int64_t>{3, 2}, 1), pdf(std::vector<std::int64_t>{0}, 2),
        pdf(std::vector<std::int64_t>{4}, 2),    pdf(std::vector<std::int64_t>{2}, 3),    pdf(std::nullopt, 2),
    };
    for (const auto& attachment : incomplete) {
        EXPECT_FALSE(attachment.pdfProcessingPlan(Mode::automatic));
        EXPECT_FALSE(attachment.nativePDFReference(Mode::text));
        ASSERT_TRUE(attachment.nativePDFReference(Mode::automatic));
        EXPECT_FALSE(attachment.nativePDFReference(Mode::visual)->pdfProcessingPlan);
        EXPECT_EQ(attachment.pdfCoverageDescription(Mode::text),
                  "Text unavailable: this PDF has no searchable text or its earlier import lacks complete page coverage. "
                  "Choose Auto or Visual, or reimport the PDF.");
        for (const Mode mode : {Mode::automatic, Mode::visual}) {
            EXPECT_EQ(attachment.pdfCoverageDescription(mode),
                      "Visual fallback \u00B7 All page images and available searchable text are included. This earlier "
                      "import lacks complete per-page text coverage.");
        }
    }
    // A trailing slash does not produce an empty name.
    EXPECT_EQ(lastPathComponent("dir/"), "dir");
    EXPECT_EQ(lastPathComponent("a/b/c.txt"), "c.txt");
}

TEST(KORVELAcceptedAttachment, StoredPageCountsBeyondAnyPlanGetNoPlan) {
    // A small stored record may claim any page count; no plan is built from one above the bound.
    for (const std::int64_t pages : {std::int64_t{30000000}, std::int64_t{9000000000000000}}) {
        JSON stored = toJSON(pdf(std::vector<std::int64_t>{2}, 2));
        stored["pageCount"] = pages;
        // Keeps the counts consistent, with one listed page plus pages - 1 searchable ones, so the
        // page bound is what denies the plan.
        stored["searchablePageCount"] = pages - 1;
        const auto attachment = decodeJSON<KORVELAcceptedAttachment>(stored);
        EXPECT_EQ(attachment.pageCount, pages);
        for (const Mode mode : {Mode::automatic, Mode::text, Mode::visual}) EXPECT_FALSE(attachment.pdfProcessingPlan(mode)) << pages;
        EXPECT_FALSE(attachment.nativePDFReference(Mode::text));
        ASSERT_TRUE(attachment.nativePDFReference(Mode::visual));
        EXPECT_FALSE(attachment.nativePDFReference(Mode::visual)->pdfProcessingPlan);
    }
    // The largest count that still gets a plan.
    auto largest = pdf(std::vector<std::int64_t>{KORVELPDFProcessingPlan::maximumPageCount}, 0);
    // The fixture's 3 pages and 0 searchable pages are replaced so that the counts agree at
    // exactly the bound; the single image page is then the last page.
    largest.pageCount = KORVELPDFProcessingPlan::maximumPageCount;
    largest.searchablePageCount = KORVELPDFProcessingPlan::maximumPageCount - 1;
    const auto plan = largest.pdfProcessingPlan(Mode::automatic);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->imagePageNumbers, (std::vector<std::int64_t>{KORVELPDFProcessingPlan::maximumPageCount}));
}
