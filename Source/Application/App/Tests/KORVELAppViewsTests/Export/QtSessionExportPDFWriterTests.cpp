#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Export/KORVELSessionExportError.h"
#include "Export/SessionExportFixtures.h"
#include "Export/SessionExportRenderers.h"
#include "ExportPDF/QtSessionExportPDFWriter.h"
#include "KORVELPDF/PDFDocument.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Support/Artifacts.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using pdf::PDFDocument;

pdf::PDFDocument openPDF(const fs::path& path) {
    const std::string bytes = test::readFile(path);
    std::optional<PDFDocument> document =
        PDFDocument::open(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!document) throw std::runtime_error("not a PDF: " + path.string());
    return std::move(*document);
}

std::string withoutWhiteSpace(std::string text) {
    std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return text;
}

// Where two long texts first differ, with a little of each, or nothing when they are equal.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    if (actual == expected) return {};
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t from = at < 40 ? 0 : at - 40;
    return "at byte " + std::to_string(at) + " of " + std::to_string(expected.size()) + ": read \"" + actual.substr(from, 80) +
           "\", expected \"" + expected.substr(from, 80) + "\"";
}

std::string allPageTexts(const PDFDocument& document) {
    std::string joined;
    for (std::int64_t page = 0; page < document.pageCount(); ++page) joined += document.pageText(page).value_or("");
    return joined;
}

// The fixture's four turns over and over: fences, an empty text, reasoning, plus a long word, a
// paragraph that wraps and blank lines, so that pages break inside and between paragraphs.
KORVELSession longSession(std::size_t turnCount) {
    const KORVELSession fixture = test::sessionExportFixtureSession();
    KORVELSession session = fixture;
    session.turns.clear();
    for (std::size_t i = 0; i < turnCount; ++i) {
        KORVELTurn turn = fixture.turns[i % fixture.turns.size()];
        if (i % 7 == 3) {
            turn.reasoningPresentation.reset();
            turn.text = "Turn " + std::to_string(i) + ": " + test::repeated("a wrapping sentence with Grüße and — dashes, ", 12) +
                        "\n\n" + test::repeated("0123456789abcdef", 9) + "\n";
        }
        session.turns.push_back(turn);
    }
    return session;
}

struct InkBox {
    std::int64_t left = 0, top = 0, right = -1, bottom = -1;
};

InkBox inkBox(const pdf::PDFBitmap& bitmap) {
    InkBox box{bitmap.width, bitmap.height, -1, -1};
    for (std::int64_t y = 0; y < bitmap.height; ++y) {
        for (std::int64_t x = 0; x < bitmap.width; ++x) {
            const std::uint8_t* pixel = &bitmap.pixels[static_cast<std::size_t>((y * bitmap.width + x) * 4)];
            if (pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200) continue;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
    }
    return box;
}

void saveArtifact(const pdf::PDFBitmap& bitmap, const std::string& name) {
    QImage image(bitmap.pixels.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height),
                 static_cast<int>(bitmap.width * 4), QImage::Format_RGBX8888);
    fs::create_directories(test::artifactsFolder());
    image.save(QString::fromStdString((test::artifactsFolder() / (name + ".png")).string()));
}

TEST(QtSessionExportPDFWriter, ALongSessionFlowsOverLetterPagesWithNothingLostDoubledOrAdded) {
    test::TemporaryFolder folder;
    const std::string text = SessionExportRenderers::plainText(longSession(300), "Work", test::sessionExportTime);
    QtSessionExportPDFWriter().writePDF(text, folder / "session.pdf");

    const PDFDocument document = openPDF(folder / "session.pdf");
    EXPECT_GT(document.pageCount(), 5);
    for (std::int64_t page = 0; page < document.pageCount(); ++page) {
        EXPECT_EQ(document.mediaBox(page), (pdf::PDFBox{0, 0, 612, 792})) << page;
    }
    EXPECT_EQ(firstDifference(withoutWhiteSpace(allPageTexts(document)), withoutWhiteSpace(text)), "");

    // Every page keeps its ink inside the 54-point margins, a long word included.
    for (std::int64_t page : {std::int64_t{0}, std::int64_t{1}, document.pageCount() - 1}) {
        const std::optional<pdf::PDFBitmap> bitmap = document.render(page, 1, 612, 792);
        ASSERT_TRUE(bitmap) << page;
        if (page < 2) saveArtifact(*bitmap, "session-export-pdf-page-" + std::to_string(page + 1));
        const InkBox box = inkBox(*bitmap);
        ASSERT_GE(box.right, box.left) << page;
        EXPECT_GE(box.left, 53) << page;
        EXPECT_GE(box.top, 53) << page;
        EXPECT_LE(box.right, 559) << page;
        EXPECT_LE(box.bottom, 739) << page;
        // A full page reaches down to the last line that fits.
        if (page < 2) {
            EXPECT_GE(box.bottom, 700) << page;
        }
    }
}

TEST(QtSessionExportPDFWriter, ShortTextsTakeOnePage) {
    KORVELSession empty = test::sessionExportFixtureSession();
    empty.turns.clear();
    struct Case {
        std::string text;
        std::string pageText;
    };
    const Case cases[] = {
        {SessionExportRenderers::plainText(empty, std::nullopt, test::sessionExportTime),
         SessionExportRenderers::plainText(empty, std::nullopt, test::sessionExportTime)},
        {"", "Empty Session."},
        {"\n\n\nAfter three line feeds", "After three line feeds"},
    };
    test::TemporaryFolder folder;
    for (const Case& c : cases) {
        QtSessionExportPDFWriter().writePDF(c.text, folder / "one.pdf");
        const PDFDocument document = openPDF(folder / "one.pdf");
        ASSERT_EQ(document.pageCount(), 1) << c.text;
        EXPECT_EQ(withoutWhiteSpace(*document.pageText(0)), withoutWhiteSpace(c.pageText)) << c.text;
    }
    // No document title or creator (the text is not repeated outside the pages).
    const std::string bytes = test::readFile(folder / "one.pdf");
    EXPECT_NE(bytes.find("/Title ()"), std::string::npos);
    EXPECT_NE(bytes.find("/Creator ()"), std::string::npos);
    // Blank lines keep their height: the text after three of them starts three lines lower.
    QtSessionExportPDFWriter().writePDF("\n\n\nAfter three line feeds", folder / "low.pdf");
    QtSessionExportPDFWriter().writePDF("After three line feeds", folder / "high.pdf");
    const InkBox low = inkBox(*openPDF(folder / "low.pdf").render(0, 1, 612, 792));
    const InkBox high = inkBox(*openPDF(folder / "high.pdf").render(0, 1, 612, 792));
    EXPECT_NEAR(static_cast<double>(low.top - high.top), 3 * 11.6, 4.0);
}

TEST(QtSessionExportPDFWriter, AFileThatCannotBeMadeOrAPageThatTakesNoTextFails) {
    test::TemporaryFolder folder;
    const auto missing = test::thrownError<KORVELSessionExportError>(
        [&] { QtSessionExportPDFWriter().writePDF("Text", folder / "missing" / "session.pdf"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), KORVELSessionExportError::Case::cannotCreatePDF);
    EXPECT_EQ(missing->description(), "KORVEL could not create the PDF export.");
    EXPECT_FALSE(fs::exists(folder / "missing"));

    // Every write to this device fails as on a full disk: no document is reported.
    const auto full = test::thrownError<KORVELSessionExportError>([&] { QtSessionExportPDFWriter().writePDF("Text", "/dev/full"); });
    ASSERT_TRUE(full);
    EXPECT_EQ(full->errorCase(), KORVELSessionExportError::Case::cannotCreatePDF);

    QtSessionExportPDFWriter::Frame shallow;
    shallow.height = 5;
    const auto tooShallow = test::thrownError<KORVELSessionExportError>(
        [&] { QtSessionExportPDFWriter(shallow).writePDF("Text that needs a line", folder / "shallow.pdf"); });
    ASSERT_TRUE(tooShallow);
    EXPECT_EQ(tooShallow->errorCase(), KORVELSessionExportError::Case::cannotPaginatePDF);
    EXPECT_EQ(tooShallow->description(), "KORVEL could not paginate the PDF export.");
    ASSERT_TRUE(fs::is_regular_file(folder / "shallow.pdf"));
    EXPECT_EQ(openPDF(folder / "shallow.pdf").pageCount(), 1);
}

TEST(QtSessionExportPDFWriter, AWorkerThreadWritesTheSamePages) {
    test::TemporaryFolder folder;
    const std::string text = SessionExportRenderers::plainText(longSession(60), "Work", test::sessionExportTime);
    QtSessionExportPDFWriter().writePDF(text, folder / "main.pdf");

    std::promise<std::exception_ptr> done;
    {
        ThreadPool pool(1);
        pool.post([&] {
            try {
                QtSessionExportPDFWriter().writePDF(text, folder / "worker.pdf");
                done.set_value(nullptr);
            } catch (...) {
                done.set_value(std::current_exception());
            }
        });
        const std::exception_ptr failure = done.get_future().get();
        ASSERT_FALSE(failure);
    }
    const PDFDocument onMain = openPDF(folder / "main.pdf");
    const PDFDocument onWorker = openPDF(folder / "worker.pdf");
    EXPECT_GT(onMain.pageCount(), 1);
    EXPECT_EQ(onWorker.pageCount(), onMain.pageCount());
    EXPECT_EQ(allPageTexts(onWorker), allPageTexts(onMain));
}

}  // namespace
}  // namespace korvel
