#include "KORVELPDFFixtures/PDFFixtures.h"

#include <cstdio>

namespace korvel::pdf::test {

namespace {

std::string number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

}  // namespace

std::vector<std::uint8_t> makePDF(const std::vector<PDFPageSpec>& pages, bool encrypted) {
    // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page, then the lock.
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PDFPageSpec& page = pages[i];
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " + number(page.height) +
                          "] /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
        std::string content;
        if (page.blackSquare) content += "0 0 0 rg 0 0 10 10 re f\n";
        if (!page.text.empty()) content += "BT /F1 12 Tf 20 20 Td (" + page.text + ") Tj ET\n";
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    if (encrypted) {
        const std::string filler(64, 'A');
        objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + filler + "> /U <" + filler + "> /P -4 >>");
    }

    std::string file = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = file.size();
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        file += line;
    }
    file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
    if (encrypted) {
        file += " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> "
                "<0123456789ABCDEF0123456789ABCDEF>]";
    }
    file += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return {file.begin(), file.end()};
}

}  // namespace korvel::pdf::test
