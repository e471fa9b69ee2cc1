/*
 * Checks how a PDF becomes request content, page by page, as text, as a rendered PNG or as both. A
 * processing plan chooses which, and is first compared with what the file really holds. Opening
 * and rendering ask the shared budget for temporary room, and only the text and PNGs sent on stay
 * counted at the end. The fixture writes a small three-page document and works out the expected
 * retained bytes from the content itself.
 */
#include <gtest/gtest.h>

#include "KORVELBrightArcNative/KORVELFlashPDFMedia.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELPDFFixtures/PDFFixtures.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using pdf::test::makePDF;

constexpr std::uint64_t MiB = 1048576;

template <class Operation>
std::optional<std::string> refusal(Operation&& operation) {
    const auto error = thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

// Page numbers in a plan start at 1, unlike the indexes used to read or render a page.
KORVELPDFProcessingPlan plan(KORVELPDFProcessingMode mode, std::int64_t pages, std::vector<std::int64_t> text,
                             std::vector<std::int64_t> images) {
    return {mode, pages, std::move(text), std::move(images)};
}

JSON text(const std::string& value) { return JSON{{"type", "text"}, {"text", value}}; }
const JSON image = JSON{{"type", "image"}};

struct KORVELFlashPDFMediaTests : ::testing::Test {
    korvel::test::TemporaryFolder folder;
    std::vector<std::uint64_t> asked;
    // Holds 1,024 MiB for the whole test, so what one call retains lowers the room for the next.
    KORVELFlashMediaBudget budget{1024 * MiB, {}, [this](std::uint64_t bytes) { asked.push_back(bytes); }};
    KORVELFlashMediaContent content;
    // Text on pages 1 and 3; page 2 holds only a square.
    const std::vector<std::uint8_t> threePages =
        makePDF({{612, 792, "Alpha words", false}, {200, 100, "", true}, {612, 792, "Gamma words", false}});

    // Declares the real size of the file; tests that need a mismatch change it afterwards. Writing
    // under the same name replaces the earlier file.
    KORVELFlashMedia write(const std::vector<std::uint8_t>& bytes, std::optional<KORVELPDFProcessingPlan> pdfPlan,
                           const std::string& name = "report.pdf") {
        writeFileAtomically(folder.path() / name, std::string(bytes.begin(), bytes.end()));
        KORVELFlashMedia media;
        media.reference.kind = KORVELMediaKind::pdf;
        media.reference.byteCount = bytes.size();
        media.reference.pdfProcessingPlan = std::move(pdfPlan);
        media.url = folder.path() / name;
        return media;
    }

    // The index starts at 0, so page(0) is the text of page 1. The text is read back from the
    // document, which keeps the expected items independent of how extraction spaces the words.
    std::string page(std::int64_t index) const { return *pdf::PDFDocument::open(threePages)->pageText(index); }

    // What is retained at the end: 8 bytes per text byte, and each PNG.
    std::uint64_t expectedRetained() const {
        std::uint64_t total = 0;
        for (const JSON& item : content.items) {
            // A text of 10 bytes counts as 80. Image items have no text key and are counted
            // through their group below.
            if (item.contains("text")) total += 8 * item["text"].get<std::string>().size();
        }
        for (const auto& group : content.visualGroups) total += group.frames[0].size();
        return total;
    }
};

TEST_F(KORVELFlashPDFMediaTests, AnAutomaticPlanSendsTextPagesAsTextAndTheRestAsImages) {
    const KORVELPDFProcessingPlan automatic = plan(KORVELPDFProcessingMode::automatic, 3, {1, 3}, {2});
    // Makes sure that extraction works at all. Otherwise empty text on both sides would let the
    // comparison below pass.
    ASSERT_NE(page(0).find("Alpha words"), std::string::npos);
    appendPDFAttachment(write(threePages, automatic), budget, content, 1000);
    const std::string header = "PDF source: report.pdf\nRepresentation: " + automatic.coverageDescription() +
                               "\nPage images excluded on searchable-text pages: 1, 3.\n";
    // Page 2 still gets its heading although it has no text, so the image that follows is tied to
    // a page number.
    EXPECT_EQ(content.items, (std::vector<JSON>{text(header), text("PDF report.pdf page 1:\n" + page(0) + "\n"),
                                                 text("PDF report.pdf page 2:\n\n"), image,
                                                 text("PDF report.pdf page 3:\n" + page(2) + "\n")}));
    ASSERT_EQ(content.visualGroups.size(), 1u);
    EXPECT_EQ(content.visualGroups[0].markerTokenID, 248056);
    const media::ImageHeader png = media::readImageHeader(content.visualGroups[0].frames[0]);
    EXPECT_EQ(png.format, media::ImageFormat::png);
    EXPECT_EQ(png.storedWidth, 400);  // 200 × 100 points at scale 2
    EXPECT_EQ(png.storedHeight, 200);
    // The document's reservation (twice the file) was released.
    EXPECT_EQ(asked.front(), 2 * threePages.size());
    // Were the document's reservation still held, the total would be too high by twice the file
    // size.
    EXPECT_EQ(budget.retainedBytes(), expectedRetained());
}

TEST_F(KORVELFlashPDFMediaTests, ATextPlanSkipsPagesWithoutTextAndSaysSo) {
    // Page 2 is in neither list. In text mode that is allowed, and the page is named in the header
    // instead.
    const KORVELPDFProcessingPlan textOnly = plan(KORVELPDFProcessingMode::text, 3, {1, 3}, {});
    appendPDFAttachment(write(threePages, textOnly), budget, content, 1000);
    const std::string header = "PDF source: report.pdf\nRepresentation: " + textOnly.coverageDescription() +
                               "\nPages with no supplied content because searchable text is unavailable: 2.\n";
    EXPECT_EQ(content.items, (std::vector<JSON>{text(header), text("PDF report.pdf page 1:\n" + page(0) + "\n"),
                                                text("PDF report.pdf page 3:\n" + page(2) + "\n")}));
    EXPECT_TRUE(content.visualGroups.empty());
    EXPECT_EQ(budget.retainedBytes(), expectedRetained());
}

TEST_F(KORVELFlashPDFMediaTests, WithoutAPlanEveryPageGoesAsTextAndImage) {
    appendPDFAttachment(write(threePages, std::nullopt), budget, content, 1000);
    // Without a plan there is no header and the file name is left out. Page 2 is sent as an empty
    // text beside its image.
    EXPECT_EQ(content.items, (std::vector<JSON>{text("PDF page 1:\n" + page(0) + "\n"), image, text("PDF page 2:\n\n"), image,
                                                text("PDF page 3:\n" + page(2) + "\n"), image}));
    EXPECT_EQ(content.visualGroups.size(), 3u);
    EXPECT_EQ(budget.retainedBytes(), expectedRetained());
}

TEST_F(KORVELFlashPDFMediaTests, RefusesPlansAndFilesThatDoNotMatch) {
    struct Example {
        const char* name;
        KORVELPDFProcessingPlan plan;
    };
    // In turn: page 2 is listed as text but has none, the plan counts four pages where the file
    // has three, and page 2 is covered by neither list. The last is refused here although a text
    // plan may leave a page out.
    const Example mismatches[] = {
        {"text pages that have none", plan(KORVELPDFProcessingMode::automatic, 3, {1, 2}, {3})},
        {"four pages", plan(KORVELPDFProcessingMode::automatic, 4, {1, 3}, {2, 4})},
        {"invalid plan", plan(KORVELPDFProcessingMode::automatic, 3, {1, 3}, {})},
    };
    for (const Example& example : mismatches) {
        EXPECT_EQ(refusal([&] { appendPDFAttachment(write(threePages, example.plan), budget, content, 1000); }),
                  "pdf_processing_plan_mismatch")
            << example.name;
    }
    // Begins like a PDF but holds no document, so looking at the first bytes alone would not be
    // enough.
    const std::vector<std::uint8_t> garbage = {'%', 'P', 'D', 'F', '-', 'x'};
    EXPECT_EQ(refusal([&] { appendPDFAttachment(write(garbage, std::nullopt), budget, content, 1000); }), "invalid_or_encrypted_pdf");
    EXPECT_EQ(refusal([&] { appendPDFAttachment(write(makePDF({{612, 792, "x", false}}, true), std::nullopt), budget, content, 1000); }),
              "invalid_or_encrypted_pdf");
    // Three pages need a context limit above 3.
    EXPECT_EQ(refusal([&] { appendPDFAttachment(write(threePages, std::nullopt), budget, content, 3); }), "invalid_or_encrypted_pdf");
    // All the refusals above shared this content, so a page added before a late failure would show
    // here.
    EXPECT_TRUE(content.items.empty());

    // Declared too large, or a file that grew since it was declared: refused before it is opened.
    KORVELFlashMedia huge = write(threePages, std::nullopt);
    // Twice 600 MiB is 1,200 MiB, over the limit of 1,024, whatever the real size of the file.
    huge.reference.byteCount = 600 * MiB;
    EXPECT_EQ(refusal([&] { appendPDFAttachment(huge, budget, content, 1000); }), "media_preparation_budget_exceeded_shorten_attachments");
    KORVELFlashMedia grown = write(threePages, std::nullopt);
    // One byte less than the file holds, as if it had grown after being declared.
    grown.reference.byteCount -= 1;
    EXPECT_EQ(refusal([&] { appendPDFAttachment(grown, budget, content, 1000); }), "media_preparation_budget_exceeded_shorten_attachments");
    EXPECT_TRUE(content.items.empty());
}

TEST_F(KORVELFlashPDFMediaTests, PagesRenderAtTwicePointSizeUpTo4096Square) {
    struct Example {
        double width, height;
        std::int64_t pixelsWide, pixelsHigh;
    };
    // 612 × 792 points double to 1,224 × 1,584 pixels. 4,000 would double to 8,000 and is held at
    // 4,096, and a page of one point still gives 2 × 2 pixels.
    const Example examples[] = {{612, 792, 1224, 1584}, {4000, 4000, 4096, 4096}, {1, 1, 2, 2}};
    for (const Example& example : examples) {
        const std::optional<pdf::PDFDocument> document = pdf::PDFDocument::open(makePDF({{example.width, example.height, "", false}}));
        ASSERT_TRUE(document);
        asked.clear();
        // The budget is shared by all the examples, so each PNG is measured against the total left
        // by the ones before.
        const std::uint64_t retainedBefore = budget.retainedBytes();
        const std::vector<std::uint8_t> png = renderPDFPage(*document, 0, budget);
        const media::ImageHeader header = media::readImageHeader(png);
        EXPECT_EQ(header.storedWidth, example.pixelsWide) << example.width;
        EXPECT_EQ(header.storedHeight, example.pixelsHigh) << example.width;
        // Rendering asks for 32 bytes per pixel before it starts: 1,224 × 1,584 × 32 = 62,042,112.
        // The largest page, 4,096 square, needs 512 MiB and so fits in an empty budget. The second
        // request is the finished PNG.
        EXPECT_EQ(asked, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(example.pixelsWide * example.pixelsHigh * 32),
                                                     png.size()}));
        // The rendering peak is not kept; the PNG alone is added.
        EXPECT_EQ(budget.retainedBytes(), retainedBefore + png.size());
    }
    const std::optional<pdf::PDFDocument> document = pdf::PDFDocument::open(makePDF({{612, 792, "", false}}));
    // Index 1 would be the second page, and this document has one.
    EXPECT_EQ(refusal([&] { renderPDFPage(*document, 1, budget); }), "pdf_page_unavailable");
}

}  // namespace
}  // namespace korvel::brightarc
