#pragma once

#include <optional>
#include <string_view>

namespace korvel::ReaderStreamingChunker {

// One speakable piece off the front of a text, and what follows it; both view the input.
struct Piece {
    std::string_view raw;        // never empty
    std::string_view remainder;
};

// Takes the next piece to speak off the front of a reply received so far, or nothing while the
// piece is not finished (`isTerminal` false: more text may come). Counting characters (grapheme
// clusters), a piece ends after the first of:
// - a boundary mark (". ! ? ; :" or the ellipsis) followed by whitespace, or ending the text,
//   except a full stop after a numeric character at the end of an incomplete text (the digits of a
//   decimal may still come);
// - a line feed;
// - whitespace at position `minimumWordBoundaryCharacters` or later;
// - `maximumCharacters` characters, cut after the last whitespace before them when there is one;
// - the end of a complete text.
// Reads the text only up to the cut (at most one character past the maximum), so the cost does
// not grow with the pending text. Nothing for an empty text or a maximum below 1. Pure.
std::optional<Piece> next(std::string_view text, bool isTerminal, int maximumCharacters,
                          int minimumWordBoundaryCharacters);

}  // namespace korvel::ReaderStreamingChunker
