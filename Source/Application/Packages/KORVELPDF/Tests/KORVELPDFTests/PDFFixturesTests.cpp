/*
 * Checks the generated PDF fixtures from two sides: by inflating their raw stream with zlib, and
 * by opening them through PDFDocument. The bomb test compares the inflated bytes with the
 * requested size, while the text test reads pages back and counts characters.
 */
#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

#include "KORVELPDF/PDFDocument.h"
#include "KORVELPDFFixtures/PDFFixtures.h"

namespace korvel::pdf {
namespace {

// The one deflated stream of a file, inflated with its checksum verified; nothing when it does
// not inflate to its end.
std::optional<std::string> inflatedStream(const std::vector<std::uint8_t>& file) {
    const std::string text(file.begin(), file.end());
    // "stream\n" is 7 characters long, so this lands on the first compressed byte.
    const auto start = text.find("stream\n") + 7;
    const auto end = text.rfind("\nendstream");
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + start));
    stream.avail_in = static_cast<uInt>(end - start);
    std::string out;
    int result = Z_OK;
    // Input that stops short makes inflate return Z_BUF_ERROR once it can make no progress, which
    // ends the loop instead of spinning.
    while (result == Z_OK) {
        char buffer[1 << 16];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    return out;
}

TEST(PDFFixtures, InflationBombInflatesToExactlyItsSizeBehindAnOpenString) {
    for (const std::uint64_t size : {std::uint64_t{100}, std::uint64_t{3 << 20}, (std::uint64_t{5} << 20) + 17}) {
        const auto file = test::makeInflationBombPDF(size);
        const auto content = inflatedStream(file);
        ASSERT_TRUE(content) << size;
        EXPECT_EQ(content->size(), size);
        EXPECT_TRUE(content->starts_with("BT /F1 12 Tf 20 20 Td (AAAA"));
        // The prefix up to and including "(" takes 23 characters, indexes 0 to 22, so everything
        // after it must be 'A' and no ")" closes the string.
        EXPECT_EQ(content->find_first_not_of('A', 23), std::string::npos);
        // For 3 MiB the bound is 2000 + 3145728 / 500 = 8291 bytes.
        EXPECT_LT(file.size(), 2000 + size / 500);
        EXPECT_TRUE(PDFDocument::open(file));
    }
}

TEST(PDFFixtures, DeflatedAndExpandingTextPagesReadAsTheirText) {
    const auto deflated = PDFDocument::open(test::makePDF({{.text = "Packed words\nSecond line", .deflated = true}}));
    ASSERT_TRUE(deflated);
    EXPECT_NE(deflated->pageText(0)->find("Packed words\nSecond line"), std::string::npos) << *deflated->pageText(0);

    const auto expanding = PDFDocument::open(test::makeExpandingTextPDF(2, 600, u'\u20AC', 4));
    ASSERT_TRUE(expanding);
    EXPECT_EQ(expanding->pageCount(), 2);
    const std::string text = *expanding->pageText(1);
    EXPECT_TRUE(text.starts_with("\u20AC\u20AC\u20AC\u20AC \u20AC\u20AC\u20AC\u20AC ")) << text.substr(0, 40);
    std::size_t euros = 0;
    // In UTF-8 the euro sign has three bytes, and at + 1 is a continuation byte that cannot begin
    // a match, so none is counted twice.
    for (std::size_t at = text.find("\u20AC"); at != std::string::npos; at = text.find("\u20AC", at + 1)) ++euros;
    EXPECT_EQ(euros, 600u * 4);
}

}  // namespace
}  // namespace korvel::pdf
