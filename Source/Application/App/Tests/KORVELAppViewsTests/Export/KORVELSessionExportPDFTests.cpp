/*
 * Runs a whole session export with PDF as the sole format and checks what is on disk, what the
 * manifest lists and what can be read back from the PDF. The shared folder checks come first, then
 * the result's fields are compared with the files, and at last the document is opened and its text
 * searched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Export/KORVELSessionExport.h"
#include "ExportPDF/QtSessionExportPDFWriter.h"
#include "KORVELPDF/PDFDocument.h"
#include "Support/SessionExportChecks.h"
#include "Support/SessionExportFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Format = KORVELSessionExportFormat;

TEST(KORVELSessionExportServicePDF, APDFOnlyExportRecordsThePDFTheSchemaAndTheNote) {
    test::SessionExportFixture f;
    // Enough requests to push the text past one page, which the page count at the end relies on.
    for (int i = 0; i < 40; ++i) f.addRequest("korvel/seed", "abc");
    const auto writer = std::make_shared<QtSessionExportPDFWriter>();
    const KORVELSessionExportResult result = f.service(writer).exportSession(
        f.session, f.parent, std::nullopt, std::nullopt, {Format::pdf}, test::sampleDate("2025-01-02T03:04:05Z"));
    test::expectExportFolderPassesItsChecks(result.exportDirectory);

    const JSON manifest = readJSON(test::readFile(result.manifestURL));
    std::vector<std::string> paths;
    for (const JSON& file : manifest.at("files")) paths.push_back(file.at("relativePath"));
    // Compared as a list, so the order in the manifest counts as well: the chosen format first,
    // then the schema and the note.
    EXPECT_EQ(paths, (std::vector<std::string>{"session.pdf", "session-export.schema.json", "artifacts/README.txt"}));
    EXPECT_EQ(test::readFile(result.exportDirectory / "artifacts/README.txt"),
              "KORVEL Tessary does not yet persist generated output artifacts. This directory is reserved for portable artifact "
              "export.\n");
    EXPECT_EQ(result.exportedFormats, std::set<Format>{Format::pdf});
    // The result names a path for the Markdown and HTML files even when those formats are not
    // exported, so a caller has to look at exportedFormats and not at the paths.
    EXPECT_EQ(result.markdownURL, result.exportDirectory / "session.md");
    EXPECT_EQ(result.htmlURL, result.exportDirectory / "session.html");
    EXPECT_FALSE(fs::exists(result.markdownURL));
    EXPECT_FALSE(fs::exists(result.htmlURL));

    const std::string bytes = test::readFile(result.pdfURL);
    const auto document = pdf::PDFDocument::open(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(document);
    EXPECT_GT(document->pageCount(), 1);
    // A page without readable text becomes an empty string, so the search fails as an ordinary
    // check and does not throw.
    EXPECT_NE(document->pageText(0).value_or("").find("Plan / B"), std::string::npos);
}

}  // namespace
}  // namespace korvel
