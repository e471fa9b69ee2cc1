/*
 * Runs PDFDocument against PDFs made in memory by the fixtures, so no sample files are needed. The
 * tests cover text and boxes, the pixels of a rendered page, and what open refuses or returns
 * locked. Each test opens its own document, and where later checks depend on a result it is
 * asserted first, since dereferencing an empty optional is undefined.
 */
#include <gtest/gtest.h>

#include "KORVELPDF/PDFDocument.h"
#include "KORVELPDFFixtures/PDFFixtures.h"

namespace korvel::pdf {
namespace {

using test::makePDF;

TEST(PDFDocumentTests, ReadsPageTextsAndBoxes) {
    const auto bytes = makePDF({{612, 792, "Hello page one", false}, {300, 200, "", false}, {612, 792, "  ", false}});
    const std::optional<PDFDocument> document = PDFDocument::open(bytes);
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->isEncrypted());
    EXPECT_EQ(document->pageCount(), 3);
    ASSERT_TRUE(document->pageText(0));
    // Searches for the text instead of comparing the whole string, so spacing added around it does
    // not matter.
    EXPECT_NE(document->pageText(0)->find("Hello page one"), std::string::npos);
    EXPECT_EQ(document->pageText(1), "");
    // Pages count from 0, so 3 is the first index past the end of this three-page document.
    EXPECT_FALSE(document->pageText(3));
    EXPECT_FALSE(document->pageText(-1));
    EXPECT_EQ(document->mediaBox(1), (PDFBox{0, 0, 300, 200}));
    EXPECT_FALSE(document->mediaBox(3));
}

TEST(PDFDocumentTests, RendersOntoWhiteAtTheAskedSize) {
    const auto bytes = makePDF({{100, 50, "", true}});
    const std::optional<PDFDocument> document = PDFDocument::open(bytes);
    ASSERT_TRUE(document);
    // Scale 2: 200 × 100 pixels; the 10-point square is 20 pixels at the bottom left.
    const std::optional<PDFBitmap> bitmap = document->render(0, 2, 200, 100);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->pixels.size(), std::size_t{200 * 100 * 4});
    // Row 0 is the top, whereas PDF's y axis points up. The square covers columns 0 to 19 and rows
    // 80 to 99, so (5, 95) lies inside it, (5, 5) above it and (150, 95) to its right.
    const auto pixel = [&](std::int64_t x, std::int64_t y) {
        const std::uint8_t* p = &bitmap->pixels[static_cast<std::size_t>((y * 200 + x) * 4)];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(5, 95), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(5, 5), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(150, 95), (std::vector<int>{255, 255, 255, 255}));
    // A size beyond the page is padded with white.
    const std::optional<PDFBitmap> larger = document->render(0, 1, 101, 51);
    ASSERT_TRUE(larger);
    // The page is 100 × 50 pixels at scale 1, so the request goes one column and one row beyond
    // it, and the size has to follow the request.
    EXPECT_EQ(larger->pixels.size(), std::size_t{101 * 51 * 4});
    EXPECT_EQ(larger->pixels.back(), 255);
    EXPECT_FALSE(document->render(1, 1, 10, 10));
}

TEST(PDFDocumentTests, RefusesWhatIsNoPDFAndReportsLocks) {
    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'};
    EXPECT_FALSE(PDFDocument::open(garbage));
    EXPECT_FALSE(PDFDocument::open({}));
    // The vector from makePDF is gone after this statement, so the check below also relies on the
    // document holding its own copy. A locked file still opens, and callers must ask isEncrypted
    // before reading pages.
    const std::optional<PDFDocument> locked = PDFDocument::open(makePDF({{612, 792, "secret", false}}, true));
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->isEncrypted());
}

}  // namespace
}  // namespace korvel::pdf
