#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Export/KORVELSessionExport.h"
#include "Export/KORVELSessionExportError.h"
#include "Export/SessionExportFixtures.h"
#include "Export/SessionExportRenderers.h"
#include "ExportPDF/QtSessionExportPDFWriter.h"
#include "KORVELPDF/PDFDocument.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Support/Artifacts.h"
#include "Support/SessionExportFixture.h"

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

// The text without white space and with ligatures and presentation forms folded (NFKC): shaped
// text reads back from the page as the glyphs it was drawn with ("ﬁ" for "fi"). The reader marks
// right-to-left runs with embedding controls, which are dropped too.
std::string withoutWhiteSpace(const std::string& text) {
    QString normal = QString::fromStdString(text).normalized(QString::NormalizationForm_KC);
    normal.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    });
    std::string folded = normal.toStdString();
    std::erase_if(folded, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return folded;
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

// The ink of one band of rows, column by column.
std::vector<double> columnInk(const QImage& image, int top, int bottom) {
    std::vector<double> ink(static_cast<std::size_t>(image.width()), 0);
    for (int y = std::max(top, 0); y < std::min(bottom, image.height()); ++y) {
        for (int x = 0; x < image.width(); ++x) ink[static_cast<std::size_t>(x)] += 255 - qGray(image.pixel(x, y));
    }
    return ink;
}

// How alike two ink profiles are (Pearson's correlation), at the best shift of a few pixels.
double likeness(const std::vector<double>& a, const std::vector<double>& b) {
    double best = -1;
    for (int shift = -4; shift <= 4; ++shift) {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + shift;
            if (j < 0 || j >= static_cast<std::ptrdiff_t>(b.size())) continue;
            const double x = a[i], y = b[static_cast<std::size_t>(j)];
            sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y, n += 1;
        }
        const double spread = std::sqrt((n * saa - sa * sa) * (n * sbb - sb * sb));
        if (spread > 0) best = std::max(best, (n * sab - sa * sb) / spread);
    }
    return best;
}

struct DrawnLine {
    int top = 0, bottom = 0;
    QString text;
};

// The paragraphs drawn by QTextLayout in the export's font, frame and colour at twice 72 dpi; the
// style strategy is the only thing that differs from the layout's defaults.
QImage drawnByQTextLayout(const QStringList& paragraphs, QFont::StyleStrategy strategy, std::vector<DrawnLine>* lines = nullptr) {
    QImage image(1224, 1584, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(2835);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(10);
    font.setStyleStrategy(strategy);
    QPainter painter(&image);
    painter.scale(2, 2);
    painter.setPen(QColor::fromRgbF(0.1f, 0.1f, 0.1f));
    double top = 0;
    for (const QString& paragraph : paragraphs) {
        QTextLayout layout(paragraph, font, &image);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(504);
            line.setPosition(QPointF(0, top));
            if (lines) {
                lines->push_back({static_cast<int>(2 * (54 + top)), static_cast<int>(2 * (54 + top + line.height())),
                                  paragraph.mid(line.textStart(), line.textLength())});
            }
            top += line.height();
        }
        layout.endLayout();
        layout.draw(&painter, QPointF(54, 54));
    }
    return image;
}

TEST(QtSessionExportPDFWriter, ArabicHebrewAndDevanagariAreShapedAndOrderedAsTheDefaultLayoutDrawsThem) {
    const QStringList scripts{QStringLiteral("Cairo القاهرة"), QStringLiteral("مرحبا بالعالم من الكتاب"),
                              QStringLiteral("שלום עולם, ספר"), QStringLiteral("नमस्ते दुनिया, क्षत्रिय और हिन्दी")};
    KORVELSession session = test::sessionExportFixtureSession();
    session.title = scripts[0].toStdString();
    session.turns.resize(1);
    session.turns[0].text = scripts.mid(1).join(QLatin1Char('\n')).toStdString();
    session.turns[0].reasoningPresentation.reset();
    const std::string text = SessionExportRenderers::plainText(session, std::nullopt, test::sessionExportTime);
    const QStringList paragraphs = QString::fromStdString(text).split(QLatin1Char('\n'));
    test::TemporaryFolder folder;
    QtSessionExportPDFWriter().writePDF(text, folder / "scripts.pdf");

    const PDFDocument document = openPDF(folder / "scripts.pdf");
    ASSERT_EQ(document.pageCount(), 1);
    const std::optional<pdf::PDFBitmap> bitmap = document.render(0, 2, 1224, 1584);
    ASSERT_TRUE(bitmap);
    saveArtifact(*bitmap, "session-export-pdf-scripts");
    const QImage page = QImage(bitmap->pixels.data(), 1224, 1584, 1224 * 4, QImage::Format_RGBX8888).copy();
    std::vector<DrawnLine> lines;
    const QImage shaped = drawnByQTextLayout(paragraphs, QFont::PreferDefault, &lines);
    const QImage unshaped = drawnByQTextLayout(paragraphs, QFont::PreferNoShaping);
    shaped.save(QString::fromStdString((test::artifactsFolder() / "session-export-pdf-scripts-qtextlayout.png").string()));
    std::size_t compared = 0, told = 0;
    for (const DrawnLine& line : lines) {
        const bool complex = std::any_of(line.text.begin(), line.text.end(), [](QChar c) { return c.unicode() >= 0x0590 && c.unicode() < 0x0980; });
        if (!complex) continue;
        ++compared;
        const std::vector<double> onPage = columnInk(page, line.top, line.bottom);
        const std::vector<double> asLaidOut = columnInk(shaped, line.top, line.bottom);
        const std::vector<double> withoutShaping = columnInk(unshaped, line.top, line.bottom);
        const double asDefault = likeness(onPage, asLaidOut);
        EXPECT_GT(asDefault, 0.9) << line.text.toStdString();
        // Where switching shaping off changes the line (Arabic: isolated letters in logical
        // order), the page shows the shaped one.
        if (likeness(asLaidOut, withoutShaping) > 0.98) continue;
        ++told;
        const double asUnshaped = likeness(onPage, withoutShaping);
        EXPECT_GT(asDefault, asUnshaped + 0.05) << line.text.toStdString() << ": " << asDefault << " against " << asUnshaped;
    }
    EXPECT_GE(compared, 4u);
    EXPECT_GE(told, 2u);

    // Every letter of the Latin, Arabic and Hebrew text is found again on the page. (A Devanagari
    // conjunct is one glyph that the embedded font's character map does not name, so its letters
    // do not read back.)
    const std::string readBack = withoutWhiteSpace(*document.pageText(0));
    for (const QString& paragraph : scripts.mid(0, 3)) {
        const QString folded = paragraph.normalized(QString::NormalizationForm_KC);
        for (const QChar letter : folded) {
            if (!letter.isLetter()) continue;
            EXPECT_NE(readBack.find(QString(letter).toStdString()), std::string::npos) << QString(letter).toStdString();
        }
    }
}

TEST(QtSessionExportPDFWriter, PaginationTimeGrowsLinearlyWithAnUnbrokenRun) {
    // A run without a break opportunity, as a pasted digest or minified data, among ordinary lines.
    const auto runOf = [](std::size_t bytes) { return "Before the run\n" + test::repeated("0123456789abcdef", bytes / 16) + "\nAfter the run"; };
    test::TemporaryFolder folder;
    // Nothing is lost or doubled where the layout of a long paragraph is taken in stretches, in a
    // run and in words.
    const std::string words = test::repeated("words that wrap القاهرة and עולם again, ", 600);
    const std::string mixed = runOf(64 * 1024) + "\n" + words + "\n" + test::repeated("x", 9000);
    QtSessionExportPDFWriter().writePDF(mixed, folder / "mixed.pdf");
    EXPECT_EQ(firstDifference(withoutWhiteSpace(allPageTexts(openPDF(folder / "mixed.pdf"))), withoutWhiteSpace(mixed)), "");

    // Processor time, so that other work on the machine does not count.
    const auto processorSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    const auto secondsPerByte = [&](std::size_t bytes) {
        const std::string text = runOf(bytes);
        const double start = processorSeconds();
        QtSessionExportPDFWriter().writePDF(text, folder / "run.pdf");
        return (processorSeconds() - start) / static_cast<double>(bytes);
    };
    const double small = secondsPerByte(256 * 1024);
    const double middle = secondsPerByte(1024 * 1024);
    // Quadratic time would take minutes at 4 MiB; it shows at 1 MiB already.
    ASSERT_LE(middle, 2 * small) << "256 KiB: " << small * 256 * 1024 << " s, 1 MiB: " << middle * 1024 * 1024 << " s";
    const double large = secondsPerByte(4 * 1024 * 1024);
    EXPECT_LE(large, 2 * small) << "256 KiB: " << small * 256 * 1024 << " s, 4 MiB: " << large * 4 * 1024 * 1024 << " s";
}

// Runs `body` on a thread of its own mount namespace, with a tmpfs of `bytes` mounted at `folder`
// (seen by that thread only, and gone with it). False when this process may not mount.
bool onFullVolume(const fs::path& folder, std::size_t bytes, const std::function<void()>& body, std::string& why) {
    std::exception_ptr failure;
    bool mounted = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted = true;
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return mounted;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(QtSessionExportPDFWriter, APDFThatDoesNotFitItsVolumeFailsAndLeavesNoFile) {
    // About 450 KB of PDF for a volume of 256 KiB.
    const std::string text = test::repeated("A wrapping sentence with words of text and more words, ", 20000);
    test::SessionExportFixture f;
    f.session.turns.clear();
    f.addRequest("korvel/seed", "abc");
    f.session.turns.back().text = text;
    std::string why;
    const bool ran = onFullVolume(f.parent, 256 * 1024, [&] {
        const auto full = test::thrownError<KORVELSessionExportError>([&] { QtSessionExportPDFWriter().writePDF(text, f.parent / "session.pdf"); });
        ASSERT_TRUE(full);
        EXPECT_EQ(full->errorCase(), KORVELSessionExportError::Case::cannotCreatePDF);
        EXPECT_EQ(full->description(), "KORVEL could not create the PDF export.");
        // Neither the cut document nor its temporary file is left.
        EXPECT_EQ(entriesOf(f.parent), std::vector<std::string>{});

        // Through the export service the PDF's own failure is the one reported.
        const auto writer = std::make_shared<QtSessionExportPDFWriter>();
        const auto exported = test::thrownError<KORVELSessionExportError>([&] {
            f.service(writer).exportSession(f.session, f.parent, std::nullopt, std::nullopt, {KORVELSessionExportFormat::pdf},
                                            test::sampleDate("2025-01-02T03:04:05Z"));
        });
        ASSERT_TRUE(exported);
        EXPECT_EQ(exported->description(), "KORVEL could not create the PDF export.");
        for (const auto& entry : fs::recursive_directory_iterator(f.parent)) EXPECT_NE(entry.path().filename(), "session.pdf");
    }, why);
    if (!ran) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << why << ")";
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
