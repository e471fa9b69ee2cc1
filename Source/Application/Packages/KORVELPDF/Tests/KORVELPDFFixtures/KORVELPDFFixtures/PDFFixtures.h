#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small PDF files written object by object for tests: text in a standard font, an optional black
// square, deflated content streams, a dummy password lock, and a compression bomb.
namespace korvel::pdf::test {

struct PDFPageSpec {
    double width = 612;
    double height = 792;
    // Drawn in Helvetica at (20, 20); empty for a page without text. Plain ASCII without
    // parentheses or backslashes. Line feeds start new lines, set `fontSize` apart, the last
    // one at (20, 20).
    std::string text{};
    // A black 10 × 10 point square in the lower-left corner.
    bool blackSquare = false;
    double fontSize = 12;
    // The content stream compressed with zlib (FlateDecode).
    bool deflated = false;
};

// With `encrypted`, the trailer names a standard security handler whose password check no
// password passes.
std::vector<std::uint8_t> makePDF(const std::vector<PDFPageSpec>& pages, bool encrypted = false);

// `pageCount` pages of `glyphsPerPage` glyphs, spaced and in lines, each of which reads as
// `unitsPerGlyph` (1 to 32) copies of the UTF-16 code unit `unit`: the font's ToUnicode map gives
// that text to its one character code, so that a small file reads as a great deal of text.
std::vector<std::uint8_t> makeExpandingTextPDF(int pageCount, int glyphsPerPage, char16_t unit, int unitsPerGlyph);

// One page whose deflated content stream inflates to `inflatedBytes` bytes (at least 64): a
// text string that opens and never closes, filled with "A". Made in a moment and small
// (about a thousandth of the inflated size), however large it inflates.
std::vector<std::uint8_t> makeInflationBombPDF(std::uint64_t inflatedBytes);

}  // namespace korvel::pdf::test
