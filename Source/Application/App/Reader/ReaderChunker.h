#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::ReaderChunker {

// Cuts a complete text into chunks of at most `maximumCharacters` characters (grapheme clusters),
// each to become one utterance. A cut falls just after the last whitespace or boundary mark
// (". ! ? ; :" or the ellipsis) among the chunk's final half (the final character when the maximum
// is 1), else hard at the maximum. Chunks are not trimmed and join to the input byte for byte, a
// malformed byte counting as one character; every chunk but the last is longer than the window it
// was cut in, so at least 401 characters of 800. Empty for an empty text or a maximum below 1.
// One pass over the text; pure.
std::vector<std::string> chunks(std::string_view text, int maximumCharacters);

}  // namespace korvel::ReaderChunker
