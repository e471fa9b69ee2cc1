/*
 * Writes small PDF files by hand. Each public maker builds a list of object bodies and passes it
 * to assembled, which numbers them by position, records their byte offsets and adds the
 * cross-reference table and trailer. References between objects are written as fixed or computed
 * numbers, so the order in which objects are pushed must match them. Streams are compressed with
 * zlib through deflatedPiece, either whole or, for the large file, as pieces that are joined under
 * one checksum.
 */
#include "KORVELPDFFixtures/PDFFixtures.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <zlib.h>

namespace korvel::pdf::test {

namespace {

std::string number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

// Writes 12 as "12" and 10.5 as "10.5". PDF numbers have no exponent form, and %g switches to one
// from a million up, so this is meant for smaller values.
std::string shortNumber(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// `bytes` as raw deflate blocks from a fresh compressor, none of them final unless `last`, and
// ending on a byte boundary: pieces made this way join into one stream.
std::string deflatedPiece(std::string_view bytes, bool last) {
    z_stream stream{};
    // The negative window size asks for raw deflate without the zlib header and checksum; the
    // callers put these around the joined pieces.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // deflateBound covers finishing in a single call; the extra bytes leave room for the empty
    // block that a flush adds.
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
    // Finishing reports Z_STREAM_END, while a flush that succeeds reports Z_OK, so the two cases
    // need different tests for having taken all the input.
    const bool complete = last ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
    out.resize(out.size() - stream.avail_out);
    // Runs before the throw so that the compressor's memory is released on failure as well.
    deflateEnd(&stream);
    if (!complete) throw std::runtime_error("deflate");
    return out;
}

void appendBigEndian32(std::string& out, std::uint32_t value) {
    // The highest byte goes first, as the zlib trailer requires: 0x01020304 is appended as 01 02
    // 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::string zlibStream(std::string_view bytes) {
    std::string out = "\x78\xDA";
    out += deflatedPiece(bytes, true);
    // The checksum covers the uncompressed bytes, and an Adler-32 sum starts from 1.
    appendBigEndian32(out, static_cast<std::uint32_t>(
                               adler32(1, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()))));
    return out;
}

std::string streamObject(const std::string& content, bool deflated) {
    // endstream follows directly, so plain content must be empty or end with its own line feed.
    // Deflated data can end in any byte, so that branch adds a line feed which /Length does not
    // count.
    if (!deflated) return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream";
    const std::string data = zlibStream(content);
    return "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream";
}

std::string textContent(const PDFPageSpec& page) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        // A text with n line feeds gives n + 1 lines, and empty ones are kept: "a\n\nb" becomes
        // three lines.
        const std::size_t end = page.text.find('\n', start);
        lines.push_back(page.text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The text starts high enough for its last line to land on y = 20. Three lines at size 12
    // start at 20 + 24 = 44 and step down to 32 and 20.
    const double top = 20 + page.fontSize * static_cast<double>(lines.size() - 1);
    std::string content = "BT /F1 " + shortNumber(page.fontSize) + " Tf ";
    // TL sets the distance that T* moves down, so it is needed only when a second line follows.
    if (lines.size() > 1) content += shortNumber(page.fontSize) + " TL ";
    content += "20 " + shortNumber(top) + " Td (" + lines[0] + ") Tj";
    for (std::size_t i = 1; i < lines.size(); ++i) content += " T* (" + lines[i] + ") Tj";
    return content + " ET\n";
}

// The file around numbered objects: header, objects, cross-reference table and trailer.
std::vector<std::uint8_t> assembled(const std::vector<std::string>& objects, const std::string& trailerExtra) {
    // The second line is a comment of bytes above 127, the PDF convention for marking a file as
    // binary.
    std::string file = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, since the table must point at the first byte of its
        // "n 0 obj" line.
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = file.size();
    // Entry 0 is the head of the list of free objects and stands for no real object, so the table
    // has one entry more than there are objects.
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        // A table entry must be exactly 20 bytes long, because readers find entries by
        // multiplying; the space before the line feed is part of that length.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        file += line;
    }
    // The root is fixed as object 1, so every maker has to push the catalog first, and the page
    // tree second because the catalog refers to object 2.
    file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailerExtra;
    file += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return {file.begin(), file.end()};
}

const char* const catalog = "<< /Type /Catalog /Pages 2 0 R >>";
const char* const helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

}  // namespace

std::vector<std::uint8_t> makePDF(const std::vector<PDFPageSpec>& pages, bool encrypted) {
    // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page, then the lock.
    std::vector<std::string> objects;
    objects.push_back(catalog);
    std::string kids;
    // Page i is object 4 + 2i and its content 5 + 2i: the first page takes 4 and 5, the second 6
    // and 7. The loop that pushes them has to keep this alternation.
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back(helvetica);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PDFPageSpec& page = pages[i];
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " + number(page.height) +
                          "] /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
        std::string content;
        // The square is drawn before the text, so text that overlaps it is painted on top.
        if (page.blackSquare) content += "0 0 0 rg 0 0 10 10 re f\n";
        if (!page.text.empty()) content += textContent(page);
        objects.push_back(streamObject(content, page.deflated));
    }
    std::string trailerExtra;
    if (encrypted) {
        // 64 hex digits make 32 bytes, the length a revision 2 handler expects for both /O and /U.
        const std::string filler(64, 'A');
        // Only the dictionary claims encryption; the content streams above were written in the
        // clear. It must be the last object pushed, because the trailer takes its number from the
        // list size: with two pages that is 8.
        objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + filler + "> /U <" + filler + "> /P -4 >>");
        trailerExtra = " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> "
                       "<0123456789ABCDEF0123456789ABCDEF>]";
    }
    return assembled(objects, trailerExtra);
}

std::vector<std::uint8_t> makeExpandingTextPDF(int pageCount, int glyphsPerPage, char16_t unit, int unitsPerGlyph) {
    char unitHex[8];
    std::snprintf(unitHex, sizeof unitHex, "%04X", static_cast<unsigned>(unit));
    std::string expansion;
    // Each round appends four hex digits: unit 0x0041 with three copies gives 004100410041.
    for (int i = 0; i < std::clamp(unitsPerGlyph, 1, 32); ++i) expansion += unitHex;
    const std::string toUnicode =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "1 beginbfchar <41> <" + expansion + "> endbfchar\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";

    // Lines of 250 glyphs 8 points high, 1,900 points wide.
    constexpr int glyphsPerLine = 250;
    constexpr double fontSize = 8;
    // Rounds up, so 251 glyphs need two lines, and zero glyphs still give one empty line.
    const int lineCount = std::max(1, (glyphsPerPage + glyphsPerLine - 1) / glyphsPerLine);
    // 500 glyphs make two lines and a page 56 points high, with baselines at 36 and 28.
    const double height = 40 + fontSize * lineCount;
    std::string content = "BT /F1 8 Tf 8 TL 20 " + shortNumber(height - 20) + " Td";
    for (int line = 0, left = glyphsPerPage; line < lineCount; ++line, left -= glyphsPerLine) {
        std::string text;
        // A is code 0x41, the one code that the ToUnicode map expands.
        for (int i = 0; i < std::min(left, glyphsPerLine); ++i) text += "A ";
        content += (line == 0 ? " (" : " T* (") + text + ") Tj";
    }
    content += " ET\n";

    // Objects: 1 catalog, 2 page tree, 3 font, 4 its ToUnicode map, then a page and its content
    // per page.
    std::vector<std::string> objects;
    objects.push_back(catalog);
    std::string kids;
    // Page numbers start at 5 here instead of 4, because the ToUnicode map takes object 4.
    for (int i = 0; i < pageCount; ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageCount) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /ToUnicode 4 0 R >>");
    objects.push_back(streamObject(toUnicode, false));
    for (int i = 0; i < pageCount; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 2000 " + number(height) +
                          "] /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(6 + 2 * i) + " 0 R >>");
        objects.push_back(streamObject(content, true));
    }
    return assembled(objects, "");
}

std::vector<std::uint8_t> makeInflationBombPDF(std::uint64_t inflatedBytes) {
    // The inflated content in 1 MiB chunks: every whole chunk after the first is the same, so its
    // deflated piece is made once and repeated, and the checksum is combined rather than summed.
    constexpr std::uint64_t chunkBytes = 1 << 20;
    const std::string opening = "BT /F1 12 Tf 20 20 Td (";
    // The minimum keeps the first chunk longer than the 23-byte opening, so the subtraction below
    // cannot wrap around.
    inflatedBytes = std::max<std::uint64_t>(inflatedBytes, 64);
    const std::uint64_t firstBytes = std::min(inflatedBytes, chunkBytes);
    const std::string first = opening + std::string(firstBytes - opening.size(), 'A');
    const std::string chunk(chunkBytes, 'A');
    // For 2.5 MiB the first chunk takes 1 MiB, one whole chunk follows, and last holds the
    // remaining half.
    const std::uint64_t wholeChunks = (inflatedBytes - firstBytes) / chunkBytes;
    const std::string last((inflatedBytes - firstBytes) % chunkBytes, 'A');

    const auto checksum = [](uLong running, const std::string& bytes) {
        return adler32(running, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    };
    uLong adler = checksum(1, first);
    // Summed from 1 on its own, not from the running value, because adler32_combine joins two
    // independent checksums and needs the length of the second part.
    const uLong chunkAdler = checksum(1, chunk);
    std::string data = "\x78\xDA" + deflatedPiece(first, false);
    // The piece comes from a fresh compressor and refers to nothing before it, so its bytes stay
    // valid wherever they are repeated.
    const std::string piece = deflatedPiece(chunk, false);
    data.reserve(data.size() + piece.size() * wholeChunks + 1024);
    for (std::uint64_t i = 0; i < wholeChunks; ++i) {
        data += piece;
        adler = adler32_combine(adler, chunkAdler, static_cast<z_off_t>(chunkBytes));
    }
    // Needed even when last is empty, because this piece carries the final block that ends the
    // deflate stream.
    data += deflatedPiece(last, true);
    adler = checksum(adler, last);
    appendBigEndian32(data, static_cast<std::uint32_t>(adler));

    std::vector<std::string> objects;
    objects.push_back(catalog);
    objects.push_back("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
    objects.push_back(helvetica);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>");
    // The data is already a zlib stream, so it is written out here; streamObject would either
    // compress it again or leave out the filter.
    objects.push_back("<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream");
    return assembled(objects, "");
}

}  // namespace korvel::pdf::test
