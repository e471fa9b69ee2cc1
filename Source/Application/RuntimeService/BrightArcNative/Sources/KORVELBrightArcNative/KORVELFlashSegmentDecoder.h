#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "KORVELTokenizers/KORVELTokenizer.h"

namespace korvel::brightarc {

// Turns the growing list of a generation's tokens into newly released text. The tokens of the
// current segment are decoded as a whole and only what they add is released; text that still
// ends in an unfinished character is held back, and a new segment starts at each line break so
// the re-decoded span stays one line long. It also holds the output to its byte limit.
//
// A value record, one per generation, used by the task that runs it. Errors are
// KORVELFlashError: "nonmonotonic_detokenization", "incomplete_generated_unicode",
// "output_token_bytes_exceeded". A call that holds text back changes only `seenTokens`.
struct KORVELFlashSegmentDecoder {
    // The tokenizer's decoding of a list of ids (special tokens kept), telling an unfinished
    // character at the end from a U+FFFD the tokens spell out.
    using Decode = std::function<KORVELDecodedText(std::span<const std::int32_t>)>;

    std::size_t segmentStart = 0;   // index of the current segment's first token
    std::size_t seenTokens = 0;     // length of the token list at the previous call
    std::string segmentText;        // the current segment's text as far as released
    std::uint64_t emittedBytes = 0; // bytes released so far
    std::uint64_t maximumBytes = 0; // the output's byte limit

    // `tokens`: everything generated so far (end-of-sequence tokens excluded); `final` on the
    // last call. Returns the newly released text, possibly empty. A final call whose tokens end
    // inside a character fails, unless `atTokenLimit`: output cut by the token limit ends with
    // the text before that character, its bytes left out.
    std::string append(std::span<const std::int32_t> tokens, bool final, const Decode& decode, bool atTokenLimit = false);

    // The decode function of `tokenizer`, which must outlive it.
    static Decode decoding(const KORVELTokenizer& tokenizer);
};

}  // namespace korvel::brightarc
