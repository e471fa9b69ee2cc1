#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small PDF files written object by object for tests: text in a standard font, an optional black
// square, and a dummy password lock.
namespace korvel::pdf::test {

struct PDFPageSpec {
    double width = 612;
    double height = 792;
    // Drawn in Helvetica at (20, 20); empty for a page without text. Plain ASCII without
    // parentheses or backslashes.
    std::string text;
    // A black 10 × 10 point square in the lower-left corner.
    bool blackSquare = false;
};

// With `encrypted`, the trailer names a standard security handler whose password check no
// password passes.
std::vector<std::uint8_t> makePDF(const std::vector<PDFPageSpec>& pages, bool encrypted = false);

}  // namespace korvel::pdf::test
