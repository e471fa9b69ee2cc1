#pragma once

#include <string_view>

namespace korvel::ReaderSpeechCharacters {

// How the Reader's cutters classify one character (one extended grapheme cluster).

// Its first scalar is Unicode white space; line breaks count.
bool isWhitespace(std::string_view cluster);
// Its first scalar has a numeric value (a digit, a fraction, a Roman numeral, …).
bool isNumeric(std::string_view cluster);
// One of ". ! ? ; :" or the horizontal ellipsis.
bool isBoundaryPunctuation(std::string_view cluster);
// Its last scalar is a line feed, so "\n" and the one cluster "\r\n" alike.
bool isLineFeed(std::string_view cluster);

}  // namespace korvel::ReaderSpeechCharacters
